/*
 * Starts sway as an unprivileged child process and runs client programs against it. The
 * constructor does all the work in order: it checks the requirements, prepares the folders,
 * launches sway, then waits for its Wayland socket and its IPC socket. The first step that fails
 * leaves its reason in why_, which is what ok() tests. run and swaymsg depend on the paths the
 * constructor found, so check ok() before using them.
 */
#include "headless_sway.h"

#include <signal.h>
#include <unistd.h>

namespace testsupport {

namespace {

using namespace std::chrono_literals;
// The setpriv arguments in the constructor repeat this number as text; the two must agree, or sway
// cannot use its folders.
constexpr uid_t kNobody = 65534;

// lchown changes a symlink itself, not the file it points to. Stops at the first failure, with the
// earlier entries already handed over.
bool give_to_nobody(const std::filesystem::path& p) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return ::chown(p.c_str(), kNobody, kNobody) == 0;
}

}  // namespace

HeadlessSway::HeadlessSway(Options o) {
  if (::geteuid() != 0) {
    why_ = "sway runs as nobody, which needs root";
    return;
  }
  for (const char* p : {"/usr/bin/sway", "/usr/bin/setpriv", "/usr/bin/swaymsg"}) {
    if (::access(p, X_OK) != 0) {
      why_ = std::string(p) + " is not installed";
      return;
    }
  }
  const std::filesystem::path rt = o.runtime.empty() ? dir_.path() / "rt" : o.runtime;
  const auto home = dir_.path() / "home";
  std::filesystem::create_directories(rt);
  std::filesystem::create_directories(home);
  write_file(dir_.path() / "sway.conf", o.config);
  // The folder stays with root, so others need to pass through it to reach home and to read the
  // configuration.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir_.path() / "sway.conf", std::filesystem::perms(0644));
  if (!give_to_nobody(rt) || !give_to_nobody(home)) {
    why_ = "cannot hand the runtime folder to nobody";
    return;
  }
  // Closed to others only after the change of owner; root can still enter it.
  std::filesystem::permissions(rt, std::filesystem::perms(0700));
  runtime_ = rt.string();

  ProcessOptions po;
  po.timeout = std::chrono::hours(1);
  po.env = {{"XDG_RUNTIME_DIR", runtime_}, {"HOME", home.string()}, {"WLR_BACKENDS", "headless"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"}, {"WAYLAND_DISPLAY", std::nullopt},
            {"DISPLAY", std::nullopt}, {"WAYLAND_DEBUG", std::nullopt}};
  sway_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sway",
                               "-c", (dir_.path() / "sway.conf").string()},
      po);
  // The wait also ends when sway exits, so a failed start is reported at once with its error
  // output instead of after 30 seconds.
  if (!wait_until([&] { return std::filesystem::exists(wayland_socket()) || !sway_->running(); }, 30s) ||
      !sway_->running()) {
    why_ = "sway did not start: " + sway_->stderr_so_far();
    return;
  }
  // sway names its IPC socket after its pid; there is one in this folder.
  if (!wait_until(
          [&] {
            for (const auto& e : std::filesystem::directory_iterator(runtime_)) {
              if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) ipc_socket_ = e.path().string();
            }
            return !ipc_socket_.empty();
          },
          30s)) {
    // sway is still running here, although ok() is now false; the destructor stops it.
    why_ = "sway made no IPC socket";
  }
}

// sway_ is null when the constructor gave up before the launch. Waiting here lets sway end before
// dir_ is destroyed.
HeadlessSway::~HeadlessSway() {
  if (sway_) {
    sway_->signal(SIGTERM);
    sway_->wait(10000ms);
  }
}

// The program is a bare name: "foot" runs /usr/bin/foot. It keeps the test's own user, unlike sway
// itself.
ProcessResult HeadlessSway::run(const std::string& program, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), "/usr/bin/" + program);
  ProcessOptions o;
  o.env = {{"XDG_RUNTIME_DIR", runtime_}, {"WAYLAND_DISPLAY", wayland_display()}, {"WAYLAND_DEBUG", std::nullopt}};
  o.stdin_data = input;
  o.timeout = 10000ms;
  return run_process(args, o);
}

// The socket is named with -s, so no environment is set; {"-t", "get_outputs"} is appended after
// it.
ProcessResult HeadlessSway::swaymsg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/swaymsg", "-s", ipc_socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = 10000ms;
  return run_process(argv, o);
}

}  // namespace testsupport
