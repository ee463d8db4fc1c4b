// The session thread's roads for a port-forward or RDP session: one forward
// to the peer's RDP port from a free local port, one forward named by the
// launch arguments, or a command loop that starts and stops one listener per
// local port, beginning with the forwards saved for the peer.
#pragma once

#include <memory>
#include <string>

#include "client/core/session.h"
#include "vexo_common/async_fwd.h"

namespace client::port_forward_session {

inline constexpr const char* LOG_TARGET = "libnorvalis::ui_session_interface";

// The usage text shown for unusable launch arguments.
inline constexpr const char* USAGE =
    "Invalid arguments, usage:<br><br> norvalis --port-forward remote-id listen-port remote-host remote-port";

// Runs the road of the session's kind until it ends; `channel` is the
// session's command channel (its receiving end).
vexo_common::Task<void> run(Session session, std::shared_ptr<CommandChannel> channel, std::string key,
                            std::string token);

// "rdp_port" as a signed decimal; 3389 when empty or not a number.
std::int32_t parse_rdp_port(const std::string& text);

}  // namespace client::port_forward_session
