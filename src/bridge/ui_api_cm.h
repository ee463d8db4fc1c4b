// The connection-manager window's operations: each acts on one incoming
// connection by queueing a message on its IPC sender (ui_cm_interface), or
// reads the client list, the last click time or a host-server value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ui_api {

void cm_init();
void cm_login_res(std::int32_t conn_id, bool res);
void cm_close_connection(std::int32_t conn_id);
void cm_close_connection_window(std::int32_t conn_id);
void cm_remove_disconnected_connection(std::int32_t conn_id);
void cm_check_click_time(std::int32_t conn_id);
double cm_get_click_time();
void cm_switch_permission(std::int32_t conn_id, const std::string& name, bool enabled);
void cm_switch_back(std::int32_t conn_id);
// The host server's value of `name`; "" when it has none or cannot be asked.
std::string cm_get_config(const std::string& name);
void cm_send_chat(std::int32_t conn_id, const std::string& msg);
void cm_handle_incoming_voice_call(std::int32_t id, bool accept);
void cm_close_voice_call(std::int32_t id);
// `is_cm`: the host server's "voice-call-input" option; otherwise this
// process's own choice of input device.
void set_voice_call_input_device(bool is_cm, const std::string& device);
std::string get_voice_call_input_device(bool is_cm);
std::string cm_get_clients_state();
// None when CLIENTS holds exactly `length` entries, else the clients' JSON.
std::optional<std::string> cm_check_clients_length(std::uint64_t length);
std::uint64_t cm_get_clients_length();

}  // namespace ui_api
