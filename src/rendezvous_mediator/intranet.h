// The answer to a rendezvous server's local-address request: the server saw
// the client and this machine on the same network, so this machine tells it
// its local address, listens there for the client's direct TCP connection and
// hands that connection to the server handshake. A relay is asked for instead
// when the direct way cannot work (WebSocket or proxy only, TCP listening
// disabled, no free punch slot) and when it fails.
#pragma once

#include <chrono>
#include <optional>

#include "base/protos/messages.h"
#include "rendezvous_mediator/mediator_state.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

namespace rendezvous_mediator {

// How long the listen on the local address waits for the client.
inline constexpr std::chrono::seconds INTRANET_ACCEPT_TIME{18};

// Drops a repeat of the last request (same address within 100 ms); else tries
// the local-network listen and falls back to a relay. A failed handshake on
// the accepted connection is logged and is no reason for a relay.
vexo_common::Task<vexo_common::Status> handle_intranet(RendezvousMediator m, jqb::FetchLocalAddr req,
                                                       server::ServerPtr server);

// Runs the server handshake and the connection on `stream`; its failure is
// logged ("Failed to accept connection from <addr>: <error>") and goes no
// further.
vexo_common::Task<void> accept_connection(server::ServerPtr server, vexo_common::stream::Stream stream,
                                          vexo_common::SocketAddr peer, bool secure,
                                          std::optional<jqb::ControlPermissions> control_permissions,
                                          std::optional<jqb::ControlledContext> controlled_context);

}  // namespace rendezvous_mediator
