#include "enigo/x11/raw_key.h"

#include <mutex>

#include "enigo/tavrel.h"
#include "enigo/x11/lost_server.h"
// Xlib defines Status as a macro: after the project headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace enigo::x11 {

vexo_common::Status send_raw_key(std::uint16_t code, bool down) {
  static std::mutex mu;
  static Display* display = nullptr;
  std::lock_guard lk(mu);
  if (!display) {
    install_x_error_logger();
    display = open_surviving_display();
  }
  if (!display) return vexo_common::Err("no X display for raw key events");
  if (code < 8 || code > 255) return vexo_common::Err("X11 key code out of range");
  auto lists = lock_extension_lists();
  if (!XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime))
    return vexo_common::Err("XTEST refused the key event");
  XSync(display, False);
  return {};
}

}  // namespace enigo::x11
