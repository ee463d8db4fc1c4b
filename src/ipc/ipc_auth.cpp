#include "ipc/ipc_auth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"

namespace ipc {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
namespace stdfs = std::filesystem;
namespace cfg = vexo_common::config;

namespace {

template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

cfg::LogThrottle& REJECTION_LOG_THROTTLE() {
  static cfg::LogThrottle throttle(std::chrono::seconds(5));
  return throttle;
}

}  // namespace

PeerCred peer_cred(int fd) {
  PeerCred out;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return out;
  if (cred.pid > 0) out.pid = cred.pid;
  out.uid = cred.uid;
  return out;
}

std::optional<uid_t> peer_uid(int fd) { return peer_cred(fd).uid; }

std::optional<std::uint32_t> parse_active_uid(std::string_view raw) {
  const std::string text = vexo_common::trim(raw);
  if (text.empty()) {
    NV_DEBUG(LOG_TARGET_AUTH, "Failed to resolve active user uid on linux: active uid is empty");
    return std::nullopt;
  }
  std::string_view digits(text);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    NV_WARN(LOG_TARGET_AUTH, "Failed to parse active user uid on linux: '{}'", text);
    return std::nullopt;
  }
  return uid;
}

std::optional<std::uint32_t> active_user_uid() {
  const auto cached = platform::linux::cached_active_username();
  const std::string text = cached ? cached->first : seat0_session_values({1}, true)[0];
  return parse_active_uid(text);
}

Result<stdfs::path> installed_exe_path(pid_t pid) {
  const std::string link = pid == 0 ? std::string("/proc/self/exe") : "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(link, ec);
  if (ec) return Err("Failed to read executable link '" + link + "': " + ec.message());
  stdfs::path resolved = stdfs::canonical(target, ec);
  if (!ec) return resolved;
  // The file the process was started from has been replaced (an upgrade while
  // it runs): the kernel names it "<path> (deleted)". The process still
  // belongs to the program installed at that path.
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = target.string();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    std::error_code ec2;
    resolved = stdfs::canonical(text.substr(0, text.size() - kDeleted.size()), ec2);
    if (!ec2) return resolved;
  }
  return Err("Failed to canonicalize executable path '" + text + "': " + ec.message());
}

Status check_peer_exe(pid_t pid, std::string_view postfix) {
  auto peer = installed_exe_path(pid);
  if (!peer) return Err("peer: " + peer.error());
  auto own = installed_exe_path(0);
  if (!own) return Err("current: " + own.error());
  if (*peer != *own) {
    return Err("Peer executable path mismatch on ipc channel '" + std::string(postfix) + "': peer_pid=" +
               std::to_string(pid) + ", peer_exe='" + peer->string() + "', current_exe='" + own->string() + "'");
  }
  return {};
}

bool check_protected_peer(int fd, std::string_view postfix) {
  const PeerCred cred = peer_cred(fd);
  const std::optional<std::uint32_t> active = active_user_uid();
  if (cred.uid && (*cred.uid == 0 || (active && *cred.uid == *active))) {
    Status checked = cred.pid ? check_peer_exe(*cred.pid, postfix)
                              : Status(Err("Failed to resolve peer pid on ipc channel '" + std::string(postfix) + "'"));
    if (checked) return true;
    NV_WARN(LOG_TARGET_AUTH,
            "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
            "postfix={}, peer_pid={}, err={}",
            postfix, opt_text(cred.pid), checked.error());
    return false;
  }
  refuse_foreign_peer(cred, active, postfix);
  return false;
}

bool is_foreign_peer(const PeerCred& cred, std::optional<std::uint32_t> active) {
  if (!cred.uid) return true;
  return *cred.uid != 0 && active && *cred.uid != *active;
}

void refuse_foreign_peer(const PeerCred& cred, std::optional<std::uint32_t> active, std::string_view postfix) {
  auto [emit, n] = REJECTION_LOG_THROTTLE().tick();
  if (emit) {
    NV_WARN(LOG_TARGET_AUTH, "{}",
            cfg::with_repeat_count("Rejected unauthorized connection on protected service-scoped IPC channel: "
                                   "postfix=" + std::string(postfix) + ", peer_uid=" + opt_text(cred.uid) +
                                       ", active_uid=" + opt_text(active),
                                   n));
  }
}

void reset_rejection_throttle_for_tests() { REJECTION_LOG_THROTTLE().reset(); }

}  // namespace ipc
