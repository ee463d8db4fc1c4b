#include "x11_picture.h"

#include <X11/Xlib.h>

namespace e2etest {

bool paint_quadrants(const std::string& display, std::uint32_t width, std::uint32_t height,
                     const std::uint32_t colours[4]) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  Pixmap pm = XCreatePixmap(dpy, root, width, height, static_cast<unsigned>(DefaultDepth(dpy, screen)));
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  for (int q = 0; q < 4; ++q) {
    XSetForeground(dpy, gc, colours[q]);
    XFillRectangle(dpy, pm, gc, (q % 2) * static_cast<int>(width / 2), (q / 2) * static_cast<int>(height / 2),
                   width / 2, height / 2);
  }
  XSetWindowBackgroundPixmap(dpy, root, pm);
  XClearWindow(dpy, root);
  XSetCloseDownMode(dpy, RetainPermanent);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

SolidPainter::SolidPainter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

SolidPainter::~SolidPainter() {
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

void SolidPainter::paint(std::uint32_t rgb) {
  auto* dpy = static_cast<Display*>(dpy_);
  Window root = DefaultRootWindow(dpy);
  XSetWindowBackground(dpy, root, rgb);
  XClearWindow(dpy, root);
  XSync(dpy, False);
}

}  // namespace e2etest
