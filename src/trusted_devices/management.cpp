#include "trusted_devices/management.h"

#include <sodium.h>

#include <chrono>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_proof.h"

namespace trusted_devices {

namespace cfg = vexo_common::config;
namespace pp = vexo_common::config::permanent_password;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

namespace {

// Grant fields on file: the v2 field, or a non-empty legacy list.
Result<bool> grants_exist() {
  auto on_disk = cfg::Config2::has_trusted_devices_on_disk();
  if (!on_disk) return on_disk.err();
  if (*on_disk) return true;
  auto fields = cfg::Config2::load_trusted_devices_from_disk();
  if (!fields) return fields.err();
  return !fields->first.empty() || !fields->second.empty();
}

void throttled_warn(cfg::LogThrottle& t, const char* target, const std::string& text) {
  auto [emit, n] = t.tick();
  if (emit) NV_WARN(target, "{}", cfg::with_repeat_count(text, n));
}

cfg::LogThrottle& policy_throttle() {
  static cfg::LogThrottle t(std::chrono::seconds(30));
  return t;
}
cfg::LogThrottle& clear_throttle() {
  static cfg::LogThrottle t(std::chrono::seconds(30));
  return t;
}

// Revokes every grant: first without a scope (so nothing matches while the
// value changes), then, once `store_value` ran, bound to the new settings.
Status revoke_around(const std::function<void()>& store_value) {
  Grants g;
  if (auto st = g.reset(std::nullopt); !st) return st;
  if (auto st = Grants::store(g); !st) return st;
  store_value();
  auto settings = read_auth_settings();
  if (!settings) return settings.err();
  if (auto st = g.reset(settings->scope); !st) return st;
  return Grants::store(g);
}

// While grants exist, a change of what enters the scope needs memory and
// files to agree first. The lock is released before the main work.
Status precheck_settings() {
  bool exist_now = false;
  {
    auto guard = lock_trusted_device_storage();
    if (!guard) return guard.err();
    auto exist = grants_exist();
    if (!exist) return exist.err();
    exist_now = *exist;
  }
  if (exist_now) {
    if (auto s = read_auth_settings(); !s) return s.err();
  }
  return Ok();
}

}  // namespace

std::string device_list_json(const Grants& g, std::int64_t now) {
  std::string out = "{\"devices\":[";
  std::set<Digest> seen;
  bool first = true;
  for (const Record& r : g.records) {
    if (!is_active(r.info, now)) continue;
    const Digest id = record_id(r);
    if (!seen.insert(id).second) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"expires_at\":" + (r.info.expires_at ? std::to_string(*r.info.expires_at) : std::string("null"));
    out += ",\"id\":" + json_string(r.info.id) + ",\"name\":" + json_string(r.info.name) +
           ",\"platform\":" + json_string(r.info.platform) + ",\"record_id\":[";
    for (std::size_t i = 0; i < id.size(); ++i) out += (i ? "," : "") + std::to_string(id[i]);
    out += "],\"time\":" + std::to_string(r.info.time) + "}";
  }
  return out + "]}";
}

Result<std::vector<Digest>> parse_record_ids(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Err("Invalid trusted-device ids");
  std::vector<Digest> out;
  for (const auto& e : j) {
    if (!e.is_array() || e.size() != 32) return Err("Invalid trusted-device ids");
    Digest d{};
    for (std::size_t i = 0; i < 32; ++i) {
      if (!e[i].is_number_unsigned() || e[i].get<std::uint64_t>() > 255) return Err("Invalid trusted-device ids");
      d[i] = static_cast<std::uint8_t>(e[i].get<std::uint64_t>());
    }
    out.push_back(d);
  }
  return out;
}

ManagementResult run_trusted_device_management(const TrustedDeviceRequest& req) {
  using Ok_t = std::variant<std::monostate, Devices>;
  if (auto* renew = std::get_if<request::Renew>(&req); renew && renew->ids.empty()) return Err(ERR_SELECT_ONE);
  auto guard = lock_trusted_device_storage();
  if (!guard) return guard.err();
  const std::int64_t now = now_ms();

  if (std::holds_alternative<request::List>(req)) {
    auto exist = grants_exist();
    if (!exist) return exist.err();
    if (!*exist) return Ok_t(Devices{"{\"devices\":[]}"});
    auto settings = read_auth_settings();
    if (!settings) return settings.err();
    auto g = Grants::load_for_scope(settings->scope);
    if (!g) return g.err();
    return Ok_t(Devices{device_list_json(*g, now)});
  }
  if (std::holds_alternative<request::Clear>(req)) {
    auto exist = grants_exist();
    if (!exist) return exist.err();
    if (!*exist) return Ok_t();
    std::optional<Digest> scope;
    if (auto settings = read_auth_settings()) {
      scope = settings->scope;
    } else {
      throttled_warn(clear_throttle(), "libnorvalis::trusted_devices",
                     "Cannot read trusted-device authentication settings; revoking grants without an "
                     "authentication scope: " +
                         settings.err().text);
    }
    Grants g;
    if (auto st = g.reset(scope); !st) return st.err();
    if (auto st = Grants::store(g); !st) return st.err();
    return Ok_t();
  }
  if (auto* remove = std::get_if<request::Remove>(&req)) {
    auto g = Grants::load();
    if (!g) return g.err();
    const auto n = std::erase_if(g->records, [&](const Record& r) {
      const Digest id = record_id(r);
      return std::any_of(remove->ids.begin(), remove->ids.end(), [&](const Digest& d) { return digest_equal(d, id); });
    });
    if (n == 0) return Ok_t();
    if (auto st = Grants::store(*g); !st) return st.err();
    return Ok_t();
  }
  const auto& ids = std::get<request::Renew>(req).ids;
  auto settings = read_auth_settings();
  if (!settings) return settings.err();
  if (!settings->usable()) return Err("Trusted devices require two-factor authentication to be enabled");
  if (settings->expiration_days == 0) return Err(ERR_NEVER_EXPIRE);
  auto g = Grants::load_for_scope(settings->scope);
  if (!g) return g.err();
  for (const Digest& id : ids) {
    const bool active = std::any_of(g->records.begin(), g->records.end(), [&](const Record& r) {
      return is_active(r.info, now) && digest_equal(record_id(r), id);
    });
    if (!active) return Err(ERR_STALE_ID);
  }
  const std::int64_t expiry = add_days(now, settings->expiration_days);
  for (Record& r : g->records) {
    const Digest id = record_id(r);
    if (std::any_of(ids.begin(), ids.end(), [&](const Digest& d) { return digest_equal(d, id); }))
      r.info.expires_at = expiry;
  }
  if (auto st = Grants::store(*g); !st) return st.err();
  return Ok_t();
}

OptionMap current_options() { return effective_options(cfg::Config2::get().options); }

bool trusted_device_settings_changed(const OptionMap& new_options) {
  const OptionMap now = current_options();
  const OptionMap next = effective_options(new_options);
  return auth_settings_differ(now, next) ||
         trusted_device_expiration_days(now) != trusted_device_expiration_days(next);
}

Status apply_trusted_device_policy(const OptionMap& new_options, bool auth_change) {
  auto store = [&] { cfg::Config::set_options(new_options); };
  if (auth_change) {
    if (auto st = precheck_settings(); !st) return st;
  }
  const OptionMap next = effective_options(new_options);
  auto guard = lock_trusted_device_storage();
  if (!guard) return guard.err();
  auto exist = grants_exist();
  if (!exist) return exist.err();
  if (auth_settings_differ(current_options(), next)) {
    if (!*exist) {
      store();
      return Ok();
    }
    return revoke_around(store);
  }
  if (trusted_device_expiration_days(current_options()) == trusted_device_expiration_days(next) || !*exist) {
    store();
    return Ok();
  }
  const std::int64_t now = now_ms();
  auto settings = read_auth_settings();
  if (!settings) return settings.err();
  auto g = Grants::load();
  if (!g) return g.err();
  if (!g->scope || !digest_equal(*g->scope, settings->scope)) {
    throttled_warn(policy_throttle(), POLICY_LOG_TARGET,
                   "Trusted-device grants remain out of sync; applying options without changing those grants");
    store();
    return Ok();
  }
  g->prune(now);
  g->apply_expiration_days(trusted_device_expiration_days(next), now);
  if (auto st = Grants::store(*g); !st) return st;
  store();
  return Ok();
}

bool password_change_revokes_grants(const std::string& candidate) {
  if (cfg::is_disable_change_permanent_password()) return false;
  auto [stored, salt] = cfg::Config::get_permanent_password_storage();
  if (candidate.empty()) return !stored.empty();
  if (!stored.empty()) return true;
  auto [hash, use_salt] = scope_password_hash(stored, salt, false);
  if (!hash) return true;
  const auto h = vexo_common::password_proof::salted_hash(candidate, use_salt);
  return sodium_memcmp(h.data(), hash->data(), 32) != 0;
}

namespace {

Status change_value(bool touches_scope, bool precheck, const std::function<void()>& store_value) {
  if (precheck) {
    if (auto st = precheck_settings(); !st) return st;
  }
  if (!touches_scope) {
    store_value();
    return Ok();
  }
  auto guard = lock_trusted_device_storage();
  if (!guard) return guard.err();
  auto exist = grants_exist();
  if (!exist) return exist.err();
  if (!*exist) {
    store_value();
    return Ok();
  }
  return revoke_around(store_value);
}

}  // namespace

Result<bool> change_permanent_password(const std::string& password, bool precheck) {
  bool stored = false;
  auto st = change_value(password_change_revokes_grants(password), precheck,
                         [&] { stored = cfg::Config::set_permanent_password(password); });
  if (!st) return st.err();
  return stored;
}

Status change_salt(const std::string& salt, bool precheck) {
  return change_value(salt != cfg::Config::get_salt(), precheck, [&] { cfg::Config::set_salt(salt); });
}

}  // namespace trusted_devices
