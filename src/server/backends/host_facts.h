// What the host process knows of its desktop session and of its own role:
// which display server the session runs (the simulator, the capturers and the
// login's peer info pick their path by it), whether this is the "--server"
// process, and whether the build takes no incoming sessions. Every layer of
// the host server asks these, so they live at the bottom.
#pragma once

#include <string>
#include <string_view>

namespace server {

// The display server of the desktop session, as far as the host cares.
enum class DisplayServer { X11, Wayland, Other };

// "x11", "wayland" or another name of the desktop session's display server
// (NORVALIS_FORCED_DISPLAY_SERVER wins, then XDG_SESSION_TYPE, then "x11"
// when DISPLAY is set, else "tty").
std::string get_display_server();
DisplayServer display_server_kind(std::string_view name);

// Whether the session counts as X11, decided once per process (see
// platform::linux::treat_session_as_x11).
bool IS_X11();

// Whether this process was started with "--server" as its first argument.
bool IS_SERVER();

// The build's fixed settings make it outgoing-only (no incoming sessions).
bool is_outgoing_only();

}  // namespace server
