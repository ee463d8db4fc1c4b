#include "scrap/x11/cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace scrap::x11 {

namespace {
// A lost X server must not end the process (Xlib's default exit handler
// would): the reader keeps its connection object and reads nothing more.
void on_io_error_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }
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
  if (dpy_) XCloseDisplay(dpy_);
}

std::optional<CursorImage> CursorReader::read() {
  if (!tried_) {
    tried_ = true;
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_) {
      XSetIOErrorExitHandler(dpy_, on_io_error_exit, &lost_);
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

}  // namespace scrap::x11
