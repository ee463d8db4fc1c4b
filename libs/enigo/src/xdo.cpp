#include "enigo/xdo.h"

#include "enigo/x11/xdo_pointer.h"

namespace enigo {

xdo_handle* init_xdo_context() {
  struct Ctx {
    xdo_handle* h = nullptr;
    Ctx() {
      h = x11::new_surviving_xdo();
    }
    ~Ctx() { x11::free_surviving_xdo(h); }
  };
  thread_local Ctx ctx;
  return ctx.h;
}

bool xdo_pointer_location(int& x, int& y) {
  auto* ctx = init_xdo_context();
  if (!ctx) return false;
  x = 0;
  y = 0;
  int screen = 0;
  if (auto fn = xdo_library().xdo_get_mouse_location) fn(ctx, &x, &y, &screen);
  return true;
}

}  // namespace enigo
