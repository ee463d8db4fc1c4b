// The two user-facing decisions around a connection: how a failed or dropped
// connection is reported (and whether a relay is hinted), and asking the user
// before a link goes on that is not authenticated as expected.
#pragma once

#include <string>
#include <string_view>

#include "client/core/link_error.h"
#include "client/core/session.h"
#include "vexo_common/async_fwd.h"

namespace client {

// One message box for a failed connection attempt or a dropped session.
void handle_connection_error(const Session& session, const std::string& error);

// Asks whether to go on with a link that cannot be end-to-end encrypted and
// waits for the answer on the command channel; other commands arriving
// meanwhile are dropped.
vexo_common::Task<bool> confirm_insecure_connection(const Session& session, CommandChannel& commands);

// Warns that a host reached by address presented another signing key than
// the one pinned for it, and waits for the user to go on (the new key is then
// pinned) or to close.
vexo_common::Task<bool> confirm_changed_host_key(const Session& session, CommandChannel& commands,
                                                 const std::string& address, const std::string& old_fingerprint,
                                                 const std::string& new_fingerprint);

// Key bytes as lowercase hexadecimal in groups of four digits.
std::string pk_fingerprint(const Bytes& key);

}  // namespace client
