// What a client session sends to the account server: the session note for
// the audit log. The message box and the login-error prompts are
// Session::msgbox and Session::handle_login_error; the restoring of saved
// transfer jobs is the file jobs' (client::file_jobs::load_last_jobs).
#pragma once

#include <string>

#include "client/core/session.h"

namespace ui_session_interface {

// Remembers the note as the session's last one and posts it to the audit
// address on a thread of its own; a failed post is only logged.
void send_note(const client::Session& session, const std::string& note);

}  // namespace ui_session_interface
