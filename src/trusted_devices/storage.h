// The host's trusted-device grants: a client that passed the password and the
// second factor is handed a random 32-byte credential, and the host keeps a
// grant holding its SHA-256 digest. The grants live sealed in the second
// configuration file ("trusted_devices_v2"); the older list of trusted devices
// ("trusted_devices") is migrated into them once and then emptied.
//
// Every read-modify-write of the grants holds the process-wide storage lock
// from before the load until after the store; the configuration locks are
// only ever taken inside it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trusted_devices/digest.h"
#include "vexo_common/result.h"

namespace trusted_devices {

inline constexpr const char* STORAGE_LOG_TARGET = "libnorvalis::trusted_devices::storage";
inline constexpr std::size_t MAX_GRANTS = 128;
inline constexpr std::int64_t DAY_MS = 86'400'000;
inline constexpr std::int64_t LEGACY_LIFETIME_MS = 90 * DAY_MS;

inline constexpr const char* ERR_LOCK_POISONED = "Trusted-device storage lock is poisoned";
inline constexpr const char* ERR_REVOKED = "Trusted-device authorization was revoked; reconnect and authenticate again";
inline constexpr const char* ERR_GRANTS_OUT_OF_SYNC =
    "Trusted-device grants are out of sync; restart the host to synchronize";
inline constexpr const char* ERR_RANDOM = "Could not initialize secure random generation";

// Times are milliseconds since the epoch.
struct DeviceInfo {
  std::int64_t time = 0;                  // issued
  std::optional<std::int64_t> expires_at;  // 0: never; none: inactive
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const DeviceInfo&) const = default;
};

// The device that presents a credential, as its login request names it.
struct DeviceIdentity {
  std::string id;
  std::string name;
  std::string platform;
  // A grant holds for the device it was issued to: a credential copied to
  // another device does not skip the second factor there.
  bool is(const DeviceInfo& info) const { return id == info.id && name == info.name && platform == info.platform; }
};

struct Record {
  Digest verifier{};  // digest of the credential, or the legacy device key
  DeviceInfo info;
  bool legacy = false;
  std::optional<Digest> origin;  // legacy key of the record this grant replaced
  bool operator==(const Record&) const = default;
};

// An entry of the older trusted-device list (read only).
struct LegacyDevice {
  Bytes hwid;
  DeviceInfo info;
};

// What a client keeps beside a stored credential: who issued it.
struct Issuer {
  std::string namespace_;
  std::optional<Digest> public_key;
  bool operator==(const Issuer&) const = default;
};

// Scope and generation captured together by a login.
struct GrantBinding {
  Digest scope{};
  Digest generation{};
};

// A record is active when it has an expiry that is 0 or later than now, and
// its issue time is not in the future.
bool is_active(const DeviceInfo& info, std::int64_t now_ms);
// SHA-256 of the origin when present, else of the verifier.
Digest record_id(const Record& r);
// SHA-256 of [[hwid bytes],"id","name","platform"] in compact JSON; none for
// an empty hardware id.
std::optional<Digest> legacy_device_key(const Bytes& hwid, std::string_view id, std::string_view name,
                                        std::string_view platform);

// The wall clock in ms since the epoch; 0 before the epoch.
std::int64_t now_ms();
// now + days, saturating.
std::int64_t add_days(std::int64_t now_ms, std::uint32_t days);

struct Grants {
  std::optional<Digest> scope;
  Digest generation{};
  std::vector<Record> records;

  // Caller holds the storage lock. May write the second configuration file
  // (revocation of unreadable grants, migration of the older list).
  static vexo_common::Result<Grants> load();
  static vexo_common::Result<Grants> load_for_scope(const Digest& scope);
  static vexo_common::Status store(const Grants& grants);

  // New random generation, no records, the given scope.
  vexo_common::Status reset(std::optional<Digest> new_scope);
  // True when an active non-legacy record matches the credential and was
  // issued to `device`; the error ERR_REVOKED when the binding no longer
  // holds.
  vexo_common::Result<bool> find_credential(const GrantBinding& binding, const std::optional<Digest>& digest,
                                            const DeviceIdentity& device, std::int64_t now) const;
  // Drops inactive records, sorts by issue time (stable) and keeps the 128
  // latest non-legacy ones. True when records were dropped.
  bool prune(std::int64_t now);
  // days > 0: caps every present expiry at now + days; 0 lifts every limit.
  bool apply_expiration_days(std::uint32_t days, std::int64_t now);
  // Only meaningful with a scope.
  GrantBinding binding() const { return {scope.value_or(Digest{}), generation}; }
};

// ---- stored forms (compact JSON in a fixed key order; the readers take
// objects in any key order or arrays of the values in order, skip unknown
// keys, and refuse repeated or missing keys and trailing text) ----

std::string grants_to_json(const Grants& g);
std::string record_to_json(const Record& r);
std::string device_info_to_json(const DeviceInfo& d);
std::string issuer_to_json(const Issuer& i);

vexo_common::Result<Grants> parse_grants(std::string_view text);
vexo_common::Result<Record> parse_record(std::string_view text);
vexo_common::Result<DeviceInfo> parse_device_info(std::string_view text);
vexo_common::Result<Issuer> parse_issuer(std::string_view text);
vexo_common::Result<std::vector<LegacyDevice>> parse_legacy_devices(std::string_view text);

// ---- the storage lock ----

class StorageGuard {
 public:
  explicit StorageGuard(std::unique_lock<std::mutex> lk);
  StorageGuard(StorageGuard&&) noexcept = default;
  StorageGuard& operator=(StorageGuard&&) noexcept = default;
  // A holder that leaves by an exception poisons the lock.
  ~StorageGuard();

 private:
  std::unique_lock<std::mutex> lk_;
  int exceptions_ = 0;
};

// Blocks until the lock is free; ERR_LOCK_POISONED (and the lock released)
// once a holder ended abnormally.
vexo_common::Result<StorageGuard> lock_trusted_device_storage();
// Test-only.
void poison_storage_lock_for_tests(bool poisoned);

}  // namespace trusted_devices
