#include "server/connection/admission.h"

#include <algorithm>

namespace server {

using vexo_common::Err;
using vexo_common::SocketAddr;

vexo_common::Locked<std::vector<UnauthenticatedEntry>>& UNAUTHENTICATED_CONNS() {
  static vexo_common::Locked<std::vector<UnauthenticatedEntry>> v;
  return v;
}

UnauthenticatedGuard::UnauthenticatedGuard(std::int32_t conn_id, std::shared_ptr<EvictionSignal> signal)
    : conn_id_(conn_id), signal_(std::move(signal)) {}

UnauthenticatedGuard::UnauthenticatedGuard(UnauthenticatedGuard&& o) noexcept
    : conn_id_(o.conn_id_), signal_(std::move(o.signal_)) {}

UnauthenticatedGuard& UnauthenticatedGuard::operator=(UnauthenticatedGuard&& o) noexcept {
  if (this != &o) {
    release();
    conn_id_ = o.conn_id_;
    signal_ = std::move(o.signal_);
  }
  return *this;
}

UnauthenticatedGuard::~UnauthenticatedGuard() { release(); }

void UnauthenticatedGuard::release() {
  if (!signal_) return;
  UNAUTHENTICATED_CONNS().with([this](std::vector<UnauthenticatedEntry>& conns) {
    std::erase_if(conns, [this](const UnauthenticatedEntry& e) { return e.conn_id == conn_id_; });
  });
  signal_.reset();
}

SocketAddr normalize_peer_addr(const SocketAddr& addr) {
  if (!addr.is_ipv6()) return addr;
  const auto& a = addr.as_v6().sin6_addr.s6_addr;
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return addr;
  const bool mapped = a[10] == 0xFF && a[11] == 0xFF;
  const bool compatible = a[10] == 0 && a[11] == 0;
  if (!mapped && !compatible) return addr;
  if (compatible && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1) return addr;  // ::1 stays
  return SocketAddr::v4({a[12], a[13], a[14], a[15]}, addr.port());
}

vexo_common::Result<UnauthenticatedGuard> admit_unauthenticated(std::int32_t conn_id, const SocketAddr& raw,
                                                                const std::optional<std::string>& counted_as) {
  const SocketAddr addr = normalize_peer_addr(raw);
  const std::string ip = counted_as.value_or(addr.ip_bytes());
  auto& conns = UNAUTHENTICATED_CONNS();
  std::lock_guard lk(conns.lock);
  const auto per_ip = static_cast<std::size_t>(
      std::count_if(conns.value.begin(), conns.value.end(), [&](const UnauthenticatedEntry& e) { return e.ip == ip; }));
  if (per_ip < MAX_UNAUTHENTICATED_PER_IP && conns.value.size() < MAX_UNAUTHENTICATED_TOTAL) {
    auto signal = std::make_shared<EvictionSignal>();
    conns.value.push_back(UnauthenticatedEntry{conn_id, ip, signal});
    return UnauthenticatedGuard(conn_id, std::move(signal));
  }
  if (per_ip >= MAX_UNAUTHENTICATED_PER_IP || conns.value.empty()) {
    return Err("too many unauthenticated connections from " + addr.ip_string());
  }
  // Only the total is full: the oldest pending connection gives way to the
  // newcomer. Refusing the newcomer too would hand the room to whoever
  // reconnects first, and a peer that keeps its connections idle would keep
  // everyone else out. The oldest leaves the list now, so that the list stays
  // within its limit while the evicted task ends.
  auto oldest = std::move(conns.value.front().signal);
  conns.value.erase(conns.value.begin());
  if (!oldest->evicted.exchange(true)) oldest->notify.notify_waiters();
  auto signal = std::make_shared<EvictionSignal>();
  conns.value.push_back(UnauthenticatedEntry{conn_id, ip, signal});
  return UnauthenticatedGuard(conn_id, std::move(signal));
}

}  // namespace server
