#include "trusted_devices/config.h"

#include <sodium.h>

#include <chrono>

#include "trusted_devices/digest.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace trusted_devices {

namespace cfg = vexo_common::config;
namespace pp = vexo_common::config::permanent_password;
namespace ps = vexo_common::password_security;
using vexo_common::Err;
using vexo_common::Result;
using Hash = std::array<std::uint8_t, 32>;

namespace {

Hash hash_concat(std::string_view a, std::string_view b) {
  Hash out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::string option_or_empty(const OptionMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

cfg::LogThrottle& expiration_throttle() {
  static cfg::LogThrottle t(std::chrono::seconds(30));
  return t;
}

}  // namespace

std::pair<std::optional<Hash>, std::string> scope_password_hash(const std::string& stored_in, const std::string& salt,
                                                                bool from_disk) {
  std::string stored = stored_in;
  if (from_disk && stored.size() > 1 && stored.starts_with("00")) {
    auto u = ps::decrypt_str_or_original(stored, "00");
    if (u.unsealed) stored = std::move(u.text);
  }
  if (!stored.empty()) {
    if (!pp::is_valid_permanent_password_storage(stored, !salt.empty())) return {std::nullopt, salt};
    if (auto h = pp::permanent_password_hash(stored)) return {*h, salt};
    return {hash_concat(stored, salt), salt};
  }
  auto [preset, preset_salt] = pp::hard_password_and_salt();
  // A preset password without a preset salt is a clear built-in password,
  // which the login refuses; it gives no hash here either.
  if (preset.empty() || preset_salt.empty()) return {std::nullopt, salt};
  if (!pp::is_hash_text(preset)) return {std::nullopt, salt};
  auto raw = ps::base64_decode(std::string_view(preset).substr(2));
  if (!raw || raw->size() != 32) return {std::nullopt, salt};
  Hash h{};
  std::copy(raw->begin(), raw->end(), h.begin());
  return {h, preset_salt};
}

std::string scope_text(const std::optional<Hash>& hash, const std::string& salt, const std::string& two_factor,
                       bool enabled) {
  std::string t = "[";
  if (hash) {
    t += '[';
    for (std::size_t i = 0; i < hash->size(); ++i) {
      if (i) t += ',';
      t += std::to_string((*hash)[i]);
    }
    t += ']';
  } else {
    t += "null";
  }
  t += ',' + json_string(salt) + ',' + json_string(two_factor) + ',' + (enabled ? "true" : "false") + ']';
  return t;
}

OptionMap effective_options(const OptionMap& options) {
  OptionMap out = cfg::DEFAULT_OPTIONS().read([](const OptionMap& m) { return m; });
  for (const auto& [k, v] : options) out[k] = v;
  for (const auto& [k, v] : cfg::FIXED_OPTIONS().read([](const OptionMap& m) { return m; })) out[k] = v;
  return out;
}

std::uint32_t trusted_device_expiration_days(const OptionMap& options) {
  const std::string v = option_or_empty(options, OPTION_EXPIRATION_DAYS);
  if (v.empty() || v == "90") return 90;
  if (v == "0") return 0;
  if (v == "1") return 1;
  if (v == "7") return 7;
  if (v == "30") return 30;
  auto [emit, n] = expiration_throttle().tick();
  if (emit) {
    NV_WARN(POLICY_LOG_TARGET, "{}",
            cfg::with_repeat_count("Invalid trusted-device expiration period; using the default of 90 days", n));
  }
  return DEFAULT_EXPIRATION_DAYS;
}

bool trusted_devices_enabled(const OptionMap& options) { return option_or_empty(options, OPTION_ENABLE) != "N"; }

bool auth_settings_differ(const OptionMap& a, const OptionMap& b) {
  for (const char* key : {OPTION_2FA, OPTION_ENABLE}) {
    auto ia = a.find(key);
    auto ib = b.find(key);
    if ((ia == a.end()) != (ib == b.end())) return true;
    if (ia != a.end() && ia->second != ib->second) return true;
  }
  return false;
}

AuthSettings build_auth_settings(const std::string& stored_password, const std::string& salt, const OptionMap& options,
                                 bool from_disk) {
  AuthSettings s;
  auto [hash, use_salt] = scope_password_hash(stored_password, salt, from_disk);
  s.password_hash = hash;
  s.salt = std::move(use_salt);
  s.two_factor = option_or_empty(options, OPTION_2FA);
  s.enabled = trusted_devices_enabled(options);
  s.expiration_days = trusted_device_expiration_days(options);
  const std::string text = scope_text(s.password_hash, s.salt, s.two_factor, s.enabled);
  s.scope = sha256(text);
  return s;
}

Result<AuthSettings> read_auth_settings() {
  auto [stored, salt] = cfg::Config::get_permanent_password_storage();
  AuthSettings mem = build_auth_settings(stored, salt, effective_options(cfg::Config2::get().options), false);

  auto main = cfg::read_record<cfg::Config>(cfg::Config::file_with_suffix(""), cfg::Config::from_toml);
  auto second = cfg::Config2::read_file(cfg::Config::file_with_suffix("2"));
  for (const auto* e : {&main.error, &second.error}) {
    if (!*e) continue;
    if ((*e)->kind == cfg::ConfigFileError::Kind::BadToml)
      return Err("Read trusted-device authentication settings: " + (*e)->text());
    return Err("Open trusted-device authentication settings: " + (*e)->text());
  }
  const cfg::Config disk_main = main.record ? *main.record : cfg::Config{};
  const cfg::Config2 disk_second = second.record ? *second.record : cfg::Config2{};
  AuthSettings disk =
      build_auth_settings(disk_main.password, disk_main.salt, effective_options(disk_second.options), true);
  if (!digest_equal(mem.scope, disk.scope) || mem.expiration_days != disk.expiration_days)
    return Err(ERR_SETTINGS_OUT_OF_SYNC);
  return mem;
}

Result<cfg::Config2> load_trusted_device_config() {
  auto disk = cfg::Config2::load(cfg::Config::file_with_suffix("2"));
  if (!disk) return disk.err();
  cfg::Config2 out = cfg::Config2::get();
  out.trusted_devices = std::move(disk->trusted_devices);
  out.trusted_devices_v2 = std::move(disk->trusted_devices_v2);
  return out;
}

}  // namespace trusted_devices
