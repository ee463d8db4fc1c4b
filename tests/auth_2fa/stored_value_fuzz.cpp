// The readers of the stored second-factor record and bot: any text gives a
// value or an error, never a crash; a record that parses writes back to text
// that parses to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth_2fa/auth_2fa.h"
#include "auth_2fa/telegram_bot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = auth_2fa::parse_totp_info(text)) {
    auto again = auth_2fa::parse_totp_info(auth_2fa::totp_info_to_json(*info));
    if (!again || again->name != info->name || again->secret != info->secret || again->digits != info->digits ||
        again->created_at != info->created_at)
      std::abort();
    (void)auth_2fa::totp_from_2fa_value(text);
  }
  (void)auth_2fa::parse_bot(text);
  return 0;
}
