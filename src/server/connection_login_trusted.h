// The trusted-device steps of a host login: after a right permanent password
// the presented credential is looked up (a known device skips the second
// factor), the lookup is confirmed before the session starts, and a new
// credential goes out in the login response when the client asked for one.
#pragma once

#include <memory>

#include "server/connection.h"
#include "trusted_devices/authority.h"

namespace server::connection {

// What a login keeps between its trusted-device steps.
struct TrustedDeviceLoginState {
  trusted_devices::TrustedDeviceLogin login;
  trusted_devices::Lookup lookup;
  bool issue = false;  // hand out a credential with the login response
};

struct TrustedDeviceSteps {
  // After a right password: nothing when the login goes on, else the
  // dispatcher's result (an error was sent).
  static vexo_common::Task<std::optional<bool>> after_password(Connection& c);
  // The code was accepted; the client's choice to be remembered.
  static void code_accepted(Connection& c, bool trust_this_device);
  static void clear(Connection& c);
  // "2FA Required", saying whether this client may ask to be remembered.
  static vexo_common::Task<void> send_second_factor_request(Connection& c);
  // Just before the session starts; false when the connection was closed.
  static vexo_common::Task<bool> confirm(Connection& c);
  // While building the successful response; false when the connection was
  // closed.
  static vexo_common::Task<bool> enroll(Connection& c, jqb::LoginResponse& res);
  // A login error; the request's trusted-device support is echoed while a
  // trusted-device step is under way.
  static vexo_common::Task<void> send_error(Connection& c, std::string text);
};

}  // namespace server::connection
