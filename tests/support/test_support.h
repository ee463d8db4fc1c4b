// Fixtures shared by the tests: temporary directories, environment overrides,
// child processes and an Xvfb server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp, or `base` when given), removed
// with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "norvalis-test", const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// A file of `size` pseudo-random bytes, the same for the same `seed`.
void write_random_file(const std::filesystem::path& p, std::size_t size, std::uint32_t seed);

// The descriptors this process holds now (the count's own listing left out).
int open_fd_count();
// The threads of process `pid` (0: this one), and the descriptors it holds;
// -1 when it is gone.
int thread_count(pid_t pid = 0);
// How many threads of this process are named `name` now (the name as the
// kit gives it: its first 15 bytes). A thread that was joined is gone.
int threads_named(const std::string& name);
int fd_count_of(pid_t pid);
// Throws and catches one exception: the unwinder opens a pipe at a process's
// first, which a test that counts descriptors must not take for a leak (a
// timer that loses a race is cancelled by an exception).
void warm_up_unwinder();

struct ProcessResult {
  int exit_code = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;       // terminating signal, 0 when exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  std::optional<std::filesystem::path> cwd;
};

// Runs argv[0] (a path) with the arguments and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A child process started in the background; killed (SIGKILL) on destruction
// unless it was waited for.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for exit; returns the exit code (or -1 on signal / timeout).
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // Reads what the child has written to stdout so far (non-blocking).
  std::string stdout_so_far();
  // The same for stderr.
  std::string stderr_so_far();

 private:
  // The child's stdout and stderr, read on a thread of their own as they
  // come (test_support.cpp).
  struct Pipes;

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::unique_ptr<Pipes> pipes_;
  bool reaped_ = false;
  ProcessResult result_;
  // Waits a little for more output.
  void drain();
};

// An Xvfb server on a free display number. Each screen is "WxHxDepth";
// `options` go to the server as they are (e.g. "-extension", "MIT-SHM"),
// and `launcher`, a program that execs its arguments given by its full path
// (e.g. "/usr/bin/unshare", "--ipc"), starts it.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& screens = {"1280x800x24"},
                const std::vector<std::string>& options = {}, const std::vector<std::string>& launcher = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return display_.size() > 0; }
  const std::string& display() const { return display_; }  // ":N"

 private:
  bool start(const std::vector<std::string>& screens, const std::vector<std::string>& options,
             const std::vector<std::string>& launcher);
  pid_t pid_ = -1;
  std::string display_;
};

// A built program as the user `uid` can run it. When that user cannot reach
// the program where it was built (a checkout under a 0700 home or a `mktemp -d`
// folder), the program and the files it loads (`beside`, paths relative to the
// program's folder, e.g. "lib/libnorvalis.so") are copied, in the same layout,
// into a fresh folder under /tmp that every user can enter; otherwise the
// program's own path is used. ok() is false, with error() saying why, when
// neither serves.
class ProgramForUser {
 public:
  ProgramForUser(const std::filesystem::path& program, uid_t uid, const std::vector<std::string>& beside = {});
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool copied() const { return dir_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path path_;
  std::string error_;
};

// Whether the user `uid` (with that group id and no others) can run `program`
// and read each of `files`, asked of the kernel by a child that takes that
// identity. Needs root.
bool user_can_reach(uid_t uid, const std::filesystem::path& program, const std::vector<std::filesystem::path>& files);

// Moves the calling thread into a network namespace of its own that holds
// loopback and, unless `with_interfaces` is false, interfaces with the
// hardware address kMac (a veth pair, or a dummy interface where the kernel
// lacks veth), so what is derived from the
// machine's interfaces (the device ID) is the same on every machine,
// containers and loopback-only namespaces included. Processes started from
// this thread while it lives share that network; the destructor returns the
// thread to the network it had. Needs root and the "ip" program: ok() is
// false otherwise, with why() saying what was missing, and the thread stays
// where it was.
class PrivateNetwork {
 public:
  static constexpr std::uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  explicit PrivateNetwork(bool with_interfaces = true);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  void leave();
  int home_ns_ = -1;
  std::string why_;
};

// A TCP port that was free a moment ago (bound on every IPv4 address and
// released), for a server the test starts next; 0 when none could be had.
std::uint16_t free_tcp_port();
// A TCP socket listening on 127.0.0.1 at a free port, which goes to `port`;
// -1 (and port 0) when none could be made. The caller closes it.
int listen_on_loopback(std::uint16_t& port);
// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool tcp_port_open(std::uint16_t port);
// The established TCP connections of this process's network with `port` at
// one end, as the kernel lists them (/proc/net/tcp and tcp6): `local` the
// sockets on that port (a server's side of each), `remote` those connected
// to it (a client's side).
struct TcpEnds {
  int local = 0, remote = 0;
};
TcpEnds established_tcp(std::uint16_t port);

// Polls `pred` until it holds or the deadline passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Path of a built program or library inside the build tree.
std::filesystem::path build_path(const std::string& relative);

// The libraries the norvalis program itself needs beside it (the UI host and
// application libraries in its "lib" folder; not the core, which it opens at
// run time), as paths relative to the program's folder ("lib/...so"). A copy
// of the program runs only with these beside it.
std::vector<std::string> runner_libraries();

// Places the norvalis program, its core and runner_libraries() in `dir`
// (hard links into the build tree where the file system allows, copies
// elsewhere); false when the core is not there afterwards. The program's
// role checks tell programs apart by their executables, so processes of
// such a copy are not those of the build tree's program, nor of another copy.
bool place_program(const std::filesystem::path& dir);

// The lines of /proc/<pid>/maps that map a GL driver or GL library (Mesa's
// *_dri.so, libGL, libGLX, libEGL): empty for a process that loaded none.
std::vector<std::string> gl_driver_mappings(pid_t pid);

}  // namespace testsupport

#include <thread>
template <class Pred>
bool testsupport::wait_until(Pred pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}
