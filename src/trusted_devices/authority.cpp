#include "trusted_devices/authority.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_proof.h"

namespace trusted_devices {

namespace cfg = vexo_common::config;
using vexo_common::Result;

namespace {

Failure plain(std::string text) { return Failure{std::move(text), false}; }
Failure unavailable(std::string text) { return Failure{std::move(text), true}; }

bool binding_holds(const Grants& g, const GrantBinding& b) {
  if (!g.scope) return false;
  const bool scope_ok = digest_equal(*g.scope, b.scope);
  const bool generation_ok = digest_equal(g.generation, b.generation);
  return scope_ok && generation_ok;
}

// The lock, the settings and the grants for `scope`, as every step after the
// password check starts.
struct Held {
  StorageGuard guard;
  AuthSettings settings;
  Grants grants;
};

std::variant<Held, Failure> open_for(const Digest& scope) {
  auto guard = lock_trusted_device_storage();
  if (!guard) return unavailable(guard.err().text);
  auto settings = read_auth_settings();
  if (!settings) return plain(settings.err().text);
  if (!settings->usable()) return plain(ERR_REQUIRES_2FA);
  if (!digest_equal(scope, settings->scope)) return plain(ERR_SETTINGS_CHANGED);
  auto grants = Grants::load_for_scope(settings->scope);
  if (!grants) return unavailable(grants.err().text);
  return Held{std::move(*guard), std::move(*settings), std::move(*grants)};
}

}  // namespace

TrustedDeviceLogin prepare_trusted_device_login(std::string proof, std::string salt, std::string challenge,
                                                std::string_view token, std::string_view hwid, std::string_view id,
                                                std::string_view name, std::string_view platform, bool v2_supported) {
  TrustedDeviceLogin l;
  l.proof = std::move(proof);
  l.salt = std::move(salt);
  l.challenge = std::move(challenge);
  if (token.size() == 32) l.verifier = sha256(token);
  l.legacy_key = legacy_device_key(Bytes(hwid.begin(), hwid.end()), id, name, platform);
  l.device = DeviceIdentity{std::string(id), std::string(name), std::string(platform)};
  l.v2_supported = v2_supported;
  return l;
}

Outcome<std::optional<PasswordPass>> check_trusted_device_password(const TrustedDeviceLogin& login) {
  auto settings = read_auth_settings();
  if (!settings) return plain(settings.err().text);
  if (!settings->usable()) return std::optional<PasswordPass>();
  if (!settings->password_hash) return plain(ERR_NO_PASSWORD);
  const bool salt_ok = login.salt == settings->salt;
  const bool proof_ok =
      vexo_common::password_proof::check_proof(login.proof, *settings->password_hash, login.challenge);
  if (!salt_ok || !proof_ok) return plain(ERR_PASSWORD_CHANGED);
  auto checker = auth_2fa::totp_from_2fa_value(settings->two_factor);
  if (!checker) return plain(checker.error());
  return std::optional<PasswordPass>(PasswordPass{std::move(*settings), std::move(*checker)});
}

Result<std::optional<Record>> find_legacy_record(const Grants& grants, const GrantBinding& binding, const Digest& key,
                                                 std::int64_t now) {
  if (!binding_holds(grants, binding)) return vexo_common::Err(ERR_REVOKED);
  for (const Record& r : grants.records) {
    if (!is_active(r.info, now)) continue;
    const bool by_verifier = r.legacy && digest_equal(r.verifier, key);
    const bool by_origin = r.origin && digest_equal(*r.origin, key);
    if (by_verifier || by_origin) return std::optional<Record>(r);
  }
  return std::optional<Record>();
}

Outcome<Lookup> lookup_trusted_device(const Digest& expected_scope, const std::optional<Digest>& verifier,
                                      const std::optional<Digest>& legacy_key, const DeviceIdentity& device) {
  auto opened = open_for(expected_scope);
  if (auto* f = std::get_if<Failure>(&opened)) return *f;
  Held& h = std::get<Held>(opened);
  Grants& g = h.grants;
  if (!g.scope || !digest_equal(*g.scope, expected_scope)) return plain(ERR_SETTINGS_CHANGED);
  Lookup out;
  out.binding = GrantBinding{expected_scope, g.generation};
  const std::int64_t now = now_ms();
  if (verifier) {
    auto found = g.find_credential(out.binding, verifier, device, now);
    if (!found) return plain(found.err().text);
    if (*found) {
      out.outcome = TrustedDeviceOutcome::TrustedByCredential;
      // A device upgraded from the older list loses its legacy record on its
      // first login with the new credential.
      auto it = std::find_if(g.records.begin(), g.records.end(),
                             [&](const Record& r) { return !r.legacy && digest_equal(r.verifier, *verifier); });
      if (it != g.records.end() && it->origin) {
        const Digest origin = *it->origin;
        const auto n = std::erase_if(
            g.records, [&](const Record& r) { return r.legacy && digest_equal(r.verifier, origin); });
        if (n > 0) {
          if (auto st = Grants::store(g); !st) return unavailable(st.err().text);
        }
      }
      return out;
    }
  }
  if (!binding_holds(g, out.binding)) return plain(ERR_REVOKED);
  if (legacy_key) {
    for (const Record& r : g.records) {
      if (r.legacy && is_active(r.info, now) && digest_equal(r.verifier, *legacy_key)) {
        out.outcome = TrustedDeviceOutcome::TrustedByLegacyKey;
        return out;
      }
    }
  }
  out.outcome = TrustedDeviceOutcome::NotTrusted;
  return out;
}

Outcome<std::monostate> confirm_trusted_device(TrustedDeviceOutcome kind, const GrantBinding& binding,
                                               const std::optional<Digest>& verifier,
                                               const std::optional<Digest>& legacy_key, const DeviceIdentity& device) {
  auto opened = open_for(binding.scope);
  if (auto* f = std::get_if<Failure>(&opened)) return *f;
  const Grants& g = std::get<Held>(opened).grants;
  const std::int64_t now = now_ms();
  switch (kind) {
    case TrustedDeviceOutcome::NotTrusted:
      if (!binding_holds(g, binding)) return plain(ERR_REVOKED);
      return std::monostate{};
    case TrustedDeviceOutcome::TrustedByLegacyKey: {
      if (!legacy_key) return plain(ERR_CREDENTIAL_GONE);
      auto r = find_legacy_record(g, binding, *legacy_key, now);
      if (!r) return plain(r.err().text);
      if (!*r) return plain(ERR_CREDENTIAL_GONE);
      return std::monostate{};
    }
    case TrustedDeviceOutcome::TrustedByCredential: {
      auto found = g.find_credential(binding, verifier, device, now);
      if (!found) return plain(found.err().text);
      if (!*found) return plain(ERR_CREDENTIAL_GONE);
      return std::monostate{};
    }
  }
  return plain(ERR_REVOKED);
}

Outcome<Digest> issue_trusted_device_credential(const GrantBinding& binding, const std::string& id,
                                                const std::string& name, const std::string& platform,
                                                bool legacy_mode, const std::optional<Digest>& legacy_key) {
  auto opened = open_for(binding.scope);
  if (auto* f = std::get_if<Failure>(&opened)) return *f;
  Held& h = std::get<Held>(opened);
  Grants& g = h.grants;
  if (sodium_init() < 0) return plain(ERR_RANDOM);
  Digest credential{};
  randombytes_buf(credential.data(), credential.size());
  Record rec;
  rec.verifier = sha256(credential.data(), credential.size());
  const std::int64_t now = now_ms();
  if (!legacy_mode) {
    if (!binding_holds(g, binding)) return plain(ERR_REVOKED);
    const std::int64_t expiry = h.settings.expiration_days == 0 ? 0 : add_days(now, h.settings.expiration_days);
    if (!id.empty()) std::erase_if(g.records, [&](const Record& r) { return r.info.id == id; });
    rec.info = DeviceInfo{now, expiry, id, name, platform};
  } else {
    if (!legacy_key) return plain(ERR_LEGACY_GONE);
    auto found = find_legacy_record(g, binding, *legacy_key, now);
    if (!found) return plain(found.err().text);
    if (!*found) return plain(ERR_LEGACY_GONE);
    rec.info = (*found)->info;
    rec.info.time = now;
    rec.origin = *legacy_key;
  }
  g.records.push_back(std::move(rec));
  g.prune(now);
  if (auto st = Grants::store(g); !st) return unavailable(st.err().text);
  return credential;
}

void log_authority_unavailable(const std::string& error) {
  static cfg::LogThrottle throttle(std::chrono::seconds(30));
  auto [emit, n] = throttle.tick();
  if (!emit) return;
  NV_WARN(HOST_LOG_TARGET, "{}",
          cfg::with_repeat_count(
              "Trusted-device authority unavailable; continuing password/TOTP without trusted devices: " + error, n));
}

}  // namespace trusted_devices
