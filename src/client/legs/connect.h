// Turning a connection target into one open, secured stream to the peer: the
// route choice, the error wording and the bookkeeping of direct connections.
// A target that is an address (IPv4 or IPv6, with or without a port, or a
// host name with a port) is dialled directly over TCP; a peer ID goes through
// the rendezvous servers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/legs/handshake.h"
#include "client/legs/leg_common.h"
#include "client/legs/rendezvous_link.h"
#include "client/core/session.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client {

// Time limit of a direct TCP connect.
inline constexpr std::uint64_t DIRECT_CONNECT_TIMEOUT_MS = 18000;
// Per-peer option holding the signing key pinned for a host reached by
// address (standard Base64 of 32 bytes).
inline constexpr const char* HOST_KEY_OPTION = "direct-host-key";

// Two lookups of one peer ID at once: the first to succeed is the outcome and
// the other is cancelled; when both fail, the error of the one that failed
// last.
vexo_common::Task<vexo_common::Result<ConnectOutcome>> race_lookups(
    vexo_common::Task<vexo_common::Result<ConnectOutcome>> primary,
    vexo_common::Task<vexo_common::Result<ConnectOutcome>> plain);

// The route choice. Timeouts in milliseconds (the handshake's per step).
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_by_id_or_address(
    std::string target, std::string key, std::string token, Session session, ConnType conn_type,
    ConnectTimings timings = {});

// The entry of the io loop and of port forwarding: resets the link flags,
// connects, words the error ("Failed..." gets ": Please try later") and
// records in the peer's record whether the connection was direct.
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_peer(
    std::string target, std::string key, std::string token, Session session, ConnType conn_type,
    ConnectTimings timings = {});

// After a successful connect by ID: keeps a health-check connection to the
// rendezvous server for as long as the returned sender lives, when the
// server asked for one (`keepalive_enabled`) and a token identifies the
// session. Nothing is started otherwise.
vexo_common::Task<std::optional<StopSender>> spawn_client_task(std::optional<std::string> keepalive_target,
                                                               std::string token, std::uint32_t keepalive_enabled,
                                                               RendezvousTimings timings = {});

}  // namespace client
