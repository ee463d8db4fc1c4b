// What a client session says to its windows beyond frames and plain events,
// and what it sends to the account server: the restoring of saved transfer
// jobs when a file-transfer window opens, and the session note for the audit
// log. The message box and the login-error prompts are Session::msgbox and
// Session::handle_login_error.
#pragma once

#include <string>

#include "client/core/session.h"

namespace ui_session_interface {

// Pushes one "load_last_job" event per saved transfer job of the peer (read
// jobs, then write jobs); after a reconnect each job is marked to start by
// itself.
void load_last_jobs(const client::Session& session);

// The job text a window gets: unchanged, or with "auto_start": true added
// before its closing brace.
std::string mark_auto_start(const std::string& job);

// Remembers the note as the session's last one and posts it to the audit
// address on a thread of its own; a failed post is only logged.
void send_note(const client::Session& session, const std::string& note);

}  // namespace ui_session_interface
