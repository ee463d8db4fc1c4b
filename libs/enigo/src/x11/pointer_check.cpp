// The X display checks of the simulator: the pointer's button count and the
// process's X error handler.
#include <cstdlib>

#include "enigo/x11/lost_server.h"
#include "vexo_common/log.h"
// Xlib defines Status as a macro: after the project headers.
#include <X11/Xlib.h>

namespace enigo {
namespace {

constexpr const char* kPointerCheckXdoTarget = "tavrel::linux::xdo";

int log_x_error(Display* d, XErrorEvent* e) {
  char text[256] = {0};
  XGetErrorText(d, e->error_code, text, sizeof text);
  NV_WARN(kPointerCheckXdoTarget, "X error ignored: {} (request {}.{})", text, int(e->request_code), int(e->minor_code));
  return 0;
}

}  // namespace

void install_x_error_logger() {
  static const bool once = [] {
    XSetErrorHandler(log_x_error);
    return true;
  }();
  (void)once;
}

void check_pointer_buttons() {
  const char* env = std::getenv("DISPLAY");
  if (!env) return;
  Display* d = x11::open_surviving_display();
  if (!d) {
    NV_WARN(kPointerCheckXdoTarget, "XOpenDisplay failed, cannot check button map");
    return;
  }
  unsigned char map[32];
  int n = XGetPointerMapping(d, map, 32);
  x11::close_surviving_display(d);
  if (n < 0) {
    NV_WARN(kPointerCheckXdoTarget, "XGetPointerMapping failed (returned {})", n);
  } else if (n < 9) {
    NV_WARN(kPointerCheckXdoTarget,
            "X11 pointer has only {} buttons (need {}); back/forward side buttons may not work until a device "
            "with more buttons is added",
            n, 9);
  } else {
    NV_INFO(kPointerCheckXdoTarget, "X11 pointer has {} buttons, side buttons supported", n);
  }
}

}  // namespace enigo
