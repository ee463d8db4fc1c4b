#include "ui_interface/common_getter.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "event_hub/global_events.h"
#include "ipc/client_requests.h"
#include "platform/linux/session.h"
#include "scrap/drm/drmtap.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "vexo_common/config.h"
#include "vexo_common/config/permanent_password.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/trim.h"
#include "vexo_common/clock.h"

namespace ui_interface {

namespace cfg = vexo_common::config;

namespace {

constexpr const char* PLATFORM_TARGET = "libnorvalis::platform::linux";

std::atomic<std::int32_t>& TRANSFER_JOB_ID() {
  static std::atomic<std::int32_t> v{1};
  return v;
}

std::string text(bool b) { return b ? "true" : "false"; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void sync_permanent_password_logged() {
  if (auto st = ipc::sync_permanent_password_storage(); !st) vexo_common::log::ignored_failure(LOG_TARGET, st.error());
}

std::string permanent_password_set() {
  auto asked = ipc::get_config("permanent-password-set");
  if (asked && *asked && vexo_common::trim(**asked) == "Y") {
    sync_permanent_password_logged();
    return "true";
  }
  if (!asked || !*asked) NV_WARN("libnorvalis::ipc", "Failed to query permanent password state from daemon");
  if (!cfg::Config::get_permanent_password_storage().first.empty()) sync_permanent_password_logged();
  return "false";
}

std::string local_permanent_password_set() {
  sync_permanent_password_logged();
  const auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  return text(cfg::permanent_password::is_valid_permanent_password_storage(storage, !salt.empty()));
}

std::string shortcuts_inhibitor_permission() {
  const std::string app_id = platform::linux::get_desktop_file_name();
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    NV_DEBUG(PLATFORM_TARGET, "Failed to connect to session bus: {}", err ? err->message : "");
    if (err) g_error_free(err);
    return "false";
  }
  GVariant* r = g_dbus_connection_call_sync(
      conn, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
      "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "gnome", "shortcuts-inhibitor"),
      G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  g_object_unref(conn);
  if (!r) {
    NV_DEBUG(PLATFORM_TARGET, "Failed to query shortcuts inhibitor permission: {}", err ? err->message : "");
    if (err) g_error_free(err);
    return "false";
  }
  GVariant* dict = g_variant_get_child_value(r, 0);
  std::vector<std::string> keys;
  GVariantIter it;
  g_variant_iter_init(&it, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&s@as}", &key, &value)) {
    keys.emplace_back(key);
    g_variant_unref(value);
  }
  g_variant_unref(dict);
  g_variant_unref(r);
  const bool found = std::find(keys.begin(), keys.end(), app_id) != keys.end();
  std::string listed;
  for (const auto& k : keys) listed += (listed.empty() ? "\"" : ", \"") + k + "\"";
  NV_DEBUG(PLATFORM_TARGET, "Shortcuts inhibitor permission lookup: app_id={}, found={}, keys=[{}]", app_id, found,
           listed);
  return text(found);
}

// The permission store's error names that mean there is nothing to delete.
bool means_not_set(const std::string& error_name) {
  return error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error_name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error_name == "org.freedesktop.portal.Error.NotFound";
}

enum class LayoutMode { Logical, Physical, None };

bool is_gnome_desktop() {
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string s = d;
    std::size_t start = 0;
    for (;;) {
      const auto p = s.find(':', start);
      const std::string part = lower(s.substr(start, p - start));
      if (part == "gnome" || part == "unity") return true;
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  const char* session = std::getenv("DESKTOP_SESSION");
  return session && lower(session).find("gnome") != std::string::npos;
}

LayoutMode query_layout_mode() {
  if (!is_gnome_desktop()) return LayoutMode::None;
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    NV_WARN(PLATFORM_TARGET, "Failed to connect to the session bus for GNOME monitor layout: {}",
            err ? err->message : "");
    if (err) g_error_free(err);
    return LayoutMode::None;
  }
  GVariant* r = g_dbus_connection_call_sync(conn, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                            "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(conn);
  if (!r) {
    NV_WARN(PLATFORM_TARGET, "Failed to query GNOME monitor layout: {}", err ? err->message : "");
    if (err) g_error_free(err);
    return LayoutMode::None;
  }
  LayoutMode mode = LayoutMode::None;
  if (g_variant_n_children(r) < 4) {
    NV_WARN(PLATFORM_TARGET, "GNOME monitor layout reply is missing properties");
  } else {
    GVariant* props = g_variant_get_child_value(r, 3);
    if (!g_variant_is_of_type(props, G_VARIANT_TYPE("a{sv}"))) {
      NV_WARN(PLATFORM_TARGET, "Failed to read GNOME monitor layout properties: {}",
              g_variant_get_type_string(props));
    } else {
      GVariant* v = g_variant_lookup_value(props, "layout-mode", G_VARIANT_TYPE_UINT32);
      if (!v) {
        NV_WARN(PLATFORM_TARGET, "GNOME monitor layout reply has no layout-mode");
      } else {
        const guint32 n = g_variant_get_uint32(v);
        g_variant_unref(v);
        if (n == 1 || n == 3) {
          mode = LayoutMode::Logical;
        } else if (n == 2) {
          mode = LayoutMode::Physical;
        } else {
          NV_WARN(PLATFORM_TARGET, "GNOME monitor layout reply has unknown layout-mode {}", n);
        }
      }
    }
    g_variant_unref(props);
  }
  g_variant_unref(r);
  return mode;
}

std::string gnome_monitor_layout_mode() {
  struct Cache {
    std::optional<std::chrono::steady_clock::time_point> at;
    LayoutMode mode = LayoutMode::None;
  };
  static vexo_common::Locked<Cache> cache;
  const auto name = [](LayoutMode m) -> std::string {
    return m == LayoutMode::Logical ? "logical" : m == LayoutMode::Physical ? "physical" : "";
  };
  const auto now = vexo_common::system_clock()->now();
  {
    std::lock_guard lk(cache.lock);
    if (cache.value.at && (now < *cache.value.at || now - *cache.value.at < std::chrono::seconds(10)))
      return name(cache.value.mode);
  }
  const LayoutMode mode = query_layout_mode();
  cache.set(Cache{vexo_common::system_clock()->now(), mode});
  return name(mode);
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

vexo_common::Locked<std::map<std::string, DownloaderState>>& DOWNLOADERS() {
  static vexo_common::Locked<std::map<std::string, DownloaderState>> v;
  return v;
}

std::string downloader_status(const std::string& id) {
  DownloaderState copy;
  {
    auto& d = DOWNLOADERS();
    std::lock_guard lk(d.lock);
    auto it = d.value.find(id);
    if (it == d.value.end()) return "error:Downloader not found";
    const auto& s = it->second;
    copy.finished = s.finished;
    copy.total_size = s.total_size;
    copy.downloaded_size = s.downloaded_size;
    copy.path = s.path;
    copy.error = s.error;
    if (s.finished && !s.path) copy.data = s.data;
  }
  if (copy.path && !vexo_common::password_security::is_valid_utf8(*copy.path)) return "";
  nlohmann::ordered_json j;
  if (copy.finished && !copy.path) j["data"] = copy.data;
  if (copy.path) j["path"] = *copy.path;
  j["total_size"] = copy.total_size;
  j["downloaded_size"] = copy.downloaded_size;
  j["finished"] = copy.finished;
  if (copy.error) j["error"] = *copy.error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void clear_gnome_shortcuts_inhibitor_permission() {
  const std::string app_id = platform::linux::get_desktop_file_name();
  const bool flatpak = platform::linux::is_flatpak();
  NV_INFO(PLATFORM_TARGET, "Clearing shortcuts inhibitor permission for app_id: {}, is_flatpak: {}", app_id, flatpak);
  bool success = false;
  std::string msg;
  GError* err = nullptr;
  // A connection of this call alone, closed before the answer is posted.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* conn =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &err)
              : nullptr;
  g_free(address);
  if (!conn) {
    msg = err ? err->message : "cannot connect to the session bus";
  } else {
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "DeletePermission",
        g_variant_new("(sss)", "gnome", "shortcuts-inhibitor", app_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        3000, nullptr, &err);
    if (r) {
      g_variant_unref(r);
      NV_INFO(PLATFORM_TARGET, "Successfully cleared GNOME shortcuts inhibitor permission");
      success = true;
    } else {
      gchar* remote = err ? g_dbus_error_get_remote_error(err) : nullptr;
      const std::string name = remote ? remote : "";
      g_free(remote);
      if (means_not_set(name)) {
        NV_INFO(PLATFORM_TARGET, "GNOME shortcuts inhibitor permission was not set ({})", name);
        success = true;
      } else {
        if (err) g_dbus_error_strip_remote_error(err);
        msg = std::string("Failed to clear permission: ") + (err ? err->message : "");
      }
    }
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  if (err) g_error_free(err);
  const nlohmann::json event = {
      {"name", "clear-gnome-shortcuts-inhibitor-permission-res"}, {"success", success}, {"msg", msg}};
  event_hub::push_global_event("main", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string main_get_common(const std::string& key) {
  if (key == "transfer-job-id") return std::to_string(TRANSFER_JOB_ID().fetch_add(1));
  if (key == "is-printer-installed" || key == "is-support-printer-driver") return "false";
  if (key == "permanent-password-set") return permanent_password_set();
  if (key == "local-permanent-password-set") return local_permanent_password_set();
  if (key == "is-drm-capture-supported") {
    // The first question makes the process's one attempt to load it.
    scrap::drm::load_drmtap();
    return scrap::drm::DRMTAP().loaded() ? "true" : "false";
  }
  if (key == "settings-set-aside") {
    // The settings files this process could not read and kept aside, or
    // mended, for the main window to name: [{"file": path, "kept": path,
    // "report": what mending gave, when it was mended}, ...].
    vexo_common::config::take_untold_set_aside();
    nlohmann::json list = nlohmann::json::array();
    vexo_common::config::SET_ASIDE_FILES().with([&](const std::vector<vexo_common::config::SetAsideFile>& files) {
      for (const auto& f : files) {
        nlohmann::json entry = {{"file", f.file.string()}, {"kept", f.kept.string()}};
        if (!f.report.empty()) entry["report"] = f.report;
        list.push_back(std::move(entry));
      }
    });
    return list.dump();
  }
  if (key == "gnome-monitor-layout-mode") return gnome_monitor_layout_mode();
  if (key == "has-gnome-shortcuts-inhibitor-permission") return shortcuts_inhibitor_permission();
  if (key == "is-remote-modify-enabled-by-control-permissions") {
    const auto v = REMOTE_MODIFY_STATE().get();
    return v ? text(*v) : std::string();
  }
  static constexpr std::string_view kDownload = "download-data-";
  if (starts_with(key, kDownload)) {
    std::string id = key;
    for (auto p = id.find(kDownload); p != std::string::npos; p = id.find(kDownload)) id.erase(p, kDownload.size());
    return downloader_status(id);
  }
  if (starts_with(key, "verified-download-url-")) return "error:unsupported";
  return {};
}

}  // namespace ui_interface
