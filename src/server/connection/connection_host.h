// The few facts about this machine's processes and user that the host
// connection needs, under the names the connection uses; they come from the
// platform layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace server::connection::host {

// This process's command line, program first.
std::vector<std::string> process_args();
// True when this process was started as the host server ("--server").
bool is_server_process();
// Login name of the effective user; "unknown" when it cannot be found.
std::string current_username();
// The user of the seat's active desktop session, whom a peer reaches; this
// process's own user when no session is active (a host server started by
// hand on a headless display).
std::string active_username();
// Whether a main window of this program runs: another process of the same
// executable whose first argument is absent or does not begin with "--";
// with `same_user`, only this user's processes count.
bool main_window_running(bool same_user);
// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower_utf8(std::string_view text);

}  // namespace server::connection::host
