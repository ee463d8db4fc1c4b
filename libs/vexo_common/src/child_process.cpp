#include "vexo_common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vexo_common::child_process {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1, write = -1;
  void close_both() {
    close_fd(read);
    close_fd(write);
  }
};

// Appends the stream's file action (fd 0, 1 or 2).
void add_stdio(posix_spawn_file_actions_t& fa, int fd, Stdio how, const Pipe& pipe) {
  switch (how) {
    case Stdio::Inherit: break;
    case Stdio::Null: posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0); break;
    case Stdio::Pipe: posix_spawn_file_actions_adddup2(&fa, pipe.write, fd); break;
  }
}

// Reads what is there into `into`; false once the stream ended or failed.
bool drain(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

void Child::close_pipes() {
  close_fd(out);
  close_fd(err);
}

Started spawn(const ChildSpec& spec) {
  Started started;
  Pipe out, err;
  if (spec.out == Stdio::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      started.pipe_error = errno;
      return started;
    }
    out = {fds[0], fds[1]};
  }
  if (spec.err == Stdio::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      started.pipe_error = errno;
      out.close_both();
      return started;
    }
    err = {fds[0], fds[1]};
  }
  // A terminal is opened again by its name in the child: a session leader
  // with no controlling terminal that opens one gets it as its own.
  char tty[PATH_MAX] = {};
  if (spec.terminal >= 0) {
    if (const int e = ::ttyname_r(spec.terminal, tty, sizeof tty); e != 0) {
      started.start_error = e;
      out.close_both();
      err.close_both();
      return started;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (spec.terminal >= 0) {
    posix_spawn_file_actions_addopen(&fa, 0, tty, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    flags |= POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  } else {
    add_stdio(fa, 0, spec.in == Stdio::Pipe ? Stdio::Null : spec.in, {});
    add_stdio(fa, 1, spec.out, out);
    add_stdio(fa, 2, spec.err, err);
    // Only the three standard streams go over. Not every descriptor of this
    // process is close-on-exec (a library's, one opened by another thread
    // between its open and its flag), and a host's connection sockets must
    // never live on in what it starts. The child closes them with one
    // close_range call, before the exec and without allocating.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  // A session's leader leads its process group already.
  if (spec.own_process_group && spec.terminal < 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  pid_t pid = -1;
  const int rc = spec.search_path ? ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), env)
                                  : ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    started.start_error = rc;
    out.close_both();
    err.close_both();
    return started;
  }
  started.child = Child{pid, out.read, err.read};
  return started;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::any_of(entries.begin(), entries.end(), [&](const auto& p) { return p.first == name; })) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : entries) env.push_back(k + "=" + v);
  return env;
}

void read_to_end(Child& child, std::string* out, std::string* err) {
  bool out_open = child.out >= 0 && out, err_open = child.err >= 0 && err;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? child.out : -1, POLLIN, 0}, {err_open ? child.err : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain(child.out, *out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain(child.err, *err);
  }
  child.close_pipes();
}

Result<int> wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(std::string("waitpid: ") + std::strerror(errno));
  }
  return status;
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace vexo_common::child_process
