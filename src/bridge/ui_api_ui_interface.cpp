// The exports of the main window's core side (src/ui_interface): options in
// step with the host server, the status link, the change of ID, the
// single-instance D-Bus service and a few small queries. Each is a thin
// wrapper; the work is in ui_interface.
#include <nlohmann/json.hpp>

#include "bridge/call_frame.h"
#include "ui_interface/dbus.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "ui_interface/utilities.h"

namespace {

// The options of wire_main_set_options: a JSON object of texts; anything else
// counts as an empty object.
ui_interface::OptionMap options_from_json(const std::string& text) {
  ui_interface::OptionMap map;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return map;
  for (auto& [k, v] : j.items()) {
    if (!v.is_string()) return {};
    map[k] = v.get<std::string>();
  }
  return map;
}

}  // namespace

// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_main_get_option(int64_t port, wire_uint_8_list* key) {
  bridge::async_call(port, [key = bridge::take_text(key)] { return ui_interface::get_option(key); });
}
WIRE_EXPORT WireSyncReturn* wire_main_get_option_sync(wire_uint_8_list* key) {
  return bridge::sync_call([key = bridge::take_text(key)] { return ui_interface::get_option(key); });
}
WIRE_EXPORT void wire_main_get_options(int64_t port) {
  bridge::async_call(port, [] { return ui_interface::get_options(); });
}
WIRE_EXPORT WireSyncReturn* wire_main_get_options_sync() {
  return bridge::sync_call([] { return ui_interface::get_options(); });
}
WIRE_EXPORT void wire_main_set_option(int64_t port, wire_uint_8_list* key, wire_uint_8_list* value) {
  bridge::async_call(port, [key = bridge::take_text(key), value = bridge::take_text(value)] {
    return ui_interface::set_option(key, value);
  });
}
WIRE_EXPORT void wire_main_set_options(int64_t port, wire_uint_8_list* json) {
  bridge::async_call(port, [json = bridge::take_text(json)]() -> vexo_common::Status {
    const auto map = options_from_json(json);
    if (map.empty()) return vexo_common::Ok();
    return ui_interface::set_options(map);
  });
}
WIRE_EXPORT void wire_option_synced(int64_t port) {
  bridge::async_call(port, [] { return ui_interface::is_option_synced(); });
}

WIRE_EXPORT void wire_main_check_connect_status(int64_t port) {
  bridge::async_call(port, [] { ui_interface::check_connect_status(); });
}
WIRE_EXPORT void wire_main_get_connect_status(int64_t port) {
  bridge::async_call(port, [] { return ui_interface::get_connect_status_json(); });
}
WIRE_EXPORT void wire_main_check_mouse_time(int64_t port) {
  bridge::async_call(port, [] { ui_interface::check_mouse_time(); });
}
WIRE_EXPORT void wire_main_get_mouse_time(int64_t port) {
  bridge::async_call(port, [] { return static_cast<double>(ui_interface::get_mouse_time()); });
}
WIRE_EXPORT void wire_main_get_temporary_password(int64_t port) {
  bridge::async_call(port, [] { return ui_interface::get_temporary_password(); });
}

WIRE_EXPORT void wire_main_change_id(int64_t port, wire_uint_8_list* new_id) {
  bridge::async_call(port, [new_id = bridge::take_text(new_id)] { ui_interface::change_id(new_id); });
}
WIRE_EXPORT void wire_main_get_async_status(int64_t port) {
  bridge::async_call(port, [] { return ui_interface::get_async_job_status(); });
}

WIRE_EXPORT void wire_main_start_dbus_server(int64_t port) {
  bridge::async_call(port, [] { ui_interface::start_dbus_server(); });
}

WIRE_EXPORT WireSyncReturn* wire_main_video_save_directory(bool root) {
  return bridge::sync_call([root] { return ui_interface::video_save_directory(root); });
}
WIRE_EXPORT WireSyncReturn* wire_main_get_login_device_info() {
  return bridge::sync_call([] { return ui_interface::get_login_device_info_json(); });
}
WIRE_EXPORT WireSyncReturn* wire_main_resolve_avatar_url(wire_uint_8_list* avatar) {
  return bridge::sync_call([avatar = bridge::take_text(avatar)] { return ui_interface::resolve_avatar_url(avatar); });
}
// NOLINTEND(readability-identifier-naming)
