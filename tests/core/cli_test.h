// Runs the built norvalis program the way a user does, with HOME in a fresh
// temporary directory.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "vexo_common/config.h"

namespace clitest {

// A home directory of its own and the environment a program run gets.
class Home {
 public:
  Home() : dir_("norvalis-cli") {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return path() / ".config" / "norvalis"; }
  std::filesystem::path log_dir() const { return path() / ".local/share/logs/NorValis"; }

  testsupport::ProcessOptions options(const std::string& stdin_data = {}) const {
    testsupport::ProcessOptions o;
    o.env["HOME"] = path().string();
    // No display either: a UI role then ends at once instead of opening a
    // window on the developer's desktop.
    for (const char* unset : {"XDG_CONFIG_HOME", "SPDLOG_LEVEL", "LD_LIBRARY_PATH", "APPDIR", "NORVALIS_DRM_CAPTURE",
                              "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
      o.env[unset] = std::nullopt;
    }
    o.stdin_data = stdin_data;
    o.timeout = std::chrono::seconds(30);
    return o;
  }

 private:
  testsupport::TempDir dir_;
};

inline std::filesystem::path runner() { return testsupport::build_path("runner/norvalis"); }

inline testsupport::ProcessResult run(const std::filesystem::path& program, const Home& home,
                                      std::vector<std::string> args, const std::string& stdin_data = {}) {
  args.insert(args.begin(), program.string());
  return testsupport::run_process(args, home.options(stdin_data));
}

inline testsupport::ProcessResult run(const Home& home, std::vector<std::string> args,
                                      const std::string& stdin_data = {}) {
  return run(runner(), home, std::move(args), stdin_data);
}

// Whether a host server of this user accepts connections on its main
// channel. (A socket file may be left over from an earlier server that was
// killed, so its presence alone says nothing.)
inline bool main_channel_accepts() {
  const std::string socket = vexo_common::config::Config::ipc_path("");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until `host` (a host server being started) accepts connections on the
// main channel, or has ended.
inline bool wait_for_main_channel(testsupport::Child& host) {
  // A sanitizer build under a loaded machine takes well over 30 s to come up.
  return testsupport::wait_until([&] { return main_channel_accepts() || !host.running(); }, std::chrono::seconds(90));
}

}  // namespace clitest
