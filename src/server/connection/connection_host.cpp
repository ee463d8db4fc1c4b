// The host connection's process and user facts are the platform layer's; the
// connection keeps its own names for them.
#include "server/connection/connection_host.h"

#include "platform/linux.h"

namespace server::connection::host {

std::vector<std::string> process_args() { return platform::linux::process_args(); }

bool is_server_process() { return platform::linux::is_server_process(); }

std::string current_username() { return platform::linux::current_username(); }

std::string active_username() {
  std::string active = platform::linux::get_active_username();
  return active.empty() ? current_username() : active;
}

// A main window is a process of this program started without a role switch.
bool main_window_running(bool same_user) { return platform::linux::check_process("", same_user); }

std::string to_lower_utf8(std::string_view text) { return platform::linux::to_lower_utf8(text); }

}  // namespace server::connection::host
