#include "server/backends/host_facts.h"

#include <cstdlib>

#include "platform/linux.h"
#include "platform/linux/session.h"
#include "vexo_common/config.h"

namespace server {

std::string get_display_server() {
  if (const char* v = std::getenv("NORVALIS_FORCED_DISPLAY_SERVER"); v && *v) return v;
  if (const char* v = std::getenv("XDG_SESSION_TYPE"); v && *v) return v;
  if (const char* v = std::getenv("DISPLAY"); v && *v) return "x11";
  return "tty";
}

DisplayServer display_server_kind(std::string_view name) {
  if (name == "x11") return DisplayServer::X11;
  if (name == "wayland") return DisplayServer::Wayland;
  return DisplayServer::Other;
}

bool IS_X11() {
  static const bool x11 = platform::linux::treat_session_as_x11();
  return x11;
}

bool IS_SERVER() { return platform::linux::is_server_process(); }

bool is_outgoing_only() { return vexo_common::config::get_hard_option("conn-type") == "outgoing"; }

}  // namespace server
