#include "tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "common/process.h"
#include "ipc/ipc_fs.h"
#include "tray/indicator.h"
#include "lang/lang.h"
#include "server/startup/mediator_cycles.h"
#include "server/startup/service_install.h"
#include "ui_interface/dbus.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace tray {

using vexo_common::Err;
using vexo_common::Result;

namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

IconImage to_rgba(GdkPixbuf* decoded) {
  Pixbuf with_alpha(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  IconImage out;
  if (!with_alpha) return out;
  GdkPixbuf* p = with_alpha.get();
  out.width = gdk_pixbuf_get_width(p);
  out.height = gdk_pixbuf_get_height(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_read_pixels(p);
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    std::copy_n(px + std::size_t(y) * stride, std::size_t(out.width) * 4, out.rgba.begin() + std::size_t(y) * out.width * 4);
  }
  return out;
}

std::optional<IconImage> decode_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  GError* error = nullptr;
  Pixbuf p(gdk_pixbuf_new_from_file(file.c_str(), &error));
  if (error) g_error_free(error);
  if (!p) return std::nullopt;
  IconImage img = to_rgba(p.get());
  if (img.rgba.empty()) return std::nullopt;
  return img;
}

std::optional<IconImage> decode_ico(std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &error);
  if (!loader) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  const bool fed = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                   gdk_pixbuf_loader_close(loader, &error);
  if (error) g_error_free(error);
  std::optional<IconImage> out;
  if (fed) {
    if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out = to_rgba(p);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  if (out && out->rgba.empty()) out.reset();
  return out;
}

// The indicator takes an icon file, not pixels: a PNG in this user's private
// runtime folder.
Result<std::string> write_icon_file(const IconImage& icon) {
  const std::string channel = vexo_common::config::Config::ipc_path("");
  if (channel.empty()) return Err("no private runtime folder for the tray icon");
  if (auto dir = ipc::open_parent_dir(channel, ""); !dir) return Err(dir.error());
  const std::string file = (std::filesystem::path(channel).parent_path() / "tray-icon.png").string();
  Pixbuf p(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                    icon.width * 4, nullptr, nullptr));
  GError* error = nullptr;
  if (!p || !gdk_pixbuf_save(p.get(), file.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "cannot encode the icon";
    if (error) g_error_free(error);
    return Err("Failed to write the tray icon " + file + ": " + why);
  }
  return file;
}

// What ends the process is told on standard error too: it is started from
// a terminal or an autostart entry, where nobody reads the log.
void fail_loudly(const std::string& why) {
  NV_ERROR(LOG_TARGET, "{}", why);
  std::fprintf(stderr, "norvalis: %s\n", why.c_str());
}

std::string translate(std::string_view key) { return lang::translate_with_system_locale(key); }

// What the loop keeps for the life of the process.
struct TrayState {
  IconImage icon;
  std::vector<MenuItem> items;
  std::deque<std::string> clicked;  // ids of activated items not handled yet
  bool shown = false;
  bool no_library = false;
  std::string icon_themes;  // where the one-colour icon is; empty: the pixels are shown
  GDBusConnection* bus = nullptr;  // held for the process's life; null: none could be had
  GObject* indicator = nullptr;
  pid_t server_pid = 0;       // the host server the icon stands for; 0: none ran at the start
  std::string item_path;      // where the library serves the item
  bool host_present = false;  // the tray host's name has an owner
  bool registered = false;    // this process registered the item with the present host
};

constexpr const char* kTrayHost = "org.kde.StatusNotifierWatcher";

// The library watches for the tray host and asks for its own session bus
// connection at the same time. When the host is seen first (a loaded
// machine), the library asks for the host on the connection it does not have
// yet and never registers the icon: the tray host would never show it. So
// the tray registers the item itself with a present host once the library
// serves it on the bus without having reached the host; a host takes a
// second registration of the same item as the one it has.
std::string item_path_of(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

// Whether the library serves the item on the bus yet: the path cannot be
// taken for the interface a second time.
bool item_served(const TrayState& state) {
  static GDBusNodeInfo* node =
      g_dbus_node_info_new_for_xml("<node><interface name='org.kde.StatusNotifierItem'/></node>", nullptr);
  if (!node) return false;
  GError* err = nullptr;
  const guint id =
      g_dbus_connection_register_object(state.bus, state.item_path.c_str(), node->interfaces[0], nullptr, nullptr, nullptr, &err);
  if (id) {
    g_dbus_connection_unregister_object(state.bus, id);
    return false;
  }
  const bool taken = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_EXISTS);
  g_error_free(err);
  return taken;
}

void on_item_registered(GObject* bus, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  if (GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &err)) g_variant_unref(r);
  if (err) {
    NV_WARN(LOG_TARGET, "Failed to register the tray icon with the tray host: {}", err->message);
    g_error_free(err);
  }
}

