#include "trusted_devices/storage.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "trusted_devices/config.h"
#include "vexo_common/config.h"
#include "vexo_common/json_read_errors.h"
#include "vexo_common/json_unique_keys.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace trusted_devices {

namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
using json = nlohmann::json;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

// ---- small helpers ----------------------------------------------------------

std::int64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t add_days(std::int64_t now, std::uint32_t days) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t span = static_cast<std::int64_t>(days) > kMax / DAY_MS ? kMax : days * DAY_MS;
  return now > kMax - span ? kMax : now + span;
}

bool is_active(const DeviceInfo& info, std::int64_t now) {
  if (!info.expires_at) return false;
  if (*info.expires_at != 0 && now >= *info.expires_at) return false;
  return info.time <= now;
}

Digest record_id(const Record& r) {
  const Digest& d = r.origin ? *r.origin : r.verifier;
  return sha256(d.data(), d.size());
}

// ---- writer -----------------------------------------------------------------

namespace {

void put_bytes(std::string& out, const std::uint8_t* data, std::size_t len) {
  out += '[';
  for (std::size_t i = 0; i < len; ++i) {
    if (i) out += ',';
    out += std::to_string(data[i]);
  }
  out += ']';
}

void put_digest(std::string& out, const Digest& d) { put_bytes(out, d.data(), d.size()); }

}  // namespace

std::string device_info_to_json(const DeviceInfo& d) {
  std::string out = "{\"time\":" + std::to_string(d.time) + ",\"expires_at\":";
  out += d.expires_at ? std::to_string(*d.expires_at) : "null";
  out += ",\"id\":" + json_string(d.id) + ",\"name\":" + json_string(d.name) +
         ",\"platform\":" + json_string(d.platform) + "}";
  return out;
}

std::string record_to_json(const Record& r) {
  std::string out = "{\"verifier\":";
  put_digest(out, r.verifier);
  out += ",\"info\":" + device_info_to_json(r.info);
  out += r.legacy ? ",\"legacy\":true" : ",\"legacy\":false";
  if (r.origin) {
    out += ",\"origin\":";
    put_digest(out, *r.origin);
  }
  out += '}';
  return out;
}

std::string grants_to_json(const Grants& g) {
  std::string out = "{\"scope\":";
  if (g.scope)
    put_digest(out, *g.scope);
  else
    out += "null";
  out += ",\"generation\":";
  put_digest(out, g.generation);
  out += ",\"records\":[";
  for (std::size_t i = 0; i < g.records.size(); ++i) {
    if (i) out += ',';
    out += record_to_json(g.records[i]);
  }
  out += "]}";
  return out;
}

std::string issuer_to_json(const Issuer& i) {
  std::string out = "{\"namespace\":" + json_string(i.namespace_) + ",\"public_key\":";
  if (i.public_key)
    put_digest(out, *i.public_key);
  else
    out += "null";
  out += '}';
  return out;
}

std::optional<Digest> legacy_device_key(const Bytes& hwid, std::string_view id, std::string_view name,
                                        std::string_view platform) {
  if (hwid.empty()) return std::nullopt;
  std::string text = "[";
  put_bytes(text, hwid.data(), hwid.size());
  text += ',' + json_string(id) + ',' + json_string(name) + ',' + json_string(platform) + ']';
  return sha256(text);
}

// ---- readers ----------------------------------------------------------------

namespace {

namespace jr = vexo_common::json_read;

// A key repeated inside one object, or text after the value, is an error.
Result<json> parse_strict(std::string_view text) { return vexo_common::parse_json_unique_keys(text); }

struct Field {
  const char* name;
  bool required;
};

// The values of a struct read from an object (any key order, unknown keys
// skipped) or from an array of the values in order. Absent: nullptr. The
// required fields lead, so an array too short for them stops at its length.
Result<std::vector<const json*>> struct_fields(const json& j, std::initializer_list<Field> fields,
                                               std::string_view expecting, std::string_view length_text) {
  std::vector<const json*> out;
  if (j.is_object()) {
    for (const Field& f : fields) {
      auto it = j.find(f.name);
      if (it == j.end()) {
        if (f.required) return jr::missing_field(f.name);
        out.push_back(nullptr);
      } else {
        out.push_back(&*it);
      }
    }
    return out;
  }
  if (j.is_array()) {
    if (j.size() > fields.size()) return jr::trailing_characters();
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (i < j.size()) {
        out.push_back(&j[i]);
      } else {
        if (f.required) return jr::invalid_length(j.size(), length_text);
        out.push_back(nullptr);
      }
      ++i;
    }
    return out;
  }
  return jr::invalid_type(j, expecting);
}

