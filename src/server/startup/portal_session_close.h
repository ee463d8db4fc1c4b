// The end of the Wayland screen cast once the last remote-desktop session
// has gone: the host server watches the release of every authorized
// connection and closes the portal session on a thread of its own, so that
// the desktop no longer shows a cast nobody watches.
#pragma once

#include "server/features/shared.h"

namespace server {

inline constexpr const char* PORTAL_LOG_TARGET = "libnorvalis::server::wayland";

// Unless a remote-desktop session is authorized again, drops the portal
// session (when a host server process runs and the grant can be restored
// without the user, see scrap::wayland::close_restorable_portal_session).
void close_portal_session();

// The release of a connection of `released_kind` that left no remote-desktop
// session: a video kind starts the "portal-session-close" thread when a
// portal session is held (or its record is busy) and no closer is running.
void close_portal_session_after_release(features::ConnType released_kind);

// Hooks the above into the release of authorized connections; once per
// host server process.
void watch_for_last_remote_session();

}  // namespace server
