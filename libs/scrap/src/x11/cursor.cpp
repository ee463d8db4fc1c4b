#include "scrap/x11/cursor.h"

#include "enigo/x11/lost_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace scrap::x11 {

using enigo::x11::forget_lost_server;
using enigo::x11::lock_extension_lists;
using enigo::x11::survive_lost_server;

namespace {
// A lost X server must not end the process (Xlib's default exit handler
// would): the reader keeps its connection object and reads nothing more.
void cursor_on_io_error_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }
}  // namespace

std::vector<std::uint32_t> argb_from_longs(const unsigned long* pixels, std::size_t count) {
  std::vector<std::uint32_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint32_t>(pixels[i] & 0xFFFFFFFFul);
  return out;
}

bool is_visible(const CursorImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.argb.empty()) return false;
  return std::any_of(image.argb.begin(), image.argb.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
}

std::string rgba_from_argb(std::span<const std::uint32_t> argb) {
  std::string out(argb.size() * 4, '\0');
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t p = argb[i];
    if ((p >> 24) == 0) continue;
    out[i * 4 + 0] = static_cast<char>((p >> 16) & 0xFF);
    out[i * 4 + 1] = static_cast<char>((p >> 8) & 0xFF);
    out[i * 4 + 2] = static_cast<char>(p & 0xFF);
    out[i * 4 + 3] = static_cast<char>(p >> 24);
  }
  return out;
}

CursorReader::~CursorReader() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  forget_lost_server(dpy_);
}

std::optional<CursorImage> CursorReader::read() {
  if (!tried_) {
    tried_ = true;
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_) {
      XSetIOErrorExitHandler(dpy_, cursor_on_io_error_exit, &lost_);
      survive_lost_server(dpy_);
      int error_base = 0, major = 2, minor = 0;
      has_fixes_ = XFixesQueryExtension(dpy_, &event_base_, &error_base) != 0 &&
                   XFixesQueryVersion(dpy_, &major, &minor) != 0;
      // The X server tells this connection when the displayed cursor
      // changes; between two such events the last image is still current,
      // so a still cursor costs no request.
      if (has_fixes_) {
        XFixesSelectCursorInput(dpy_, DefaultRootWindow(dpy_), XFixesDisplayCursorNotifyMask);
        XFlush(dpy_);
      }
    }
  }
  if (!dpy_ || !has_fixes_ || lost_) return std::nullopt;
  while (!lost_ && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == event_base_ + XFixesCursorNotify) changed_ = true;
  }
  if (lost_) return std::nullopt;
  if (last_ && !changed_) return last_;
  // Cleared before the request: a change drawn after it raises a new event.
  changed_ = false;
  XFixesCursorImage* img = XFixesGetCursorImage(dpy_);
  if (!img) {
    last_.reset();
    return std::nullopt;
  }
  CursorImage out;
  out.serial = img->cursor_serial;
  out.width = img->width;
  out.height = img->height;
  out.hotx = img->xhot;
  out.hoty = img->yhot;
  if (img->pixels && img->width > 0 && img->height > 0) {
    out.argb = argb_from_longs(img->pixels, std::size_t(img->width) * std::size_t(img->height));
  }
  XFree(img);
  last_ = out;
  return out;
}

namespace {

// The few pieces of the input extension's version 2 that the watch uses,
// from its protocol (libXi is loaded at run time: the watch falls back to
// polling where it is missing).
constexpr int kXiAllMasterDevices = 1;
constexpr int kXiRawMotion = 17;
struct XiEventMask {
  int deviceid;
  int mask_len;
  unsigned char* mask;
};
using XiQueryVersionFn = int (*)(Display*, int*, int*);
using XiSelectEventsFn = int (*)(Display*, Window, XiEventMask*, int);

struct XiLibrary {
  XiQueryVersionFn query_version = nullptr;
  XiSelectEventsFn select_events = nullptr;
};
const XiLibrary& xi_library() {
  static const XiLibrary lib = [] {
    XiLibrary l;
    void* h = dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return l;
    l.query_version = reinterpret_cast<XiQueryVersionFn>(dlsym(h, "XIQueryVersion"));
    l.select_events = reinterpret_cast<XiSelectEventsFn>(dlsym(h, "XISelectEvents"));
    return l;
  }();
  return lib;
}

}  // namespace

// The input extension's library keeps its displays in libXext's unlocked
// list: setting it up, reading its events and closing the connection hold
// the lock of those lists, as another thread's watch (the next session's
// while this one's ends) or input simulator may be doing the same.
InputWatch::InputWatch() {
  auto lists = lock_extension_lists();
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  XSetIOErrorExitHandler(dpy_, cursor_on_io_error_exit, &lost_);
  survive_lost_server(dpy_);
  const Window root = DefaultRootWindow(dpy_);
  int event = 0, error = 0;
  const auto& xi = xi_library();
  if (xi.query_version && xi.select_events && XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) {
    int major = 2, minor = 0;
    if (xi.query_version(dpy_, &major, &minor) == Success && major >= 2) {
      unsigned char bits[(kXiRawMotion >> 3) + 1] = {};
      bits[kXiRawMotion >> 3] |= static_cast<unsigned char>(1 << (kXiRawMotion & 7));
      XiEventMask mask{kXiAllMasterDevices, int(sizeof(bits)), bits};
      raw_motion_ = xi.select_events(dpy_, root, &mask, 1) == Success;
    }
  }
  int fixes_error = 0;
  has_fixes_ = XFixesQueryExtension(dpy_, &fixes_event_base_, &fixes_error) != 0;
  if (has_fixes_) XFixesSelectCursorInput(dpy_, root, XFixesDisplayCursorNotifyMask);
  XSync(dpy_, False);
}

InputWatch::~InputWatch() {
  if (!dpy_) return;
  {
    auto lists = lock_extension_lists();
    XCloseDisplay(dpy_);
  }
  forget_lost_server(dpy_);
}

InputWatch::Woken InputWatch::wait(std::chrono::milliseconds timeout, int extra_fd) {
  Woken w;
  auto drain = [&] {
    auto lists = lock_extension_lists();
    while (!lost_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) w.moved = true;
      if (has_fixes_ && ev.type == fixes_event_base_ + XFixesCursorNotify) w.cursor_changed = true;
    }
  };
  if (dpy_ && !lost_) drain();
  if (w.moved || w.cursor_changed) return w;
  pollfd fds[2] = {{dpy_ && !lost_ ? ConnectionNumber(dpy_) : -1, POLLIN, 0}, {extra_fd, POLLIN, 0}};
  const int n = poll(fds, 2, int(std::max<std::int64_t>(timeout.count(), 0)));
  if (n <= 0) return w;
  if (fds[1].revents & POLLIN) w.extra = true;
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) drain();
  return w;
}

}  // namespace scrap::x11
