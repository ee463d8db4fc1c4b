// The authentication settings that trusted-device grants are bound to: the
// permanent-password hash and salt, the second-factor secret and the enable
// flag, digested into a 32-byte scope. A snapshot is taken from memory and
// from the files each time and the two must agree; nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vexo_common/config.h"
#include "vexo_common/result.h"

namespace trusted_devices {

inline constexpr const char* OPTION_ENABLE = "enable-trusted-devices";
inline constexpr const char* OPTION_2FA = "2fa";
inline constexpr const char* OPTION_EXPIRATION_DAYS = "trusted-device-expiration-days";
inline constexpr std::uint32_t DEFAULT_EXPIRATION_DAYS = 90;
inline constexpr const char* POLICY_LOG_TARGET = "libnorvalis::trusted_devices::policy";
inline constexpr const char* ERR_SETTINGS_OUT_OF_SYNC =
    "Trusted-device authentication settings are out of sync; reconnect after configuration sync";

struct AuthSettings {
  std::array<std::uint8_t, 32> scope{};
  std::string salt;
  std::string two_factor;
  std::uint32_t expiration_days = DEFAULT_EXPIRATION_DAYS;
  std::optional<std::array<std::uint8_t, 32>> password_hash;
  bool enabled = true;
  bool usable() const { return enabled && !two_factor.empty(); }
};

using OptionMap = vexo_common::config::OptionMap;

// The hash that enters the scope and the salt to use with it.
std::pair<std::optional<std::array<std::uint8_t, 32>>, std::string> scope_password_hash(const std::string& stored,
                                                                                        const std::string& salt,
                                                                                        bool from_disk);
// The scope text: [hash or null,"salt","2fa",true|false].
std::string scope_text(const std::optional<std::array<std::uint8_t, 32>>& hash, const std::string& salt,
                       const std::string& two_factor, bool enabled);
AuthSettings build_auth_settings(const std::string& stored_password, const std::string& salt,
                                 const OptionMap& options, bool from_disk);
// Defaults, overlaid by `options`, overlaid by the fixed options.
OptionMap effective_options(const OptionMap& options);
// 0, 1, 7, 30 or 90; anything else non-empty warns and gives 90.
std::uint32_t trusted_device_expiration_days(const OptionMap& options);
bool trusted_devices_enabled(const OptionMap& options);
// "2fa" or "enable-trusted-devices" differ (present in one map only counts).
bool auth_settings_differ(const OptionMap& a, const OptionMap& b);

// The in-memory snapshot, provided the files give the same scope and period.
vexo_common::Result<AuthSettings> read_auth_settings();

// The second configuration as the host sends it to the root service: the
// in-memory record with both grant fields as the file holds them now (the
// grants are written to the file, so memory may lag). Blocking. A file that
// cannot be parsed gives "Invalid configuration file".
vexo_common::Result<vexo_common::config::Config2> load_trusted_device_config();

}  // namespace trusted_devices
