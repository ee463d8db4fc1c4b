// The one door of every raw peer stream on the host side: admission under
// the limits on connections that have not logged in yet, the connection id,
// the message cap before login, the signed key exchange that proves this
// host's identity and installs the session key, then the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rendezvous.pb.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/locked.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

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
vexo_common::Result<UnauthenticatedGuard> admit_unauthenticated(std::int32_t conn_id,
                                                                const vexo_common::SocketAddr& addr);

// The bytes that the host signs: device id, ephemeral box public key, the
// stream's local DTLS fingerprint, the offered version and the public half
// of the long-term pair that signs them, as a protobuf message (fields 1 to
// 5, empty or zero fields left out; readers that know only 1 to 4 skip 5).
std::string encode_id_and_key(const std::string& id, const std::vector<std::uint8_t>& box_public_key,
                              const std::string& fingerprint, std::uint32_t version,
                              const std::vector<std::uint8_t>& sign_public_key);

// The host side of the signed key exchange on `stream`. `step_timeout_ms`
// bounds the send and the receive each. With `secure` false nothing is sent
// and the stream stays unsealed. Refuses a signing key pair that is not a
// 64-byte secret with a 32-byte public key.
vexo_common::Task<vexo_common::Status> signed_key_exchange(vexo_common::stream::Stream& stream, bool secure,
                                                           std::uint64_t step_timeout_ms = HANDSHAKE_STEP_TIMEOUT_MS);

// Admission, id, cap, key exchange (abandoned on eviction), then the
// connection, awaited to its end. Errors before the connection starts are
// returned for the caller to log; nothing is logged here.
vexo_common::Task<vexo_common::Status> accept_peer_connection(
    ServerPtr server, vexo_common::stream::Stream stream, vexo_common::SocketAddr addr, bool secure,
    std::optional<jqb::ControlPermissions> control_permissions,
    std::optional<jqb::ControlledContext> controlled_context);

}  // namespace server
