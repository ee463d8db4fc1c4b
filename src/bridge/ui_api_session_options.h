// The session window's option operations: toggles, free-form and UI-only
// per-peer options, view, input and quality preferences, frame rate,
// keyboard mode and a few values fetched by key. Every writer reloads the
// peer's record from its file under the login context's write lock, changes
// it, saves it and takes it as the session's copy, so changes made meanwhile
// by another window or process survive; messages to the peer and events to
// the windows go out after the lock is released. Each operation does nothing
// (or answers none, false, the empty text) when no session holds the
// SessionID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/session.h"

namespace ui_api {

// ---- toggles -------------------------------------------------------------------------------
void session_toggle_option(const client::SessionID& id, const std::string& value);
std::optional<bool> session_get_toggle_option(const client::SessionID& id, const std::string& arg);
bool session_get_toggle_option_sync(const client::SessionID& id, const std::string& arg);

// ---- free-form and UI-only options ------------------------------------------------------
std::optional<std::string> session_get_option(const client::SessionID& id, const std::string& arg);
std::string session_get_peer_option(const client::SessionID& id, const std::string& name);
void session_peer_option(const client::SessionID& id, const std::string& name, const std::string& value);
std::optional<std::string> session_get_ui_option(const client::SessionID& id, const std::string& k);
void session_set_ui_option(const client::SessionID& id, const std::string& k, const std::string& v);

// ---- view, input and quality preferences ------------------------------------------------
std::optional<std::string> session_get_view_style(const client::SessionID& id);
void session_set_view_style(const client::SessionID& id, const std::string& value);
std::optional<std::string> session_get_scroll_style(const client::SessionID& id);
void session_set_scroll_style(const client::SessionID& id, const std::string& value);
std::optional<std::int32_t> session_get_edge_scroll_edge_thickness(const client::SessionID& id);
void session_set_edge_scroll_edge_thickness(const client::SessionID& id, std::int32_t value);
std::optional<std::int32_t> session_get_trackpad_speed(const client::SessionID& id);
void session_set_trackpad_speed(const client::SessionID& id, std::int32_t value);
std::optional<std::string> session_get_reverse_mouse_wheel(const client::SessionID& id);
void session_set_reverse_mouse_wheel(const client::SessionID& id, const std::string& value);
std::optional<std::string> session_get_displays_as_individual_windows(const client::SessionID& id);
void session_set_displays_as_individual_windows(const client::SessionID& id, const std::string& value);
std::optional<std::string> session_get_use_all_my_displays_for_the_remote_session(const client::SessionID& id);
void session_set_use_all_my_displays_for_the_remote_session(const client::SessionID& id, const std::string& value);
// The effective mode ("legacy" unless the stored one is valid and taken by
// the peer); the setter stores the text and tells the other windows.
std::optional<std::string> session_get_keyboard_mode(const client::SessionID& id);
void session_set_keyboard_mode(const client::SessionID& id, const std::string& value);
std::optional<std::string> session_get_image_quality(const client::SessionID& id);
void session_set_image_quality(const client::SessionID& id, const std::string& value);
std::optional<std::vector<std::int32_t>> session_get_custom_image_quality(const client::SessionID& id);
void session_set_custom_image_quality(const client::SessionID& id, std::int32_t value);

// ---- frame rate, keyboard mode support, remember flag ----------------------------------
void session_set_custom_fps(const client::SessionID& id, std::int32_t fps);
bool session_is_keyboard_mode_supported(const client::SessionID& id, const std::string& mode);
std::optional<bool> session_get_remember(const client::SessionID& id);

// ---- key-dispatched values ------------------------------------------------------------------
std::optional<std::string> session_get_common(const client::SessionID& id, const std::string& key,
                                              const std::string& param);
// Only "continue-insecure-connection" acts: "Y" goes on without end-to-end
// encryption, any other value stops.
void session_set_common(const client::SessionID& id, const std::string& key, const std::string& value);

// The synchronous twins of the getters above.
inline std::optional<std::string> session_get_reverse_mouse_wheel_sync(const client::SessionID& id) {
  return session_get_reverse_mouse_wheel(id);
}
inline std::optional<std::string> session_get_common_sync(const client::SessionID& id, const std::string& key,
                                                          const std::string& param) {
  return session_get_common(id, key, param);
}

}  // namespace ui_api
