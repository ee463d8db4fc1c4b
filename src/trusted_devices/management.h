// What the host's owner does with the remembered devices (list, clear,
// remove, renew), the options policy that keeps the grants in step with the
// second factor, the enable flag and the expiration period, and the changes
// of the permanent password or salt that revoke them. Each is a blocking job
// run under the storage lock.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "trusted_devices/config.h"
#include "trusted_devices/storage.h"

namespace trusted_devices {

inline constexpr const char* ERR_SELECT_ONE = "Select at least one trusted device";
inline constexpr const char* ERR_NEVER_EXPIRE = "Trusted devices are configured to never expire";
inline constexpr const char* ERR_STALE_ID = "Trusted device expired or was revoked; refresh the list";
inline constexpr const char* ERR_INVALID_RESPONSE = "Invalid trusted-device management response";
inline constexpr const char* ERR_NOT_CONFIRMED = "The host did not confirm the trusted-device operation";
inline constexpr const char* ERR_HOST_UNAVAILABLE = "The host is unavailable; authentication settings were not changed";

namespace request {
struct List {};
struct Clear {};
struct Remove {
  std::vector<Digest> ids;
};
struct Renew {
  std::vector<Digest> ids;
};
}  // namespace request
using TrustedDeviceRequest = std::variant<request::List, request::Clear, request::Remove, request::Renew>;

// Success of a request: Done (nothing) or Devices (the device-list JSON).
struct Devices {
  std::string json;
};
using ManagementResult = vexo_common::Result<std::variant<std::monostate, Devices>>;

ManagementResult run_trusted_device_management(const TrustedDeviceRequest& req);

// {"devices":[...]} of the active records, first of each record id.
std::string device_list_json(const Grants& g, std::int64_t now);
// A JSON array of record ids (arrays of 32 bytes).
vexo_common::Result<std::vector<Digest>> parse_record_ids(std::string_view text);

// The merged options the host runs with.
OptionMap current_options();
// True when the new map changes "2fa", the enable flag or the period.
bool trusted_device_settings_changed(const OptionMap& new_options);
// Stores the options with the grant changes they call for.
vexo_common::Status apply_trusted_device_policy(const OptionMap& new_options, bool auth_change);
inline vexo_common::Status refresh_trusted_device_policy_blocking(const OptionMap& new_options) {
  return apply_trusted_device_policy(new_options,
                                     auth_settings_differ(current_options(), effective_options(new_options)));
}

// Whether storing `candidate` as the permanent password changes the scope.
bool password_change_revokes_grants(const std::string& candidate);
// A new permanent password or salt; `precheck` refuses it while the settings
// are out of sync and grants exist.
// The value: whether the password was stored.
vexo_common::Result<bool> change_permanent_password(const std::string& password, bool precheck);
vexo_common::Status change_salt(const std::string& salt, bool precheck);

}  // namespace trusted_devices
