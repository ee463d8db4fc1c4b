#include "test_support.h"
#include "ip_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(const std::string& prefix, const fs::path& base_dir) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = !base_dir.empty() ? base_dir.string() : (tmp && *tmp) ? tmp : "/tmp";
  std::string templ = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may chmod things away).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

namespace {
int entries_of(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}
}  // namespace

int thread_count(pid_t pid) { return entries_of(pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task"); }

int threads_named(const std::string& name) {
  const std::string wanted = name.substr(0, 15);
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == wanted) ++n;
  }
  ::closedir(d);
  return n;
}

int fd_count_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/fd"); }

void warm_up_unwinder() {
  try {
    throw std::runtime_error("warm-up");
  } catch (const std::exception&) {
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

void write_random_file(const fs::path& p, std::size_t size, std::uint32_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937 gen(seed);
  std::vector<char> buf(1 << 20);
  while (size > 0) {
    const std::size_t n = std::min(size, buf.size());
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t v = gen();
      std::memcpy(&buf[i], &v, std::min<std::size_t>(4, n - i));
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

namespace {

// The null-ended pointer array that execv and execve take, over `strings`,
// which must outlive it; made before a fork, never in the child.
std::vector<char*> exec_array(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The started program's environment: this process's with `opts.env` applied.
std::vector<std::string> child_environment(const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [k, v] : opts.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
#if defined(__SANITIZE_ADDRESS__)
  // A GTK program leaks GLib's first quark table on purpose, which
  // LeakSanitizer reports at its exit with code 1; a started program's
  // leak reports are not counted (its memory errors are), so they leave
  // its exit code alone.
  std::string& lsan = env["LSAN_OPTIONS"];
  lsan = lsan.empty() ? "exitcode=0" : lsan + ":exitcode=0";
  // For the same reason a started program's allocations are traced the
  // fast way, however deep this program traces its own (FULL_STACKS,
  // GLIB_STACKS): deep stacks there would only slow it down.
  if (auto it = env.find("ASAN_OPTIONS"); it != env.end() && !it->second.empty())
    it->second += ":fast_unwind_on_malloc=1";
#endif
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, int* in_fd, int* out_fd,
            int* err_fd) {
  // Everything the child needs is made before the fork: the child of this
  // threaded program only sets up its descriptors and execs (an allocation
  // there may wait for a lock another thread held at the fork).
  const std::vector<std::string> env = child_environment(opts);
  std::vector<char*> envp = exec_array(env);
  std::vector<char*> args = exec_array(argv);
  int in_p[2], out_p[2], err_p[2];
  if (pipe2(in_p, O_CLOEXEC) || pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_p[0], 0);
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    setpgid(0, 0);
    if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_p[0]);
  close(out_p[1]);
  close(err_p[1]);
  *in_fd = in_p[1];
  *out_fd = out_p[0];
  *err_fd = err_p[0];
  return pid;
}

void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// In a sanitizer build a program the test started reports its memory errors,
// undefined behaviour and data races on its standard error (and may end); the test may only
// see that the program went (or not see it at all when it went while being
// stopped), so the report fails the test itself. Leak reports are not
// counted: a GTK program that ends normally reports GLib's quark table, which
// only whole stacks (slow in every child) tell from a leak of ours. Nor are
// ThreadSanitizer's thread leaks: a host that ends by quick_exit leaves the
// jobs still running to the end (they are asked to stop), and one that ends
// in between is a thread nobody joined.
void fail_on_sanitizer_report([[maybe_unused]] const std::vector<std::string>& argv,
                              [[maybe_unused]] const std::string& err) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const std::string_view mark : {"ERROR: AddressSanitizer", ": runtime error: ", "WARNING: ThreadSanitizer: "}) {
    for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at + mark.size())) {
      if (std::string_view(err).substr(at + mark.size()).starts_with("thread leak")) continue;
      const auto line = err.rfind('\n', at);
      ADD_FAILURE() << argv[0] << " reported:\n" << err.substr(line == std::string::npos ? 0 : line + 1, 16384);
      return;
    }
  }
#endif
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  Child c(argv, opts);
  return c.wait(opts.timeout);
}

// What the child writes is taken as it comes, not only when the test asks:
// a pipe left full while the test waited for something else stopped the
// child in its next write (a window program that logs a line for each
// accessibility call stopped answering them after a few hundred).
struct Child::Pipes {
  int out_fd = -1, err_fd = -1;
  std::mutex m;
  std::condition_variable more;
  std::string out, err;
  std::atomic<bool> stop{false};
  std::thread reader;

  // Until both pipes are closed, or until `stop` once what is in them was
  // read: the child may leave grandchildren that hold them open.
  void read_all() {
    bool open[2] = {true, true};
    char buf[65536];
    while (open[0] || open[1]) {
      const bool last = stop.load();
      pollfd fds[2] = {{open[0] ? out_fd : -1, POLLIN, 0}, {open[1] ? err_fd : -1, POLLIN, 0}};
      if (poll(fds, 2, last ? 0 : 50) > 0) {
        for (int i = 0; i < 2; ++i) {
          if (!fds[i].revents) continue;
          for (;;) {
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
              std::lock_guard lock(m);
              (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) open[i] = false;
            break;
          }
        }
        more.notify_all();
      }
      if (last) break;
    }
    std::lock_guard lock(m);
    stop = true;
    more.notify_all();
  }
};

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& opts)
    : argv_(argv), pipes_(std::make_unique<Pipes>()) {
  int in_fd;
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(argv, opts, &in_fd, &pipes_->out_fd, &pipes_->err_fd);
  fcntl(pipes_->out_fd, F_SETFL, O_NONBLOCK);
  fcntl(pipes_->err_fd, F_SETFL, O_NONBLOCK);
  // Reading first: a child that writes much before it reads its input
  // would otherwise wait on this write.
  pipes_->reader = std::thread([p = pipes_.get()] { p->read_all(); });
  write_all(in_fd, opts.stdin_data);
  close(in_fd);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pipes_->stop = true;
  pipes_->reader.join();
  fail_on_sanitizer_report(argv_, pipes_->err);
  close(pipes_->out_fd);
  close(pipes_->err_fd);
}

