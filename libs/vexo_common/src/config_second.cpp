// The second record: TOML form, reading, storing with the trust fields taken
// from the file, and the process-wide CONFIG2.
#include "vexo_common/config.h"
#include "vexo_common/config/damaged_file.h"
#include "vexo_common/config/option_store.h"
#include "vexo_common/config/store_log.h"
#include "vexo_common/config_filelock.h"
#include "vexo_common/config_lazy.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/json_read_errors.h"
#include "vexo_common/log.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;

namespace vexo_common::config {

TomlValue TomlValue::from_string(std::string s) {
  TomlValue v;
  v.is_string = true;
  v.toml = toml_io::string_text(s);
  v.string_value = std::move(s);
  return v;
}

namespace {

// The grants are kept as the file has them, whatever their kind.
bool read_trusted_devices_v2(const toml::table& t, Config2& c) {
  if (auto* v2 = t.get("trusted_devices_v2")) {
    if (!toml_io::inline_form_reads_back(*v2)) {
      // Written back, it would make the whole file unreadable.
      NV_WARN(LOG_TARGET, "Ignoring configuration entry 'trusted_devices_v2': nested too deep to be written back");
      return true;
    }
    TomlValue v;
    v.is_string = v2->is_string();
    if (v.is_string) v.string_value = v2->as_string()->get();
    v.toml = toml_io::value_text(*v2);
    c.trusted_devices_v2 = std::move(v);
  }
  return true;
}

void write_trusted_devices_v2(toml_io::Writer& w, const Config2& c) {
  if (c.trusted_devices_v2) w.raw("trusted_devices_v2", c.trusted_devices_v2->toml);
}

// A table, or the older sequence form (proxy, username, password); a plain
// value where the table belongs makes the record invalid.
bool read_socks(const toml::table& t, Config2& c) {
  auto* s = t.get("socks");
  if (!s) return true;
  Socks5Server socks;
  if (auto* st = s->as_table()) {
    socks.proxy = toml_io::get_string(*st, "proxy");
    socks.username = toml_io::get_string(*st, "username");
    socks.password = toml_io::get_string(*st, "password");
  } else if (auto* arr = s->as_array()) {
    if (arr->size() > 3) return false;
    std::string* fields[] = {&socks.proxy, &socks.username, &socks.password};
    for (size_t i = 0; i < arr->size(); ++i)
      if (auto* str = (*arr)[i].as_string()) *fields[i] = str->get();
  } else {
    return false;
  }
  c.socks = std::move(socks);
  return true;
}

// What read_socks takes: a plain value (or a longer sequence) in its place
// is the damage of this one field when the file is mended, not of the
// whole file, whose other settings stay as they are.
bool socks_well_formed(const toml::node& value) {
  const toml::array* arr = value.as_array();
  return value.is_table() || (arr && arr->size() <= 3);
}

// The reader's words for what read_socks refuses: a plain value where the
// record belongs, or a sequence longer than its three fields.
std::string socks_refusal(const toml::node& value) {
  if (const toml::array* arr = value.as_array())
    return json_read::invalid_length_text(arr->size(), "struct Socks5Server");
  return json_read::invalid_type_text(toml_io::kind_text(value), "struct Socks5Server");
}

void write_socks(toml_io::Writer& w, const Config2& c) {
  if (!c.socks) return;
  w.table("socks");
  w.string("proxy", c.socks->proxy);
  w.string("username", c.socks->username);
  w.string("password", c.socks->password);
}

using Config2Field = toml_io::Field<Config2>;
const Config2Field kConfig2Fields[] = {
    {"rendezvous_server", &Config2::rendezvous_server},
    {"nat_type", &Config2::nat_type},
    {"serial", &Config2::serial},
    {"unlock_pin", &Config2::unlock_pin},
    {"trusted_devices", &Config2::trusted_devices, toml_io::WriteRule::UnlessEmpty},
    {"trusted_devices_v2", toml_io::OwnForm<Config2>{read_trusted_devices_v2, write_trusted_devices_v2},
     toml_io::WriteRule::UnlessEmpty},
    {"socks", toml_io::OwnForm<Config2>{read_socks, write_socks, socks_well_formed, socks_refusal},
     toml_io::WriteRule::UnlessEmpty},
    {"options", &Config2::options},
};

}  // namespace

Result<Config2> Config2::read_toml(std::string_view text) {
  std::string error;
  if (auto rec = toml_io::record_from_toml<Config2>(text, kConfig2Fields, &error)) return std::move(*rec);
  return Err(std::move(error));
}

std::optional<Config2> Config2::from_toml(std::string_view text) {
  return toml_io::record_from_toml<Config2>(text, kConfig2Fields);
}

std::optional<std::string> Config2::to_toml() const { return toml_io::record_to_toml<Config2>(*this, kConfig2Fields); }

Config2ReadResult Config2::read_file(const fs::path& path) { return read_record<Config2>(path, read_toml); }

Result<Config2> Config2::load(const fs::path& path) {
  Config2ReadResult r = read_file(path);
  if (r.error) {
    if (r.error->kind == ConfigFileError::Kind::BadToml) return Err("Invalid configuration file");
    return Err(r.error->text());
  }
  return r.record ? std::move(*r.record) : Config2{};
}

namespace {

void config_second_log_store_failure(const std::string& text) { NV_ERROR(LOG_TARGET, "Failed to store 2 config: {}", text); }

// The read-modify-write of the "2" file (keeping the trust fields on disk)
// is serialised across processes, so a concurrent change of the grants is
// never overwritten with the value read before it.
FileLockState& file2_lock_state() {
  static FileLockState s;
  return s;
}

}  // namespace

void Config2::store() const { store_with(nullptr); }

void Config2::store_option(const std::string& key, const std::optional<std::string>& value) const {
  const OptionChange change{key, value};
  store_with(&change);
}

void Config2::store_with(const OptionChange* change) const {
  Config2 copy = *this;
  fs::path path = Config::file_with_suffix("2");
  ScopedFileLock file_lock(file2_lock_state(), path);
  Config2ReadResult r = read_file(path);
  // One option changed: the change goes onto the options on disk, which
  // another process (the host server, a settings command) may have changed
  // since this one read them; writing this process's whole map back would
  // lose those.
  if (change && !r.error) {
    // A file that already says so is left as it is (no file: no options).
    const OptionMap none;
    const OptionMap& disk = r.record ? r.record->options : none;
    const auto on_disk = disk.find(change->key);
    if (change->value ? on_disk != disk.end() && on_disk->second == *change->value : on_disk == disk.end()) return;
  }
  if (change && r.record) {
    copy.options = r.record->options;
    if (change->value)
      copy.options[change->key] = *change->value;
    else
      copy.options.erase(change->key);
  }
  if (r.error) {
    if (!r.error->invalid_content()) {
      log_throttled(CONFIG2_READ_LOG_THROTTLE(), log::Level::Error,
                "Failed to read config2; skipping save: " + r.error->text());
      return;
    }
    log_throttled(INVALID_CONFIG_LOG_THROTTLE(), log::Level::Warn,
              "Invalid configuration file; saving settings without trust credentials");
  }
  // The trust fields belong to the file: take them as they are on disk now.
  copy.trusted_devices.clear();
  copy.trusted_devices_v2.reset();
  std::string disk_socks_password, disk_pin;
  if (r.record) {
    Config2& disk = *r.record;
    if (disk.trusted_devices_v2 && !disk.trusted_devices_v2->is_string) {
      log_throttled(INVALID_GRANTS_LOG_THROTTLE(), log::Level::Warn,
                "Invalid trusted-device grants field; saving settings without V2 trust credentials");
    } else {
      copy.trusted_devices_v2.swap(disk.trusted_devices_v2);
    }
    copy.trusted_devices = std::move(disk.trusted_devices);
    if (disk.socks) disk_socks_password = std::move(disk.socks->password);
    disk_pin = std::move(disk.unlock_pin);
  }

  if (copy.socks) {
    auto sealed = ps::encrypt_str_or_keep(copy.socks->password, disk_socks_password);
    if (!sealed) return config_second_log_store_failure(sealed.error());
    copy.socks->password = std::move(*sealed);
  }
  auto pin = ps::encrypt_str_or_keep(copy.unlock_pin, disk_pin);
  if (!pin) return config_second_log_store_failure(pin.error());
  copy.unlock_pin = std::move(*pin);

  if (auto err = store_path(path, copy)) config_second_log_store_failure(err->text());
}

void store_keeping_options(const Config2& record) {
  const fs::path path = Config::file_with_suffix("2");
  // Re-entrant: the store below takes the same lock around the same file.
  ScopedFileLock file_lock(file2_lock_state(), path);
  Config2ReadResult r = Config2::read_file(path);
  // No file, or one that cannot be read: the store handles it as before.
  if (r.error || !r.record) return record.store();
  Config2 copy = record;
  copy.options = std::move(r.record->options);
  copy.store();
}

// ---- CONFIG2 -----------------------------------------------------------------

namespace {

Config2 load_config2_store() {
  fs::path path = Config::file_with_suffix("2");
  Config2 c;
  MendedRead<Config2> r = read_mended<Config2>(path, kConfig2Fields);
  if (r.mended && r.rewrite) {
    // Written again at once as mended, the trust fields and the sealed
    // secrets as they were read, so that the next reader finds it whole:
    // left damaged, every process would mend it again, the host server
    // would refuse each change of an option for it, and a store of a
    // process that read it before would write its own options over it.
    // Read again under the lock, so that a store another process made
    // meanwhile is not written over.
    ScopedFileLock file_lock(file2_lock_state(), path);
    r = read_mended<Config2>(path, kConfig2Fields);
    if (r.mended && r.record)
      if (auto err = store_path(path, *r.record)) config_second_log_store_failure(err->text());
  }
  if (r.error)
    detail::log_load_failure(path, *r.error);
  else if (r.record)
    c = std::move(*r.record);
  bool again = false;
  if (c.socks) {
    auto d = ps::decrypt_str_or_original(c.socks->password, "00");
    c.socks->password = std::move(d.text);
    again = again || d.store_again;
  }
  auto d = ps::decrypt_str_or_original(c.unlock_pin, "00");
  c.unlock_pin = std::move(d.text);
  again = again || d.store_again;
  if (again) store_keeping_options(c);
  return c;
}

}  // namespace

RwLocked<Config2>& CONFIG2() { return lazy_cell<Config2>().get(load_config2_store); }

Config2 Config2::get() { return CONFIG2().get(); }

bool Config2::set(const Config2& cfg) {
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  if (c.value == cfg) return false;
  c.value = cfg;
  c.value.store();
  return true;
}

Result<std::pair<std::string, std::string>> Config2::load_trusted_devices_from_disk() {
  auto& c = CONFIG2();
  std::shared_lock lk(c.lock);
  auto disk = load(Config::file_with_suffix("2"));
  if (!disk) return disk.err();
  if (disk->trusted_devices_v2 && !disk->trusted_devices_v2->is_string)
    return Err("Invalid trusted-device grants field");
  return std::make_pair(disk->trusted_devices_v2 ? disk->trusted_devices_v2->string_value : std::string(),
                        disk->trusted_devices);
}

Result<bool> Config2::has_trusted_devices_on_disk() {
  auto& c = CONFIG2();
  std::shared_lock lk(c.lock);
  auto disk = load(Config::file_with_suffix("2"));
  if (!disk) return disk.err();
  if (!disk->trusted_devices_v2) return false;
  if (!disk->trusted_devices_v2->is_string) return true;
  return !disk->trusted_devices_v2->string_value.empty();
}

Status Config2::set_trusted_devices(const Config2& trust) {
  if (trust.trusted_devices_v2 && !trust.trusted_devices_v2->is_string)
    return Err("Invalid trusted-device grants field");
  auto& c = CONFIG2();
  std::unique_lock lk(c.lock);
  fs::path path = Config::file_with_suffix("2");
  ScopedFileLock file_lock(file2_lock_state(), path);
  auto disk = load(path);
  if (!disk) return disk.err();
  if (!(disk->trusted_devices == trust.trusted_devices && disk->trusted_devices_v2 == trust.trusted_devices_v2)) {
    disk->trusted_devices = trust.trusted_devices;
    disk->trusted_devices_v2 = trust.trusted_devices_v2;
    if (auto err = store_path(path, *disk)) return Err(err->text());
  }
  c.value.trusted_devices = trust.trusted_devices;
  c.value.trusted_devices_v2 = trust.trusted_devices_v2;
  return Ok();
}

}  // namespace vexo_common::config
