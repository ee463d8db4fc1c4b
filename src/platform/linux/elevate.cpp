#include "platform/linux/elevate.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "platform/linux.h"
#include "vexo_common/config.h"
#include "vexo_common/thread.h"
#include "vexo_common/log.h"

extern char** environ;

namespace platform::gtk_sudo {

namespace {

vexo_common::Locked<std::shared_ptr<vexo_common::Clock>>& ELEVATE_CLOCK() {
  static vexo_common::Locked<std::shared_ptr<vexo_common::Clock>> v{vexo_common::system_clock()};
  return v;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::optional<termios> SAVED_STDIN;

void restore_stdin_echo() {
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return;
  t.c_lflag |= ECHO;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

// Lines of standard input for the relay; closed when the input ends.
// Hands the user's lines to the terminal mode's loop until standard input
// ends or the loop, its owner, stops it (looked at ten times a second).
void forward_stdin(std::shared_ptr<vexo_common::Channel<std::string>> lines, pid_t child,
                   const vexo_common::StopToken& stop) {
  std::string line;
  while (!stop.stop_requested()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      NV_INFO(LOG_TARGET, "Failed to read stdin: {}", std::strerror(errno));
      kill_child(child);
      break;
    }
    if (n == 0) {
      kill_child(child);
      break;
    }
    line += c;
    if (c != '\n') continue;
    if (lines->send(std::move(line)) == vexo_common::SendResult::Closed) {
      NV_ERROR(LOG_TARGET, "Channel error: receiving end closed");
      kill_child(child);
      break;
    }
    line.clear();
  }
  lines->close();
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

void set_elevate_clock(std::shared_ptr<vexo_common::Clock> clock) {
  ELEVATE_CLOCK().set(clock ? std::move(clock) : vexo_common::system_clock());
}
std::shared_ptr<vexo_common::Clock> elevate_clock() { return ELEVATE_CLOCK().get(); }

std::string quote_shell_arg(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> sudo_argv(const std::optional<std::string>& other_user,
                                   const std::vector<std::string>& command_lines, const std::string& sh_path) {
  const std::string line = join(command_lines);
  if (!other_user) return {"sudo", sh_path, "-c", line};
  const std::string inner = join({"sudo", "-S", sh_path, "-c", "'" + quote_shell_arg(line) + "'"});
  return {"su", "-", *other_user, "-c", inner};
}

SudoExec prepare_sudo_exec(const std::optional<std::string>& other_user, const std::vector<std::string>& command_lines) {
  SudoExec e;
  e.args = sudo_argv(other_user, command_lines, vexo_common::config::SH_PATH());
  for (const auto& a : e.args)
    if (a.find('\0') != std::string::npos) e.nul_found = true;
  // The program's path, searched on PATH as execvp would, but here: the
  // child may only make async-signal-safe calls.
  e.program = e.args[0];
  if (e.program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
      const auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + e.args[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        e.program = candidate;
        break;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  // Prompts are matched in English.
  for (char** v = environ; v && *v; ++v)
    if (std::strncmp(*v, "LC_ALL=", 7) != 0) e.env.emplace_back(*v);
  e.env.emplace_back("LC_ALL=C");
  for (auto& a : e.args) e.argv.push_back(a.data());
  e.argv.push_back(nullptr);
  for (auto& v : e.env) e.envp.push_back(v.data());
  e.envp.push_back(nullptr);
  e.exec_error = "sudo: execvp error: ";
  rlimit limit{};
  e.max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                 : 1 << 16;
  return e;
}

void exec_prepared(const SudoExec& e) {
  auto say = [](const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); };
  if (e.nul_found) {
    say("sudo: nul byte found in provided data\n");
    ::_exit(-1);
  }
  (void)::setsid();
  // Only the terminal goes over: the descriptors this program holds (its
  // sockets, its log, its other children's pipes) are no business of sudo
  // nor of the command it runs.
  if (::close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < e.max_fd; ++fd) (void)::close(fd);
  ::execve(e.program.c_str(), e.argv.data(), e.envp.data());
  const int err = errno;
  say(e.exec_error.c_str());
  const char* text = ::strerrordesc_np(err);
  say(text ? text : "unknown error");
  say("\n");
  ::_exit(-1);
}

void kill_child(pid_t pid) {
  (void)::kill(pid, SIGINT);
  auto clock = elevate_clock();
  for (int i = 0; i < 10; ++i) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != 0) return;  // exited (and reaped), or no such child
    clock->sleep_for(std::chrono::milliseconds(100));
  }
  NV_INFO(LOG_TARGET, "Force killing child process");
  (void)::kill(pid, SIGKILL);
}

int exit_code_of(int wait_status, bool waited) {
  if (waited && WIFEXITED(wait_status)) return static_cast<signed char>(WEXITSTATUS(wait_status));
  return -1;
}

std::string wait_status_text(int wait_status, bool waited) {
  if (!waited) return "wait failed";
  if (WIFEXITED(wait_status)) return "Exited(" + std::to_string(WEXITSTATUS(wait_status)) + ")";
  if (WIFSIGNALED(wait_status)) return "Signaled(" + std::string(::strsignal(WTERMSIG(wait_status))) + ")";
  return "StillAlive";
}

SudoStart start_sudo_child(const std::optional<std::string>& other_user, const std::vector<std::string>& command_lines) {
  SudoStart start;
  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded program may make only async-signal-safe calls
  // (no allocation, no lock, no log).
  const SudoExec exec = prepare_sudo_exec(other_user, command_lines);
  // Said here: the child, which ends at once for it, may not log.
  if (exec.nul_found) NV_ERROR(LOG_TARGET, "Child error: nul byte found in provided data");
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    start.error = std::strerror(errno);
    start.forkpty_failed = true;
    NV_ERROR(LOG_TARGET, "forkpty error: {}", start.error);
    return start;
  }
  if (pid == 0) exec_prepared(exec);
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) {
    start.error = std::strerror(errno);
    ::close(master);
    NV_ERROR(LOG_TARGET, "Parent error: fcntl error: {}", start.error);
    kill_child(pid);
    return start;
  }
  start.child = SudoChild{pid, master};
  return start;
}

int wait_sudo_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  const bool waited = r == pid;
  NV_INFO(LOG_TARGET, "waitpid status: {}", wait_status_text(status, waited));
  return exit_code_of(status, waited);
}

int run_terminal_mode(const std::vector<std::string>& command_lines) {
  const SudoStart start = start_sudo_child(std::nullopt, command_lines);
  if (!start.child) return -1;
  const pid_t pid = start.child->pid;
  const int master = start.child->master;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    const std::string e = std::strerror(errno);
    ::close(master);
    NV_ERROR(LOG_TARGET, "Parent error: {}", e);
    kill_child(pid);
    return -1;
  }
  SAVED_STDIN = saved;
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::atexit(restore_stdin_echo);
  std::at_quick_exit(restore_stdin_echo);  // a crash ends by quick_exit

