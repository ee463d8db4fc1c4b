#include "bridge/ui_api_main_account.h"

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

void main_account_auth(const std::string& op, bool remember_me) {
  server_api::account::OIDC_SESSION().account_auth(auth_target(), op, remember_me);
}
void main_account_auth_cancel() { server_api::account::OIDC_SESSION().cancel(); }
std::string main_account_auth_result() { return server_api::account::OIDC_SESSION().get_result(); }

}  // namespace ui_api