// One byte of a digest or a byte list.
Result<std::uint8_t> read_u8(const json& v) {
  if (!v.is_number_integer()) return jr::invalid_type(v, "u8");
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255 : (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255))
    return jr::invalid_value(v, "u8");
  return static_cast<std::uint8_t>(v.get<std::int64_t>());
}

Result<Digest> read_digest(const json& j) {
  static constexpr std::string_view kExpect = "an array of length 32";
  if (!j.is_array()) return jr::invalid_type(j, kExpect);
  Digest d{};
  // The elements are read in order, so a bad byte fails before the length.
  for (std::size_t i = 0; i < j.size() && i < d.size(); ++i) {
    auto b = read_u8(j[i]);
    if (!b) return b.err();
    d[i] = *b;
  }
  if (j.size() < d.size()) return jr::invalid_length(j.size(), kExpect);
  if (j.size() > d.size()) return jr::trailing_characters();
  return d;
}

Result<std::optional<Digest>> read_opt_digest(const json* j) {
  if (!j || j->is_null()) return std::optional<Digest>();
  auto d = read_digest(*j);
  if (!d) return d.err();
  return std::optional<Digest>(*d);
}

Result<Bytes> read_bytes(const json& j) {
  if (!j.is_array()) return jr::invalid_type(j, "a sequence");
  Bytes out;
  out.reserve(j.size());
  for (const json& v : j) {
    auto b = read_u8(v);
    if (!b) return b.err();
    out.push_back(*b);
  }
  return out;
}

Result<std::int64_t> read_i64(const json& j) {
  if (!j.is_number_integer()) return jr::invalid_type(j, "i64");
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return jr::invalid_value(j, "i64");
    return static_cast<std::int64_t>(u);
  }
  return j.get<std::int64_t>();
}

Result<std::string> read_str(const json& j) {
  if (!j.is_string()) return jr::invalid_type(j, "a string");
  return j.get<std::string>();
}

Result<DeviceInfo> device_info_from(const json& j) {
  auto f = struct_fields(j, {{"time", true}, {"expires_at", false}, {"id", true}, {"name", true}, {"platform", true}},
                         "struct DeviceInfo", "struct DeviceInfo with 5 elements");
  if (!f) return f.err();
  DeviceInfo d;
  auto time = read_i64(*(*f)[0]);
  if (!time) return time.err();
  d.time = *time;
  if ((*f)[1] && !(*f)[1]->is_null()) {
    auto e = read_i64(*(*f)[1]);
    if (!e) return e.err();
    d.expires_at = *e;
  }
  auto id = read_str(*(*f)[2]);
  if (!id) return id.err();
  auto name = read_str(*(*f)[3]);
  if (!name) return name.err();
  auto platform = read_str(*(*f)[4]);
  if (!platform) return platform.err();
  d.id = std::move(*id);
  d.name = std::move(*name);
  d.platform = std::move(*platform);
  return d;
}

Result<Record> record_from(const json& j) {
  auto f = struct_fields(j, {{"verifier", true}, {"info", true}, {"legacy", false}, {"origin", false}},
                         "struct Record", "struct Record with 4 elements");
  if (!f) return f.err();
  Record r;
  auto v = read_digest(*(*f)[0]);
  if (!v) return v.err();
  r.verifier = *v;
  auto info = device_info_from(*(*f)[1]);
  if (!info) return info.err();
  r.info = std::move(*info);
  if ((*f)[2]) {
    if (!(*f)[2]->is_boolean()) return jr::invalid_type(*(*f)[2], "a boolean");
    r.legacy = (*f)[2]->get<bool>();
  }
  auto origin = read_opt_digest((*f)[3]);
  if (!origin) return origin.err();
  r.origin = *origin;
  return r;
}

Result<Grants> grants_from(const json& j) {
  auto f = struct_fields(j, {{"scope", false}, {"generation", true}, {"records", true}},
                         "struct Grants", "struct Grants with 3 elements");
  if (!f) return f.err();
  Grants g;
  auto scope = read_opt_digest((*f)[0]);
  if (!scope) return scope.err();
  g.scope = *scope;
  auto gen = read_digest(*(*f)[1]);
  if (!gen) return gen.err();
  g.generation = *gen;
  if (!(*f)[2]->is_array()) return jr::invalid_type(*(*f)[2], "a sequence");
  for (const json& rj : *(*f)[2]) {
    auto r = record_from(rj);
    if (!r) return r.err();
    g.records.push_back(std::move(*r));
  }
  return g;
}

template <class T, class F>
Result<T> parse_with(std::string_view text, F&& from) {
  auto j = parse_strict(text);
  if (!j) return j.err();
  return from(*j);
}

}  // namespace