void register_if_missed(TrayState& state) {
  if (!state.indicator || !state.host_present || state.registered) return;
  gboolean connected = FALSE;
  g_object_get(state.indicator, "connected", &connected, nullptr);
  if (connected || !item_served(state)) return;
  state.registered = true;
  NV_INFO(LOG_TARGET, "Registering the tray icon with the tray host, which the indicator library has not reached");
  g_dbus_connection_call(state.bus, kTrayHost, "/StatusNotifierWatcher", kTrayHost, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", state.item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_item_registered, nullptr);
}

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& state = *static_cast<TrayState*>(data);
  state.host_present = true;
  state.registered = false;
}

void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& state = *static_cast<TrayState*>(data);
  state.host_present = false;
  state.registered = false;
}

// The indicator library asks for the session bus once, without a deadline of
// its own or a second try: a bus slow to let this process in (a loaded
// machine) would leave the icon unregistered for good, and nobody told. The
// bus is got here first, a few times, and the library then shares that
// connection.
bool connect_session_bus(TrayState& state) {
  std::string why;
  for (int attempt = 0; attempt < 3 && !state.bus; ++attempt) {
    GError* err = nullptr;
    state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (err) {
      why = err->message;
      NV_WARN(LOG_TARGET, "Cannot connect to the session bus (attempt {}): {}", attempt + 1, why);
      g_error_free(err);
    }
  }
  if (!state.bus) fail_loudly("Failed to create tray icon: cannot connect to the session bus: " + why);
  return state.bus != nullptr;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<TrayState*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "norvalis-item"));
  if (id) state->clicked.emplace_back(id);
}

// An installed program (in <prefix>/lib/norvalis) names its one-colour icon
// in <prefix>/share/icons, which the panel tints to its theme as it does its
// own icons; run from anywhere else, the tray shows the UI icon's pixels.
constexpr const char* kSymbolicIcon = "norvalis-symbolic";
std::string installed_icon_themes(const std::optional<std::filesystem::path>& exe_dir) {
  if (!exe_dir || exe_dir->empty()) return {};
  const std::filesystem::path themes = exe_dir->parent_path().parent_path() / "share" / "icons";
  std::error_code ec;
  const bool has = std::filesystem::is_regular_file(
      themes / "hicolor" / "symbolic" / "apps" / (std::string(kSymbolicIcon) + ".svg"), ec);
  return has ? themes.string() : std::string();
}

void show_icon(TrayState& state) {
  state.shown = true;
  auto fail = [](const std::string& why) { NV_ERROR(LOG_TARGET, "Failed to create tray icon: {}", why); };
  auto indicator = Indicator::load();
  if (!indicator) {
    // Without the library there is no tray to show the icon in.
    fail_loudly(indicator.error());
    state.no_library = true;
    gtk_main_quit();
    return;
  }
  if (!connect_session_bus(state)) {
    gtk_main_quit();
    return;
  }
  std::string icon = kSymbolicIcon;
  if (!indicator->takes_theme_path()) state.icon_themes.clear();
  if (state.icon_themes.empty()) {
    auto file = write_icon_file(state.icon);
    if (!file) return fail(file.error());
    icon = *file;
  }
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& it : state.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(it.text.c_str());
    g_object_set_data_full(G_OBJECT(w), "norvalis-item", g_strdup(it.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), &state);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  const std::string app = vexo_common::config::app_name();
  auto shown = indicator->show(app, icon, title(app, translate), menu, state.icon_themes);
  if (!shown) return fail(shown.error());
  state.indicator = G_OBJECT(*shown);
  state.item_path = item_path_of(app);
  g_bus_watch_name_on_connection(state.bus, kTrayHost, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                                 on_host_vanished, &state, nullptr);
}

// The icon says the service runs: it goes with the host server it stands
// for. That is the tray's parent when a host server started it, else the
// host server running as it starts (a main window started it beside one).
// When that one ends, another host server running then takes its place (its
// own tray soon replaces this one); with none, the tray ends. A tray started
// where no host server runs at all stays as it is.
bool is_host_server(const common::ProcessInfo& p) {
  auto exe = common::current_exe();
  return common::process_matches(p, common::program_key(exe ? exe->string() : std::string()), getpid(), std::nullopt,
                                 "--server", false);
}

std::optional<pid_t> running_host_server() {
  if (const pid_t parent = getppid(); parent > 1 && is_host_server(platform::linux::read_process(parent))) return parent;
  for (const auto& p : common::process_snapshot())
    if (is_host_server(p)) return p.pid;
  return std::nullopt;
}

gboolean on_host_server_gone(gint fd, GIOCondition, gpointer data);

