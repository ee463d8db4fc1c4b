#include "ipc/ipc_auth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>

#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/thread.h"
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

std::optional<std::uint32_t> uid_from_text(std::string_view raw) {
  const std::string text = vexo_common::trim(raw);
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return uid;
}

std::optional<std::uint32_t> parse_active_uid(std::string_view raw) {
  const std::string text = vexo_common::trim(raw);
  if (text.empty()) {
    NV_DEBUG(LOG_TARGET_AUTH, "Failed to resolve active user uid on linux: active uid is empty");
    return std::nullopt;
  }
  const auto uid = uid_from_text(text);
  if (!uid) NV_WARN(LOG_TARGET_AUTH, "Failed to parse active user uid on linux: '{}'", text);
  return uid;
}

std::optional<std::uint32_t> active_user_uid() {
  const auto cached = platform::linux::cached_active_username();
  const std::string text = cached ? cached->first : seat0_session_values({1}, true)[0];
  return parse_active_uid(text);
}

Result<stdfs::path> installed_exe_path(pid_t pid) {
  const bool own = pid == 0;
  const std::string link = own ? std::string("/proc/self/exe") : "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(link, ec);
  if (ec) {
    return Err(own ? "Failed to resolve current executable path: " + ec.message()
                   : "Failed to read peer executable link '" + link + "': " + ec.message());
  }
  stdfs::path resolved = stdfs::canonical(target, ec);
  if (!ec) return resolved;
  // The file the process was started from has been replaced (an upgrade while
  // it runs): the kernel names it "<path> (deleted)". The process still
  // belongs to the program installed at that path; refusing it would cut the
  // running service off from every newly started process until a restart.
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = target.string();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    std::error_code ec2;
    resolved = stdfs::canonical(text.substr(0, text.size() - kDeleted.size()), ec2);
    if (!ec2) return resolved;
  }
  return Err(own ? "Failed to canonicalize current executable path '" + text + "': " + ec.message()
                 : "Failed to canonicalize peer executable path '" + text + "': " + ec.message());
}

Status check_peer_exe(pid_t pid, std::string_view postfix) {
  auto peer = installed_exe_path(pid);
  if (!peer) return Err(peer.error());
  auto own = installed_exe_path(0);
  if (!own) return Err(own.error());
  if (*peer != *own) {
    return Err("Peer executable path mismatch on ipc channel '" + std::string(postfix) + "': peer_pid=" +
               std::to_string(pid) + ", peer_exe='" + peer->string() + "', current_exe='" + own->string() + "'");
  }
  return {};
}

bool check_protected_peer(int fd, std::string_view postfix) {
  const PeerCred cred = peer_cred(fd);
  // Root is admitted whoever is active: its check asks no session lookup.
  std::optional<std::uint32_t> active;
  if (cred.uid && *cred.uid != 0) active = active_user_uid();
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

bool refuse_protected_peer_at_once(const PeerCred& cred, const std::optional<KnownActiveUid>& known,
                                   std::string_view postfix) {
  if (cred.uid && (*cred.uid == 0 || !known || (known->uid && *known->uid == *cred.uid))) return false;
  refuse_foreign_peer(cred, known ? known->uid : std::nullopt, postfix);
  return true;
}

// ---- the recent active user ------------------------------------------------------

struct RecentActiveUid::State {
  struct Answer {
    std::optional<std::uint32_t> uid;
    vexo_common::Instant at;  // when the lookup that gave it started
  };
  Lookup lookup;
  std::shared_ptr<vexo_common::Clock> clock;
  vexo_common::Locked<std::optional<Answer>> answer;
  std::atomic<bool> looking{false};
};

RecentActiveUid::RecentActiveUid(Lookup lookup, std::shared_ptr<vexo_common::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->clock = std::move(clock);
}

std::optional<KnownActiveUid> RecentActiveUid::now() {
  if (const auto cached = platform::linux::cached_active_username()) return KnownActiveUid{uid_from_text(cached->first)};
  const vexo_common::Instant t = state_->clock->now();
  const auto last = state_->answer.get();
  if ((!last || t - last->at >= kRefreshAfter) && !state_->looking.exchange(true)) {
    try {
      vexo_common::run_in_background("active-uid", [s = state_, t] {
        auto uid = s->lookup();
        s->answer.set(State::Answer{uid, t});
        s->looking = false;
      });
    } catch (const std::system_error& e) {
      state_->looking = false;
      NV_DEBUG(LOG_TARGET_AUTH, "could not start the active user lookup: {}", e.what());
    }
  }
  if (last && t - last->at < kLifetime) return KnownActiveUid{last->uid};
  return std::nullopt;
}

// ---- peer check slots ------------------------------------------------------------

PeerCheckSlots::PeerCheckSlots(int per_uid, int total, std::atomic<int>* in_flight)
    : per_uid_(per_uid), total_(total), in_flight_(in_flight ? *in_flight : own_count_) {}

std::optional<PeerCheckSlots::Slot> PeerCheckSlots::take(uid_t uid) {
  std::lock_guard lk(mu_);
  int& mine = by_uid_[uid];
  if (mine >= per_uid_ || in_flight_.load() >= total_) {
    if (mine == 0) by_uid_.erase(uid);
    return std::nullopt;
  }
  ++mine;
  in_flight_.fetch_add(1);
  return Slot(this, uid);
}

PeerCheckSlots::Slot::~Slot() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu_);
  if (--owner_->by_uid_[uid_] == 0) owner_->by_uid_.erase(uid_);
  owner_->in_flight_.fetch_sub(1);
}

vexo_common::Task<bool> check_in_background(std::string name, std::function<bool()> check) {
  vexo_common::Future<bool> verdict;
  try {
    verdict = vexo_common::in_background(name, std::move(check));
  } catch (const std::system_error& e) {
    NV_WARN(LOG_TARGET_AUTH, "could not start the peer check: {}", e.what());
    co_return false;
  }
  const std::optional<bool> checked = co_await verdict.get();
  co_return checked.value_or(false);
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
