// Turning a connection target into one open, secured stream to the peer: the
// route choice, the error wording and the bookkeeping of direct connections.
// A target that is an address (IPv4 or IPv6, with or without a port, or a
// host name with a port) is dialled directly over TCP; a peer ID goes through
// the rendezvous servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/handshake.h"
#include "client/session.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client {

// Time limit of a direct TCP connect.
inline constexpr std::uint64_t DIRECT_CONNECT_TIMEOUT_MS = 18000;
// Per-peer option holding the signing key pinned for a host reached by
// address (standard Base64 of 32 bytes).
inline constexpr const char* HOST_KEY_OPTION = "direct-host-key";

struct ConnectOutcome {
  vexo_common::stream::Stream stream;
  bool direct = false;
  const char* stream_kind = "TCP";
  SecureResult secure;  // the verified peer key and, for an address, the host key state
  std::uint32_t keepalive_enabled = 0;
  std::optional<std::string> keepalive_target;
  bool record_direct_failures = false;
};

// Whether the plain TCP rendezvous leg is raced.
bool tcp_leg_enabled();
// The grace period for a relayed success, in milliseconds ("relay-fallback-delay"
// in seconds; 2500 when unusable).
std::uint64_t relay_fallback_delay();

// The route choice. Timeouts in milliseconds (the handshake's per step).
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_by_id_or_address(
    std::string target, std::string key, std::string token, Session session, ConnType conn_type,
    std::uint64_t handshake_timeout_ms = HANDSHAKE_STEP_TIMEOUT_MS);

// The entry of the io loop and of port forwarding: resets the link flags,
// connects, words the error ("Failed..." gets ": Please try later") and
// records in the peer's record whether the connection was direct.
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_peer(
    std::string target, std::string key, std::string token, Session session, ConnType conn_type,
    std::uint64_t handshake_timeout_ms = HANDSHAKE_STEP_TIMEOUT_MS);

}  // namespace client
