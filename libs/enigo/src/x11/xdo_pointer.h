// libxdo contexts that outlive their X server, and pointer moves written into libxdo's own display connection without a
// flush, so that a run of moves reaches the X server in one write and keeps
// its order with the library's other requests.
#pragma once

namespace enigo {
struct xdo_handle;
}

namespace enigo::x11 {

// A new libxdo context whose connection survives a lost X server (requests
// on it then fail at once); null without libxdo or a display.
xdo_handle* new_surviving_xdo();
// Frees such a context and forgets its connection.
void free_surviving_xdo(xdo_handle* xdo);

// Moves to an absolute position on screen 0, as xdo_move_mouse does; false
// when the context has no display (nothing was written).
bool warp_pointer_unflushed(xdo_handle* xdo, int x, int y);
// Writes out what the context's display connection holds.
void flush_xdo_display(xdo_handle* xdo);

}  // namespace enigo::x11
