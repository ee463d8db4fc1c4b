#include "platform/linux/x11_error.h"

#include "vexo_common/log.h"
// Xlib defines Status and Bool as macros: after the project headers.
#include <X11/Xlib.h>

namespace platform::linux {

namespace {

constexpr const char* kX11ErrorTarget = "libnorvalis::platform::linux";

std::mutex& handler_turn() {
  static std::mutex m;
  return m;
}

}  // namespace

std::atomic<bool>& X11_BADWINDOW_SEEN() {
  static std::atomic<bool> v{false};
  return v;
}

std::atomic<bool>& X11_ERROR_SEEN() {
  static std::atomic<bool> v{false};
  return v;
}

int note_x11_error(const X11ErrorCodes* error) {
  if (!error) {
    X11_ERROR_SEEN().store(true);
    return 0;
  }
  if (error->error_code == BadWindow) {
    X11_BADWINDOW_SEEN().store(true);
    NV_DEBUG(kX11ErrorTarget, "Caught X11 BadWindow error (suppressed), window was likely destroyed");
    return 0;
  }
  X11_ERROR_SEEN().store(true);
  NV_WARN(kX11ErrorTarget, "X11 error: error_code={}, request_code={}, minor_code={}", error->error_code,
          error->request_code, error->minor_code);
  return 0;
}

// Installed by X11ErrorScope only.
int x11_error_handler(Display*, XErrorEvent* event) {
  if (!event) return note_x11_error(nullptr);
  const X11ErrorCodes codes{event->error_code, event->request_code, event->minor_code};
  return note_x11_error(&codes);
}

X11ErrorScope::X11ErrorScope() : turn_(handler_turn()) {
  X11_BADWINDOW_SEEN().store(false);
  X11_ERROR_SEEN().store(false);
  previous_ = reinterpret_cast<void (*)()>(XSetErrorHandler(x11_error_handler));
}

X11ErrorScope::~X11ErrorScope() { XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_)); }

}  // namespace platform::linux
