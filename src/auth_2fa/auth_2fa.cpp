#include "auth_2fa/auth_2fa.h"

#include <liboath/oath.h>
#include <sodium.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/password_security.h"

namespace auth_2fa {

using vexo_common::Err;
using vexo_common::Result;
namespace ps = vexo_common::password_security;

namespace {

constexpr const char* KEY_ORDER[] = {"name", "secret", "digits", "created_at"};

// The last step accepted per secret, keyed by a hash of the secret so that
// no secret stays in memory for it.
using SecretDigest = std::array<std::uint8_t, crypto_generichash_BYTES>;
constexpr std::size_t kMaxRememberedSecrets = 16;
vexo_common::Locked<std::map<SecretDigest, std::uint64_t>>& ACCEPTED_STEPS() {
  static vexo_common::Locked<std::map<SecretDigest, std::uint64_t>> v;
  return v;
}

void oath_once() {
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
}

Result<Bytes> byte_array(const nlohmann::json& v) {
  if (!v.is_array()) return Err("\"secret\" is not an array of bytes");
  Bytes out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return Err("\"secret\" holds a value that is not a byte");
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

Result<TOTPInfo> from_values(const nlohmann::json& name, const nlohmann::json& secret, const nlohmann::json& digits,
                             const nlohmann::json& created_at) {
  TOTPInfo info;
  if (!name.is_string()) return Err("\"name\" is not text");
  info.name = name.get<std::string>();
  auto bytes = byte_array(secret);
  if (!bytes) return bytes.err();
  info.secret = std::move(*bytes);
  if (!digits.is_number_unsigned() || digits.get<std::uint64_t>() > UINT32_MAX)
    return Err("\"digits\" is not an unsigned integer");
  info.digits = static_cast<std::uint32_t>(digits.get<std::uint64_t>());
  if (!created_at.is_number_integer()) return Err("\"created_at\" is not an integer");
  if (created_at.is_number_unsigned() && created_at.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return Err("\"created_at\" is out of range");
  info.created_at = created_at.get<std::int64_t>();
  return info;
}

}  // namespace

Result<TOTPInfo> parse_totp_info(std::string_view text) {
  // Repeated top-level keys are an error, which the parsed value no longer
  // shows: count them while parsing.
  bool repeated = false;
  std::multiset<std::string> seen;
  auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      auto key = parsed.get<std::string>();
      if (seen.count(key)) repeated = true;
      seen.insert(std::move(key));
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), note_keys, false);
  if (j.is_discarded()) return Err("the second-factor record is not JSON");
  if (j.is_array()) {
    if (j.size() != 4) return Err("the second-factor record has " + std::to_string(j.size()) + " values, not 4");
    return from_values(j[0], j[1], j[2], j[3]);
  }
  if (!j.is_object()) return Err("the second-factor record is neither an object nor an array");
  if (repeated) return Err("the second-factor record repeats a key");
  for (const char* key : KEY_ORDER) {
    if (!j.contains(key)) return Err(std::string("the second-factor record lacks \"") + key + "\"");
  }
  return from_values(j["name"], j["secret"], j["digits"], j["created_at"]);
}

std::string totp_info_to_json(const TOTPInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = info.name;
  j["secret"] = info.secret;
  j["digits"] = info.digits;
  j["created_at"] = info.created_at;
  return j.dump();
}

// ---- checker ---------------------------------------------------------------------

Result<TotpChecker> TotpChecker::new_totp(const TOTPInfo& info) {
  if (info.digits < 6 || info.digits > 8) return Err("the code length must be 6, 7 or 8 digits");
  if (info.secret.size() < 16) return Err("the secret is shorter than 128 bits");
  if (std::string_view(ISSUER).find(':') != std::string_view::npos || info.name.find(':') != std::string::npos)
    return Err("the issuer and the account name must not contain \":\"");
  TotpChecker c;
  c.secret_ = info.secret;
  c.digits_ = info.digits;
  c.account_ = info.name;
  return c;
}

TotpChecker::TotpChecker(const TotpChecker& o) : secret_(o.secret_), digits_(o.digits_), account_(o.account_) {}
TotpChecker& TotpChecker::operator=(const TotpChecker& o) {
  if (this != &o) {
    wipe();
    secret_ = o.secret_;
    digits_ = o.digits_;
    account_ = o.account_;
  }
  return *this;
}
TotpChecker::TotpChecker(TotpChecker&& o) noexcept
    : secret_(std::move(o.secret_)), digits_(o.digits_), account_(std::move(o.account_)) {}
TotpChecker& TotpChecker::operator=(TotpChecker&& o) noexcept {
  if (this != &o) {
    wipe();
    secret_ = std::move(o.secret_);
    digits_ = o.digits_;
    account_ = std::move(o.account_);
  }
  return *this;
}
TotpChecker::~TotpChecker() { wipe(); }

void TotpChecker::wipe() {
  if (!secret_.empty()) sodium_memzero(secret_.data(), secret_.size());
  secret_.clear();
}

std::string TotpChecker::code_at(std::uint64_t unix_seconds) const {
  oath_once();
  char out[16] = {};
  const int rc = oath_totp_generate(reinterpret_cast<const char*>(secret_.data()), secret_.size(),
                                    static_cast<time_t>(unix_seconds), STEP_SECONDS, 0, digits_, out);
  std::string code = rc == OATH_OK ? std::string(out, digits_) : std::string();
  sodium_memzero(out, sizeof out);
  return code;
}

Result<std::optional<std::uint64_t>> TotpChecker::matching_step(std::string_view code,
                                                                std::int64_t unix_seconds) const {
  if (unix_seconds < 0) return Err("the system clock is before 1970");
  const auto now = static_cast<std::uint64_t>(unix_seconds);
  std::optional<std::uint64_t> match;
  // All three codes are compared whatever the outcome, so the time taken
  // does not tell which step (or which digit) differed.
  for (int d = -1; d <= 1; ++d) {
    if (d < 0 && now < STEP_SECONDS) continue;
    const std::uint64_t at = d < 0 ? now - STEP_SECONDS : now + static_cast<std::uint64_t>(d) * STEP_SECONDS;
    std::string expected = code_at(at);
    if (!expected.empty() && expected.size() == code.size() &&
        sodium_memcmp(expected.data(), code.data(), expected.size()) == 0)
      match = at / STEP_SECONDS;
    sodium_memzero(expected.data(), expected.size());
  }
  return match;
}

Result<bool> TotpChecker::check_code(std::string_view code, std::int64_t unix_seconds) const {
  auto step = matching_step(code, unix_seconds);
  if (!step) return step.err();
  return step->has_value();
}

Result<bool> TotpChecker::accept_code(std::string_view code, std::int64_t unix_seconds) const {
  auto step = matching_step(code, unix_seconds);
  if (!step) return step.err();
  if (!*step) return false;
  SecretDigest key{};
  crypto_generichash(key.data(), key.size(), secret_.data(), secret_.size(), nullptr, 0);
  return ACCEPTED_STEPS().with([&](std::map<SecretDigest, std::uint64_t>& steps) {
    auto it = steps.find(key);
    if (it != steps.end() && **step <= it->second) return false;
    // One host has one secret at a time; old secrets' entries are dropped
    // rather than kept without bound.
    if (it == steps.end() && steps.size() >= kMaxRememberedSecrets) steps.erase(steps.begin());
    steps[key] = **step;
    return true;
  });
}

void forget_accepted_codes() {
  ACCEPTED_STEPS().with([](std::map<SecretDigest, std::uint64_t>& steps) { steps.clear(); });
}

std::string TotpChecker::secret_base32() const {
  oath_once();
  char* out = nullptr;
  size_t len = 0;
  if (oath_base32_encode(reinterpret_cast<const char*>(secret_.data()), secret_.size(), &out, &len) != OATH_OK)
    return {};
  std::string text(out, len);
  sodium_memzero(out, len);
  std::free(out);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string TotpChecker::provisioning_url() const {
  // All but the unreserved bytes escaped: a ":" or "&" of the issuer or the
  // account cannot be read as the URL's own.
  const std::string issuer = boost::urls::encode(ISSUER, boost::urls::unreserved_chars);
  std::string url = "otpauth://totp/" + issuer + ":" + boost::urls::encode(account_, boost::urls::unreserved_chars) +
                    "?secret=" + secret_base32();
  if (digits_ != 6) url += "&digits=" + std::to_string(digits_);
  url += "&issuer=" + issuer;
  return url;
}

// ---- stored value -------------------------------------------------------------------

Result<TotpChecker> totp_from_2fa_value(std::string_view value) {
  auto info = parse_totp_info(value);
  if (!info) return info.err();
  auto opened = ps::decrypt_vec_or_original(info->secret, "00");
  if (!opened.unsealed) return Err("decrypt_vec_or_original 2fa secret failed");
  sodium_memzero(info->secret.data(), info->secret.size());
  info->secret = std::move(opened.bytes);
  auto checker = TotpChecker::new_totp(*info);
  sodium_memzero(info->secret.data(), info->secret.size());
  return checker;
}

std::optional<TotpChecker> get_2fa_totp(std::optional<std::string> value) {
  const std::string text = value ? std::move(*value) : vexo_common::config::Config::get_option("2fa");
  if (text.empty()) return std::nullopt;
  auto checker = totp_from_2fa_value(text);
  if (!checker) return std::nullopt;
  return std::move(*checker);
}

}  // namespace auth_2fa
