#include "bridge/ui_api_ui_interface.h"

#include <nlohmann/json.hpp>

#include "ui_interface/dbus.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "ui_interface/utilities.h"

namespace {

// The options of main_set_options: a JSON object of texts; anything else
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

namespace ui_api {

std::string main_get_option(const std::string& key) { return ui_interface::get_option(key); }
std::string main_get_option_sync(const std::string& key) { return ui_interface::get_option(key); }
std::string main_get_options() { return ui_interface::get_options(); }
std::string main_get_options_sync() { return ui_interface::get_options(); }
vexo_common::Status main_set_option(const std::string& key, const std::string& value) {
  return ui_interface::set_option(key, value);
}
vexo_common::Status main_set_options(const std::string& json) {
  const auto map = options_from_json(json);
  if (map.empty()) return vexo_common::Ok();
  return ui_interface::set_options(map);
}
bool option_synced() { return ui_interface::is_option_synced(); }

void main_check_connect_status() { ui_interface::check_connect_status(); }
std::string main_get_connect_status() { return ui_interface::get_connect_status_json(); }
void main_check_mouse_time() { ui_interface::check_mouse_time(); }
double main_get_mouse_time() { return static_cast<double>(ui_interface::get_mouse_time()); }
std::string main_get_temporary_password() { return ui_interface::get_temporary_password(); }

void main_change_id(const std::string& new_id) { ui_interface::change_id(new_id); }
std::string main_get_async_status() { return ui_interface::get_async_job_status(); }
void main_start_dbus_server() { ui_interface::start_dbus_server(); }

std::string main_video_save_directory(bool root) { return ui_interface::video_save_directory(root); }
std::string main_get_login_device_info() { return ui_interface::get_login_device_info_json(); }
std::string main_resolve_avatar_url(const std::string& avatar) { return ui_interface::resolve_avatar_url(avatar); }

}  // namespace ui_api
