// Saves a picture of one top-level window of an X display as PNG: the
// software centre's screenshot is taken from the real main window at build
// time. Usage: norvalis_window_shot TITLE OUT.png [SECONDS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The mapped child of the root whose name is `title` and that is larger
// than an icon (the program also has a 10x10 leader window).
Window find_window(Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width < 100 || a.height < 100)
      continue;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The window's pixels as packed RGB, empty when it cannot be read.
std::vector<unsigned char> capture(Display* dpy, Window w, int& width, int& height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return {};
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return {};
  width = a.width;
  height = a.height;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      unsigned char* o = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      o[0] = static_cast<unsigned char>((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
      o[1] = static_cast<unsigned char>((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
      o[2] = static_cast<unsigned char>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
    }
  }
  XDestroyImage(img);
  return rgb;
}

bool uniform(const std::vector<unsigned char>& rgb) {
  for (size_t i = 3; i < rgb.size(); ++i)
    if (rgb[i] != rgb[i % 3]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TITLE OUT.png [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  const auto deadline = Clock::now() + std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 60);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "window_shot: cannot open the display\n");
    return 1;
  }
  // The picture is taken once the window has drawn itself and stopped
  // changing: two reads half a second apart agree and are not one colour.
  std::vector<unsigned char> last;
  int width = 0, height = 0;
  bool settled = false;
  while (!settled && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Window w = find_window(dpy, title);
    if (!w) continue;
    int cw = 0, ch = 0;
    std::vector<unsigned char> now = capture(dpy, w, cw, ch);
    settled = !now.empty() && !uniform(now) && now == last && cw == width && ch == height;
    last = std::move(now);
    width = cw;
    height = ch;
  }
  XCloseDisplay(dpy);
  if (!settled) {
    std::fprintf(stderr, "window_shot: no settled window named \"%s\" before the deadline\n", title.c_str());
    return 1;
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(last.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = pb && gdk_pixbuf_save(pb, argv[2], "png", &error, nullptr);
  if (pb) g_object_unref(pb);
  if (!saved) {
    std::fprintf(stderr, "window_shot: cannot write %s: %s\n", argv[2], error ? error->message : "no picture");
    if (error) g_error_free(error);
    return 1;
  }
  return 0;
}
