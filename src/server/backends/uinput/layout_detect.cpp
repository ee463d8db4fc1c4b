#include "server/backends/uinput/layout_detect.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "vexo_common/clock.h"
#include "vexo_common/trim.h"

namespace server::uinput_layout {

using vexo_common::Err;
using vexo_common::Result;

namespace {

constexpr int kCallMs = 250;

DetectionError failed(std::string text) { return DetectionError{DetectionError::Kind::Failed, std::move(text)}; }
DetectionError indeterminate(std::string text) {
  return DetectionError{DetectionError::Kind::UnreliableSource, std::move(text)};
}

std::string take_error(GError* e) {
  std::string t = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return t;
}

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  void operator()(GSettings* s) const { g_object_unref(s); }
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
template <class T>
using Own = std::unique_ptr<T, Unref>;

Result<Own<GDBusConnection>> private_connection(const std::string& address, bool message_bus) {
  GError* err = nullptr;
  const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          (message_bus ? G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION : 0));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) return Err(take_error(err));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Own<GDBusConnection>(c);
}

Result<Own<GVariant>> call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                           const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallMs, nullptr, &err);
  if (!r) return Err(take_error(err));
  return Own<GVariant>(r);
}

std::string invalid(const char* key) { return std::string("Invalid GNOME setting ") + key; }
std::string missing(const char* key) { return std::string("Missing GNOME setting ") + key; }

Own<GSettingsSchema> schema_of(GSettings* s) {
  GSettingsSchema* schema = nullptr;
  g_object_get(s, "settings-schema", &schema, nullptr);
  return Own<GSettingsSchema>(schema);
}

using Source = std::pair<std::string, std::string>;

Result<std::vector<Source>> read_gnome_input_sources(GSettings* s, const char* key) {
  if (!g_settings_schema_has_key(schema_of(s).get(), key)) return Err(missing(key));
  Own<GVariant> v(g_settings_get_value(s, key));
  if (!g_variant_is_container(v.get())) return Err(invalid(key));
  std::vector<Source> out;
  const gsize n = g_variant_n_children(v.get());
  for (gsize i = 0; i < n; ++i) {
    Own<GVariant> e(g_variant_get_child_value(v.get(), i));
    if (!g_variant_is_of_type(e.get(), G_VARIANT_TYPE_TUPLE) || g_variant_n_children(e.get()) < 2) return Err(invalid(key));
    Own<GVariant> a(g_variant_get_child_value(e.get(), 0)), b(g_variant_get_child_value(e.get(), 1));
    if (!g_variant_is_of_type(a.get(), G_VARIANT_TYPE_STRING) || !g_variant_is_of_type(b.get(), G_VARIANT_TYPE_STRING))
      return Err(invalid(key));
    out.emplace_back(g_variant_get_string(a.get(), nullptr), g_variant_get_string(b.get(), nullptr));
  }
  return out;
}

Result<std::string> read_file_text(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Err(path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result<std::string> machine_id() {
  std::error_code ec;
  const char* path = std::filesystem::exists("/var/lib/dbus/machine-id", ec) ? "/var/lib/dbus/machine-id" : "/etc/machine-id";
  auto text = read_file_text(path);
  if (!text) return text.err();
  return vexo_common::trim(*text);
}

Result<std::string> ibus_address() {
  if (const char* a = std::getenv("IBUS_ADDRESS")) {
    if (!g_utf8_validate(a, -1, nullptr)) return Err("Invalid IBus address");
    return std::string(a);
  }
  std::string file;
  if (const char* f = std::getenv("IBUS_ADDRESS_FILE")) {
    file = f;
  } else {
    auto id = machine_id();
    if (!id) return id.err();
    const char* wd = std::getenv("WAYLAND_DISPLAY");
    if (!wd || !g_utf8_validate(wd, -1, nullptr)) return Err("WAYLAND_DISPLAY is not set");
    file = std::string(g_get_user_config_dir()) + "/ibus/bus/" + *id + "-unix-" + wd;
  }
  auto text = read_file_text(file);
  if (!text) return text.err();
  if (!g_utf8_validate(text->data(), gssize(text->size()), nullptr)) return Err(file + ": not UTF-8 text");
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 13 && line.starts_with("IBUS_ADDRESS=")) return line.substr(13);
  }
  return Err("IBus address file contains no address");
}

