// X errors of short queries about windows that may vanish meanwhile (the
// focused window closing between two requests): instead of Xlib's default
// handler, which prints the error and ends the process, a query installs
// `x11_error_handler` for its few requests and reads afterwards what it
// recorded. Xlib keeps one error handler per process, so the record is
// process-wide too and one query at a time holds the handler.
#pragma once

#include <atomic>
#include <mutex>

namespace platform::linux {

// Raised by the handler: a BadWindow error (a window that no longer exists),
// and any other error or a call without an event.
std::atomic<bool>& X11_BADWINDOW_SEEN();
std::atomic<bool>& X11_ERROR_SEEN();

// The codes of one X error event.
struct X11ErrorCodes {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};
// What the handler does with one event (none: the event was missing):
// raises the flag and logs; returns 0, never ends the program.
int note_x11_error(const X11ErrorCodes* error);

// While alive: both flags cleared, `x11_error_handler` (Xlib's signature,
// defined with the scope) installed; the previous handler is put back when
// it ends. Scopes on several threads take turns.
class X11ErrorScope {
 public:
  X11ErrorScope();
  ~X11ErrorScope();
  X11ErrorScope(const X11ErrorScope&) = delete;
  X11ErrorScope& operator=(const X11ErrorScope&) = delete;
  // The flags as this scope's requests left them (read while it still holds
  // its turn, so another query cannot have cleared them).
  bool bad_window() const { return X11_BADWINDOW_SEEN().load(); }
  bool other_error() const { return X11_ERROR_SEEN().load(); }

 private:
  std::unique_lock<std::mutex> turn_;
  void (*previous_)() = nullptr;  // Xlib's handler type, kept opaque here
};

}  // namespace platform::linux
