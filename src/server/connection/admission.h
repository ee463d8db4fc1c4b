// Admission of raw peer streams on the host side: the limits on connections
// that have not logged in yet, their process-wide list, and the place each
// pending connection holds in it until its login succeeds. The handshake
// admits; the connection holds the place and gives it up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/locked.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace server {

inline constexpr std::size_t MAX_UNAUTHENTICATED_PER_IP = 16;
inline constexpr std::size_t MAX_UNAUTHENTICATED_TOTAL = 64;
inline constexpr std::size_t MAX_UNAUTHENTICATED_MESSAGE = 131072;
inline constexpr std::uint64_t HANDSHAKE_STEP_TIMEOUT_MS = 18000;

// Raised (only ever false -> true) when a newer connection needs the room of
// this pending one; the pending task waits on `notify` beside its exchange.
struct EvictionSignal {
  std::atomic<bool> evicted{false};
  vexo_common::Notify notify;
};

struct UnauthenticatedEntry {
  std::int32_t conn_id = 0;
  std::string ip;  // address bytes: 4 for IPv4, 16 for IPv6
  std::shared_ptr<EvictionSignal> signal;
};

// Pending connections in admission order (the first is the oldest).
vexo_common::Locked<std::vector<UnauthenticatedEntry>>& UNAUTHENTICATED_CONNS();

// A connection's place in UNAUTHENTICATED_CONNS, from admission until its
// login succeeds; releasing it (or destroying it) removes the entry.
class UnauthenticatedGuard {
 public:
  UnauthenticatedGuard(std::int32_t conn_id, std::shared_ptr<EvictionSignal> signal);
  UnauthenticatedGuard(UnauthenticatedGuard&& o) noexcept;
  UnauthenticatedGuard& operator=(UnauthenticatedGuard&& o) noexcept;
  UnauthenticatedGuard(const UnauthenticatedGuard&) = delete;
  UnauthenticatedGuard& operator=(const UnauthenticatedGuard&) = delete;
  ~UnauthenticatedGuard();

  std::int32_t conn_id() const { return conn_id_; }
  const std::shared_ptr<EvictionSignal>& signal() const { return signal_; }
  bool evicted() const { return signal_ && signal_->evicted.load(); }
  // Removes every entry of this connection id; later calls do nothing.
  void release();

 private:
  std::int32_t conn_id_ = 0;
  std::shared_ptr<EvictionSignal> signal_;
};

// IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses as
// plain IPv4 with the same port; ::1 and every other address unchanged.
vexo_common::SocketAddr normalize_peer_addr(const vexo_common::SocketAddr& addr);

// Admits a pending connection from `addr` (normalised) or refuses it with
// "too many unauthenticated connections from <ip>" when its address has
// reached its limit. When only the total limit is reached the oldest entry
// is evicted (it leaves the list at once) and the newcomer takes its room.
// `counted_as` (address bytes), when given, is whose limit the connection
// counts against in place of its own address's: the peer whose tunnel made
// it.
vexo_common::Result<UnauthenticatedGuard> admit_unauthenticated(
    std::int32_t conn_id, const vexo_common::SocketAddr& addr,
    const std::optional<std::string>& counted_as = std::nullopt);

}  // namespace server