// The layout and variant of the selected IBus engine; none when the engine
// has no layout of its own (the compositor's keymap applies then).
std::variant<std::optional<std::pair<std::string, std::string>>, DetectionError> ibus_layout(const std::string& engine) {
  auto addr = ibus_address();
  if (!addr) return failed(addr.error());
  auto bus = private_connection(*addr, false);
  if (!bus) return failed(bus.error());
  auto hello = call(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr);
  if (!hello) return failed(hello.error());
  if (!g_variant_is_of_type(hello->get(), G_VARIANT_TYPE("(s)"))) return failed("Invalid reply to Hello");
  auto got = call(bus->get(), "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"));
  if (!got) return failed(got.error());
  if (!g_variant_is_of_type(got->get(), G_VARIANT_TYPE("(v)"))) return failed("Invalid IBus engine reply");
  Own<GVariant> outer(g_variant_get_child_value(got->get(), 0));
  Own<GVariant> v1(g_variant_get_variant(outer.get()));
  if (!g_variant_is_of_type(v1.get(), G_VARIANT_TYPE_VARIANT)) return failed("Invalid IBus engine reply");
  Own<GVariant> desc(g_variant_get_variant(v1.get()));
  if (!g_variant_is_container(desc.get())) return failed("Invalid IBus engine description");
  auto field = [&](gsize n) -> std::optional<std::string> {
    if (n >= g_variant_n_children(desc.get())) return std::nullopt;
    Own<GVariant> m(g_variant_get_child_value(desc.get(), n));
    if (!g_variant_is_of_type(m.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(m.get(), nullptr));
  };
  auto bad = [](int n) { return failed("Invalid IBus engine field " + std::to_string(n)); };
  auto kind = field(0);
  if (!kind) return bad(0);
  if (*kind != "IBusEngineDesc") return failed("IBus returned an unexpected engine description");
  auto name = field(2);
  if (!name) return bad(2);
  if (*name != engine) return indeterminate("MRU-selected IBus engine is not currently active");
  auto layout = field(9);
  if (!layout) return bad(9);
  if (layout->empty() || *layout == "default") return std::nullopt;
  auto variant = field(14);
  if (!variant) return bad(14);
  return std::make_pair(*layout, *variant == "default" ? std::string() : *variant);
}

Detection compositor_keymap(std::optional<std::uint32_t> group) {
  auto keymap = read_wayland_keymap();
  if (!keymap) return failed(keymap.error());
  return LayoutSource(LayoutKeymap{LayoutKeymap::Origin::Compositor, std::move(*keymap), group});
}

// ---- the Wayland keymap ------------------------------------------------------------

struct WaylandRead {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::optional<Result<std::string>> result;
};

void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* r = static_cast<WaylandRead*>(data);
  auto read = [&]() -> Result<std::string> {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return Err("Wayland compositor did not provide an XKB keyboard map");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err(std::strerror(errno));
    if (std::uint64_t(st.st_size) < size) return Err("Wayland keyboard map is shorter than its advertised size");
    std::string text(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, text.data() + done, size - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(std::strerror(errno));
      if (n == 0) return Err("Wayland keyboard map ended early");
      done += std::size_t(n);
    }
    if (size == 0 || text.back() != '\0' || text.find('\0') != size - 1) return Err("Wayland keyboard map is not one NUL-terminated text");
    return text;
  };
  r->result = read();
  ::close(fd);
}
void kb_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void kb_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void kb_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void kb_mods(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void kb_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {on_keymap, kb_enter, kb_leave, kb_key, kb_mods, kb_repeat};

void on_caps(void* data, wl_seat* seat, uint32_t caps) {
  auto* r = static_cast<WaylandRead*>(data);
  constexpr uint32_t kAll = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD | WL_SEAT_CAPABILITY_TOUCH;
  if ((caps & ~kAll) || !(caps & WL_SEAT_CAPABILITY_KEYBOARD) || r->keyboard) return;
  r->keyboard = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(r->keyboard, &kKeyboardListener, r);
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_caps, on_seat_name};

void on_global(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
  auto* r = static_cast<WaylandRead*>(data);
  if (r->seat || std::strcmp(iface, "wl_seat") != 0) return;
  r->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, std::min<uint32_t>(version, 7)));
  wl_seat_add_listener(r->seat, &kSeatListener, r);
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

