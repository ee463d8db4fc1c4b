#include "platform/wallpaper.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"

namespace platform::wallpaper {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.background";
constexpr const char* kWallpaperLogTarget = "libnorvalis::platform::linux";
// The keys that make up the wallpaper; "picture-uri-dark" only where the
// installed schema has it.
constexpr const char* kKeys[] = {"picture-uri", "picture-uri-dark", "picture-options"};

bool gnome_settings_desktop(std::string_view desktop) {
  return desktop.find("GNOME") != std::string_view::npos || desktop == "Unity" || desktop == "Pantheon";
}

// The background settings, or an error naming why there are none.
vexo_common::Result<GSettings*> background_settings() {
  const std::string desktop = current_desktop();
  if (!desktop_listed(desktop)) return vexo_common::Err("unsupported desktop: \"" + desktop + "\"");
  if (!gnome_settings_desktop(desktop)) return vexo_common::Err("the wallpaper of " + desktop + " is not supported");
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return vexo_common::Err(std::string("the settings schema ") + kSchema + " is not installed");
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

bool has_key(GSettings* settings, const char* key) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  const bool has = schema && g_settings_schema_has_key(schema, key);
  if (schema) g_settings_schema_unref(schema);
  return has;
}

}  // namespace

struct WallpaperRemover::Saved {
  GSettings* settings = nullptr;
  std::vector<std::pair<std::string, GVariant*>> values;
  ~Saved() {
    for (auto& [key, value] : values) g_variant_unref(value);
    if (settings) g_object_unref(settings);
  }
  void restore() const {
    for (const auto& [key, value] : values) {
      if (!g_settings_set_value(settings, key.c_str(), value))
        NV_WARN(kWallpaperLogTarget, "Failed to restore the wallpaper setting {}", key);
    }
    g_settings_sync();
  }
};

namespace {

// The removers whose wallpaper is still removed. A process that ends while
// one is (its owner still waiting to drop it) puts the wallpaper back on its
// way out, so the user's desktop is never left without it. Never destroyed:
// the exit handler may run after static objects are gone.
struct Pending {
  std::mutex mu;
  std::vector<const WallpaperRemover::Saved*> saved;
};
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

void restore_pending_at_exit() {
  Pending& p = pending();
  std::lock_guard lk(p.mu);
  for (const auto* saved : p.saved) saved->restore();
  p.saved.clear();
}

void add_pending(const WallpaperRemover::Saved* saved) {
  static std::once_flag once;
  Pending& p = pending();
  // The UI process ends by quick_exit (a host server may run inside it).
  std::call_once(once, [] {
    std::atexit(restore_pending_at_exit);
    std::at_quick_exit(restore_pending_at_exit);
  });
  std::lock_guard lk(p.mu);
  p.saved.push_back(saved);
}

// Restores `saved` unless the exit handler already did.
void restore_once(const WallpaperRemover::Saved* saved) {
  Pending& p = pending();
  std::lock_guard lk(p.mu);
  auto it = std::find(p.saved.begin(), p.saved.end(), saved);
  if (it == p.saved.end()) return;
  p.saved.erase(it);
  saved->restore();
}

}  // namespace

bool desktop_listed(std::string_view desktop) {
  return desktop.find("GNOME") != std::string_view::npos || desktop == "XFCE" || desktop == "Unity" ||
         desktop == "Pantheon";
}

std::string current_desktop() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  return v ? v : "";
}

vexo_common::Result<std::string> current_wallpaper() {
  auto settings = background_settings();
  if (!settings.ok()) return settings.err();
  gchar* uri = g_settings_get_string(settings.value(), "picture-uri");
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(settings.value());
  return out;
}

vexo_common::Result<std::unique_ptr<WallpaperRemover>> WallpaperRemover::create() {
  const auto started = vexo_common::machine_now();
  auto settings = background_settings();
  if (!settings.ok()) return settings.err();
  auto saved = std::make_unique<Saved>();
  saved->settings = settings.value();
  std::map<std::string, std::string> texts;
  for (const char* key : kKeys) {
    if (!has_key(saved->settings, key)) continue;
    GVariant* value = g_settings_get_value(saved->settings, key);
    saved->values.emplace_back(key, value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) texts[key] = g_variant_get_string(value, nullptr);
  }
  // Nothing to take away. Above all a second remover while one is active
  // would save the plain colour, and put it back over the picture should it
  // be dropped last.
  const bool no_picture = texts["picture-uri"].empty() && texts["picture-uri-dark"].empty();
  if (no_picture || texts["picture-options"] == "none") return vexo_common::Err("already solid color");
  // No picture: the desktop shows its primary colour.
  if (!g_settings_set_string(saved->settings, "picture-options", "none"))
    return vexo_common::Err("the wallpaper settings cannot be written");
  g_settings_sync();
  add_pending(saved.get());
  const std::string dark =
      has_key(saved->settings, "picture-uri-dark") ? "\"" + texts["picture-uri-dark"] + "\"" : std::string("none");
  NV_INFO(kWallpaperLogTarget, "created wallpaper remover,  old_path: \"{}\", old_path_dark: {}, elapsed: {} ms",
          texts["picture-uri"], dark,
          std::chrono::duration_cast<std::chrono::milliseconds>(vexo_common::machine_now() - started).count());
  return std::unique_ptr<WallpaperRemover>(new WallpaperRemover(std::move(saved)));
}

WallpaperRemover::WallpaperRemover(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

WallpaperRemover::~WallpaperRemover() { restore_once(saved_.get()); }

}  // namespace platform::wallpaper
