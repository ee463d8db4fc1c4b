// The single sign-on operations of the main window: start an attempt, cancel
// it, and read its state; the attempt itself runs in server_api::account.
#include "bridge/call_frame.h"
#include "common/server_address.h"
#include "ipc/client_requests.h"
#include "server_api/account.h"
#include "ui_interface/options.h"
#include "ui_interface/utilities.h"
#include "vexo_common/password_security.h"

namespace ui_api {

namespace {

server_api::account::AuthTarget auth_target() {
  server_api::account::AuthTarget t;
  t.id = ipc::get_id();
  t.uuid = vexo_common::password_security::base64_encode(vexo_common::password_security::get_machine_uid());
  t.api_server = common::get_api_server(ui_interface::get_option("api-server"),
                                        ui_interface::get_option("custom-rendezvous-server"));
  const auto device = ui_interface::get_login_device_info();
  t.device_os = device.os;
  t.device_type = device.type;
  t.device_name = device.name;
  return t;
}

}  // namespace

}  // namespace ui_api

// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_main_account_auth(int64_t port, wire_uint_8_list* op, bool remember_me) {
  bridge::async_call(port, [op = bridge::take_text(op), remember_me] {
    server_api::account::OIDC_SESSION().account_auth(ui_api::auth_target(), op, remember_me);
  });
}
WIRE_EXPORT void wire_main_account_auth_cancel(int64_t port) {
  bridge::async_call(port, [] { server_api::account::OIDC_SESSION().cancel(); });
}
WIRE_EXPORT void wire_main_account_auth_result(int64_t port) {
  bridge::async_call(port, [] { return server_api::account::OIDC_SESSION().get_result(); });
}
// NOLINTEND(readability-identifier-naming)
