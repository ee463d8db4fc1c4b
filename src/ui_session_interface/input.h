// The keyboard modes a session's peer takes. The effective mode, the key
// events with the Control/Meta exchange, named keys and HID control keys are
// methods of client::Session (get_keyboard_mode, send_key_event, input_key,
// send_hid_control_key).
#pragma once

#include <string>

#include "client/core/session.h"

namespace ui_session_interface {

// Whether the session's peer takes `mode`: "legacy" always; "map" from peer
// version 1.2.0 on and never for an Android peer (any letter case);
// "translate" and "auto" from 1.2.0 on. Any other text is not a mode: false.
bool is_keyboard_mode_supported(const client::Session& session, const std::string& mode);

}  // namespace ui_session_interface
