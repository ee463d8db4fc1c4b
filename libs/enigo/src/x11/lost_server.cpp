#include "enigo/x11/lost_server.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace enigo::x11 {

namespace {

struct Registered {
  std::mutex m;
  std::multiset<Display*> displays;  // one entry per registration
  XIOErrorHandler previous = nullptr;
};
Registered& registered() {
  static auto* r = new Registered;  // handlers may run while the process ends
  return *r;
}

void ignore_io_error_exit(Display*, void*) {}

int on_io_error(Display* dpy) {
  XIOErrorHandler next = nullptr;
  {
    auto& r = registered();
    std::lock_guard lk(r.m);
    if (r.displays.contains(dpy)) return 0;
    next = r.previous;
  }
  return next ? next(dpy) : 0;
}

}  // namespace

void survive_lost_server(Display* dpy) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto& r = registered();
    std::lock_guard lk(r.m);
    r.previous = XSetIOErrorHandler(on_io_error);
  });
  auto& r = registered();
  std::lock_guard lk(r.m);
  r.displays.insert(dpy);
}

void forget_lost_server(Display* dpy) {
  auto& r = registered();
  std::lock_guard lk(r.m);
  // One entry only: a connection opened meanwhile at the same address keeps its own.
  if (auto it = r.displays.find(dpy); it != r.displays.end()) r.displays.erase(it);
}

void survive_lost_server_quietly(Display* dpy) {
  if (!dpy) return;
  XSetIOErrorExitHandler(dpy, ignore_io_error_exit, nullptr);
  survive_lost_server(dpy);
}

Display* open_surviving_display() {
  Display* dpy = XOpenDisplay(nullptr);
  survive_lost_server_quietly(dpy);
  return dpy;
}

void close_surviving_display(Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);
  forget_lost_server(dpy);
}

}  // namespace enigo::x11
