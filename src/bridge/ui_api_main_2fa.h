// The settings page's set-up of the second factor: a new secret shown as a
// provisioning URL, stored (sealed, through the host server) only once the
// user has typed a code that matches it.
#pragma once

#include <memory>
#include <string>

#include "vexo_common/clock.h"

namespace ui_api {

// A new provisioning URL, or "" when the device ID or the checker cannot be
// had. Replaces any set-up still pending in this process.
std::string main_generate_2fa(const std::shared_ptr<vexo_common::Clock>& clock = vexo_common::system_clock());
// Stores the pending secret as option "2fa" when `code` is right for it;
// false without a pending set-up, for a wrong code, or when the host server
// refuses the option.
bool main_verify_2fa(const std::string& code,
                     const std::shared_ptr<vexo_common::Clock>& clock = vexo_common::system_clock());
// Whether this process's copy of option "2fa" gives a usable checker.
bool main_has_valid_2fa();

// Finds the chat that wrote to the bot of `token` and has the host server
// store the bot; "" on success, else the text to show.
std::string main_verify_bot(const std::string& token);
// Whether this process's option "bot" holds a usable bot.
bool main_has_valid_bot();

// The operations as the table names them, on the system clock.
inline std::string main_generate2fa() { return main_generate_2fa(); }
inline bool main_verify2fa(const std::string& code) { return main_verify_2fa(code); }
inline bool main_has_valid_2fa_sync() { return main_has_valid_2fa(); }
inline bool main_has_valid_bot_sync() { return main_has_valid_bot(); }

}  // namespace ui_api
