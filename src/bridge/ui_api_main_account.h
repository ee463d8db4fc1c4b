// The single sign-on operations of the main window: start an attempt, cancel
// it, and read its state; the attempt itself runs in server_api::account.
#pragma once

#include <string>

namespace ui_api {

void main_account_auth(const std::string& op, bool remember_me);
void main_account_auth_cancel();
std::string main_account_auth_result();

}  // namespace ui_api