Result<bool> dbus_name_has_owner(GDBusConnection* bus, const std::string& name) {
  auto r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", name.c_str()));
  if (!r) return r.err();
  if (!g_variant_is_of_type(r->get(), G_VARIANT_TYPE("(b)"))) return Err("Invalid reply to NameHasOwner");
  gboolean owned = FALSE;
  g_variant_get(r->get(), "(b)", &owned);
  return bool(owned);
}

Detection detect_gnome_layout(GSettings* s) {
  auto sources = read_gnome_input_sources(s, "sources");
  if (!sources) return failed(sources.error());
  auto schema = schema_of(s);
  if (sources->size() >= 2) {
    if (!g_settings_schema_has_key(schema.get(), "per-window")) return failed(missing("per-window"));
    Own<GVariant> pw(g_settings_get_value(s, "per-window"));
    if (!g_variant_is_of_type(pw.get(), G_VARIANT_TYPE_BOOLEAN)) return failed(invalid("per-window"));
    if (g_variant_get_boolean(pw.get()))
      return indeterminate("GNOME per-window input sources cannot be determined from persisted MRU");
  }
  auto mru = read_gnome_input_sources(s, "mru-sources");
  if (!mru) return failed(mru.error());
  std::optional<Source> selected;
  for (const auto& m : *mru) {
    if (std::find(sources->begin(), sources->end(), m) != sources->end()) {
      selected = m;
      break;
    }
  }
  if (!selected && !sources->empty()) selected = sources->front();
  std::string layout = "us", variant;
  if (selected) {
    if (selected->first == "xkb") {
      const auto plus = selected->second.find('+');
      layout = selected->second.substr(0, plus);
      variant = plus == std::string::npos ? "" : selected->second.substr(plus + 1);
    } else if (selected->first == "ibus") {
      auto found = ibus_layout(selected->second);
      if (auto* e = std::get_if<DetectionError>(&found)) return *e;
      auto& names = std::get<0>(found);
      if (!names) return compositor_keymap(std::nullopt);
      layout = names->first;
      variant = names->second;
    } else {
      return failed("Unsupported GNOME input source type: " + selected->first);
    }
    if (layout.empty()) return failed("GNOME input source has an empty layout");
  }
  if (!g_settings_schema_has_key(schema.get(), "xkb-options")) return failed(missing("xkb-options"));
  Own<GVariant> opts(g_settings_get_value(s, "xkb-options"));
  if (!g_variant_is_of_type(opts.get(), G_VARIANT_TYPE_STRING_ARRAY)) return failed(invalid("xkb-options"));
  std::string options;
  for (gsize i = 0; i < g_variant_n_children(opts.get()); ++i) {
    Own<GVariant> o(g_variant_get_child_value(opts.get(), i));
    if (!options.empty()) options += ',';
    options += g_variant_get_string(o.get(), nullptr);
  }
  std::string model;
  if (g_settings_schema_has_key(schema.get(), "xkb-model")) {
    Own<GVariant> m(g_settings_get_value(s, "xkb-model"));
    if (!g_variant_is_of_type(m.get(), G_VARIANT_TYPE_STRING)) return failed(invalid("xkb-model"));
    model = g_variant_get_string(m.get(), nullptr);
  }
  const std::pair<const char*, const std::string*> parts[] = {
      {"model", &model}, {"layout", &layout}, {"variant", &variant}, {"options", &options}};
  for (auto [what, text] : parts)
    if (auto nul = text->find('\0'); nul != std::string::npos)
      return failed(std::string("NUL in the XKB ") + what + " at " + std::to_string(nul));
  return LayoutSource(LayoutNames{model, layout, variant, options});
}

