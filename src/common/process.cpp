#include "common/process.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/linux.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

extern char** environ;

namespace common {

namespace fs = std::filesystem;
using vexo_common::Err;
using vexo_common::Result;


int end_own_role_processes(std::string_view arg) {
  auto exe = current_exe();
  const std::string own_key = program_key(exe ? exe->string() : std::string());
  if (own_key.empty() || arg.empty()) return 0;
  const pid_t own_pid = getpid();
  const std::optional<uid_t> own_uid = getuid();
  int signalled = 0;
  std::vector<pollfd> ending;
  for (const auto& p : process_snapshot()) {
    if (!process_matches(p, own_key, own_pid, own_uid, arg, true)) continue;
    // Pin the process, then check it again: if the ID was recycled in between,
    // the check fails or the signal goes nowhere.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
    if (pidfd < 0) continue;
    if (process_matches(platform::linux::read_process(p.pid), own_key, own_pid, own_uid, arg, true) &&
        syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
      ++signalled;
      ending.push_back({pidfd, POLLIN, 0});
    } else {
      close(pidfd);
    }
  }
  // The one started next in their place checks that none of them runs (one
  // tray per user): it would find one still ending and end itself. A process
  // that ignores the signal is not waited for beyond a few seconds.
  constexpr auto kRoleEndWait = std::chrono::seconds(3);
  const auto clock = vexo_common::system_clock();
  const auto deadline = clock->now() + kRoleEndWait;
  for (;;) {
    std::erase_if(ending, [](const pollfd& p) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return false;
      close(p.fd);
      return true;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
    if (ending.empty() || left.count() <= 0) break;
    if (::poll(ending.data(), ending.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  for (const pollfd& p : ending) close(p.fd);
  return signalled;
}

std::string get_app_name() { return vexo_common::config::app_name(); }

std::string get_uri_prefix() { return to_lower_utf8(get_app_name()) + "://"; }

bool is_custom_client() { return vexo_common::config::is_custom_client(); }

std::string get_buildin_option(const std::string& key) { return vexo_common::config::get_buildin_option(key); }

bool is_installed() {
  auto exe = current_exe();
  if (!exe) return false;
  for (const char* root : {"/usr", "/nix/store"}) {
    const fs::path prefix(root);
    auto [pit, eit] = std::mismatch(prefix.begin(), prefix.end(), exe->begin(), exe->end());
    if (pit == prefix.end()) return true;
  }
  return false;
}

void remove_autostart_entry() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    NV_WARN(LOG_TARGET, "Failed to get trusted home directory for autostart config check");
    return;
  }
  fs::path entry = fs::path(found->pw_dir) / ".config/autostart" / (to_lower_utf8(get_app_name()) + ".desktop");
  std::error_code ec;
  fs::remove(entry, ec);
}

}  // namespace common
