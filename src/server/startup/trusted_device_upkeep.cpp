#include "server/startup/trusted_device_upkeep.h"

#include <sodium.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "ipc/server.h"
#include "trusted_devices/config.h"
#include "trusted_devices/management.h"
#include "trusted_devices/storage.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"

namespace server {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

TrustedDeviceGrantSet::~TrustedDeviceGrantSet() = default;

namespace {

// The grants store of the trusted-device layer as the upkeep sees it.
class StoredGrants final : public TrustedDeviceGrantSet {
 public:
  explicit StoredGrants(trusted_devices::Grants g) : grants(std::move(g)) {}
  std::optional<std::vector<std::uint8_t>> binding() const override {
    if (!grants.scope) return std::nullopt;
    return std::vector<std::uint8_t>(grants.scope->begin(), grants.scope->end());
  }
  std::size_t size() const override { return grants.records.size(); }
  std::optional<std::int64_t> expiry(std::size_t i) const override { return grants.records[i].info.expires_at; }
  void set_expiry(std::size_t i, std::int64_t expiry_ms) override { grants.records[i].info.expires_at = expiry_ms; }
  trusted_devices::Grants grants;
};

TrustedDeviceStorage grants_store() {
  namespace td = trusted_devices;
  TrustedDeviceStorage s;
  s.lock = []() -> vexo_common::Result<std::shared_ptr<void>> {
    auto guard = td::lock_trusted_device_storage();
    if (!guard) return guard.err();
    return std::shared_ptr<void>(std::make_shared<td::StorageGuard>(std::move(*guard)));
  };
  s.load_grants = []() -> vexo_common::Result<std::unique_ptr<TrustedDeviceGrantSet>> {
    auto g = td::Grants::load();
    if (!g) return g.err();
    return std::unique_ptr<TrustedDeviceGrantSet>(std::make_unique<StoredGrants>(std::move(*g)));
  };
  s.read_settings = []() -> vexo_common::Result<TrustedDeviceSettings> {
    auto a = td::read_auth_settings();
    if (!a) return a.err();
    return TrustedDeviceSettings{std::vector<std::uint8_t>(a->scope.begin(), a->scope.end()), a->expiration_days};
  };
  s.rebind = [](TrustedDeviceGrantSet& set) -> Status {
    auto a = td::read_auth_settings();
    if (!a) return a.err();
    return static_cast<StoredGrants&>(set).grants.reset(a->scope);
  };
  s.prune = [](TrustedDeviceGrantSet& set, std::int64_t now_ms) {
    return static_cast<StoredGrants&>(set).grants.prune(now_ms);
  };
  s.save = [](const TrustedDeviceGrantSet& set) {
    return td::Grants::store(static_cast<const StoredGrants&>(set).grants);
  };
  return s;
}

vexo_common::HookSlot<TrustedDeviceStorage>& storage_slot() {
  static vexo_common::HookSlot<TrustedDeviceStorage> s(grants_store());
  return s;
}
}  // namespace

void set_trusted_device_storage(TrustedDeviceStorage storage) { storage_slot().set(std::move(storage)); }

TrustedDeviceStorage trusted_device_storage() { return storage_slot().get(); }

bool apply_max_grant_age(TrustedDeviceGrantSet& grants, std::uint32_t days, std::int64_t now_ms) {
  bool changed = false;
  constexpr std::int64_t kDayMs = 86'400'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t limit = kMax;
  if (days > 0) {
    const std::int64_t span = static_cast<std::int64_t>(days) > kMax / kDayMs ? kMax : days * kDayMs;
    limit = now_ms > kMax - span ? kMax : now_ms + span;
  }
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const auto expiry = grants.expiry(i);
    if (!expiry) continue;
    std::int64_t want;
    if (days > 0) {
      want = (*expiry != 0 && *expiry < limit) ? *expiry : limit;
    } else {
      want = 0;
    }
    if (want != *expiry) {
      grants.set_expiry(i, want);
      changed = true;
    }
  }
  return changed;
}

Status trusted_device_upkeep(const TrustedDeviceStorage& storage, std::int64_t now_ms, bool as_root) {
  if (!as_root) return Ok();
  std::error_code ec;
  const bool exists = std::filesystem::exists(cfg::Config::file_with_suffix("2"), ec);
  if (ec) return Err("Failed to check the second configuration file: " + ec.message());
  if (!exists) return Ok();
  if (!storage.installed()) return Ok();

  auto token = storage.lock();
  if (!token) return token.err();

  auto on_disk = cfg::Config2::has_trusted_devices_on_disk();
  if (!on_disk) return on_disk.err();
  if (!*on_disk) {
    auto fields = cfg::Config2::load_trusted_devices_from_disk();
    if (!fields || fields->second.empty()) return Ok();
  }

  auto grants = storage.load_grants();
  if (!grants) return grants.err();
  auto settings = storage.read_settings();
  if (!settings) return settings.err();

  bool changed = false;
  const auto binding = (*grants)->binding();
  if (!binding || binding->size() != 32 || settings->binding.size() != 32 ||
      sodium_memcmp(binding->data(), settings->binding.data(), 32) != 0) {
    if (auto st = storage.rebind(**grants); !st) return st;
    changed = true;
  }
  if (storage.prune(**grants, now_ms < 0 ? 0 : now_ms)) changed = true;
  if (apply_max_grant_age(**grants, settings->max_age_days, now_ms)) changed = true;
  if (changed) return storage.save(**grants);
  return Ok();
}

namespace trusted_device_requests {

namespace td = trusted_devices;

bool permanent_password_would_change(const std::string& value) { return td::password_change_revokes_grants(value); }

vexo_common::Result<bool> set_permanent_password(const std::string& value) {
  return td::change_permanent_password(value, true);
}

Status set_salt(const std::string& salt) { return td::change_salt(salt, true); }

std::optional<std::string> refresh_policy(const ipc::OptionsMap& options) {
  auto st = td::refresh_trusted_device_policy_blocking(cfg::OptionMap(options.begin(), options.end()));
  if (!st) return st.error();
  return std::nullopt;
}

vexo_common::Result<ipc::ConfigPair> load_config() {
  auto c2 = td::load_trusted_device_config();
  if (!c2) return c2.err();
  return ipc::config_pair_from_store(cfg::Config::get(), *c2);
}

vexo_common::Result<ipc::TrustedDeviceResult> manage(const ipc::TrustedDeviceAction& action) {
  td::TrustedDeviceRequest req = td::request::List{};
  if (std::holds_alternative<ipc::trusted_device::Clear>(action)) {
    req = td::request::Clear{};
  } else if (auto* remove = std::get_if<ipc::trusted_device::Remove>(&action)) {
    req = td::request::Remove{remove->ids};
  } else if (auto* renew = std::get_if<ipc::trusted_device::Renew>(&action)) {
    req = td::request::Renew{renew->ids};
  }
  auto r = td::run_trusted_device_management(req);
  if (!r) return r.err();
  if (auto* devices = std::get_if<td::Devices>(&*r)) return ipc::TrustedDeviceResult(ipc::trusted_device::Devices{devices->json});
  return ipc::TrustedDeviceResult(ipc::trusted_device::Done{});
}

}  // namespace trusted_device_requests

}  // namespace server
