/*
 * Plays the parts around a client under test through Xlib: the window manager that closes its
 * window, the monitors and modes it runs on, and the user who looks at pixels, reads the clipboard
 * and moves the pointer. The free functions open a connection for one call and return false or an
 * empty list when that fails. The classes hold one connection from constructor to destructor, and
 * what they create on the server lives no longer than that. Apart from XScreenModes, their methods
 * use the connection unchecked, so ask ok() first.
 */
#include "x11_window.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "test_support.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace e2etest {

bool two_monitors(const std::string& display, int w, int h) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  // The left monitor takes the screen's output, so the output's own
  // whole-screen monitor goes; the right one has none.
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  // With no output this is 0, and the left monitor is then made without one, like the right.
  const RROutput output = res && res->noutput > 0 ? res->outputs[0] : 0;
  if (res) XRRFreeScreenResources(res);
  for (int i = 0; i < 2; ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 && output ? 1 : 0);
    if (i == 0 && output) m->outputs[0] = output;
    m->name = XInternAtom(d, i == 0 ? "NV-LEFT" : "NV-RIGHT", False);
    m->primary = i == 0;
    m->x = i * w;
    m->y = 0;
    m->width = w;
    m->height = h;
    // Millimetres at 96 dots per inch, 25.4 / 96 in whole numbers: 960 pixels give 254 mm.
    m->mwidth = w * 254 / 960;
    m->mheight = h * 254 / 960;
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  int n = 0;
  XRRMonitorInfo* all = XRRGetMonitors(d, root, True, &n);
  if (all) XRRFreeMonitors(all);
  XCloseDisplay(d);
  // Counts what the server now lists as active, so a monitor left from before, or one refused,
  // makes this false.
  return n == 2;
}

