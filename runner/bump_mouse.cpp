#include "bump_mouse.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdint>

namespace runner {

namespace {

int32_t int_or_zero(const host::Value* value) {
  if (!value) return 0;
  auto i = value->as_int();
  return i ? static_cast<int32_t>(*i) : 0;
}

// X11 coordinates are 16-bit: a larger target would wrap around to the other
// side of the screen (and the plain sum could overflow before that).
int add_clamped(int base, int32_t delta) {
  return static_cast<int>(std::clamp<int64_t>(int64_t{base} + delta, INT16_MIN, INT16_MAX));
}

}  // namespace

std::pair<int32_t, int32_t> bump_mouse_delta(const host::Value& arguments) {
  if (const host::ValueList* list = arguments.as_list()) {
    int32_t dx = list->size() >= 1 ? int_or_zero(&(*list)[0]) : 0;
    int32_t dy = list->size() >= 2 ? int_or_zero(&(*list)[1]) : 0;
    return {dx, dy};
  }
  if (const auto* ints = std::get_if<std::vector<int32_t>>(&arguments.v)) {
    int32_t dx = ints->size() >= 1 ? (*ints)[0] : 0;
    int32_t dy = ints->size() >= 2 ? (*ints)[1] : 0;
    return {dx, dy};
  }
  if (arguments.is_map()) return {int_or_zero(arguments.find("dx")), int_or_zero(arguments.find("dy"))};
  return {0, 0};
}

bool bump_mouse(int32_t dx, int32_t dy) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  return bump_mouse_x11(dx, dy);
}

bool bump_mouse_x11(int32_t dx, int32_t dy) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return true;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  gdk_device_warp(pointer, screen, add_clamped(x, dx), add_clamped(y, dy));
  gdk_display_flush(display);
  return true;
}

}  // namespace runner
