#include "bridge/ui_api_cm.h"
#include "bridge/call_frame.h"

#include "ipc/client_requests.h"
#include "server/services/audio_service.h"
#include "ui_cm_interface/ui_cm_interface.h"

namespace ui_api {

namespace cmi = ui_cm_interface;

void cm_init() { cmi::cm_init(); }
void cm_login_res(std::int32_t conn_id, bool res) { cmi::cm_login_res(conn_id, res); }
void cm_close_connection(std::int32_t conn_id) { cmi::cm_close_connection(conn_id); }
void cm_close_connection_window(std::int32_t conn_id) { cmi::cm_close_connection_window(conn_id); }
void cm_remove_disconnected_connection(std::int32_t conn_id) { cmi::cm_remove_disconnected_connection(conn_id); }
void cm_check_click_time(std::int32_t conn_id) { cmi::cm_check_click_time(conn_id); }
double cm_get_click_time() { return cmi::cm_get_click_time(); }
void cm_switch_permission(std::int32_t conn_id, const std::string& name, bool enabled) {
  cmi::cm_switch_permission(conn_id, name, enabled);
}
void cm_switch_back(std::int32_t conn_id) { cmi::cm_switch_back(conn_id); }

std::string cm_get_config(const std::string& name) {
  auto r = ipc::get_config(name);
  return r.ok() && r.value() ? *r.value() : std::string();
}

void cm_send_chat(std::int32_t conn_id, const std::string& msg) { cmi::cm_send_chat(conn_id, msg); }
void cm_handle_incoming_voice_call(std::int32_t id, bool accept) { cmi::cm_handle_incoming_voice_call(id, accept); }
void cm_close_voice_call(std::int32_t id) { cmi::cm_close_voice_call(id); }

// The connection manager's choice is the host server's; a session's is this
// process's audio layer, which reopens its input when the device changes.
void set_voice_call_input_device(bool is_cm, const std::string& device) {
  if (is_cm) {
    (void)ipc::set_config("voice-call-input", device);
    return;
  }
  server::audio_service::set_voice_call_input_device(device, true);
}

std::string get_voice_call_input_device(bool is_cm) {
  if (is_cm) return cm_get_config("voice-call-input");
  return server::audio_service::get_voice_call_input_device().value_or("");
}

std::string cm_get_clients_state() { return cmi::cm_get_clients_state(); }
std::optional<std::string> cm_check_clients_length(std::uint64_t length) {
  return cmi::cm_check_clients_length(static_cast<std::size_t>(length));
}
std::uint64_t cm_get_clients_length() { return cmi::cm_get_clients_length(); }

}  // namespace ui_api

// ---- exports ------------------------------------------------------------------------

// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_cm_init(int64_t port) {
  bridge::async_call(port, []() mutable { return ui_api::cm_init(); });
}
WIRE_EXPORT void wire_cm_login_res(int64_t port, int32_t conn_id, bool res) {
  bridge::async_call(port, [conn_id, res]() mutable { return ui_api::cm_login_res(conn_id, res); });
}
WIRE_EXPORT void wire_cm_close_connection(int64_t port, int32_t conn_id) {
  bridge::async_call(port, [conn_id]() mutable { return ui_api::cm_close_connection(conn_id); });
}
WIRE_EXPORT void wire_cm_close_connection_window(int64_t port, int32_t conn_id) {
  bridge::async_call(port, [conn_id]() mutable { return ui_api::cm_close_connection_window(conn_id); });
}
WIRE_EXPORT void wire_cm_remove_disconnected_connection(int64_t port, int32_t conn_id) {
  bridge::async_call(port, [conn_id]() mutable { return ui_api::cm_remove_disconnected_connection(conn_id); });
}
WIRE_EXPORT void wire_cm_check_click_time(int64_t port, int32_t conn_id) {
  bridge::async_call(port, [conn_id]() mutable { return ui_api::cm_check_click_time(conn_id); });
}
WIRE_EXPORT void wire_cm_get_click_time(int64_t port) {
  bridge::async_call(port, []() mutable { return ui_api::cm_get_click_time(); });
}
WIRE_EXPORT void wire_cm_switch_permission(int64_t port, int32_t conn_id, wire_uint_8_list* name, bool enabled) {
  bridge::async_call(port, [conn_id, name = bridge::take_text(name), enabled]() mutable { return ui_api::cm_switch_permission(conn_id, name, enabled); });
}
WIRE_EXPORT void wire_cm_switch_back(int64_t port, int32_t conn_id) {
  bridge::async_call(port, [conn_id]() mutable { return ui_api::cm_switch_back(conn_id); });
}
WIRE_EXPORT void wire_cm_get_config(int64_t port, wire_uint_8_list* name) {
  bridge::async_call(port, [name = bridge::take_text(name)]() mutable { return ui_api::cm_get_config(name); });
}
WIRE_EXPORT void wire_cm_send_chat(int64_t port, int32_t conn_id, wire_uint_8_list* msg) {
  bridge::async_call(port, [conn_id, msg = bridge::take_text(msg)]() mutable { return ui_api::cm_send_chat(conn_id, msg); });
}
WIRE_EXPORT void wire_cm_handle_incoming_voice_call(int64_t port, int32_t id, bool accept) {
  bridge::async_call(port, [id, accept]() mutable { return ui_api::cm_handle_incoming_voice_call(id, accept); });
}
WIRE_EXPORT void wire_cm_close_voice_call(int64_t port, int32_t id) {
  bridge::async_call(port, [id]() mutable { return ui_api::cm_close_voice_call(id); });
}
WIRE_EXPORT void wire_set_voice_call_input_device(int64_t port, bool is_cm, wire_uint_8_list* device) {
  bridge::async_call(port, [is_cm, device = bridge::take_text(device)]() mutable { return ui_api::set_voice_call_input_device(is_cm, device); });
}
WIRE_EXPORT void wire_get_voice_call_input_device(int64_t port, bool is_cm) {
  bridge::async_call(port, [is_cm]() mutable { return ui_api::get_voice_call_input_device(is_cm); });
}
WIRE_EXPORT void wire_cm_get_clients_state(int64_t port) {
  bridge::async_call(port, []() mutable { return ui_api::cm_get_clients_state(); });
}
WIRE_EXPORT void wire_cm_check_clients_length(int64_t port, uint64_t length) {
  bridge::async_call(port, [length]() mutable { return ui_api::cm_check_clients_length(length); });
}
WIRE_EXPORT void wire_cm_get_clients_length(int64_t port) {
  bridge::async_call(port, []() mutable { return ui_api::cm_get_clients_length(); });
}
// NOLINTEND(readability-identifier-naming)
