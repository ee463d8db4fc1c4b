#include "sway_stack.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>


namespace testsupport {

namespace {

using namespace std::chrono_literals;
constexpr uid_t kNobody = 65534;

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool give_to_nobody(const std::filesystem::path& p) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return ::chown(p.c_str(), kNobody, kNobody) == 0;
}

}  // namespace

SwayStack::SwayStack(Options o) {
  if (::geteuid() != 0) {
    why_ = "the stack runs as nobody, which needs root";
    return;
  }
  for (const char* p : {"/usr/bin/sway", "/usr/bin/setpriv", "/usr/bin/swaymsg"}) {
    if (::access(p, X_OK) != 0) {
      why_ = std::string(p) + " is not installed";
      return;
    }
  }
  runtime_ = o.runtime.empty() ? dir_.path() / "rt" : o.runtime;
  const auto home = dir_.path() / "home";
  std::filesystem::create_directories(runtime_);
  std::filesystem::create_directories(home);
  write_file(dir_.path() / "sway.conf", "output HEADLESS-1 " + o.first_output + "\n");
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir_.path() / "sway.conf", std::filesystem::perms(0644));
  if (!give_to_nobody(runtime_) || !give_to_nobody(home)) {
    why_ = "cannot hand the runtime folder to nobody";
    return;
  }
  std::filesystem::permissions(runtime_, std::filesystem::perms(0700));

  ProcessOptions po;
  po.timeout = std::chrono::hours(1);
  po.env = {{"XDG_RUNTIME_DIR", runtime_.string()}, {"HOME", home.string()}, {"WLR_BACKENDS", "headless"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"},
            {"WAYLAND_DISPLAY", std::nullopt}, {"DISPLAY", std::nullopt}};
  sway_ = std::make_unique<Child>(as_nobody({"/usr/bin/sway", "-c", (dir_.path() / "sway.conf").string()}), po);
  if (!wait_until([&] { return std::filesystem::exists(wayland_socket()) || !sway_->running(); }, 30s) ||
      !sway_->running()) {
    why_ = "sway did not start: " + sway_->stderr_so_far();
    return;
  }
  if (!wait_until(
          [&] {
            for (const auto& e : std::filesystem::directory_iterator(runtime_)) {
              if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) sway_socket_ = e.path();
            }
            return !sway_socket_.empty();
          },
          30s)) {
    why_ = "sway made no IPC socket";
    return;
  }
}

SwayStack::~SwayStack() {
  if (sway_) {
    sway_->signal(SIGTERM);
    sway_->wait(10000ms);
  }
}

ProcessResult SwayStack::swaymsg(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/swaymsg", "-s", sway_socket_.string()});
  ProcessOptions o;
  o.timeout = 10000ms;
  return run_process(args, o);
}

}  // namespace testsupport
