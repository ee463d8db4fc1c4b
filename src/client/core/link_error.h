// What the text of a connection error tells: the system error it carries,
// and whether a relay or another attempt may help. Read from the text alone,
// so that the session's message box and the connection's report agree.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace client
