#include "vexo_common/config/user_default.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "vexo_common/config_lazy.h"
#include "vexo_common/config_toml.h"
#include "vexo_common/log.h"
#include "vexo_common/number_text.h"

namespace fs = std::filesystem;

namespace vexo_common::config {
namespace {

using LoadedDefaults = std::pair<UserDefaultConfig, Instant>;

// The clock the cache's age is read from (a test's manual clock).
Locked<std::shared_ptr<Clock>>& USER_DEFAULT_CLOCK() {
  static Locked<std::shared_ptr<Clock>> c{system_clock()};
  return c;
}

Instant now() { return USER_DEFAULT_CLOCK().get()->now(); }

// String entries of a TOML table; entries of other types are skipped.
OptionMap string_entries(const toml::table& t, std::string_view key) {
  OptionMap out;
  if (const auto* sub = t.get_as<toml::table>(key)) {
    for (auto&& [k, v] : *sub) {
      if (const auto* s = v.as_string()) out.emplace(std::string(k.str()), s->get());
    }
  }
  return out;
}

std::string write_table(std::string_view name, const OptionMap& map) {
  toml_io::Writer w;
  w.table(name);
  for (const auto& [k, v] : map) w.string(k, v);
  return w.text();
}

// Shortest decimal text that reads back as the same number, without exponent.
std::string shortest_decimal(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

std::string number_in_range(const std::optional<std::string>& raw, double lo, double hi, double fallback) {
  std::optional<double> v = raw ? parse_decimal<double>(*raw) : std::nullopt;
  if (!v || std::isnan(*v) || *v < lo || *v > hi) return shortest_decimal(fallback);
  return shortest_decimal(*v);
}

std::string integer_in_range(const std::optional<std::string>& raw, std::int32_t lo, std::int32_t hi) {
  std::optional<std::int32_t> v = raw ? parse_decimal<std::int32_t>(*raw) : std::nullopt;
  if (!v || *v < lo || *v > hi) return "100";
  return std::to_string(*v);
}

std::string one_of(const std::optional<std::string>& raw, std::initializer_list<std::string_view> kept,
                   std::string_view fallback) {
  if (raw) {
    for (auto k : kept)
      if (*raw == k) return *raw;
  }
  return std::string(fallback);
}

std::string normalise(const std::string& key, const std::optional<std::string>& raw) {
  if (key == "view_style") return one_of(raw, {"adaptive"}, "original");
  if (key == "scroll_style") return one_of(raw, {"scrolledge", "scrollbar"}, "scrollauto");
  if (key == "image_quality") return one_of(raw, {"best", "low", "custom"}, "balanced");
  if (key == "codec-preference") return one_of(raw, {"vp8", "vp9", "av1", "h264", "h265"}, "auto");
  if (key == "enable-file-copy-paste") return one_of(raw, {"", "N"}, "Y");
  if (key == "custom-fps") return number_in_range(raw, 5, 120, 30);
  if (key == "custom_image_quality") return number_in_range(raw, 10, 4095, 50);
  if (key == "trackpad-speed") return integer_in_range(raw, 10, 1000);
  if (key == "edge-scroll-edge-thickness") return integer_in_range(raw, 20, 150);
  return raw.value_or("");
}

}  // namespace

// ---- per-peer display defaults ---------------------------------------------------

std::optional<UserDefaultConfig> UserDefaultConfig::from_toml(std::string_view text) {
  auto t = toml_io::parse(text);
  if (!t) return std::nullopt;
  return UserDefaultConfig{string_entries(*t, "options")};
}

std::optional<std::string> UserDefaultConfig::to_toml() const { return write_table("options", options); }

UserDefaultConfig UserDefaultConfig::load() {
  return load_path<UserDefaultConfig>(Config::file_with_suffix("_default"));
}

void UserDefaultConfig::store(const UserDefaultConfig& rec) {
  if (auto err = store_path(Config::file_with_suffix("_default"), rec)) {
    NV_ERROR(LOG_TARGET, "Failed to store _default config: {}", err->text());
    return;
  }
  // What was just stored is what this process reads next, not the copy it
  // read less than a second ago (a page rebuilt after a choice showed the
  // choice before it).
  USER_DEFAULT_CONFIG().write([&](LoadedDefaults& loaded) { loaded = {rec, now()}; });
}

RwLocked<std::pair<UserDefaultConfig, Instant>>& USER_DEFAULT_CONFIG() {
  return lazy_cell<LoadedDefaults>().get([] { return LoadedDefaults{UserDefaultConfig::load(), now()}; });
}

std::string UserDefaultConfig::get(const std::string& key) {
  auto raw = USER_DEFAULT_CONFIG().write([&](LoadedDefaults& loaded) {
    auto t = now();
    if (t - loaded.second > std::chrono::seconds(1)) loaded = {load(), t};
    return lookup_option_layers(FIXED_DISPLAY_OPTIONS(), loaded.first.options, DEFAULT_DISPLAY_OPTIONS(), key);
  });
  return normalise(key, raw);
}

// ---- status store -----------------------------------------------------------

std::optional<Status> Status::from_toml(std::string_view text) {
  auto t = toml_io::parse(text);
  if (!t) return std::nullopt;
  return Status{string_entries(*t, "values")};
}

std::optional<std::string> Status::to_toml() const { return write_table("values", values); }

RwLocked<Status>& STATUS_CONFIG() {
  return lazy_cell<Status>().get([] { return load_path<Status>(Config::file_with_suffix("_status")); });
}

std::string Status::get(const std::string& key) {
  return STATUS_CONFIG().read([&](const Status& s) {
    auto it = s.values.find(key);
    return it == s.values.end() ? std::string() : it->second;
  });
}

void Status::set(const std::string& key, const std::string& value) {
  if (get(key) == value) return;
  STATUS_CONFIG().write([&](Status& s) {
    s.values[key] = value;
    if (auto err = store_path(Config::file_with_suffix("_status"), s))
      NV_ERROR(LOG_TARGET, "Failed to store _status config: {}", err->text());
  });
}

// ---- test support -------------------------------------------------------------

void set_user_default_clock_for_tests(std::shared_ptr<Clock> clock) {
  USER_DEFAULT_CLOCK().set(clock ? std::move(clock) : system_clock());
}

void reset_user_default_and_status_for_tests() {
  lazy_cell<LoadedDefaults>().reset();
  lazy_cell<Status>().reset();
}

}  // namespace vexo_common::config