Detection detect_desktop_keyboard_layout() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return failed(take_error(err));
  auto bus = private_connection(address, true);
  g_free(address);
  if (!bus) return failed(bus.error());

  auto gnome = dbus_name_has_owner(bus->get(), "org.gnome.Shell");
  if (!gnome) return failed(gnome.error());
  if (*gnome) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return failed("GSettings schemas are unavailable");
    Own<GSettingsSchema> schema(g_settings_schema_source_lookup(src, "org.gnome.desktop.input-sources", TRUE));
    if (!schema) return failed("GNOME input source schema is unavailable");
    Own<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
    return detect_gnome_layout(settings.get());
  }
  auto kde = dbus_name_has_owner(bus->get(), "org.kde.keyboard");
  if (!kde) return failed(kde.error());
  if (*kde) {
    auto keymap = read_wayland_keymap();
    if (!keymap) return failed(keymap.error());
    auto got = call(bus->get(), "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "getLayout", nullptr);
    if (!got) return failed(got.error());
    if (!g_variant_is_of_type(got->get(), G_VARIANT_TYPE("(u)"))) return failed("Invalid reply to getLayout");
    guint32 group = 0;
    g_variant_get(got->get(), "(u)", &group);
    return LayoutSource(LayoutKeymap{LayoutKeymap::Origin::Compositor, std::move(*keymap), group});
  }
  auto kwin = dbus_name_has_owner(bus->get(), "org.kde.KWin");
  if (!kwin) return failed(kwin.error());
  if (*kwin) return compositor_keymap(std::nullopt);
  auto x = read_xwayland_keymap();
  if (!x) return failed(x.error());
  return LayoutSource(std::move(*x));
}

Result<std::string> read_wayland_keymap() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return Err(std::string("Cannot connect to the Wayland display: ") + std::strerror(errno));
  vexo_common::Clock& clock = *vexo_common::system_clock();
  const auto deadline = clock.now() + std::chrono::seconds(1);
  WaylandRead r;
  wl_registry* reg = wl_display_get_registry(display);
  wl_registry_add_listener(reg, &kRegistryListener, &r);
  Result<std::string> out = Err("Timed out reading the Wayland keyboard map");
  if (wl_display_roundtrip(display) < 0) {
    out = Err(std::string("Wayland registry round trip failed: ") + std::strerror(errno));
  } else {
    for (;;) {
      if (wl_display_dispatch_pending(display) < 0) {
        out = Err(std::string("Wayland dispatch failed: ") + std::strerror(errno));
        break;
      }
      if (r.result) {
        out = std::move(*r.result);
        break;
      }
      const auto now = clock.now();
      if (now >= deadline) break;
      wl_display_flush(display);
      if (wl_display_prepare_read(display) != 0) continue;
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      const int ms = int(clock.real_wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)).count());
      int n;
      do {
        n = ::poll(&p, 1, ms);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        wl_display_cancel_read(display);
        if (n < 0) out = Err(std::strerror(errno));
        break;
      }
      if (!(p.revents & POLLIN)) {
        wl_display_cancel_read(display);
        out = Err("Wayland keyboard connection closed: " + std::to_string(p.revents));
        break;
      }
      wl_display_read_events(display);
    }
  }
  if (r.keyboard) wl_keyboard_destroy(r.keyboard);
  if (r.seat) wl_seat_destroy(r.seat);
  wl_registry_destroy(reg);
  wl_display_disconnect(display);
  return out;
}

