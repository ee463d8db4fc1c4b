// Start-up upkeep of the stored trusted-device grants: bind them to the
// current binding value, drop expired ones and apply the configured maximum
// grant age. The grants themselves (their format, sealing and pruning rule)
// belong to the trusted-device layer, whose grants store is installed from
// the start; set_trusted_device_storage replaces it (an empty storage skips
// the upkeep, and configuration sync then applies the root's records without
// the storage lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/result.h"

#include "ipc/config_records.h"
#include "ipc/server.h"

namespace server {

// The loaded grants as the upkeep sees them.
class TrustedDeviceGrantSet {
 public:
  virtual ~TrustedDeviceGrantSet();
  // The 32-byte binding value the grants carry; none when they carry none.
  virtual std::optional<std::vector<std::uint8_t>> binding() const = 0;
  virtual std::size_t size() const = 0;
  // A grant's expiry in milliseconds since the epoch (0 = no limit); none
  // when the grant has no expiry field.
  virtual std::optional<std::int64_t> expiry(std::size_t i) const = 0;
  virtual void set_expiry(std::size_t i, std::int64_t expiry_ms) = 0;
};

struct TrustedDeviceSettings {
  std::vector<std::uint8_t> binding;  // 32 bytes
  std::uint32_t max_age_days = 0;     // 0 = no limit
};

struct TrustedDeviceStorage {
  // Takes the process-wide storage lock; it is held until the token is dropped.
  std::function<vexo_common::Result<std::shared_ptr<void>>()> lock;
  std::function<vexo_common::Result<std::unique_ptr<TrustedDeviceGrantSet>>()> load_grants;
  std::function<vexo_common::Result<TrustedDeviceSettings>()> read_settings;
  std::function<vexo_common::Status(TrustedDeviceGrantSet&)> rebind;
  // Drops expired grants and grants without an expiry; true when any went.
  std::function<bool(TrustedDeviceGrantSet&, std::int64_t now_ms)> prune;
  std::function<vexo_common::Status(const TrustedDeviceGrantSet&)> save;
  bool installed() const { return lock && load_grants && read_settings && rebind && prune && save; }
};

void set_trusted_device_storage(TrustedDeviceStorage storage);
TrustedDeviceStorage trusted_device_storage();

// Limits every grant that has an expiry field to now + `days` (days > 0),
// or lifts every limit (days == 0). True when an expiry changed.
bool apply_max_grant_age(TrustedDeviceGrantSet& grants, std::uint32_t days, std::int64_t now_ms);

// The upkeep for `storage` at `now_ms`; a skipped upkeep is a success. The
// caller logs an error as ignored. Only a host server running as root looks
// after the grants: a user's host server takes them from the root's through
// configuration sync.
vexo_common::Status trusted_device_upkeep(const TrustedDeviceStorage& storage, std::int64_t now_ms, bool as_root);

// What the main channel asks of trusted devices: management requests,
// options that change the second factor or the period, the configuration
// the grants are kept in (its sync is config_sync's apply_synced_config),
// and password and salt changes that revoke the grants. All but the first
// block on the storage lock.
namespace trusted_device_requests {
bool permanent_password_would_change(const std::string& value);
vexo_common::Result<bool> set_permanent_password(const std::string& value);
vexo_common::Status set_salt(const std::string& salt);
std::optional<std::string> refresh_policy(const ipc::OptionsMap& options);
vexo_common::Result<ipc::ConfigPair> load_config();
vexo_common::Result<ipc::TrustedDeviceResult> manage(const ipc::TrustedDeviceAction& action);
}  // namespace trusted_device_requests

}  // namespace server
