#include "vexo_common/config/local_config.h"

#include <utility>

#include "vexo_common/config_lazy.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace vexo_common::config {
namespace {

constexpr const char* kLocalConfigSuffix = "_local";

std::string string_list(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += toml_io::string_text(v[i]);
  }
  return s + "]";
}

// Writes the record; the caller holds LOCAL_CONFIG exclusively.
void store_record(const LocalConfig& rec) { LocalConfig::store(rec); }

// The window size: four 32-bit integers, or the default.
bool read_size(const toml::table& t, LocalConfig& r) {
  if (const auto* arr = t.get_as<toml::array>("size"); arr && arr->size() == 4) {
    std::array<std::int32_t, 4> size{};
    bool ok = true;
    for (std::size_t i = 0; i < 4 && ok; ++i) {
      const auto* v = arr->get(i)->as_integer();
      ok = v && v->get() >= INT32_MIN && v->get() <= INT32_MAX;
      if (ok) size[i] = static_cast<std::int32_t>(v->get());
    }
    if (ok) r.size = size;
  }
  return true;
}

void write_size(toml_io::Writer& w, const LocalConfig& r) {
  w.raw("size", "[" + std::to_string(r.size[0]) + ", " + std::to_string(r.size[1]) + ", " +
                    std::to_string(r.size[2]) + ", " + std::to_string(r.size[3]) + "]");
}

// The favourites: a list of texts, or none.
bool read_fav(const toml::table& t, LocalConfig& r) {
  if (const auto* arr = t.get_as<toml::array>("fav")) {
    std::vector<std::string> fav;
    for (const auto& el : *arr) {
      const auto* s = el.as_string();
      if (!s) return true;
      fav.push_back(s->get());
    }
    r.fav = std::move(fav);
  }
  return true;
}

void write_fav(toml_io::Writer& w, const LocalConfig& r) { w.raw("fav", string_list(r.fav)); }

using LocalField = toml_io::Field<LocalConfig>;
const LocalField kLocalFields[] = {
    {"remote_id", &LocalConfig::remote_id},
    {"kb_layout_type", &LocalConfig::kb_layout_type},
    {"size", toml_io::OwnForm<LocalConfig>{read_size, write_size}},
    {"fav", toml_io::OwnForm<LocalConfig>{read_fav, write_fav}},
    {"options", &LocalConfig::options},
    {"ui_options", &LocalConfig::ui_options},
};

}  // namespace

// Lenient: only text that is not TOML gives no record.
std::optional<LocalConfig> LocalConfig::from_toml(std::string_view text) {
  return toml_io::record_from_toml<LocalConfig>(text, kLocalFields);
}

std::optional<std::string> LocalConfig::to_toml() const {
  return toml_io::record_to_toml<LocalConfig>(*this, kLocalFields);
}

LocalConfig LocalConfig::load() { return load_path<LocalConfig>(Config::file_with_suffix(kLocalConfigSuffix)); }

void LocalConfig::store(const LocalConfig& rec) {
  if (auto err = store_path(Config::file_with_suffix(kLocalConfigSuffix), rec))
    NV_ERROR(LOG_TARGET, "Failed to store {} config: {}", kLocalConfigSuffix, err->text());
}

RwLocked<LocalConfig>& LOCAL_CONFIG() { return lazy_cell<LocalConfig>().get(LocalConfig::load); }

void reset_local_config_for_tests() { lazy_cell<LocalConfig>().reset(); }

namespace {

// Stores `value` under `key` in one of the record's option maps (an empty
// value removes the entry) and writes the record when that changed the map.
void put_option(LocalConfig& rec, OptionMap& opts, const std::string& key, const std::string& value) {
  if (value.empty()) {
    if (opts.erase(key)) store_record(rec);
    return;
  }
  auto it = opts.find(key);
  if (it != opts.end() && it->second == value) return;
  opts[key] = value;
  store_record(rec);
}

// The account's login token is kept sealed with the machine-bound key, like
// the caches that hold it; a value stored in the clear by an older version
// still reads.
constexpr const char* kSealedOption = "access_token";
// Far above any token a server hands out; bounds what a reply can make us store.
constexpr std::size_t kMaxSealedOptionBytes = 16 << 10;

std::string unseal_option(const std::string& key, std::string value) {
  if (key != kSealedOption || value.empty()) return value;
  return password_security::decrypt_str_or_original(value, "00").text;
}

}  // namespace

std::string LocalConfig::get_option(const std::string& key) {
  return LOCAL_CONFIG().read([&](const LocalConfig& c) {
    return unseal_option(key, lookup_option_layers(FIXED_LOCAL_OPTIONS(), c.options, DEFAULT_LOCAL_OPTIONS(), key).value_or(""));
  });
}

void LocalConfig::set_option(const std::string& key, const std::string& value) {
  const bool differs = option_differs_from_default(FIXED_LOCAL_OPTIONS(), key, DEFAULT_LOCAL_OPTIONS(), value);
  LOCAL_CONFIG().write([&](LocalConfig& c) {
    if (!differs) {
      if (c.options.erase(key)) store_record(c);
    } else if (key == "lang" && value == "default") {
      c.options["lang"] = "";
      store_record(c);
    } else if (key == kSealedOption && !value.empty()) {
      // A token already stored (sealed) stays as it is: no rewrite.
      auto it = c.options.find(key);
      if (it != c.options.end() && it->second != value && unseal_option(key, it->second) == value) return;
      auto sealed = password_security::encrypt_vec_or_original(password_security::Bytes(value.begin(), value.end()),
                                                               "00", kMaxSealedOptionBytes);
      if (!sealed) {
        // Never in the clear: the login is dropped instead.
        NV_ERROR(LOG_TARGET, "Failed to seal {}: {}", key, sealed.err().text);
        put_option(c, c.options, key, "");
        return;
      }
      put_option(c, c.options, key, std::string(sealed->begin(), sealed->end()));
    } else {
      put_option(c, c.options, key, value);
    }
  });
}

std::string LocalConfig::get_ui_option(const std::string& key) {
  return LOCAL_CONFIG().read([&](const LocalConfig& c) {
    return lookup_option_layers(FIXED_LOCAL_OPTIONS(), c.ui_options, DEFAULT_LOCAL_OPTIONS(), key).value_or("");
  });
}

void LocalConfig::set_ui_option(const std::string& key, const std::string& value) {
  LOCAL_CONFIG().write([&](LocalConfig& c) { put_option(c, c.ui_options, key, value); });
}

std::vector<std::string> LocalConfig::get_fav() { return read_field(LOCAL_CONFIG(), &LocalConfig::fav); }

void LocalConfig::set_fav(std::vector<std::string> fav) {
  write_field(LOCAL_CONFIG(), &LocalConfig::fav, std::move(fav), store_record);
}

std::string LocalConfig::get_remote_id() { return read_field(LOCAL_CONFIG(), &LocalConfig::remote_id); }

void LocalConfig::set_remote_id(const std::string& id) {
  write_field(LOCAL_CONFIG(), &LocalConfig::remote_id, id, store_record);
}

std::string LocalConfig::get_kb_layout_type() { return read_field(LOCAL_CONFIG(), &LocalConfig::kb_layout_type); }

void LocalConfig::set_kb_layout_type(const std::string& kb_layout_type) {
  // Written even when unchanged.
  LOCAL_CONFIG().write([&](LocalConfig& c) {
    c.kb_layout_type = kb_layout_type;
    store_record(c);
  });
}

}  // namespace vexo_common::config
