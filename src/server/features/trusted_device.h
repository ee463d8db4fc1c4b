// The trusted-device steps of a host login: after a right permanent password
// the presented credential is looked up (a known device skips the second
// factor), the lookup is confirmed before the session starts, and a new
// credential goes out in the login response when the client asked for one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/features/feature.h"
#include "trusted_devices/authority.h"

namespace server::features {

// What a login keeps between its trusted-device steps.
struct TrustedDeviceLoginState {
  trusted_devices::TrustedDeviceLogin login;
  trusted_devices::Lookup lookup;
  bool issue = false;  // hand out a credential with the login response
};

class TrustedDeviceFeature {
 public:
  explicit TrustedDeviceFeature(FeatureHost& host) : host_(host) {}

  struct PasswordStep {
    // Nothing when the login goes on, else the dispatcher's result (an
    // error was sent).
    std::optional<bool> done;
    bool known_device = false;  // the second factor is skipped
  };
  // After a right password: when the login may use trusted devices
  // (`runs`), the credential `token` the peer presented is looked up under
  // the challenge of `hash`.
  vexo_common::Task<PasswordStep> after_password(bool runs, std::string token, const jqb::Hash& hash);
  // The code was accepted; the client's choice to be remembered.
  void code_accepted(bool trust_this_device);
  void clear() { state_.reset(); }
  // A trusted-device step is under way: the login's errors say whether the
  // client may ask to be remembered.
  bool pending() const { return state_ != nullptr; }
  // "2FA Required", or "Wrong 2FA Code" for a refused code, saying whether
  // this client may ask to be remembered: the code asked again keeps the
  // same choice as the first ask.
  vexo_common::Task<void> send_second_factor_request(std::string error = "2FA Required");
  // Just before the session starts (`code_passed`: the second factor was a
  // code); false when the connection was closed.
  vexo_common::Task<bool> confirm(bool code_passed);
  // While building the successful response; false when the connection was
  // closed.
  vexo_common::Task<bool> enroll(jqb::LoginResponse& res, bool code_passed);

 private:
  // A login error; the request's trusted-device support is echoed while a
  // trusted-device step is under way.
  vexo_common::Task<void> send_error(std::string text);

  FeatureHost& host_;
  std::shared_ptr<TrustedDeviceLoginState> state_;
};

}  // namespace server::features
