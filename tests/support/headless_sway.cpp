#include "headless_sway.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

using namespace std::chrono_literals;

HeadlessSway::HeadlessSway(const std::string& config) {
  if (::access("/usr/bin/sway", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    why_ = "sway or setpriv is not installed";
    return;
  }
  const std::filesystem::path rt = dir_.path() / "rt";
  std::filesystem::create_directory(rt);
  write_file(dir_.path() / "config", config);
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir_.path() / "config", std::filesystem::perms(0644));
  if (::chown(rt.c_str(), 65534, 65534) != 0) {
    why_ = "cannot hand the runtime directory to nobody";
    return;
  }
  std::filesystem::permissions(rt, std::filesystem::perms(0700));
  ProcessOptions o;
  o.env = {{"XDG_RUNTIME_DIR", rt.string()}, {"HOME", dir_.path().string()}, {"WLR_BACKENDS", "headless"},
           {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"}, {"WAYLAND_DISPLAY", std::nullopt},
           {"DISPLAY", std::nullopt}, {"WAYLAND_DEBUG", std::nullopt}};
  o.timeout = std::chrono::hours(1);
  sway_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                           "--clear-groups", "/usr/bin/sway", "-c",
                                                           (dir_.path() / "config").string()},
                                  o);
  runtime_ = rt.string();
  if (!wait_until([&] { return std::filesystem::exists(rt / "wayland-1"); }, 20000ms) || !sway_->running()) {
    why_ = "sway did not start: " + sway_->stderr_so_far();
    sway_.reset();
  }
}

HeadlessSway::~HeadlessSway() {
  if (sway_) {
    sway_->signal(SIGTERM);
    sway_->wait(10000ms);
  }
}

ProcessResult HeadlessSway::run(const std::string& program, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), "/usr/bin/" + program);
  ProcessOptions o;
  o.env = {{"XDG_RUNTIME_DIR", runtime_}, {"WAYLAND_DISPLAY", "wayland-1"}, {"WAYLAND_DEBUG", std::nullopt}};
  o.stdin_data = input;
  o.timeout = 10000ms;
  return run_process(args, o);
}

ProcessResult HeadlessSway::swaymsg(const std::vector<std::string>& args) {
  // sway names its IPC socket after its pid; there is one in this folder.
  std::string socket;
  for (const auto& e : std::filesystem::directory_iterator(runtime_)) {
    if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) socket = e.path().string();
  }
  std::vector<std::string> argv{"/usr/bin/swaymsg", "-s", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = 10000ms;
  return run_process(argv, o);
}

}  // namespace testsupport
