#include "bridge/ui_api_cm.h"
#include "bridge/call_frame.h"

#include "ipc/client_requests.h"
#include "server/services/audio_service.h"
#include "ui_cm_interface/cm_ipc.h"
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
