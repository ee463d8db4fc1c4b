// Pointer moves written into libxdo's own display connection without a
// flush, so that a run of moves reaches the X server in one write and keeps
// its order with the library's other requests.
#pragma once

namespace enigo {
struct xdo_handle;
}

namespace enigo::x11 {

// Moves to an absolute position on screen 0, as xdo_move_mouse does; false
// when the context has no display (nothing was written).
bool warp_pointer_unflushed(xdo_handle* xdo, int x, int y);
// Writes out what the context's display connection holds.
void flush_xdo_display(xdo_handle* xdo);

}  // namespace enigo::x11
