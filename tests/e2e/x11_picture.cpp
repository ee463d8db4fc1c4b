/*
 * Reads the root window of an X server into an array of pixels, judges colours on that array, and
 * paints known pictures on the root window. grab_screen and paint_quadrants each open and close a
 * connection of their own, while SolidPainter holds one for its lifetime. text_colours and
 * contrast_ratio need no X server: they work on pixels already read, so one picture can serve many
 * measurements.
 */
#include "x11_picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace e2etest {

ScreenPicture grab_screen(const std::string& display) {
  ScreenPicture pic;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return pic;
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  if (XImage* img = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap)) {
    // The size is set only once the image is there, so a failed read leaves a 0 x 0 picture for
    // which empty() is true.
    pic.width = a.width;
    pic.height = a.height;
    pic.px.resize(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height));
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        pic.px[static_cast<std::size_t>(y) * a.width + x] = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return pic;
}

namespace {

double luminance(std::uint32_t rgb) {
  auto channel = [](std::uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((rgb >> 16) & 0xFF) + 0.7152 * channel((rgb >> 8) & 0xFF) + 0.0722 * channel(rgb & 0xFF);
}

}  // namespace

double contrast_ratio(std::uint32_t a, std::uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  // The 0.05 keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21. Taking the
  // lighter colour first makes the order of the arguments irrelevant.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TextColours text_colours(const ScreenPicture& pic, int x, int y, int width, int height) {
  TextColours out;
  // Cuts the area to the picture: x = -5 with width 20 leaves columns 0 to 14. An area wholly
  // outside returns with found still false, and the search below can count on at least one colour.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + width, pic.width), y1 = std::min(y + height, pic.height);
  if (x0 >= x1 || y0 >= y1) return out;
  std::unordered_map<std::uint32_t, long> counts;
  for (int j = y0; j < y1; ++j)
    for (int i = x0; i < x1; ++i) ++counts[pic.at(i, j)];
  out.background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                   })->first;
  out.text = out.background;
  // The ratio starts at 1, so an area of a single colour keeps text equal to background and is
  // still reported as found.
  for (const auto& [colour, n] : counts) {
    const double r = contrast_ratio(colour, out.background);
    if (r > out.ratio) {
      out.ratio = r;
      out.text = colour;
    }
  }
  out.found = true;
  return out;
}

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
  // A new background shows only when the window is next cleared, hence the XClearWindow.
  XSetWindowBackgroundPixmap(dpy, root, pm);
  XClearWindow(dpy, root);
  // By default the server frees a client's resources when it disconnects; this mode keeps the
  // pixmap. The GC is freed by hand because it would be kept too.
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

// Call only when ok() is true, as the connection is used unchecked.
void SolidPainter::paint(std::uint32_t rgb) {
  auto* dpy = static_cast<Display*>(dpy_);
  Window root = DefaultRootWindow(dpy);
  XSetWindowBackground(dpy, root, rgb);
  XClearWindow(dpy, root);
  XSync(dpy, False);
}

bool shows_quadrant_colours(const std::string& display, const std::uint32_t (&colours)[4]) {
  const ScreenPicture pic = grab_screen(display);
  if (pic.empty()) return false;
  long n[4] = {0, 0, 0, 0};
  for (int y = 0; y < pic.height; y += 4)
    for (int x = 0; x < pic.width; x += 4)
      for (int q = 0; q < 4; ++q)
        if (colour_near(pic.at(x, y), colours[q], 28)) ++n[q];
  // Every 4th pixel is sampled both ways, so over 200 hits stand for roughly 3200 pixels of each
  // colour. Where on the screen they lie is not compared.
  return n[0] > 200 && n[1] > 200 && n[2] > 200 && n[3] > 200;
}

}  // namespace e2etest
