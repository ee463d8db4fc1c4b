// The temporary password's process-wide cell and the policy read from the
// options, apart from the sealing so that it may read the permanent password.
#include "vexo_common/password_policy.h"

#include "vexo_common/config/permanent_password.h"
#include "vexo_common/config_store.h"

namespace vexo_common::password_security {

namespace {
Locked<std::shared_ptr<TemporaryPasswordCell>>& temporary_password_cell() {
  static Locked<std::shared_ptr<TemporaryPasswordCell>> cell;
  return cell;
}
}  // namespace

std::shared_ptr<TemporaryPasswordCell> TEMPORARY_PASSWORD() {
  return temporary_password_cell().with([](std::shared_ptr<TemporaryPasswordCell>& cell) {
    if (!cell) cell = std::make_shared<TemporaryPasswordCell>(generate_temporary_password());
    return cell;
  });
}

void reset_temporary_password_for_tests() { temporary_password_cell().set(nullptr); }

std::string generate_temporary_password() {
  using config::Config;
  std::string len_opt = Config::get_option("temporary-password-length");
  std::size_t len = len_opt == "8" ? 8 : len_opt == "10" ? 10 : 6;
  bool numeric = Config::get_option("allow-numeric-one-time-password") == "Y";
  return config::random_string(len, numeric ? config::DIGITS_ALPHABET : config::PASSWORD_ALPHABET);
}

void update_temporary_password() {
  std::string fresh = generate_temporary_password();
  TEMPORARY_PASSWORD()->set(std::move(fresh));
}

std::string temporary_password() { return TEMPORARY_PASSWORD()->get(); }

bool permanent_enabled() {
  return config::Config::get_option("verification-method") != "use-temporary-password";
}

bool has_valid_password() {
  std::string method = config::Config::get_option("verification-method");
  if (method != "use-permanent-password" && !temporary_password().empty()) return true;
  if (method != "use-temporary-password") return config::permanent_password::has_permanent_password();
  return false;
}

ApproveMode approve_mode() {
  std::string m = config::Config::get_option("approve-mode");
  if (m == "password") return ApproveMode::Password;
  if (m == "click") return ApproveMode::Click;
  return ApproveMode::Both;
}

bool hide_cm() {
  return approve_mode() == ApproveMode::Password &&
         config::Config::get_option("verification-method") == "use-permanent-password" &&
         config::Config::get_option("allow-hide-cm") == "Y";
}

}  // namespace vexo_common::password_security