// Watches a host server running now; false when none runs.
bool follow_host_server(TrayState& state) {
  // A host server that ends between the look and the watch is looked past.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::optional<pid_t> pid = running_host_server();
    if (!pid) return false;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
    if (fd < 0) continue;
    if (!is_host_server(platform::linux::read_process(*pid))) {
      close(fd);
      continue;
    }
    state.server_pid = *pid;
    g_unix_fd_add(fd, G_IO_IN, on_host_server_gone, &state);
    return true;
  }
  return false;
}

gboolean on_host_server_gone(gint fd, GIOCondition, gpointer data) {
  auto& state = *static_cast<TrayState*>(data);
  close(fd);
  const pid_t gone = state.server_pid;
  if (follow_host_server(state)) {
    NV_INFO(LOG_TARGET, "The host server (process {}) has ended; the tray now follows process {}", gone,
            state.server_pid);
  } else {
    NV_INFO(LOG_TARGET, "The host server (process {}) has ended: the service no longer runs, and the tray ends",
            gone);
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

// Every 100 ms, and once at the start: the loop's wake-up, so that clicks
// are handled at least ten times a second.
gboolean handle_tray_event(gpointer data) {
  auto& state = *static_cast<TrayState*>(data);
  if (!state.shown) show_icon(state);
  register_if_missed(state);
  while (!state.clicked.empty()) {
    const std::string id = std::move(state.clicked.front());
    state.clicked.pop_front();
    if (id == kStopItem) {
      // Answers false without systemctl: nothing is left to show.
      if (!server::service_install::uninstall_service(false)) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
    } else if (id == kOpenItem) {
      open_main_window();
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::filesystem::path ui_icon_path(const std::filesystem::path& exe_dir) {
  return exe_dir / "data" / "assets" / "icon.png";
}

Result<IconImage> prepare_icon(const std::optional<std::filesystem::path>& exe_dir) {
  std::optional<IconImage> from_file;
  if (exe_dir && !exe_dir->empty()) from_file = decode_file(ui_icon_path(*exe_dir));
  // Decoded even when the file is there: a build whose own icon is broken
  // shows no tray at all.
  std::optional<IconImage> builtin = decode_ico(builtin_icon_ico());
  if (!builtin) return Err("Failed to open icon path");
  return from_file ? std::move(*from_file) : std::move(*builtin);
}

std::vector<MenuItem> menu_items(bool hide_stop_service,
                                 const std::function<std::string(std::string_view)>& translate) {
  std::vector<MenuItem> items{{kOpenItem, translate("Open")}};
  if (!hide_stop_service) items.push_back({kStopItem, translate("Stop service")});
  return items;
}

std::string title(const std::string& app_name, const std::function<std::string(std::string_view)>& translate) {
  return app_name + " " + translate("Service is running");
}

void open_main_window() {
  if (!ui_interface::invoke_new_connection(common::get_uri_prefix())) return;  // the main window took it
  if (auto child = common::run_me({})) {
    server::ChildProcess started;
    started.pid = *child;
    server::add_child_process(std::move(started));
  }
}

int start_tray() {
  if (common::get_buildin_option("hide-tray") == "Y") return 0;
  // Collects the main windows the tray starts, while the tray runs.
  server::ChildReaper reaper;
  std::optional<std::filesystem::path> exe_dir;
  if (auto exe = common::current_exe(); exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  auto icon = prepare_icon(exe_dir);
  if (!icon) {
    NV_DEBUG(LOG_TARGET, "{}, {}:{}", icon.error(), __FILE__, __LINE__);
    return 1;
  }
  // The tray draws nothing with OpenGL, yet GDK loads the GL driver when it
  // opens the display: a software rasteriser on a machine without a GPU,
  // over 40 MB resident for the life of the host server. Its switch is read
  // here once and taken back for the main windows the tray starts.
  const bool gl_switch_ours = !std::getenv("GDK_GL");
  if (gl_switch_ours) setenv("GDK_GL", "disable", 0);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (gl_switch_ours) unsetenv("GDK_GL");
  if (!opened) {
    fail_loudly("Failed to create tray icon: cannot open display");
    return 1;
  }
  static TrayState state;  // the loop's callbacks keep pointers to it
  state.icon = std::move(*icon);
  state.icon_themes = installed_icon_themes(exe_dir);
  state.items = menu_items(common::get_buildin_option("hide-stop-service") == "Y", translate);
  if (!follow_host_server(state)) NV_INFO(LOG_TARGET, "No host server runs: the tray shows the icon all the same");
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer d) {
    handle_tray_event(d);
    return G_SOURCE_REMOVE;
  }, &state, nullptr);
  g_timeout_add(100, handle_tray_event, &state);
  gtk_main();
  return state.no_library || !state.bus ? 1 : 0;
}

}  // namespace tray
