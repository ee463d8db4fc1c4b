#include "private_run.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ip_link.h"
#include "machine_apart.h"
#include "test_support.h"

namespace testsupport {
namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel stacks of `pid` and of the processes under it (an "ip" the
// set-up runs, and its shell), as text.
std::string stacks_under(const std::string& pid, int depth) {
  std::string command = read_file("/proc/" + pid + "/cmdline");
  std::replace(command.begin(), command.end(), '\0', ' ');
  std::string out = "process " + pid + " (" + command + "):\n" + read_file("/proc/" + pid + "/stack");
  if (depth == 0) return out;
  std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
  const std::string self = std::to_string(::getpid());  // the watch itself
  for (std::string child; children >> child;)
    if (child != self) out += stacks_under(child, depth - 1);
  return out;
}

// While the set-up runs, a process of its own that says on standard error,
// every half minute, where in the kernel the set-up waits: a new network
// namespace, interface or mount waits on the kernel's locks (which other
// namespaces ending at the same time hold) and on memory, for minutes on a
// machine short of both, and a test killed at its time limit then shows
// nothing else of why.
class SetUpWatch {
 public:
  SetUpWatch() {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0) return;
    // Ends with its parent's set-up (SIGKILL) or with the parent itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(0);
    for (int waited = 30;; waited += 30) {
      ::sleep(30);
      const std::string text = "The private run's set-up still waits after " + std::to_string(waited) +
                               " s; where, in the kernel:\n" + stacks_under(std::to_string(parent), 2);
      [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    }
  }
  ~SetUpWatch() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SetUpWatch(const SetUpWatch&) = delete;
  SetUpWatch& operator=(const SetUpWatch&) = delete;

 private:
  pid_t pid_ = -1;
};

// Runs before main: nothing here may rely on another file's static objects.
std::string set_apart() {
  if (::geteuid() != 0) return "a private /run, home and network need root";
  // Its mounts are made in the view of the machine that every test program
  // takes first (machine_apart.h).
  if (!machine_apart_failure().empty()) return machine_apart_failure();
  // A test program started by one that is set apart (a client process of its
  // own, say) shares its parent's: the parent's servers are reached there.
  struct stat st {};
  if (::stat(kPrivateRunMarker, &st) == 0) return {};
  const SetUpWatch watch;
  const std::string ip = ip_program();
  if (ip.empty()) return "a private network needs the \"ip\" program (iproute2)";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return os_error("unshare(CLONE_NEWNS | CLONE_NEWNET)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_error("private mounts");
  if (::mount("none", "/run", "tmpfs", 0, "mode=755") != 0) return os_error("tmpfs on /run");
  // The X servers' sockets too: an Xvfb of another test, in a network of its
  // own, takes the same display number and would replace this one's socket
  // file under it (or fail to start beside it).
  ::mkdir("/tmp/.X11-unix", 01777);
  if (::mount("none", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0) return os_error("tmpfs on /tmp/.X11-unix");
  // An X server run as root compiles each keymap it loads (at its start and
  // at every setxkbmap) into "/var/lib/xkb/server-<display>.xkm" and reads it
  // back. With a display number that another test's Xvfb outside holds too,
  // the two would write and read one file: one server gets the other's
  // keymap, or a torn file and no keyboard (it then ends at its start).
  if (struct stat xkb {}; ::stat("/var/lib/xkb", &xkb) == 0 && S_ISDIR(xkb.st_mode) &&
                          ::mount("none", "/var/lib/xkb", "tmpfs", 0, "mode=755") != 0)
    return os_error("tmpfs on /var/lib/xkb");
  std::ofstream(kPrivateRunMarker).put('\n');

  const std::string home = "/run/test-home";
  if (::mkdir(home.c_str(), 0700) != 0) return os_error("mkdir /run/test-home");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // A runtime folder the environment names under /run is made again, as the
  // login manager would.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && std::string_view(x).starts_with("/run/")) {
    std::error_code ec;
    std::filesystem::create_directories(x, ec);
    if (ec || ::chmod(x, 0700) != 0) ::unsetenv("XDG_RUNTIME_DIR");
  }

  const std::string mac = mac_text(PrivateNetwork::kMac);
  const std::string veth = ip + " link add nv0 address " + mac + " type veth peer name nv1 address " + mac;
  const std::string dummy = ip + " link add nv0 address " + mac + " type dummy";
  const std::string cmd = ip + " link set lo up && { " + veth + " 2>/dev/null || " + dummy + "; } && " + ip +
                          " link set nv0 up";
  if (std::system(cmd.c_str()) != 0) return "could not set up the private network: " + cmd;
  return {};
}

}  // namespace

const std::string& private_run_failure() {
  static const std::string why = set_apart();
  return why;
}

namespace {
// Set apart before main whatever else asks first.
[[maybe_unused]] const bool kSetApart = !private_run_failure().empty();
}  // namespace

}  // namespace testsupport
