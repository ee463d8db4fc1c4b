// The bodies of a session window's operations on what it sees of the peer:
// displays shown and captured, refresh, resolution, virtual displays,
// screenshots, recording, cursor shapes, codecs and privacy mode. Each finds
// its session by the view's id; without one it does nothing and returns its
// empty result. Effects are peer messages or io-loop commands, queued and
// never awaited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge_abi/value.h"
#include "client/core/session.h"

namespace ui_api {

// The cursor shape a window draws: hotspot, size and RGBA bytes.
struct CursorShape {
  std::int32_t hotx = 0;
  std::int32_t hoty = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
// A shape crosses as the record [hotx, hoty, width, height, rgba].
bridge::Value to_value(CursorShape shape);

void session_switch_display(bool is_desktop, const client::SessionID& id, const std::vector<std::int32_t>& value);
void session_refresh(const client::SessionID& id, std::uint64_t display);
void session_change_resolution(const client::SessionID& id, std::int32_t display, std::int32_t width,
                               std::int32_t height);
void session_toggle_virtual_display(const client::SessionID& id, std::int32_t index, bool on);
void session_request_new_display_init_msgs(const client::SessionID& id, std::uint64_t display);
void session_take_screenshot(const client::SessionID& id, std::uint64_t display);
// "1" copies the cached screenshot to this desktop's clipboard, "0:" and a
// path saves it, anything else drops it; the result is empty or an error
// text, and a screenshot that could not be copied or saved stays cached.
std::string session_handle_screenshot(const client::SessionID& id, const std::string& action);
void session_record_screen(const client::SessionID& id, bool start);
bool session_get_is_recording(const client::SessionID& id);
std::optional<CursorShape> session_get_cursor_shape(const client::SessionID& id, const std::string& cursor_id);
// {"vp8", "av1", "h264", "h265"}: codecs both sides can use; empty without a
// session.
std::string session_alternative_codecs(const client::SessionID& id);
void session_change_prefer_codec(const client::SessionID& id);
void session_toggle_privacy_mode(const client::SessionID& id, const std::string& impl_key, bool on);

// The new value of the peer option "virtual-display" after a toggle, or none
// when nothing is to be stored.
std::optional<std::string> toggled_virtual_displays(const std::string& stored, std::int32_t index, bool on);

}  // namespace ui_api
