#pragma once

// Xlib reports a lost X server through one process-wide handler whose
// default ends the process. A capture or watch connection registered here
// survives it: the process-wide handler returns for it, so the exit handler
// its owner set with XSetIOErrorExitHandler runs instead and the owner reads
// nothing more from it. Connections not registered (a toolkit's, in a UI
// process) keep the handler that was there before.

struct _XDisplay;

namespace enigo::x11 {

// Call after XOpenDisplay and XSetIOErrorExitHandler, before any request.
void survive_lost_server(_XDisplay* dpy);
// Call after XCloseDisplay (which may meet the lost server once more).
void forget_lost_server(_XDisplay* dpy);

// For a connection whose owner needs no word of the loss (an input
// connection, a library's own): registers it with an exit handler that does
// nothing, so that from then on its requests fail at once.
void survive_lost_server_quietly(_XDisplay* dpy);
// XOpenDisplay(nullptr) registered so; null without a display.
_XDisplay* open_surviving_display();
// XCloseDisplay, then forget_lost_server.
void close_surviving_display(_XDisplay* dpy);

}  // namespace enigo::x11
