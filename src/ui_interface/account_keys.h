// The keys of the account login answer and the records inside it: each
// matcher turns a JSON object key into the field it fills, or none for a key
// the record does not know (the reader then skips its value). Keys match
// exactly, letter case included.
#pragma once

#include <optional>
#include <string_view>

namespace ui_interface {

enum class AccountLoginAnswerField { AccessToken, Type, TfaType, Secret, User };
enum class UserPayloadField { Name, DisplayName, Avatar, Email, Note, Status, Info, IsAdmin, ThirdAuthType };
enum class UserInfoField { EmailVerification, EmailAlarmNotification };

std::optional<AccountLoginAnswerField> match_account_login_answer_key(std::string_view key);
std::optional<UserPayloadField> match_user_payload_key(std::string_view key);
std::optional<UserInfoField> match_user_info_key(std::string_view key);

}  // namespace ui_interface
