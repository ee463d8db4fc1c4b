// What a window manager does to a client's window, for tests that run the UI
// without one; and what a user sees of an X server: its pixels and the text
// on its clipboard.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2etest {

// Sends the window `window` (its X id as xdotool prints it) of `display` the
// WM_DELETE_WINDOW request a window manager sends when the user closes it.
// False when the display cannot be opened.
bool request_close(const std::string& display, const std::string& window);
// Asks the window manager of `display` to close `window`, as "wmctrl -c" and
// a desktop's Alt+F4 or taskbar close do (_NET_CLOSE_WINDOW to the root
// window); the window manager then sends the window its WM_DELETE_WINDOW.
// False when the display cannot be opened.
bool ask_window_manager_to_close(const std::string& display, const std::string& window);

// Splits the screen of `display` into two monitors side by side (what
// "xrandr --setmonitor" does), each `w` x `h`; whether it now has two.
bool two_monitors(const std::string& display, int w, int h);

// Whether some client holds the keyboard of `display` (a grab of its own
// fails so; one that succeeds is given back at once).
bool keyboard_taken(const std::string& display);

// A tooltip bubble `display` shows: a mapped toplevel whose window type is
// _NET_WM_WINDOW_TYPE_TOOLTIP, as GTK makes its tooltip windows. They are
// override-redirect, so no window manager frames them, and no accessibility
// tree lists them: only the X server tells whether one is up.
struct XTooltip {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
std::vector<XTooltip> shown_tooltips(const std::string& display);

// One connection to an X server: pixels of the root window and the CLIPBOARD.
class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // 0xRRGGBB; 0xFFFFFFFF when it cannot be read.
  std::uint32_t pixel(int x, int y);
  // How many of the pixels (every 4th in both directions) of the screen, or
  // of the area from (x0, y0) to (x1, y1), are within `tolerance` of `rgb`
  // in each channel.
  int count_near(std::uint32_t rgb, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1, int tolerance = 28);
  // The text the CLIPBOARD selection holds now (waits up to 5 s for the
  // owner); empty when none.
  std::string clipboard();

 private:
  void* dpy_ = nullptr;  // Display*: Xlib's macros stay out of the tests
};

// Screen modes added to the first output of an X server, as
// "xrandr --newmode" and "--addmode" add them. A mode a client made goes with
// the client's connection: the modes last as long as this object.
class XScreenModes {
 public:
  explicit XScreenModes(const std::string& display);
  ~XScreenModes();
  XScreenModes(const XScreenModes&) = delete;
  XScreenModes& operator=(const XScreenModes&) = delete;
  // Adds a mode of that name and size with ordinary 60 Hz timings; false
  // when the server refuses.
  bool add(const std::string& name, int width, int height);
  // The screen's size as the server has it now; (0, 0) when unknown.
  std::pair<int, int> size() const;

 private:
  void* dpy_ = nullptr;  // Display*
};

// The host desktop's user: one window over the whole screen, whose cursor
// the test sets, and the pointer.
class XDesktopUser {
 public:
  explicit XDesktopUser(const std::string& display);
  ~XDesktopUser();
  XDesktopUser(const XDesktopUser&) = delete;
  XDesktopUser& operator=(const XDesktopUser&) = delete;
  bool ok() const { return dpy_ != nullptr && window_ != 0; }

  // A side x side opaque square of one colour (0xRRGGBB), hot spot (hotx, hoty).
  unsigned long solid_cursor(unsigned side, std::uint32_t rgb, unsigned hotx, unsigned hoty);
  // A side x side square of one ARGB pixel, premultiplied as X cursors are,
  // hot spot (0, 0).
  unsigned long argb_cursor(int side, std::uint32_t argb);
  // The window's cursor, as the pointer over it shows it.
  void show(unsigned long cursor);
  void point_at(int x, int y);

 private:
  void* dpy_ = nullptr;  // Display*
  unsigned long window_ = 0;
  std::vector<unsigned long> cursors_;
};

}  // namespace e2etest
