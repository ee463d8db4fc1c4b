// Where a secured peer stream leaves the handshake: the connection task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rendezvous.pb.h"
#include "server/connection/admission.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

namespace server {

// Runs one host-side peer session on `stream` (keyed by the exchange unless
// the caller asked for none) until it ends. `evict_notice` is the pending
// connection's place in UNAUTHENTICATED_CONNS: the session releases it when
// its login succeeds and ends when it is evicted before that.
// This is the connection task, connection::Connection::start, with the
// system's dependencies (connection::system_deps).
vexo_common::Task<void> create_tcp_connection(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr,
                                              WeakServer server, std::int32_t id,
                                              std::optional<jqb::ControlPermissions> control_permissions,
                                              std::optional<std::string> conn_audit_ref,
                                              std::optional<UnauthenticatedGuard> evict_notice);

// The connection task that accept_peer_connection runs; the same arguments
// as create_tcp_connection.
using ConnectionStarter = std::function<vexo_common::Task<void>(
    vexo_common::stream::Stream, vexo_common::SocketAddr, WeakServer, std::int32_t,
    std::optional<jqb::ControlPermissions>, std::optional<std::string>, std::optional<UnauthenticatedGuard>)>;
ConnectionStarter connection_starter();
// Test seam: the task that a secured stream is handed to in this process; an
// empty function restores create_tcp_connection.
void set_connection_starter_for_tests(ConnectionStarter starter);

}  // namespace server
