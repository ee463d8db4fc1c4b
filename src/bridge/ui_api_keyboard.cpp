#include "bridge/ui_api_keyboard.h"

#include <nlohmann/json.hpp>

#include "bridge/frame.h"
#include "bridge/ui_api_session_options.h"
#include "client/session_registry.h"
#include "keyboard/keyboard.h"
#include "keyboard/shortcuts.h"
#include "server/display_service.h"
#include "vexo_common/config/local_config.h"

namespace ui_api {

namespace {
namespace cfg = vexo_common::config;
}  // namespace

std::string main_get_default_keyboard_shortcuts() {
  static constexpr std::pair<const char*, const char*> kDefaults[] = {{"send_ctrl_alt_del", "delete"},
                                                                      {"toggle_fullscreen", "enter"},
                                                                      {"switch_display_next", "arrow_right"},
                                                                      {"switch_display_prev", "arrow_left"},
                                                                      {"screenshot", "p"},
                                                                      {"toggle_show_remote_cursor", "m"},
                                                                      {"toggle_mute", "s"},
                                                                      {"toggle_block_input", "i"},
                                                                      {"toggle_chat", "c"}};
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [action, key] : kDefaults) {
    nlohmann::ordered_json b;
    b["action"] = action;
    b["mods"] = {"primary", "alt", "shift"};
    b["key"] = key;
    arr.push_back(std::move(b));
  }
  return arr.dump();
}

void main_reload_keyboard_shortcuts() { keyboard::shortcuts::reload_keyboard_shortcuts(); }

std::string get_input_source(bool x11) {
  if (!x11) return kInputSource2;
  std::string v = cfg::LocalConfig::get_option("input-source");
  return v.empty() ? kInputSource1 : v;
}

std::string main_get_input_source() { return get_input_source(server::IS_X11()); }

void init_input_source(bool x11) {
  if (!x11) return;
  if (get_input_source(true) == kInputSource1) keyboard::CORE_KEY_HOOK_ACTIVE().store(true);
}

void main_init_input_source() { init_input_source(server::IS_X11()); }

std::string supported_input_source(bool x11) {
  nlohmann::json arr = nlohmann::json::array();
  if (x11) arr.push_back({kInputSource1, "input_source_1_tip"});
  arr.push_back({kInputSource2, "input_source_2_tip"});
  return arr.dump();
}

std::string main_supported_input_source() { return supported_input_source(server::IS_X11()); }

void set_input_source(const client::SessionID& id, const std::string& value, bool x11) {
  auto s = client::get_session_by_session_id(id);
  if (value != get_input_source(x11)) {
    if (value == kInputSource1) {
      keyboard::CORE_KEY_HOOK_ACTIVE().store(true);
      if (s) {
        client::set_cur_session_id(id);
        keyboard::GRAB_ACTIVE().store(true);
      }
    } else if (value == kInputSource2) {
      if (s) keyboard::GRAB_ACTIVE().store(false);
      keyboard::CORE_KEY_HOOK_ACTIVE().store(false);
    }
    cfg::LocalConfig::set_option("input-source", value);
  }
  if (s) sync_peer_option_event(*s, id, "input_source", "\"\"");
}

void main_set_input_source(const client::SessionID& id, const std::string& value) {
  set_input_source(id, value, server::IS_X11());
}

}  // namespace ui_api

// ---- exports ------------------------------------------------------------------------------
WIRE_EXPORT WireSyncReturn* wire_main_get_default_keyboard_shortcuts() {
  return bridge::sync_call([] { return ui_api::main_get_default_keyboard_shortcuts(); });
}
WIRE_EXPORT WireSyncReturn* wire_main_reload_keyboard_shortcuts() {
  return bridge::sync_call([] { return ui_api::main_reload_keyboard_shortcuts(); });
}
WIRE_EXPORT WireSyncReturn* wire_main_get_input_source() {
  return bridge::sync_call([] { return ui_api::main_get_input_source(); });
}
WIRE_EXPORT WireSyncReturn* wire_main_init_input_source() {
  return bridge::sync_call([] { return ui_api::main_init_input_source(); });
}
WIRE_EXPORT WireSyncReturn* wire_main_supported_input_source() {
  return bridge::sync_call([] { return ui_api::main_supported_input_source(); });
}
WIRE_EXPORT void wire_main_set_input_source(int64_t port, wire_uint_8_list* session_id, wire_uint_8_list* value) {
  bridge::async_call(port, [id = bridge::take_session_id(session_id), value = bridge::take_text(value)] {
    return ui_api::main_set_input_source(id.get(), value);
  });
}
