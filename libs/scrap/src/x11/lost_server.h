#pragma once

// Xlib reports a lost X server through one process-wide handler whose
// default ends the process. A capture or watch connection registered here
// survives it: the process-wide handler returns for it, so the exit handler
// its owner set with XSetIOErrorExitHandler runs instead and the owner reads
// nothing more from it. Connections not registered (a toolkit's, in a UI
// process) keep the handler that was there before.

struct _XDisplay;

namespace scrap::x11 {

// Call after XOpenDisplay and XSetIOErrorExitHandler, before any request.
void survive_lost_server(_XDisplay* dpy);
// Call after XCloseDisplay (which may meet the lost server once more).
void forget_lost_server(_XDisplay* dpy);

}  // namespace scrap::x11
