// The main window's operations on the core side of src/ui_interface: options
// in step with the host server, the status link, the change of ID, the
// single-instance D-Bus service and a few small queries. Each is the
// ui_interface call under the operation's name.
#pragma once

#include <string>

#include "vexo_common/result.h"

namespace ui_api {

std::string main_get_option(const std::string& key);
std::string main_get_option_sync(const std::string& key);
std::string main_get_options();
std::string main_get_options_sync();
vexo_common::Status main_set_option(const std::string& key, const std::string& value);
// `json` is an object of texts; anything else counts as an empty object,
// which changes nothing.
vexo_common::Status main_set_options(const std::string& json);
bool option_synced();

void main_check_connect_status();
std::string main_get_connect_status();
void main_check_mouse_time();
double main_get_mouse_time();
std::string main_get_temporary_password();

void main_change_id(const std::string& new_id);
std::string main_get_async_status();
void main_start_dbus_server();

std::string main_video_save_directory(bool root);
std::string main_get_login_device_info();
std::string main_resolve_avatar_url(const std::string& avatar);

}  // namespace ui_api
