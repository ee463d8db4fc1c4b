// A GDK key event as the input model takes it, for the remote page and the
// shortcut recorder alike.
#pragma once

#include <gdk/gdk.h>

#include "models/input_model.h"

namespace app::desktop {

// HID usage from the hardware code, logical key from the key value, the
// modifiers as held after the event.
models::KeyEvent keyEventFromGdk(const GdkEventKey* e, bool repeat);

}  // namespace app::desktop
