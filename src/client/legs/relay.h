// A stream to the peer through a relay server: asking the rendezvous server
// to arrange a relay (`request_relay`) and joining a relay session on the
// relay server (`connect_relay`). The secure handshake with the peer runs on
// the returned stream afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/core/login_context.h"
#include "client/legs/rendezvous_link.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client {

// A relay session identifier is 1 to 128 bytes of ASCII letters, digits, "-"
// and "_"; anything else is refused before it reaches a relay server.
bool valid_relay_uuid(std::string_view uuid);

struct RelayRequest {
  std::string rendezvous_server;  // "host:port"
  std::string peer_id;
  std::string key;
  std::string token;
  std::string switch_code;
  std::string relay_server;
  bool secure = false;  // the peer's identity is vouched for, so the peer runs the key exchange
  ConnType conn_type = ConnType::DEFAULT_CONN;
};

// Up to three attempts, each on a new rendezvous connection with a fresh
// relay session identifier; then joins the granted session on the relay
// server. Fails with the server's refusal text, "Timeout" after three
// attempts without a grant, or "Failed to connect to rendezvous server".
vexo_common::Task<vexo_common::Result<vexo_common::stream::Stream>> request_relay(RelayRequest req,
                                                                                 RendezvousTimings timings = {});

// Connects to the relay server (port 21117 when none is given) and announces
// the session identifier. Nothing is read here.
vexo_common::Task<vexo_common::Result<vexo_common::stream::Stream>> connect_relay(
    std::string peer_id, std::string key, std::string uuid, std::string relay_server, ConnType conn_type,
    std::uint64_t connect_ms = SERVER_CONNECT_TIMEOUT_MS);

}  // namespace client
