#include "ui_interface/account_keys.h"

#include <array>
#include <utility>

namespace ui_interface {

namespace {

template <class E, std::size_t N>
std::optional<E> match(std::string_view key, const std::array<std::pair<std::string_view, E>, N>& names) {
  for (const auto& [name, field] : names)
    if (name == key) return field;
  return std::nullopt;
}

}  // namespace

std::optional<AccountLoginAnswerField> match_account_login_answer_key(std::string_view key) {
  using F = AccountLoginAnswerField;
  static constexpr std::array<std::pair<std::string_view, F>, 5> kNames{{
      {"access_token", F::AccessToken},
      {"type", F::Type},
      {"tfa_type", F::TfaType},
      {"secret", F::Secret},
      {"user", F::User},
  }};
  return match(key, kNames);
}

std::optional<UserPayloadField> match_user_payload_key(std::string_view key) {
  using F = UserPayloadField;
  static constexpr std::array<std::pair<std::string_view, F>, 9> kNames{{
      {"name", F::Name},
      {"display_name", F::DisplayName},
      {"avatar", F::Avatar},
      {"email", F::Email},
      {"note", F::Note},
      {"status", F::Status},
      {"info", F::Info},
      {"is_admin", F::IsAdmin},
      {"third_auth_type", F::ThirdAuthType},
  }};
  return match(key, kNames);
}

std::optional<UserInfoField> match_user_info_key(std::string_view key) {
  using F = UserInfoField;
  static constexpr std::array<std::pair<std::string_view, F>, 2> kNames{{
      {"email_verification", F::EmailVerification},
      {"email_alarm_notification", F::EmailAlarmNotification},
  }};
  return match(key, kNames);
}

}  // namespace ui_interface
