// Delivery of login codes to the owner through a Telegram bot: the bot stored
// as option "bot" (its token sealed), the discovery of the owner's chat when
// the bot is set up, and the message a login that needs a code sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth_2fa/auth_2fa.h"
#include "vexo_common/result.h"

namespace auth_2fa {

// The bot API's base address: option "telegram-bot-api-url", else the
// public service.
inline constexpr const char* TELEGRAM_API_DEFAULT = "https://api.telegram.org";
inline constexpr const char* TELEGRAM_API_OPTION = "telegram-bot-api-url";
std::string telegram_api_base();

struct TelegramBot {
  std::string token;   // unsealed
  Bytes token_stored;  // as stored ("00" + Base64 of the sealed token)
  std::string chat_id;

  // The bot of option "bot"; nothing when the option is empty.
  static vexo_common::Result<std::optional<TelegramBot>> get();
};

// Reads a stored "bot" value: {"token": [bytes], "chat_id": text} or the
// same two values as an array.
vexo_common::Result<TelegramBot> parse_bot(std::string_view text);

// Asks the bot API for the chat that wrote to the bot; the stored "bot"
// value on success, else the text to show (the activation hint when nobody
// wrote to the bot yet, or the API's or the transfer's error).
struct BotDiscovery {
  std::optional<std::string> value;  // the "bot" option value to store
  std::string message;               // shown when there is no value
};
BotDiscovery discover_bot(const std::string& token);
// discover_bot's reading of the transfer's reply (the HTTP layer's JSON
// record, whose "body" is the API's answer) for the bot of `token`.
BotDiscovery read_bot_updates(std::string_view reply, const std::string& token);

// The activation hint of discover_bot.
extern const char* const BOT_ACTIVATION_TEXT;

// The host's delivery of the current code for a login from `peer_ip`: runs
// apart from the login and reports failures only to the log.
void send_2fa_code(const TotpChecker& checker, const std::string& peer_ip, std::int64_t unix_seconds);

// Posts `text` to the bot's chat.
vexo_common::Status send_2fa_code_to_telegram(const std::string& text, const TelegramBot& bot);

}  // namespace auth_2fa
