// Moving the local mouse pointer by a relative amount, for the remote view's
// edge scrolling.
#pragma once

#include <cstdint>
#include <utility>

#include "host/value.h"

namespace runner {

// The (dx, dy) of a "bumpMouse" argument: a list gives its first element as
// dx and its second, when there is one, as dy; a map gives "dx" and "dy".
// Only integers count (anything else, a real number too, is 0), taken as
// 32-bit values.
std::pair<int32_t, int32_t> bump_mouse_delta(const host::Value& arguments);

// Moves the pointer when the display is an X11 one; false (nothing moved)
// elsewhere.
bool bump_mouse(int32_t dx, int32_t dy);
// Warps the default seat's pointer from where it is by (dx, dy) on the same
// screen; always true.
bool bump_mouse_x11(int32_t dx, int32_t dy);

}  // namespace runner
