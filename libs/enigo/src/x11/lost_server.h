#pragma once

// The process's one registry of the X connections it opens itself.
//
// Xlib reports a lost X server through one process-wide handler whose
// default ends the process. A capture or watch connection registered here
// survives it: the process-wide handler returns for it, so the exit handler
// its owner set with XSetIOErrorExitHandler runs instead and the owner reads
// nothing more from it. Connections not registered (a toolkit's, in a UI
// process) keep the handler that was there before.
//
// Xlib's extension libraries built on libXext's helpers (the input extension,
// XTest, Xinerama, RandR, Shape, MIT-SHM, and libxdo over XTest and Xinerama)
// keep each extension's list of displays unlocked: two threads that set up,
// use or close connections of their own at once corrupt it, whatever
// XInitThreads did. Every such use on a connection of this process, and the
// close of a connection that may have made one, holds lock_extension_lists.
//
// Protocol errors go through one process-wide handler too. A connection
// registered with note_display_errors has its errors noted (display_failed)
// instead of passed on; the others keep the handler that was there before.

#include <mutex>

struct _XDisplay;

namespace enigo::x11 {

// Held across a use of an extension whose display list libXext keeps (see
// above), and across XCloseDisplay of a connection that may have used one.
// Not recursive: a holder calls no other function that takes it.
[[nodiscard]] std::unique_lock<std::mutex> lock_extension_lists();

// Call after XOpenDisplay and XSetIOErrorExitHandler, before any request.
void survive_lost_server(_XDisplay* dpy);
// Call after XCloseDisplay (which may meet the lost server once more). The
// connection's noted errors go with its last registration.
void forget_lost_server(_XDisplay* dpy);

// For a connection whose owner needs no word of the loss (an input
// connection, a library's own): registers it with an exit handler that does
// nothing, so that from then on its requests fail at once.
void survive_lost_server_quietly(_XDisplay* dpy);
// XOpenDisplay(nullptr) registered so; null without a display.
_XDisplay* open_surviving_display();
// XCloseDisplay (under lock_extension_lists), then forget_lost_server.
void close_surviving_display(_XDisplay* dpy);
// For a registered connection whose server has closed it: closing it would
// send to the lost server (and a write to the closed socket can end the
// process), so it is kept here, open and registered, to the process's end.
void keep_lost_display(_XDisplay* dpy);

// Notes the protocol errors of `dpy` instead of passing them on, until
// forget_lost_server. Call before its first request.
void note_display_errors(_XDisplay* dpy);
// Marks `dpy` failed (its owner's lost-server exit handler calls this).
void mark_display_failed(_XDisplay* dpy);
// A protocol error or the loss of the server was noted for `dpy`.
bool display_failed(_XDisplay* dpy);

}  // namespace enigo::x11