Result<Grants> parse_grants(std::string_view text) { return parse_with<Grants>(text, grants_from); }
Result<Record> parse_record(std::string_view text) { return parse_with<Record>(text, record_from); }
Result<DeviceInfo> parse_device_info(std::string_view text) { return parse_with<DeviceInfo>(text, device_info_from); }

Result<Issuer> parse_issuer(std::string_view text) {
  return parse_with<Issuer>(text, [](const json& j) -> Result<Issuer> {
    auto f = struct_fields(j, {{"namespace", true}, {"public_key", false}}, "struct Issuer",
                           "struct Issuer with 2 elements");
    if (!f) return f.err();
    Issuer i;
    auto ns = read_str(*(*f)[0]);
    if (!ns) return ns.err();
    i.namespace_ = std::move(*ns);
    auto pk = read_opt_digest((*f)[1]);
    if (!pk) return pk.err();
    i.public_key = *pk;
    return i;
  });
}

Result<std::vector<LegacyDevice>> parse_legacy_devices(std::string_view text) {
  return parse_with<std::vector<LegacyDevice>>(text, [](const json& j) -> Result<std::vector<LegacyDevice>> {
    if (!j.is_array()) return jr::invalid_type(j, "a sequence");
    std::vector<LegacyDevice> out;
    for (const json& e : j) {
      if (!e.is_object()) return jr::invalid_type(e, "struct LegacyDevice");
      auto hw = e.find("hwid");
      if (hw == e.end()) return jr::missing_field("hwid");
      auto bytes = read_bytes(*hw);
      if (!bytes) return bytes.err();
      auto info = device_info_from(e);
      if (!info) return info.err();
      out.push_back(LegacyDevice{std::move(*bytes), std::move(*info)});
    }
    return out;
  });
}

// ---- grants -----------------------------------------------------------------

Status Grants::reset(std::optional<Digest> new_scope) {
  if (sodium_init() < 0) return Err(ERR_RANDOM);
  randombytes_buf(generation.data(), generation.size());
  records.clear();
  scope = new_scope;
  return Ok();
}

Result<bool> Grants::find_credential(const GrantBinding& binding, const std::optional<Digest>& digest,
                                     const DeviceIdentity& device, std::int64_t now) const {
  if (!scope) return Err(ERR_REVOKED);
  // Both compared whatever the first gives, so the time taken says nothing.
  const bool scope_ok = digest_equal(*scope, binding.scope);
  const bool generation_ok = digest_equal(generation, binding.generation);
  if (!scope_ok || !generation_ok) return Err(ERR_REVOKED);
  if (!digest) return false;
  for (const Record& r : records) {
    if (r.legacy || !is_active(r.info, now)) continue;
    if (digest_equal(r.verifier, *digest)) return device.is(r.info);
  }
  return false;
}

bool Grants::prune(std::int64_t now) {
  const std::size_t before = records.size();
  std::erase_if(records, [now](const Record& r) { return !is_active(r.info, now); });
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.info.time < b.info.time; });
  std::size_t active = std::count_if(records.begin(), records.end(), [](const Record& r) { return !r.legacy; });
  if (active > MAX_GRANTS) {
    std::size_t drop = active - MAX_GRANTS;
    std::erase_if(records, [&drop](const Record& r) {
      if (r.legacy || drop == 0) return false;
      --drop;
      return true;
    });
  }
  return records.size() != before;
}

bool Grants::apply_expiration_days(std::uint32_t days, std::int64_t now) {
  bool changed = false;
  const std::int64_t cap = add_days(now, days);
  for (Record& r : records) {
    auto& e = r.info.expires_at;
    if (!e) continue;
    std::int64_t want = *e;
    if (days > 0) {
      if (*e == 0 || *e > cap) want = cap;
    } else {
      want = 0;
    }
    if (want != *e) {
      e = want;
      changed = true;
    }
  }
  return changed;
}

namespace {

Status write_fields(std::optional<std::string> v2) {
  cfg::Config2 trust;
  if (v2) trust.trusted_devices_v2 = cfg::TomlValue::from_string(std::move(*v2));
  trust.trusted_devices.clear();
  return cfg::Config2::set_trusted_devices(trust);
}

Result<Grants> decode_stored(const std::string& text) {
  if (text.size() <= 1 || !text.starts_with("00")) return Err("Invalid encrypted trusted-device grants");
  auto sealed = ps::base64_decode(std::string_view(text).substr(2));
  if (!sealed) return Err("Invalid encrypted trusted-device grants");
  auto plain = ps::symmetric_crypt(*sealed, false);
  if (!plain) return Err("Could not decrypt trusted-device grants");
  const std::string plain_text(plain->begin(), plain->end());
  sodium_memzero(plain->data(), plain->size());
  auto g = parse_grants(plain_text);
  if (!g) return Err("Invalid trusted-device grants");
  return g;
}

void warn_revoking(const std::string& why) {
  auto [emit, n] = cfg::INVALID_GRANTS_LOG_THROTTLE().tick();
  if (emit)
    NV_WARN(STORAGE_LOG_TARGET, "{}", cfg::with_repeat_count("Revoking unreadable trusted-device grants: " + why, n));
}

}  // namespace

