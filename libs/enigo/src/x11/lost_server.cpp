#include "enigo/x11/lost_server.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <vector>

namespace enigo::x11 {

namespace {

struct Entry {
  int registrations = 0;  // survive_lost_server calls not yet forgotten
  bool note_errors = false;
  bool failed = false;
};

struct Registry {
  std::mutex m;
  std::map<Display*, Entry> displays;
  XIOErrorHandler previous_io = nullptr;
  XErrorHandler previous_error = nullptr;
  std::vector<Display*> lost;  // keep_lost_display: never closed
};
Registry& registry() {
  static auto* r = new Registry;  // handlers may run while the process ends
  return *r;
}

void ignore_io_error_exit(Display*, void*) {}

int on_io_error(Display* dpy) {
  XIOErrorHandler next = nullptr;
  {
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (auto it = r.displays.find(dpy); it != r.displays.end() && it->second.registrations > 0) return 0;
    next = r.previous_io;
  }
  return next ? next(dpy) : 0;
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
  XErrorHandler next = nullptr;
  {
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (auto it = r.displays.find(dpy); it != r.displays.end() && it->second.note_errors) {
      it->second.failed = true;
      return 0;
    }
    next = r.previous_error;
  }
  return next ? next(dpy, ev) : 0;
}

}  // namespace

std::unique_lock<std::mutex> lock_extension_lists() {
  static auto* m = new std::mutex;  // used by connections closed while the process ends
  return std::unique_lock(*m);
}

void survive_lost_server(Display* dpy) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto& r = registry();
    std::lock_guard lk(r.m);
    r.previous_io = XSetIOErrorHandler(on_io_error);
  });
  auto& r = registry();
  std::lock_guard lk(r.m);
  ++r.displays[dpy].registrations;
}

void forget_lost_server(Display* dpy) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  // One registration only: a connection opened meanwhile at the same address keeps its own.
  auto it = r.displays.find(dpy);
  if (it == r.displays.end()) return;
  if (--it->second.registrations <= 0) r.displays.erase(it);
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
  {
    auto lists = lock_extension_lists();
    XCloseDisplay(dpy);
  }
  forget_lost_server(dpy);
}

void keep_lost_display(Display* dpy) {
  if (!dpy) return;
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.displays[dpy].failed = true;
  r.lost.push_back(dpy);
}

void note_display_errors(Display* dpy) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto& r = registry();
    std::lock_guard lk(r.m);
    r.previous_error = XSetErrorHandler(on_x_error);
  });
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.displays[dpy].note_errors = true;
}

void mark_display_failed(Display* dpy) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  if (auto it = r.displays.find(dpy); it != r.displays.end()) it->second.failed = true;
}

bool display_failed(Display* dpy) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.displays.find(dpy);
  return it != r.displays.end() && it->second.failed;
}

}  // namespace enigo::x11
