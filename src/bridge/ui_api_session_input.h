// The session window's input operations: mouse and touch messages, key
// events (as the UI captured them, raw, by name, as text), the peer's OS
// password and three one-shot actions. Each finds its session by the
// window's SessionID and does nothing when none has it; what reaches the
// peer is queued through the session without waiting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/core/session.h"

namespace ui_api {

// ---- mouse messages -----------------------------------------------------------------

// The mouse message's number form: an optional "+" or "-", then digits only,
// within int32; anything else (an empty text included) reads 0.
std::int32_t parse_mouse_coordinate(std::string_view text);

// A mouse message (a JSON object of strings, read in one pass) to the
// wire's MouseEvent for the session; text that is no such object sends
// nothing.
void session_send_mouse(const client::SessionID& id, const std::string& msg);
void session_send_pointer(const client::SessionID& id, const std::string& msg);

// ---- keys ------------------------------------------------------------------------------

// Passed as the character (or raw name) to ask for a HID control key.
inline constexpr std::string_view kUiKeyMarker = "ui_key";

using NamedKey = std::variant<std::uint32_t, jqb::ControlKey>;  // character or control key
// The key names the UI may use ("VK_A", "VK_F1", "CTRL_ALT_DEL", ...).
const std::map<std::string, NamedKey>& KEY_NAME_MAP();
// A name of exactly one Unicode scalar is that character; otherwise the
// exact (case-sensitive) entry of KEY_NAME_MAP; none for unknown names.
std::optional<NamedKey> key_by_name(std::string_view name);

void session_handle_ui_key_event(const client::SessionID& id, const std::string& character, std::int32_t usb_hid,
                                 std::int32_t lock_modes, bool down_or_up);
void session_handle_ui_raw_key_event(const client::SessionID& id, const std::string& name,
                                     std::int32_t platform_code, std::int32_t position_code,
                                     std::int32_t lock_modes, bool down_or_up);
void session_input_key(const client::SessionID& id, const std::string& name, bool down, bool press, bool alt,
                       bool ctrl, bool shift, bool command);
void session_input_string(const client::SessionID& id, const std::string& value);

// ---- one-shot actions ---------------------------------------------------------------------

// Starts the OS-password thread (wake the screen, type, Return) and returns.
void session_input_os_password(const client::SessionID& id, const std::string& value);
void session_lock_screen(const client::SessionID& id);
void session_ctrl_alt_del(const client::SessionID& id);
// Marks the restart request (the next connection error within 300 s shows
// "Restarting remote device") and asks the peer to restart.
void session_restart_remote_device(const client::SessionID& id);

}  // namespace ui_api
