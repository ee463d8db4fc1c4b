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

Status check_peer_exe(pid_t pid, std::string_view postfix) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(link, ec);
  if (ec) return Err("Failed to read peer executable link '" + link + "': " + ec.message());
  const stdfs::path peer = stdfs::canonical(target, ec);
  if (ec) return Err("Failed to canonicalize peer executable path '" + target.string() + "': " + ec.message());
  const stdfs::path own_link = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("Failed to resolve current executable path: " + ec.message());
  const stdfs::path own = stdfs::canonical(own_link, ec);
  if (ec) return Err("Failed to canonicalize current executable path '" + own_link.string() + "': " + ec.message());
  if (peer != own) {
    return Err("Peer executable path mismatch on ipc channel '" + std::string(postfix) + "': peer_pid=" +
               std::to_string(pid) + ", peer_exe='" + peer.string() + "', current_exe='" + own.string() + "'");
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
  auto [emit, n] = REJECTION_LOG_THROTTLE().tick();
  if (emit) {
    NV_WARN(LOG_TARGET_AUTH, "{}",
            cfg::with_repeat_count("Rejected unauthorized connection on protected service-scoped IPC channel: "
                                   "postfix=" + std::string(postfix) + ", peer_uid=" + opt_text(cred.uid) +
                                       ", active_uid=" + opt_text(active),
                                   n));
  }
  return false;
}

void reset_rejection_throttle_for_tests() { REJECTION_LOG_THROTTLE().reset(); }

}  // namespace ipc
