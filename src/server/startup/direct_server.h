// The direct-access listener: while "direct-server" is "Y" (and the service
// is not stopped) the host accepts TCP connections on "direct-access-port"
// (21118 by default) from clients that know its address, and hands each one
// to accept_peer_connection. Options are re-read at every poll, so changes
// take effect within one poll interval. A port that cannot be opened is
// tried again at every poll until it opens; what the listener last did is
// kept in the host's record (HostContext::direct_server) for the window and
// the settings command.
#pragma once

#include <cstdint>
#include <string>

#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"

namespace server {

inline constexpr const char* DIRECT_LOG_TARGET = "libnorvalis::rendezvous_mediator";
inline constexpr std::uint16_t DEFAULT_DIRECT_ACCESS_PORT = 21118;

// The port to listen on for an option text: a signed 32-bit decimal ("+" or
// "-" allowed); anything else counts as 0, and a value below 1 gives 21118.
// The socket takes the low 16 bits of the result.
std::int32_t direct_access_port_from(const std::string& option);
// The same for the current option "direct-access-port".
std::int32_t direct_access_port();

// Runs forever. `poll_ms` is how often the options are checked, while
// listening and while idle (one second in the host server; tests pass less).
// Accepting is never bounded by that check: a connection the listener has
// taken is always served.
vexo_common::Task<void> run_direct_server(ServerPtr server, std::uint64_t poll_ms = 1000);

}  // namespace server
