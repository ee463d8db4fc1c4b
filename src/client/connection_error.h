// The two user-facing decisions around a connection: how a failed or dropped
// connection is reported (and whether a relay is hinted), and asking the user
// before a link goes on that is not authenticated as expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/session.h"
#include "vexo_common/async_fwd.h"

namespace client {

// The operating-system error number whose description an error text carries
// (as every text of a system error does); none when it names no such error.
std::optional<int> os_error_of(std::string_view error);

// Whether a connection error on a direct link is worth a hint to use a relay
// (a reset by the peer, a time-out; not a failure of our own making). Like
// the retry offer below, read from the error's text, where the system's
// error numbers and descriptions appear.
bool relay_may_help(std::string_view error);
// Whether a "Connection Error" box offers a retry. `direct_link_silent`: the
// link was direct and nothing was received on it yet.
bool retry_may_help(std::string_view error, bool direct_link_silent);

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