bool request_close(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  // The id is read as decimal; std::stoul throws on text that does not start with a number.
  e.xclient.window = std::stoul(window);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server hands the event to the client that created the window.
  // True therefore says that the request was sent, not that the window closed.
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

bool ask_window_manager_to_close(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(window);
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or taskbar: the user's own request
  // The event goes to the root window, where these masks reach the window manager; the window to
  // close is named only inside the event.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

bool keyboard_taken(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const int st = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (st == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
  // Other failures, such as a frozen keyboard, do not count as taken.
  return st == AlreadyGrabbed;
}

std::vector<XTooltip> shown_tooltips(const std::string& display) {
  std::vector<XTooltip> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom tooltip = XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  // Lists direct children of the root only, so the positions reported below are screen
  // coordinates.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      Atom got = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool is_tooltip = false;
      if (XGetWindowProperty(d, children[i], type, 0, 16, False, XA_ATOM, &got, &format, &count, &after, &data) ==
              Success &&
          data) {
        // A window may list several types, and up to 16 are read. Xlib returns 32-bit items as
        // longs, the size of an Atom, which is what makes this cast fit.
        const Atom* types = reinterpret_cast<const Atom*>(data);
        is_tooltip = std::find(types, types + count, tooltip) != types + count;
        XFree(data);
      }
      if (is_tooltip) out.push_back({children[i], a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }
}  // namespace

XScreen::XScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

XScreen::~XScreen() {
  if (dpy_) XCloseDisplay(dpy(dpy_));
}

std::uint32_t XScreen::pixel(int x, int y) {
  XImage* img = XGetImage(dpy(dpy_), DefaultRootWindow(dpy(dpy_)), x, y, 1, 1, AllPlanes, ZPixmap);
  // No real pixel can equal this value, since colours are masked to 24 bits.
  if (!img) return 0xFFFFFFFF;
  const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

int XScreen::count_near(std::uint32_t rgb, int x0, int y0, int x1, int y1, int tolerance) {
  Display* d = dpy(dpy_);
  XWindowAttributes a;
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  // The default of -1 means up to the screen's edge, and a larger end is cut to it. The ends are
  // exclusive: from (0, 0) to (40, 40) at most 10 x 10 = 100 samples count.
  if (x1 < 0 || x1 > a.width) x1 = a.width;
  if (y1 < 0 || y1 > a.height) y1 = a.height;
  int n = 0;
  for (int y = std::max(0, y0); y < y1; y += 4) {
    for (int x = std::max(0, x0); x < x1; x += 4) {
      const auto p = static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
      bool close = true;
      for (int sh : {0, 8, 16})
        close = close &&
                std::abs(static_cast<int>((p >> sh) & 0xFF) - static_cast<int>((rgb >> sh) & 0xFF)) <= tolerance;
      n += close ? 1 : 0;
    }
  }
  XDestroyImage(img);
  return n;
}

// Asks the selection's owner to write its text as a property on a window made for this call, then
// polls for the notice that it has done so. The window is never mapped, so nothing appears on the
// screen.
std::string XScreen::clipboard() {
  using namespace std::chrono_literals;
  Display* d = dpy(dpy_);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clip = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom prop = XInternAtom(d, "NV_TEST_CLIP", False);
  XConvertSelection(d, clip, utf8, prop, w, CurrentTime);
  XFlush(d);
  std::string out;
  bool answered = false;
  testsupport::wait_until(
      [&] {
        while (XPending(d)) {
          XEvent ev;
          XNextEvent(d, &ev);
          if (ev.type != SelectionNotify) continue;
          answered = true;
          // No owner, or one that cannot give UTF-8 text: this is an answer too, and it ends the
          // wait with an empty string.
          if (ev.xselection.property == None) return true;
          Atom type;
          int format;
          unsigned long n = 0, after = 0;
          unsigned char* data = nullptr;
          // The length counts 4-byte units, so at most 262144 bytes are read.
          if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                  Success &&
              data) {
            out.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
          }
        }
        // Testing the flag rather than the text lets an empty clipboard end the wait as well.
        return answered;
      },
      5s, 10ms);
  XDestroyWindow(d, w);
  return out;
}

XScreenModes::XScreenModes(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

XScreenModes::~XScreenModes() {
  if (dpy_) XCloseDisplay(dpy(dpy_));
}

bool XScreenModes::add(const std::string& name, int width, int height) {
  if (!dpy_) return false;
  Display* d = dpy(dpy_);
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (!res || res->noutput < 1) {
    if (res) XRRFreeScreenResources(res);
    return false;
  }
  XRRModeInfo mode{};
  mode.width = static_cast<unsigned>(width);
  mode.height = static_cast<unsigned>(height);
  // The blanking added here only has to make a consistent mode. For 1920 x 1080 the totals are
  // 2224 x 1110, and times 60 that is a dot clock of 148118400 Hz, so the refresh comes out at 60
  // Hz.
  mode.hSyncStart = mode.width + 48;
  mode.hSyncEnd = mode.width + 152;
  mode.hTotal = mode.width + 304;
  mode.vSyncStart = mode.height + 3;
  mode.vSyncEnd = mode.height + 7;
  mode.vTotal = mode.height + 30;
  mode.dotClock = static_cast<unsigned long>(mode.hTotal) * mode.vTotal * 60;
  // The mode takes a writable pointer, not a copy, so this string must live until XRRCreateMode
  // has returned.
  std::string text = name;
  mode.name = text.data();
  mode.nameLength = static_cast<unsigned>(text.size());
  const RRMode id = XRRCreateMode(d, root, &mode);
  // Creating a mode only makes it known to the server; it can be chosen once it belongs to an
  // output.
  if (id) XRRAddOutputMode(d, res->outputs[0], id);
  XRRFreeScreenResources(res);
  XSync(d, False);
  return id != 0;
}

std::pair<int, int> XScreenModes::size() const {
  if (!dpy_) return {0, 0};
  Display* d = dpy(dpy_);
  Window root;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  // Asks the server each time, because DisplayWidth and DisplayHeight give the size Xlib has
  // stored, which can be older than a mode change.
  if (!XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth)) return {0, 0};
  return {static_cast<int>(w), static_cast<int>(h)};
}

XDesktopUser::XDesktopUser(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (!dpy_) return;
  Display* d = dpy(dpy_);
  const Window root = DefaultRootWindow(d);
  // Override-redirect and over the whole screen: no window manager moves it,
  // and the pointer is over it wherever it goes.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  // An InputOnly window draws nothing, so the desktop's picture stays visible while the window
  // still sets the pointer's cursor. Its size is the screen's at connection and does not follow a
  // later change.
  window_ = XCreateWindow(d, root, 0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)), 0,
                          CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &a);
  XMapRaised(d, window_);
  XSync(d, False);
}

XDesktopUser::~XDesktopUser() {
  if (!dpy_) return;
  Display* d = dpy(dpy_);
  if (window_) XDestroyWindow(d, window_);
  for (Cursor c : cursors_) XFreeCursor(d, c);
  XCloseDisplay(d);
}

unsigned long XDesktopUser::solid_cursor(unsigned side, std::uint32_t rgb, unsigned hotx, unsigned hoty) {
  Display* d = dpy(dpy_);
  // Bitmap rows are padded to whole bytes: a side of 10 takes 2 bytes a row, 20 in all.
  std::vector<char> ones((side + 7) / 8 * side, char(0xFF));
  Pixmap bits = XCreateBitmapFromData(d, DefaultRootWindow(d), ones.data(), side, side);
  // X colour channels have 16 bits; times 257 maps 0xFF to 0xFFFF exactly.
  XColor fg{0, static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
            static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257), static_cast<unsigned short>((rgb & 0xFF) * 257),
            DoRed | DoGreen | DoBlue, 0};
  XColor bg{};
  // The same all-ones bitmap is shape and mask, so every pixel is opaque and in the foreground
  // colour; bg never shows. The hot spot must lie inside the square, or the server refuses the
  // cursor.
  const Cursor c = XCreatePixmapCursor(d, bits, bits, &fg, &bg, hotx, hoty);
  XFreePixmap(d, bits);
  cursors_.push_back(c);
  return c;
}

unsigned long XDesktopUser::argb_cursor(int side, std::uint32_t argb) {
  XcursorImage* img = XcursorImageCreate(side, side);
  img->xhot = img->yhot = 0;
  // Premultiplied means half-transparent red is 0x80800000, not 0x80FF0000.
  for (int i = 0; i < side * side; ++i) img->pixels[i] = argb;
  const Cursor c = XcursorImageLoadCursor(dpy(dpy_), img);
  XcursorImageDestroy(img);
  // A cursor that could not be made is returned as 0 and not recorded, so the destructor frees
  // only real ones.
  if (c) cursors_.push_back(c);
  return c;
}

void XDesktopUser::show(unsigned long cursor) {
  // The cursors belong to this object, so the caller passes an id from the two methods above and
  // never frees it.
  XDefineCursor(dpy(dpy_), window_, cursor);
  XSync(dpy(dpy_), False);
}

void XDesktopUser::point_at(int x, int y) {
  // With the root as destination, x and y are screen coordinates wherever the pointer was. The
  // sync makes the server handle the move before this returns.
  XWarpPointer(dpy(dpy_), None, DefaultRootWindow(dpy(dpy_)), 0, 0, 0, 0, x, y);
  XSync(dpy(dpy_), False);
}

}  // namespace e2etest