  auto lines = std::make_shared<vexo_common::Channel<std::string>>();
  vexo_common::Thread forwarder("sudo-stdin", [lines, pid](const vexo_common::StopToken& stop) {
    forward_stdin(lines, pid, stop);
  });
  for (;;) {
    std::array<char, 1024> buf{};
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n < 0 && errno == EAGAIN) {
      // Until the child writes, or 50 ms: the user's lines come through a
      // channel, looked at below.
      pollfd p{master, POLLIN, 0};
      (void)::poll(&p, 1, 50);
    } else if (n < 0) {
      NV_INFO(LOG_TARGET, "Read child error: {}", std::strerror(errno));
      break;
    } else if (n == 0) {
      NV_INFO(LOG_TARGET, "read from child: EOF");
      break;
    } else {
      std::cout << platform::linux::lossy_utf8(std::string_view(buf.data(), std::size_t(n)));
      std::cout.flush();
      if (!std::cout) {
        NV_ERROR(LOG_TARGET, "flush failed: {}", std::strerror(errno));
        kill_child(pid);
        break;
      }
    }
    if (auto line = lines->try_receive()) {
      if (!write_all(master, *line)) {
        NV_ERROR(LOG_TARGET, "write error: {}", std::strerror(errno));
        kill_child(pid);
        break;
      }
    } else if (lines->closed()) {
      NV_ERROR(LOG_TARGET, "receive error: the input ended");
      kill_child(pid);
      break;
    }
  }
  // The forwarder ends before the child is reaped: it kills the child when
  // the input ends, which must not reach a process that took its id since.
  forwarder.request_stop();
  forwarder.join();
  const int code = wait_sudo_child(pid);
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  ::close(master);
  return code;
}

}  // namespace platform::gtk_sudo