void Child::drain() {
  std::unique_lock lock(pipes_->m);
  pipes_->more.wait_for(lock, std::chrono::milliseconds(20));
}

bool Child::running() {
  if (reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    result_.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    result_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return false;
  }
  return true;
}

void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string Child::stdout_so_far() {
  std::lock_guard lock(pipes_->m);
  return pipes_->out;
}

std::string Child::stderr_so_far() {
  std::lock_guard lock(pipes_->m);
  return pipes_->err;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    drain();
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      reaped_ = true;
      result_.timed_out = true;
      result_.exit_code = -1;
      result_.signal = SIGKILL;
      break;
    }
  }
  // Collect what is left in the pipes (the child may have left grandchildren
  // holding them open, so do not wait for long).
  for (int i = 0; i < 5; ++i) {
    std::unique_lock lock(pipes_->m);
    if (pipes_->stop) break;
    pipes_->more.wait_for(lock, std::chrono::milliseconds(20));
  }
  result_.out = stdout_so_far();
  result_.err = stderr_so_far();
  return result_;
}

Xvfb::Xvfb(const std::vector<std::string>& screens, const std::vector<std::string>& options,
           const std::vector<std::string>& launcher) {
  // On a busy machine an Xvfb now and then ends before it names its
  // display; another one started at once serves.
  for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
    if (!start(screens, options, launcher) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
}

bool Xvfb::start(const std::vector<std::string>& screens, const std::vector<std::string>& options,
                 const std::vector<std::string>& launcher) {
  // The arguments are made before the fork: the child of this threaded
  // program only sets up its descriptors and execs. (An allocation there
  // traced through whole stacks, GLIB_STACKS, lost the child its fd 3.)
  std::vector<std::string> args = launcher;
  for (const char* a : {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"}) args.push_back(a);
  args.insert(args.end(), options.begin(), options.end());
  for (size_t i = 0; i < screens.size(); ++i) {
    args.push_back("-screen");
    args.push_back(std::to_string(i));
    args.push_back(screens[i]);
  }
  std::vector<char*> argv = exec_array(args);
  int p[2];
  if (pipe2(p, O_CLOEXEC)) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(p[1], 3);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  std::string num;
  bool named = false;
  pollfd pfd{p[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&pfd, 1, 100) > 0) {
      char c;
      ssize_t n = ::read(p[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') {
        named = true;
        break;
      }
      num.push_back(c);
    }
  }
  close(p[0]);
  if (!named || num.empty()) return false;
  display_ = ":" + num;
  return true;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

bool user_can_reach(uid_t uid, const fs::path& program, const std::vector<fs::path>& files) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    if (access(program.c_str(), X_OK) != 0) _exit(1);
    for (const auto& f : files) {
      if (access(f.c_str(), R_OK) != 0) _exit(1);
    }
    _exit(0);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

ProgramForUser::ProgramForUser(const fs::path& program, uid_t uid, const std::vector<std::string>& beside) {
  std::vector<fs::path> files;
  for (const auto& b : beside) files.push_back(program.parent_path() / b);
  if (user_can_reach(uid, program, files)) {
    path_ = program;
    return;
  }
  // /tmp itself, not $TMPDIR: that may lie under the same unreachable home.
  dir_ = std::make_unique<TempDir>("norvalis-for-user", "/tmp");
  std::error_code ec;
  fs::permissions(dir_->path(), fs::perms(0755), ec);
  path_ = dir_->path() / program.filename();
  fs::copy_file(program, path_, ec);
  for (size_t i = 0; !ec && i < beside.size(); ++i) {
    const fs::path to = dir_->path() / beside[i];
    fs::create_directories(to.parent_path(), ec);
    // Folders made here get the umask's mode; every user must enter them.
    for (fs::path d = to.parent_path(); !ec && d != dir_->path(); d = d.parent_path()) {
      fs::permissions(d, fs::perms(0755), ec);
    }
    if (!ec) fs::copy_file(files[i], to, ec);
  }
  if (ec) {
    error_ = "cannot copy " + program.string() + " to " + dir_->path().string() + ": " + ec.message();
  } else if (!user_can_reach(uid, path_, {})) {
    error_ = "user " + std::to_string(uid) + " cannot run " + path_.string() + " either";
  }
}

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

std::string mac_text(const std::uint8_t (&mac)[6]) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

PrivateNetwork::PrivateNetwork(bool with_interfaces) {
  const std::string ip = ip_program();
  if (ip.empty()) {
    why_ = "a private network needs the \"ip\" program (iproute2)";
    return;
  }
  home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ns_ < 0) {
    why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    why_ = std::string("cannot make a private network (needs root): ") + std::strerror(errno);
    close(home_ns_);
    home_ns_ = -1;
    return;
  }
  // The children run "ip" inside this thread's new network.
  auto run_ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ip);
    ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    return run_process(args, o);
  };
  std::vector<std::string> links = {"lo"};
  if (with_interfaces) {
    const std::string mac = mac_text(kMac);
    auto made =
        run_ip({"link", "add", "nv0", "address", mac, "type", "veth", "peer", "name", "nv1", "address", mac});
    if (made.exit_code != 0) made = run_ip({"link", "add", "nv0", "address", mac, "type", "dummy"});
    if (made.exit_code != 0) {
      why_ = "the kernel makes neither a veth pair nor a dummy interface here: " + made.err;
      leave();
      return;
    }
    links.push_back("nv0");
  }
  for (const std::string& link : links) {
    auto up = run_ip({"link", "set", link, "up"});
    if (up.exit_code != 0) {
      why_ = "cannot bring " + link + " up: " + up.err;
      leave();
      return;
    }
  }
}

PrivateNetwork::~PrivateNetwork() { leave(); }

void PrivateNetwork::leave() {
  if (home_ns_ < 0) return;
  // A thread left in the private network would mislead every later test.
  if (setns(home_ns_, CLONE_NEWNET) != 0) std::abort();
  close(home_ns_);
  home_ns_ = -1;
}

fs::path build_path(const std::string& relative) { return fs::path(NORVALIS_BINARY_DIR) / relative; }

std::vector<std::string> runner_libraries() {
  std::vector<std::string> libs;
  for (const char* name : {"libnorvalis_host.so", "libnorvalis_app.so"}) {
    if (fs::exists(build_path("runner/lib") / name)) libs.push_back(std::string("lib/") + name);
  }
  return libs;
}

std::vector<std::string> gl_driver_mappings(pid_t pid) {
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::vector<std::string> gl;
  for (std::string l; std::getline(maps, l);)
    if (l.find("_dri.so") != std::string::npos || l.find("libGLX") != std::string::npos ||
        l.find("/libGL.so") != std::string::npos || l.find("libEGL") != std::string::npos)
      gl.push_back(l);
  return gl;
}

bool place_program(const fs::path& dir) {
  auto place = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  };
  std::error_code ec;
  fs::create_directories(dir / "lib", ec);
  place(build_path("runner/norvalis"), dir / "norvalis");
  place(build_path("runner/lib/libnorvalis.so"), dir / "lib/libnorvalis.so");
  for (const auto& lib : runner_libraries()) place(build_path("runner/" + lib), dir / lib);
  return fs::exists(dir / "lib/libnorvalis.so", ec);
}

}  // namespace testsupport

std::uint16_t testsupport::free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int testsupport::listen_on_loopback(std::uint16_t& port) {
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

testsupport::TcpEnds testsupport::established_tcp(std::uint16_t port) {
  TcpEnds ends;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl local_address rem_address st ...", addresses as HEXIP:HEXPORT.
      std::istringstream row(line);
      std::string slot, local, remote, state;
      if (!(row >> slot >> local >> remote >> state) || state != "01") continue;  // 01: established
      const auto port_of = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? 0UL : std::strtoul(address.c_str() + colon + 1, nullptr, 16);
      };
      if (port_of(local) == port) ++ends.local;
      if (port_of(remote) == port) ++ends.remote;
    }
  }
  return ends;
}

bool testsupport::tcp_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}
