// What a window manager does to a client's window, for tests that run the UI
// without one.
#pragma once

#include <string>

namespace e2etest {

// Sends the window `window` (its X id as xdotool prints it) of `display` the
// WM_DELETE_WINDOW request a window manager sends when the user closes it.
// False when the display cannot be opened.
bool request_close(const std::string& display, const std::string& window);

}  // namespace e2etest