Result<LayoutKeymap> read_xwayland_keymap() {
  struct Lib {
    void* h = nullptr;
    ~Lib() {
      if (h) ::dlclose(h);
    }
  };
  Lib xkb, xkbx, xcb;
  xkb.h = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!xkb.h) xkb.h = ::dlopen("libxkbcommon.so", RTLD_NOW | RTLD_LOCAL);
  if (!xkb.h) return Err("Cannot load libxkbcommon");
  xkbx.h = ::dlopen("libxkbcommon-x11.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!xkbx.h) xkbx.h = ::dlopen("libxkbcommon-x11.so", RTLD_NOW | RTLD_LOCAL);
  if (!xkbx.h) return Err("Cannot load libxkbcommon-x11");
  const char* display = std::getenv("DISPLAY");
  if (!display || !g_utf8_validate(display, -1, nullptr)) return Err("DISPLAY is not set");
  const std::string d = display;
  if (d.empty()) return Err("Xwayland DISPLAY is empty");
  if (!d.starts_with(":") && !d.starts_with("unix:") && !d.starts_with("unix/:"))
    return Err("Xwayland layout detection requires a local DISPLAY");
  xcb.h = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!xcb.h) return Err(::dlerror());
  auto sym = [](void* h, const char* n) { return ::dlsym(h, n); };
  using connect_fn = void* (*)(const char*, int*);
  using disconnect_fn = void (*)(void*);
  using has_error_fn = int (*)(void*);
  auto xcb_connect = reinterpret_cast<connect_fn>(sym(xcb.h, "xcb_connect"));
  auto xcb_disconnect = reinterpret_cast<disconnect_fn>(sym(xcb.h, "xcb_disconnect"));
  auto xcb_has_error = reinterpret_cast<has_error_fn>(sym(xcb.h, "xcb_connection_has_error"));
  if (!xcb_connect || !xcb_disconnect || !xcb_has_error) return Err(::dlerror());
  using setup_fn = int (*)(void*, uint16_t, uint16_t, int, uint16_t*, uint16_t*, uint8_t*, uint8_t*);
  using device_fn = int32_t (*)(void*);
  using ctx_new_fn = void* (*)(int);
  using ctx_unref_fn = void (*)(void*);
  using keymap_fn = void* (*)(void*, void*, int32_t, int);
  using state_fn = void* (*)(void*, void*, int32_t);
  using serialize_layout_fn = uint32_t (*)(void*, int);
  using unref_fn = void (*)(void*);
  using as_string_fn = char* (*)(void*, int);
  auto setup = reinterpret_cast<setup_fn>(sym(xkbx.h, "xkb_x11_setup_xkb_extension"));
  auto core_device = reinterpret_cast<device_fn>(sym(xkbx.h, "xkb_x11_get_core_keyboard_device_id"));
  auto keymap_new = reinterpret_cast<keymap_fn>(sym(xkbx.h, "xkb_x11_keymap_new_from_device"));
  auto state_new = reinterpret_cast<state_fn>(sym(xkbx.h, "xkb_x11_state_new_from_device"));
  auto ctx_new = reinterpret_cast<ctx_new_fn>(sym(xkb.h, "xkb_context_new"));
  auto ctx_unref = reinterpret_cast<ctx_unref_fn>(sym(xkb.h, "xkb_context_unref"));
  auto serialize_layout = reinterpret_cast<serialize_layout_fn>(sym(xkb.h, "xkb_state_serialize_layout"));
  auto state_unref = reinterpret_cast<unref_fn>(sym(xkb.h, "xkb_state_unref"));
  auto keymap_unref = reinterpret_cast<unref_fn>(sym(xkb.h, "xkb_keymap_unref"));
  auto as_string = reinterpret_cast<as_string_fn>(sym(xkb.h, "xkb_keymap_get_as_string"));
  if (!setup || !core_device || !keymap_new || !state_new || !ctx_new || !ctx_unref || !serialize_layout ||
      !state_unref || !keymap_unref || !as_string)
    return Err("Cannot load libxkbcommon");
  void* conn = xcb_connect(d.c_str(), nullptr);
  if (!conn) return Err("Cannot create Xwayland connection");
  struct Closer {
    void* c;
    disconnect_fn f;
    ~Closer() { f(c); }
  } closer{conn, xcb_disconnect};
  if (int e = xcb_has_error(conn); e != 0) return Err("Cannot connect to Xwayland (XCB error " + std::to_string(e) + ")");
  if (!setup(conn, 1, 0, 0, nullptr, nullptr, nullptr, nullptr))
    return Err("Xwayland does not support the required XKB extension");
  const int32_t device = core_device(conn);
  if (device < 0) return Err("Xwayland has no core keyboard device");
  void* ctx = ctx_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!ctx) return Err("Cannot create XKB context");
  void* keymap = keymap_new(ctx, conn, device, 0);
  ctx_unref(ctx);
  if (!keymap) return Err("Cannot read Xwayland keyboard map");
  void* state = state_new(keymap, conn, device);
  if (!state) {
    keymap_unref(keymap);
    return Err("Cannot read Xwayland keyboard state");
  }
  const uint32_t group = serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
  state_unref(state);
  char* text = as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  keymap_unref(keymap);
  if (!text) return Err("Cannot serialize Xwayland keyboard map");
  std::string out(text, std::strlen(text) + 1);
  std::free(text);
  return LayoutKeymap{LayoutKeymap::Origin::Xwayland, std::move(out), group};
}

}  // namespace server::uinput_layout
