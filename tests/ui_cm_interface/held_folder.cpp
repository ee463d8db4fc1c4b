#include "held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace cmtest {

std::unique_ptr<HeldFolder> HeldFolder::mount(const std::string& path, std::string& why) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why = std::string("no usable /dev/fuse here: ") + std::strerror(errno);
    return nullptr;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    why = "no folder " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = NORVALIS_HELD_FOLDER_SERVER;
  std::string test_pid = std::to_string(::getpid());
  std::vector<char*> argv{program.data(), const_cast<char*>(path.c_str()), test_pid.data(), nullptr};
  std::unique_ptr<HeldFolder> held(new HeldFolder());
  held->path_ = path;
  const int rc = ::posix_spawn(&held->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  held->to_ = in[1];
  held->from_ = out[0];
  if (rc != 0) {
    held->pid_ = -1;
    why = std::string("the FUSE helper did not start: ") + std::strerror(rc);
    return nullptr;
  }
  if (!held->read_until([&] { return held->mounted_; }, std::chrono::seconds(20))) {
    why = "this machine does not let the test mount a FUSE file system at " + path;
    return nullptr;
  }
  return held;
}

template <class Pred>
bool HeldFolder::read_until(Pred done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char said[64];
    const ssize_t n = ::read(from_, said, sizeof said);
    if (n <= 0) return false;  // the helper ended
    for (ssize_t i = 0; i < n; ++i) {
      if (said[i] == 'm') mounted_ = true;
      if (said[i] == 'r') ++reached_;
      if (said[i] == 'c') ++closed_;
    }
  }
  return true;
}

bool HeldFolder::wait_reached(int n, std::chrono::milliseconds timeout) {
  return read_until([&] { return reached_ >= n; }, timeout);
}

bool HeldFolder::wait_closed(int n, std::chrono::milliseconds timeout) {
  return read_until([&] { return closed_ >= n; }, timeout);
}

void HeldFolder::release() {
  const char go = 'g';
  if (to_ >= 0) (void)!::write(to_, &go, 1);
}

HeldFolder::~HeldFolder() {
  // The end of its input lets every listing go and unmounts.
  if (to_ >= 0) ::close(to_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (from_ >= 0) ::close(from_);
}

}  // namespace cmtest
