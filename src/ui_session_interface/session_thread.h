// The session thread: each attempt of a client session to reach its peer runs
// the session's io loop on a thread of its own, on a runtime of its own. Both
// ways in record the thread in the session, so that a reconnect always finds
// the running link and ends it before the next one starts.
#pragma once

#include "client/core/session.h"

namespace ui_session_interface {

// The first start of a session (its first window bound its event stream):
// a new connection round on a new, recorded session thread.
void start_session_thread(const client::Session& session);

// A new round on a new session thread. Refused (false) while the current
// round is still connecting; a connected round is closed and its thread
// waited for first. `force_relay` sends the new link through the relay.
bool reconnect(const client::Session& session, bool force_relay);

// The body of a session thread: the io loop of `round` to its end.
void run_session_io_loop(client::Session session, std::uint32_t round);

}  // namespace ui_session_interface
