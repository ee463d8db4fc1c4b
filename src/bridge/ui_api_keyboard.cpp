#include "bridge/ui_api_keyboard.h"

#include <nlohmann/json.hpp>

#include "bridge/call_frame.h"
#include "bridge/ui_bridge_session.h"
#include "client/core/session_registry.h"
#include "keyboard/grab.h"
#include "keyboard/keyboard.h"
#include "keyboard/shortcuts.h"
#include "server/services/display_service.h"
#include "vexo_common/config/local_config.h"

namespace ui_api {

namespace {
namespace cfg = vexo_common::config;
}  // namespace

std::string main_get_default_keyboard_shortcuts() { return keyboard::shortcuts::default_bindings_json(); }

void main_reload_keyboard_shortcuts() { keyboard::shortcuts::reload_keyboard_shortcuts(); }

std::string get_input_source(bool x11) {
  if (!x11) return kInputSource2;
  std::string v = cfg::LocalConfig::get_option("input-source");
  return v.empty() ? kInputSource1 : v;
}

std::string main_get_input_source() { return get_input_source(server::IS_X11()); }

namespace {

// Whether the X11 grab applies at all; when it does, whether the chosen input
// source uses it.
bool note_grab_in_use(bool x11) {
  if (x11) keyboard::KEYBOARD_GRAB_ENABLED().store(get_input_source(true) == kInputSource1);
  return x11;
}

}  // namespace

void init_input_source(bool x11) {
  if (note_grab_in_use(x11)) keyboard::init_input_source(ui_bridge::client_core()->keyboard);
}

// The session window's call, made as it opens: the display server's check
// (loginctl's answers) and the grab's own X connection are made off the
// window's thread, while the session connects.
void main_init_input_source() {
  keyboard::start_input_source(ui_bridge::client_core()->keyboard,
                               [] { return note_grab_in_use(server::IS_X11()); });
}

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
      if (x11) keyboard::init_input_source(s ? s->client().keyboard : ui_bridge::client_core()->keyboard);
      keyboard::KEYBOARD_GRAB_ENABLED().store(true);
      ui_bridge::session_enter_or_leave(id, true);
    } else if (value == kInputSource2) {
      ui_bridge::session_enter_or_leave(id, false);
      keyboard::KEYBOARD_GRAB_ENABLED().store(false);
    }
    cfg::LocalConfig::set_option("input-source", value);
  }
  if (s) s->ui_handler().sync_peer_option_event(id, "input_source", false);
}

void main_set_input_source(const client::SessionID& id, const std::string& value) {
  set_input_source(id, value, server::IS_X11());
}

}  // namespace ui_api
