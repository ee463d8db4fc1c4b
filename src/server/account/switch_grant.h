// The switch grant: when this device's user asks a peer to switch sides, the
// host server tells its account server, in a request signed with the
// device's key, that a connection from that peer may come with the switch
// code derived from the switch UUID. The switch never waits for it; the
// outcome is only logged. Nothing is sent without an API server of the
// user's own (none, or the public one).
#pragma once

#include <string>

#include "vexo_common/async_fwd.h"

namespace server::switch_grant {

inline constexpr const char* LOG_TARGET = "libnorvalis::server_api::switch_grant";

// Base64 of SHA-256 of the UUID text: what the connecting peer sends.
std::string switch_code(const std::string& uuid);
// Base64 of SHA-256 of "switch-grant-verifier", a zero byte and the code.
std::string switch_code_verifier(const std::string& code);

// register_switch_grant_at the API server of the user's own, if any.
vexo_common::Task<void> register_switch_grant(std::string uuid);
// At most two signed requests to "<api>/api/switch-grant" (the second with
// the server's time when it rejected the first one's).
vexo_common::Task<void> register_switch_grant_at(std::string api, std::string uuid);
// register_switch_grant on a detached thread of its own; returns at once.
void spawn_switch_grant(std::string uuid);

}  // namespace server::switch_grant
