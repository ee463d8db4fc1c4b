// Fuzz target over the Telegram bot API's answer to the owner's bot set-up:
// each input is the HTTP layer's record of the reply (its "body" holding the
// API's JSON), read as the set-up reads it. Any answer gives the value to
// store or a text to show, never both; a stored value reads back as the bot
// of the token asked with and keeps the token sealed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth_2fa/telegram_bot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kToken = "42:fuzz-token";
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto found = auth_2fa::read_bot_updates(reply, kToken);
  if (found.value.has_value() == !found.message.empty()) std::abort();
  if (found.value) {
    if (found.value->find(kToken) != std::string::npos) std::abort();
    auto bot = auth_2fa::parse_bot(*found.value);
    if (!bot || bot->token != kToken) std::abort();
  }
  return 0;
}
