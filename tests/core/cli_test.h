// Runs the built norvalis program the way a user does, with HOME in a fresh
// temporary directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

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
    for (const char* unset : {"XDG_CONFIG_HOME", "SPDLOG_LEVEL", "LD_LIBRARY_PATH", "APPDIR", "NORVALIS_DRM_CAPTURE",
                              "DBUS_SESSION_BUS_ADDRESS"}) {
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

}  // namespace clitest
