#include "server/trusted_device_upkeep.h"

#include <sodium.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "vexo_common/config.h"
#include "vexo_common/locked.h"

namespace server {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

TrustedDeviceGrantSet::~TrustedDeviceGrantSet() = default;

namespace {
vexo_common::HookSlot<TrustedDeviceStorage>& storage_slot() {
  static vexo_common::HookSlot<TrustedDeviceStorage> s;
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

Status trusted_device_upkeep(const TrustedDeviceStorage& storage, std::int64_t now_ms) {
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

}  // namespace server
