#include "server/services/terminal_service_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "vexo_common/child_process.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace server::terminal_service {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Status;

namespace {
constexpr const char* TERMINAL_SERVICE_PTY_LOG_TARGET = "libnorvalis::server::terminal_service";

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
Err os_err(int err) { return Err(ErrorKind::Other, os_error_text(err), err); }
}  // namespace

// ---- Pty

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

Pty::Pty(Pty&& o) noexcept : master_(o.master_), slave_(o.slave_) {
  o.master_ = -1;
  o.slave_ = -1;
}

Result<Pty> Pty::open(std::uint16_t rows, std::uint16_t cols) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return os_err(errno);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return Pty(master, slave);
}

Status Pty::resize(std::uint16_t rows, std::uint16_t cols) const {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return os_err(errno);
  return vexo_common::Ok();
}

void Pty::close_slave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

Result<int> Pty::dup_master() const {
  const int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_err(errno);
  return fd;
}

// ---- Child

Result<std::optional<int>> Child::try_wait() {
  if (exit_code_) return std::optional<int>(*exit_code_);
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return os_err(errno);
  if (r == 0) return std::optional<int>{};
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_code_ = 128 + WTERMSIG(status);
  } else {
    return std::optional<int>{};
  }
  return std::optional<int>(*exit_code_);
}

Status Child::kill() {
  if (exit_code_) return vexo_common::Ok();
  if (::kill(pid_, SIGKILL) != 0) return os_err(errno);
  return vexo_common::Ok();
}

std::optional<std::uint32_t> Child::pid() const {
  if (pid_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

Result<std::unique_ptr<Child>> spawn_on(const Pty& pty, const std::string& program) {
  namespace cp = vexo_common::child_process;
  cp::ChildSpec spec;
  spec.program = program;
  spec.argv = {program};
  spec.search_path = false;
  spec.terminal = pty.slave();
  // The shell starts at home, as a terminal on the desktop does, not in
  // wherever the host server happens to run ("/" for a service).
  std::error_code ec;
  if (const auto home = vexo_common::config::get_home_dir(); std::filesystem::is_directory(home, ec))
    spec.cwd = home.string();
  const cp::Started started = cp::spawn(spec);
  if (!started.child) return os_err(started.start_error);
  return std::make_unique<Child>(started.child->pid);
}

std::string choose_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  for (const char* candidate : {"/bin/bash", "/bin/zsh", "/bin/sh"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0) return candidate;
  }
  return "/bin/sh";
}

// ---- the threads

std::size_t utf8_hold_back(std::string_view data, bool had_tail) {
  const std::size_t n = data.size();
  if (n == 0) return 0;
  std::optional<std::size_t> split;
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(data[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t need = 0;
    if ((b & 0xE0) == 0xC0) need = 2;
    else if ((b & 0xF0) == 0xE0) need = 3;
    else if ((b & 0xF8) == 0xF0) need = 4;
    if (need != 0 && back < need) split = n - back;
    break;
  }
  if (!split) return 0;
  if (!had_tail && *split > 0) {
    // A read that is not UTF-8 anyway is passed on whole.
    const std::string_view before = data.substr(0, *split);
    std::size_t i = 0;
    while (i < before.size()) {
      const auto b = static_cast<unsigned char>(before[i]);
      std::size_t len = 0;
      if (b < 0x80) len = 1;
      else if ((b & 0xE0) == 0xC0 && b >= 0xC2) len = 2;
      else if ((b & 0xF0) == 0xE0) len = 3;
      else if ((b & 0xF8) == 0xF0 && b <= 0xF4) len = 4;
      else return 0;
      if (i + len > before.size()) return 0;
      for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(before[i + k]) & 0xC0) != 0x80) return 0;
      i += len;
    }
  }
  return n - *split;
}

void writer_loop(std::int32_t id, std::shared_ptr<ChunkQueue> input, int fd) {
  while (auto chunk = input->receive_blocking()) {
    std::size_t off = 0;
    bool failed = false;
    while (off < chunk->size()) {
      const ssize_t w = ::write(fd, chunk->data() + off, chunk->size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // A shell that no longer reads its input must not hold up the
          // close of its terminal.
          if (input->closed()) {
            failed = true;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        NV_ERROR(TERMINAL_SERVICE_PTY_LOG_TARGET, "Terminal {} write error: {}", id, os_error_text(errno));
        failed = true;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    if (failed) break;
  }
  NV_DEBUG(TERMINAL_SERVICE_PTY_LOG_TARGET, "Terminal {} writer thread exiting", id);
  input->close();
  input->clear();
  ::close(fd);
}

// Queues one output chunk, waiting for room: a full queue holds the reader,
// and with it the shell, back until the loop has sent what is queued. True
// when the receiver is gone.
bool send_output(ChunkQueue& output, std::string chunk, std::int32_t id) {
  if (output.send_waiting(std::move(chunk)) != vexo_common::SendResult::Closed) return false;
  NV_DEBUG(TERMINAL_SERVICE_PTY_LOG_TARGET, "Terminal {} output channel disconnected", id);
  return true;
}

void reader_loop(std::int32_t id, std::shared_ptr<ChunkQueue> output, int fd, std::shared_ptr<std::atomic<bool>> stop) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(READ_SIZE);
  std::string tail;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (stop->load()) break;
        // Wait for output for at most 10 ms, then look at the stop flag.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if (errno != EIO) {
        NV_ERROR(TERMINAL_SERVICE_PTY_LOG_TARGET, "Terminal {} read error: {}", id, os_error_text(errno));
        break;
      }
      // EIO: every holder of the slave side has gone; that is the end of
      // the stream.
    }
    if (n <= 0) {
      if (!tail.empty()) send_output(*output, std::move(tail), id);
      break;
    }
    if (stop->load()) break;
    std::string data = std::move(tail);
    const bool had_tail = !data.empty();
    tail.clear();
    data.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t hold = utf8_hold_back(data, had_tail);
    if (hold != 0) {
      tail = data.substr(data.size() - hold);
      data.resize(data.size() - hold);
    }
    if (data.empty()) continue;
    if (send_output(*output, std::move(data), id)) break;
  }
  NV_DEBUG(TERMINAL_SERVICE_PTY_LOG_TARGET, "Terminal {} reader thread exiting", id);
  output->close();
  ::close(fd);
}

}  // namespace server::terminal_service
