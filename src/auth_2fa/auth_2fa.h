// The second factor after the password: the authenticator record stored as
// option "2fa", and the time-based one-time-password checker (HMAC-SHA-1,
// 30-second steps from the Unix epoch, one step of skew each way) built from
// it. The raw secret lives only inside a checker or a pending set-up; the
// stored record holds it sealed with the machine-bound key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"

namespace auth_2fa {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* ISSUER = "NorValis Connection";
inline constexpr std::uint64_t STEP_SECONDS = 30;

// The record under option "2fa". `secret` is raw while a set-up is pending
// and the sealed text's bytes ("00" + Base64) once stored.
struct TOTPInfo {
  std::string name;  // the account shown in the authenticator: the device ID
  Bytes secret;
  std::uint32_t digits = 6;
  std::int64_t created_at = 0;  // ms since the epoch
};

// Reads the stored JSON: an object with "name", "secret", "digits",
// "created_at" (unknown keys skipped; a missing or repeated key is an error)
// or an array of the four values in that order.
vexo_common::Result<TOTPInfo> parse_totp_info(std::string_view text);
// Compact JSON with the keys in the stored order.
std::string totp_info_to_json(const TOTPInfo& info);

class TotpChecker {
 public:
  // Builds from a record holding the raw secret: digits 6..8, a secret of
  // at least 16 bytes, no ":" in the account name.
  static vexo_common::Result<TotpChecker> new_totp(const TOTPInfo& info);

  TotpChecker(const TotpChecker& o);
  TotpChecker& operator=(const TotpChecker& o);
  TotpChecker(TotpChecker&&) noexcept;
  TotpChecker& operator=(TotpChecker&&) noexcept;
  ~TotpChecker();

  // The code for the instant `unix_seconds`.
  std::string code_at(std::uint64_t unix_seconds) const;
  // Whether `code` is the code of the step before, at or after the
  // instant, compared in constant time. An instant before 1970 is an error.
  vexo_common::Result<bool> check_code(std::string_view code, std::int64_t unix_seconds) const;
  // `check_code` for a login: a code is good once (RFC 6238 section 5.2).
  // The last step accepted for this secret is remembered for the process,
  // and a code of that step or an earlier one is refused, so a code seen
  // on the way cannot be replayed within its window.
  vexo_common::Result<bool> accept_code(std::string_view code, std::int64_t unix_seconds) const;
  // otpauth://totp/ISSUER:ACCOUNT?secret=BASE32&issuer=ISSUER
  std::string provisioning_url() const;
  // The secret in Base32 (RFC 4648 alphabet, no padding).
  std::string secret_base32() const;
  std::uint32_t digits() const { return digits_; }

 private:
  TotpChecker() = default;
  void wipe();
  // The latest step of the window whose code is `code` (every code compared
  // in constant time), or nothing.
  vexo_common::Result<std::optional<std::uint64_t>> matching_step(std::string_view code,
                                                                  std::int64_t unix_seconds) const;
  Bytes secret_;
  std::uint32_t digits_ = 6;
  std::string account_;
};

// Parses a "2fa" value, unseals its secret and builds the checker. A secret
// that was stored in the clear, or that does not unseal, is refused.
vexo_common::Result<TotpChecker> totp_from_2fa_value(std::string_view value);

// The checker of `value`, or of option "2fa" when none is given; nothing when
// the value is empty or unusable.
std::optional<TotpChecker> get_2fa_totp(std::optional<std::string> value = std::nullopt);

// Forgets every accepted step (for a test that reuses a secret and a clock).
void forget_accepted_codes();

}  // namespace auth_2fa
