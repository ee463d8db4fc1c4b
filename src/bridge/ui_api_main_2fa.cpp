#include "bridge/ui_api_main_2fa.h"

#include <sodium.h>

#include <optional>
#include <utility>

#include "auth_2fa/auth_2fa.h"
#include "auth_2fa/telegram_bot.h"
#include "bridge/call_frame.h"
#include "ipc/client_requests.h"
#include "ui_interface/options.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace ui_api {

namespace {

constexpr const char* UI_API_MAIN_2FA_LOG_TARGET = "libnorvalis::auth_2fa";

struct PendingSetup {
  auth_2fa::TOTPInfo info;  // with the raw secret
  auth_2fa::TotpChecker checker;
};

// The set-up in progress in this process; a new one replaces it.
vexo_common::Locked<std::optional<PendingSetup>>& CURRENT_2FA() {
  static vexo_common::Locked<std::optional<PendingSetup>> slot;
  return slot;
}

}  // namespace

std::string main_generate_2fa(const std::shared_ptr<vexo_common::Clock>& clock) {
  const std::string id = ipc::get_id();
  if (id.empty()) return {};
  auth_2fa::TOTPInfo info;
  info.name = id;
  info.secret.resize(20);
  randombytes_buf(info.secret.data(), info.secret.size());
  info.digits = 6;
  info.created_at = std::max<std::int64_t>(clock->unix_ms(), 0);
  auto checker = auth_2fa::TotpChecker::new_totp(info);
  if (!checker) return {};
  std::string url = checker->provisioning_url();
  auto& slot = CURRENT_2FA();
  std::lock_guard lk(slot.lock);
  if (slot.value) sodium_memzero(slot.value->info.secret.data(), slot.value->info.secret.size());
  slot.value.emplace(PendingSetup{std::move(info), std::move(*checker)});
  return url;
}

bool main_verify_2fa(const std::string& code, const std::shared_ptr<vexo_common::Clock>& clock) {
  auto& slot = CURRENT_2FA();
  std::lock_guard lk(slot.lock);
  if (!slot.value) return false;
  auto ok = slot.value->checker.check_code(code, clock->unix_ms() / 1000);
  if (!ok || !*ok) return false;
  auto sealed = vexo_common::password_security::encrypt_vec_or_original(slot.value->info.secret, "00", 1024);
  if (!sealed) {
    NV_ERROR(UI_API_MAIN_2FA_LOG_TARGET, "2FA configuration update rejected: {}", sealed.error());
    return false;
  }
  auth_2fa::TOTPInfo stored = slot.value->info;
  sodium_memzero(stored.secret.data(), stored.secret.size());
  stored.secret = std::move(*sealed);
  if (auto st = ui_interface::set_option("2fa", auth_2fa::totp_info_to_json(stored)); !st) {
    NV_ERROR(UI_API_MAIN_2FA_LOG_TARGET, "2FA configuration update rejected: {}", st.error());
    return false;
  }
  ui_interface::refresh_option_cache();
  return true;
}

bool main_has_valid_2fa() {
  return auth_2fa::get_2fa_totp(ui_interface::get_option("2fa")).has_value();
}

std::string main_verify_bot(const std::string& token) {
  auto found = auth_2fa::discover_bot(token);
  if (!found.value) return found.message;
  // The host server keeps the bot; a refusal there is the answer, not success.
  if (auto st = ipc::set_option("bot", *found.value); !st) return st.error();
  return {};
}

bool main_has_valid_bot() {
  auto bot = auth_2fa::TelegramBot::get();
  return bot && bot->has_value();
}

}  // namespace ui_api
