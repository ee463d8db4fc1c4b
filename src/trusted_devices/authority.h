// The host's side of "remember this device", step by step through a login:
// the password proof checked against the settings snapshot, the lookup of the
// presented credential (or older device key) in the grants, the re-check just
// before the session starts, and the issue of a new credential. Each step is
// a blocking job: it takes the storage lock, reads the settings and the
// grants, and lets go; the connection keeps what lives between the steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth_2fa/auth_2fa.h"
#include "trusted_devices/config.h"
#include "trusted_devices/storage.h"

namespace trusted_devices {

inline constexpr const char* HOST_LOG_TARGET = "libnorvalis::trusted_devices::host";
inline constexpr const char* ERR_REQUIRES_2FA = "Trusted devices require two-factor authentication to be enabled";
inline constexpr const char* ERR_SETTINGS_CHANGED =
    "Trusted-device authentication settings changed; reconnect and authenticate again";
inline constexpr const char* ERR_PASSWORD_CHANGED =
    "Trusted-device password configuration changed; reconnect and authenticate again";
inline constexpr const char* ERR_NO_PASSWORD = "Permanent password is unavailable for trusted devices";
inline constexpr const char* ERR_CREDENTIAL_GONE =
    "Trusted-device credential expired or was revoked; reconnect and authenticate again";
inline constexpr const char* ERR_LEGACY_GONE = "Legacy trusted device expired or was revoked";
inline constexpr const char* CLOSE_CONFIRM_FAILED = "Trusted-device authentication failed";
inline constexpr const char* CLOSE_ENROLL_FAILED = "Trusted-device enrollment failed";

// A failed step: its text, and whether the storage itself failed (then a
// login that already passed the code may go on without trusted devices).
struct Failure {
  std::string text;
  bool authority_unavailable = false;
};

template <class T>
struct Outcome {
  std::variant<T, Failure> v;
  Outcome(T t) : v(std::move(t)) {}        // NOLINT(implicit)
  Outcome(Failure f) : v(std::move(f)) {}  // NOLINT(implicit)
  bool ok() const { return v.index() == 0; }
  T& value() { return std::get<0>(v); }
  const Failure& failure() const { return std::get<1>(v); }
};

struct TrustedDeviceLogin {
  std::string proof;
  std::string salt;
  std::string challenge;
  std::optional<Digest> verifier;  // SHA-256 of a presented 32-byte credential
  std::optional<Digest> legacy_key;
  DeviceIdentity device;
  bool v2_supported = false;
};

// `token` of any length but 32 counts as no credential.
TrustedDeviceLogin prepare_trusted_device_login(std::string proof, std::string salt, std::string challenge,
                                                std::string_view token, std::string_view hwid, std::string_view id,
                                                std::string_view name, std::string_view platform, bool v2_supported);

struct PasswordPass {
  AuthSettings settings;  // its scope is the one the lookup expects
  auth_2fa::TotpChecker checker;
};
// Nothing when trusted devices are not usable: the ordinary check applies.
Outcome<std::optional<PasswordPass>> check_trusted_device_password(const TrustedDeviceLogin& login);

enum class TrustedDeviceOutcome { TrustedByCredential = 0, TrustedByLegacyKey = 1, NotTrusted = 2 };
struct Lookup {
  TrustedDeviceOutcome outcome = TrustedDeviceOutcome::NotTrusted;
  GrantBinding binding;
};
// A credential counts only from the device its grant was issued to.
Outcome<Lookup> lookup_trusted_device(const Digest& expected_scope, const std::optional<Digest>& verifier,
                                      const std::optional<Digest>& legacy_key, const DeviceIdentity& device);
Outcome<std::monostate> confirm_trusted_device(TrustedDeviceOutcome kind, const GrantBinding& binding,
                                               const std::optional<Digest>& verifier,
                                               const std::optional<Digest>& legacy_key, const DeviceIdentity& device);
// The new 32-byte credential.
Outcome<Digest> issue_trusted_device_credential(const GrantBinding& binding, const std::string& id,
                                                const std::string& name, const std::string& platform,
                                                bool legacy_mode, const std::optional<Digest>& legacy_key);
// The first active record the legacy key matches (a legacy record by its
// verifier, any record by its origin).
vexo_common::Result<std::optional<Record>> find_legacy_record(const Grants& grants, const GrantBinding& binding,
                                                              const Digest& key, std::int64_t now);
void log_authority_unavailable(const std::string& error);

}  // namespace trusted_devices