Status Grants::store(const Grants& grants) {
  const std::string text = grants_to_json(grants);
  auto sealed = ps::symmetric_crypt(Bytes(text.begin(), text.end()), true);
  if (!sealed) return Err("Could not encrypt trusted-device grants");
  return write_fields("00" + ps::base64_encode(*sealed));
}

Result<Grants> Grants::load() {
  auto fields = cfg::Config2::load_trusted_devices_from_disk();
  if (!fields) return fields.err();
  const auto& [v2, legacy_text] = *fields;

  Grants g;
  if (!v2.empty()) {
    auto decoded = decode_stored(v2);
    if (!decoded) {
      warn_revoking(decoded.err().text);
      if (auto st = write_fields(std::nullopt); !st) return st.err();
      return Grants{};
    }
    g = std::move(*decoded);
  }
  if (legacy_text.empty()) return g;

  auto settings = read_auth_settings();
  if (!settings) return settings.err();
  if (v2.empty()) {
    if (auto st = g.reset(settings->scope); !st) return st.err();
  }
  if (g.scope && digest_equal(*g.scope, settings->scope)) {
    auto opened = ps::decrypt_str_or_original(legacy_text, "00");
    if (!opened.unsealed) return Err("Could not decrypt legacy trusted devices");
    auto list = parse_legacy_devices(opened.text);
    if (!list) return Err("Invalid legacy trusted devices");
    const std::int64_t now = now_ms();
    for (const LegacyDevice& e : *list) {
      auto key = legacy_device_key(e.hwid, e.info.id, e.info.name, e.info.platform);
      if (!key) continue;
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      const std::int64_t expiry = e.info.expires_at
                                      ? *e.info.expires_at
                                      : (e.info.time > kMax - LEGACY_LIFETIME_MS ? kMax : e.info.time + LEGACY_LIFETIME_MS);
      if (e.info.time > now || (expiry != 0 && expiry <= now)) continue;
      const Digest id = sha256(key->data(), key->size());
      const bool known = std::any_of(g.records.begin(), g.records.end(),
                                     [&](const Record& r) { return digest_equal(record_id(r), id); });
      if (known) continue;
      Record r;
      r.verifier = *key;
      r.info = e.info;
      r.info.expires_at = expiry;
      r.legacy = true;
      g.records.push_back(std::move(r));
    }
    g.prune(now);
    g.apply_expiration_days(settings->expiration_days, now);
  }
  if (auto st = store(g); !st) return st.err();
  return g;
}

Result<Grants> Grants::load_for_scope(const Digest& want) {
  auto g = load();
  if (!g) return g;
  auto on_disk = cfg::Config2::has_trusted_devices_on_disk();
  if (!on_disk) return on_disk.err();
  bool fresh = false;
  if (!*on_disk) {
    auto fields = cfg::Config2::load_trusted_devices_from_disk();
    if (!fields) return fields.err();
    if (fields->second.empty()) {
      if (auto st = g->reset(want); !st) return st.err();
      if (auto st = store(*g); !st) return st.err();
      fresh = true;
    }
  }
  if (!fresh && (!g->scope || !digest_equal(*g->scope, want))) return Err(ERR_GRANTS_OUT_OF_SYNC);
  if (g->prune(now_ms())) {
    if (auto st = store(*g); !st) return st.err();
  }
  return g;
}

// ---- the storage lock ---------------------------------------------------------

namespace {
std::mutex& storage_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool>& storage_poisoned() {
  static std::atomic<bool> p{false};
  return p;
}
}  // namespace

StorageGuard::StorageGuard(std::unique_lock<std::mutex> lk)
    : lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}

StorageGuard::~StorageGuard() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) storage_poisoned() = true;
}

Result<StorageGuard> lock_trusted_device_storage() {
  std::unique_lock lk(storage_mutex());
  if (storage_poisoned()) return Err(ERR_LOCK_POISONED);
  return StorageGuard(std::move(lk));
}

void poison_storage_lock_for_tests(bool poisoned) { storage_poisoned() = poisoned; }

}  // namespace trusted_devices
