// Raw X11 key code events outside the simulator (no keymap lookup), through
// XTEST on a display connection of their own, opened on first use.
#pragma once

#include <cstdint>

#include "vexo_common/result.h"

namespace enigo::x11 {

vexo_common::Status send_raw_key(std::uint16_t x11_keycode, bool down);

}  // namespace enigo::x11
