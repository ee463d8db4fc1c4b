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
// Protocol errors go through one process-wide handler too. A connection
// registered with note_display_errors has its errors noted (display_failed)
// instead of passed on; the others keep the handler that was there before.

struct _XDisplay;

namespace enigo::x11 {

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
// XCloseDisplay, then forget_lost_server.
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
