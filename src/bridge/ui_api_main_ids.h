// The main window's general options (the host server's, through the UI
// process's copy), its identity card and passwords, the proxy, the status
// link to the host server and the trusted-device removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace ui_api {

std::string main_get_my_id();
std::string main_get_fingerprint();
// Asks the host server for a new temporary password. The error is returned
// when the request never reached it, so the window can say so instead of
// waiting for a password that will not change.
vexo_common::Status main_update_temporary_password();
bool main_set_permanent_password_with_result(const std::string& password);
std::string main_get_unlock_pin();
// "" when the PIN was set, else the reason.
std::string main_set_unlock_pin(const std::string& pin);
bool is_preset_password();

std::string main_get_app_name();
// The machine's unique ID in standard Base64.
std::string main_get_uuid();
std::string main_uri_prefix();
std::string main_get_version();
std::string main_get_home_dir();
std::string main_get_last_remote_id();
// Keeps `app_dir` as the application directory and gives the "data"
// directory beside the configuration files, created when missing ("" when
// there is no configuration directory).
std::string main_get_data_dir(const std::string& app_dir);

// The operations that answer the same as another: the app name and the URI
// prefix asked synchronously, the data directory under its mobile name, and
// the preset password, which counts on every platform.
inline std::string main_get_app_name_sync() { return main_get_app_name(); }
inline std::string main_uri_prefix_sync() { return main_uri_prefix(); }
inline std::string main_get_data_dir_ios(const std::string& app_dir) { return main_get_data_dir(app_dir); }
inline bool is_preset_password_mobile_only() { return is_preset_password(); }

// [proxy, username, password] of the host server (this process's own when
// it does not answer); empty without a proxy.
std::vector<std::string> main_get_socks();
void main_set_socks(const std::string& proxy, const std::string& username, const std::string& password);
bool main_get_proxy_status();
std::string main_get_api_server();
bool main_is_using_public_server();

// "get": the host server's screen-cast restore token of `key`; "clear": asks
// it to forget the token (and forgets the local option `key`); any other
// command gives "" without asking.
std::string main_handle_wayland_screencast_restore_token(const std::string& key, const std::string& value);
// The first call of the process asks an installed host server to check the
// hardware codecs; later calls do nothing.
void main_check_hwcodec();

// `ids_json`: a JSON array of byte arrays, each one trusted device's ID.
// A text that is not such an array is the error and nothing is sent.
vexo_common::Status main_remove_trusted_devices(const std::string& ids_json);
// The rest of the list's operations (ui_api_main_trusted_devices.cpp), each
// asked of the host server.
vexo_common::Result<std::string> main_get_trusted_devices();
vexo_common::Status main_clear_trusted_devices();
vexo_common::Status main_renew_trusted_devices(const std::string& json);

}  // namespace ui_api
