#include "enigo/x11/xdo_pointer.h"

#include "enigo/x11/lost_server.h"
#include "enigo/xdo_library.h"

#include <X11/Xlib.h>

namespace enigo::x11 {
namespace {

// libxdo's context starts with its display connection (the `xdpy` member of
// its public `xdo_t`).
Display* display_of(xdo_handle* xdo) { return xdo ? *reinterpret_cast<Display**>(xdo) : nullptr; }

}  // namespace

xdo_handle* new_surviving_xdo() {
  const auto& lib = xdo_library();
  xdo_handle* xdo = lib.xdo_new ? lib.xdo_new(nullptr) : nullptr;
  survive_lost_server_quietly(display_of(xdo));
  return xdo;
}

void free_surviving_xdo(xdo_handle* xdo) {
  if (!xdo) return;
  Display* dpy = display_of(xdo);
  if (xdo_library().xdo_free) xdo_library().xdo_free(xdo);
  forget_lost_server(dpy);
}

bool warp_pointer_unflushed(xdo_handle* xdo, int x, int y) {
  Display* dpy = display_of(xdo);
  if (!dpy) return false;
  XWarpPointer(dpy, None, RootWindow(dpy, 0), 0, 0, 0, 0, x, y);
  return true;
}

void flush_xdo_display(xdo_handle* xdo) {
  if (Display* dpy = display_of(xdo)) XFlush(dpy);
}

}  // namespace enigo::x11
