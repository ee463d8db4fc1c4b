#include "vexo_common/config/permanent_password.h"

#include <sodium.h>

#include "vexo_common/config_store.h"
#include "vexo_common/log.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"

namespace ps = vexo_common::password_security;

namespace vexo_common::config {

namespace permanent_password {

namespace {
std::optional<std::array<std::uint8_t, 32>> hash_of_text(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("00")) return std::nullopt;
  auto b = ps::base64_decode(text.substr(2));
  if (!b || b->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}
}  // namespace

bool is_hash_text(std::string_view text) { return hash_of_text(text).has_value(); }

std::string hash_text(std::string_view password, std::string_view salt) {
  auto h = password_proof::salted_hash(password, salt);
  return "00" + ps::base64_encode(h.data(), h.size());
}

bool is_valid_sealed_hash(std::string_view storage) {
  if (!storage.starts_with("01")) return false;
  auto u = ps::decrypt_str_v01_or_original(storage);
  return u.unsealed && is_hash_text(u.text);
}

std::pair<std::string, std::string> hard_password_and_salt() {
  return HARD_OPTIONS().read([](const OptionMap& hard) {
    auto get = [&](const char* k) {
      auto it = hard.find(k);
      return it == hard.end() ? std::string() : it->second;
    };
    return std::make_pair(get("password"), get("salt"));
  });
}

bool is_preset_password() {
  auto [preset, salt] = hard_password_and_salt();
  if (preset.empty()) return false;
  if (salt.empty()) return true;
  return is_hash_text(preset);
}

bool is_valid_permanent_password_storage(std::string_view storage, bool salt_present) {
  if (storage.empty()) return false;
  if (storage.starts_with("01")) {
    auto u = ps::decrypt_str_v01_or_original(storage);
    if (u.unsealed) {
      if (is_hash_text(u.text)) return salt_present;
      NV_ERROR(LOG_TARGET, "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
  }
  if (storage.size() == 1) return true;
  auto d = ps::decrypt_str_or_original(storage, "00");
  if (d.unsealed || d.store_again || !storage.starts_with("00")) return true;
  NV_ERROR(LOG_TARGET, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

std::optional<std::array<std::uint8_t, 32>> permanent_password_hash(std::string_view storage) {
  if (!storage.starts_with("01")) return std::nullopt;
  auto u = ps::decrypt_str_v01_or_original(storage);
  if (!u.unsealed) return std::nullopt;
  return hash_of_text(u.text);
}

bool has_permanent_password() {
  auto [storage, salt] = Config::get_permanent_password_storage();
  if (!storage.empty()) return is_valid_permanent_password_storage(storage, !salt.empty());
  return is_preset_password();
}

bool is_permanent_password_preset() {
  auto [storage, salt] = Config::get_permanent_password_storage();
  return storage.empty() && is_preset_password();
}

}  // namespace permanent_password

namespace pp = permanent_password;

// ---- Config members for the permanent password ---------------------------------

std::pair<std::string, std::string> Config::get_permanent_password_storage() {
  auto& c = CONFIG();
  std::shared_lock lk(c.lock);
  return {c.value.password, c.value.salt};
}

bool Config::set_permanent_password(const std::string& password) {
  if (is_disable_change_permanent_password()) return false;
  auto [preset, preset_salt] = pp::hard_password_and_salt();
  if (!password.empty() && !preset.empty()) {
    bool match = false;
    if (preset_salt.empty()) {
      match = password == preset;
    } else if (auto h = pp::hash_text(password, preset_salt); pp::is_hash_text(preset)) {
      auto want = ps::base64_decode(std::string_view(preset).substr(2));
      auto got = ps::base64_decode(std::string_view(h).substr(2));
      match = want && got && want->size() == 32 && got->size() == 32 &&
              sodium_memcmp(want->data(), got->data(), 32) == 0;
    }
    if (match && get_permanent_password_storage().first.empty()) return true;
  }
  auto& c = CONFIG();
  std::unique_lock lk(c.lock);
  std::string storage;
  if (!password.empty()) {
    if (c.value.salt.empty()) c.value.salt = random_string(32, PASSWORD_ALPHABET);
    auto sealed = ps::encrypt_str_v01(pp::hash_text(password, c.value.salt));
    if (!sealed) {
      NV_ERROR(LOG_TARGET, "Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = std::move(*sealed);
  }
  if (storage != c.value.password) {
    c.value.password = std::move(storage);
    store(c.value);
  }
  return true;
}

Result<bool> Config::set_permanent_password_storage_for_sync(const std::string& storage, const std::string& salt) {
  auto& c = CONFIG();
  std::unique_lock lk(c.lock);
  if (!storage.empty() && salt.empty()) return Err("Refusing to persist permanent password storage without salt");
  if (!storage.empty()) {
    if (!pp::is_valid_sealed_hash(storage)) {
      NV_ERROR(LOG_TARGET, "Rejecting non-current permanent password storage sync payload");
      return Err("Invalid permanent password storage sync payload");
    }
    if (c.value.password == storage && c.value.salt == salt) return false;
    c.value.password = storage;
    c.value.salt = salt;
    store(c.value);
    return true;
  }
  bool changed = false;
  if (!c.value.password.empty()) {
    c.value.password.clear();
    changed = true;
  }
  if (!salt.empty() && salt != c.value.salt) {
    c.value.salt = salt;
    changed = true;
  }
  if (changed) store(c.value);
  return changed;
}

std::string Config::get_login_salt() {
  auto [storage, salt] = get_permanent_password_storage();
  if (!storage.empty())
    return pp::is_valid_permanent_password_storage(storage, !salt.empty()) ? get_salt() : std::string();
  auto [preset, preset_salt] = pp::hard_password_and_salt();
  if (!preset_salt.empty()) return pp::is_hash_text(preset) ? preset_salt : std::string();
  return get_salt();
}

std::string Config::get_salt() {
  {
    auto& c = CONFIG();
    std::shared_lock lk(c.lock);
    if (!c.value.salt.empty()) return c.value.salt;
  }
  std::string fresh = random_string(32, PASSWORD_ALPHABET);
  set_salt(fresh);
  // Another thread may have set a salt first; answer the one in force.
  auto& c = CONFIG();
  std::shared_lock lk(c.lock);
  return c.value.salt.empty() ? fresh : c.value.salt;
}

void Config::set_salt(const std::string& salt) {
  auto& c = CONFIG();
  std::unique_lock lk(c.lock);
  if (c.value.salt == salt) return;
  const std::string& pw = c.value.password;
  bool clear_or_sealed_clear = false;
  if (pw.empty()) {
    clear_or_sealed_clear = true;
  } else if (!pw.starts_with("01")) {
    auto d = ps::decrypt_str_or_original(pw, "00");
    clear_or_sealed_clear = d.unsealed || d.store_again;
  }
  if (!clear_or_sealed_clear) {
    if (!c.value.salt.empty()) {
      NV_ERROR(LOG_TARGET, "Refusing to set salt because permanent password is hashed");
      return;
    }
    NV_WARN(LOG_TARGET, "Salt is empty but permanent password is hashed and salt is empty");
  }
  c.value.salt = salt;
  store(c.value);
}

}  // namespace vexo_common::config
