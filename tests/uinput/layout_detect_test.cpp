// Keyboard layout detection against stand-ins for the desktop: GNOME's
// input-source settings in a memory settings backend (the system's own
// schema, and a schema of the test's with "xkb-model"), IBus and KDE services
// on a private dbus-daemon, a small Wayland compositor of the test that
// serves a keymap, and Xvfb in place of Xwayland.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstring>
#include <thread>

#include "dbus_fixture.h"
#include "server/backends/uinput/layout_detect.h"
#include "test_support.h"
#include "vexo_common/locked.h"

namespace {

namespace ul = server::uinput_layout;

// Gives readable text for both outcomes. A detection that succeeded yields "<no error>", so a
// check that expects an error message fails with a clear difference instead of comparing against
// nothing.
std::string error_of(const ul::Detection& d) {
  auto* e = std::get_if<ul::DetectionError>(&d);
  return e ? e->message : "<no error>";
}
// True for one kind of error, a source that exists but cannot be relied on. A success and an error
// of another kind both give false.
bool indeterminate(const ul::Detection& d) {
  auto* e = std::get_if<ul::DetectionError>(&d);
  return e && e->kind == ul::DetectionError::Kind::UnreliableSource;
}
// A detection is a variant within a variant: an error or a source, and the source is either layout
// names or a whole keymap. An error and a keymap both give nullopt here, so a test compares
// optionals and cannot hit a bad variant access.
std::optional<ul::LayoutNames> names_of(const ul::Detection& d) {
  if (auto* s = std::get_if<ul::LayoutSource>(&d))
    if (auto* n = std::get_if<ul::LayoutNames>(s)) return *n;
  return std::nullopt;
}
// The counterpart for keymaps. It returns a copy because the tests pass in a temporary Detection,
// which is gone by the time they look at the text.
std::optional<ul::LayoutKeymap> keymap_of(const ul::Detection& d) {
  if (auto* s = std::get_if<ul::LayoutSource>(&d))
    if (auto* k = std::get_if<ul::LayoutKeymap>(s)) return *k;
  return std::nullopt;
}

// A compositor with one seat whose keyboard sends `keymap` (NUL included),
// announcing `extra_size` bytes more than it holds; a seat without a
// keyboard never sends one.
class TinyCompositor {
 public:
  // libwayland creates the socket inside XDG_RUNTIME_DIR, so a test has to point that variable at
  // a directory before it constructs this object.
  explicit TinyCompositor(std::string keymap, std::uint32_t extra_size = 0, bool with_keyboard = true)
      : keymap_(std::move(keymap)), extra_size_(extra_size), with_keyboard_(with_keyboard) {
    display_ = wl_display_create();
    // Takes a free wayland-N name, or returns null if no socket could be made. The string belongs
    // to the display and is valid until wl_display_destroy.
    socket_ = wl_display_add_socket_auto(display_);
    wl_global_create(display_, &wl_seat_interface, 7, this, &TinyCompositor::bind_seat);
    // Started last, when the socket and the seat exist. From here on the request handlers run on
    // this thread, and they just read members that no longer change.
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  // The order matters: the loop is told to stop, the thread is joined, and then the display is
  // freed. Destroying it earlier would pull it from under the running loop, and a thread left
  // unjoined would end the process.
  ~TinyCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy(display_);
  }
  const char* socket() const { return socket_ ? socket_ : ""; }

 private:
  // Runs on the display's thread when a client binds the seat. `data` is the compositor passed to
  // wl_global_create, and it is attached to the seat so that get_keyboard can find it again.
  static void bind_seat(wl_client* client, void* data, uint32_t version, uint32_t id) {
    // Static because libwayland keeps the pointer to this table and does not copy it. The entries
    // follow the protocol's order: pointer, keyboard, touch, release. Pointer and touch requests
    // are ignored.
    static const struct wl_seat_interface impl = {
        [](wl_client*, wl_resource*, uint32_t) {}, &TinyCompositor::get_keyboard, [](wl_client*, wl_resource*, uint32_t) {},
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, int(version), id);
    wl_resource_set_implementation(seat, &impl, data, nullptr);
    const bool keyboard = static_cast<TinyCompositor*>(data)->with_keyboard_;
    // Clients learn from this event whether asking for a keyboard makes sense. Without one the
    // mask holds just the pointer bit, so a client that waits for the keyboard bit goes on
    // waiting.
    wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_POINTER | (keyboard ? WL_SEAT_CAPABILITY_KEYBOARD : 0));
  }
  // Sends the keymap as soon as the keyboard is requested, with no further condition, so a client
  // has it after its next round trip.
  static void get_keyboard(wl_client* client, wl_resource* seat, uint32_t id) {
    auto* self = static_cast<TinyCompositor*>(wl_resource_get_user_data(seat));
    wl_resource* kb = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
    wl_resource_set_implementation(kb, nullptr, self, nullptr);
    // The protocol hands over a keymap as a file descriptor plus a size. The memory file holds
    // exactly the bytes of keymap_, whatever size is announced below.
    const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
    (void)!::write(fd, self->keymap_.data(), self->keymap_.size());
    // With the 16-byte keymap "xkb_keymap { };" plus NUL and an extra_size_ of 64, the client is
    // told 80 bytes and finds 16. libwayland duplicates the descriptor for the event, so this one
    // can be closed right afterwards.
    wl_keyboard_send_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                            uint32_t(self->keymap_.size()) + self->extra_size_);
    ::close(fd);
  }
  std::string keymap_;
  std::uint32_t extra_size_;
  bool with_keyboard_;
  wl_display* display_ = nullptr;
  const char* socket_ = nullptr;
  std::thread thread_;
};

// Every test gets its own memory backend, so values set by one test do not reach the next and the
// user's stored settings are neither read nor changed.
class GnomeSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = g_memory_settings_backend_new();
    // Null when no schemas are installed. The default source is borrowed, so it is not released
    // here.
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    ASSERT_TRUE(src);
    // TRUE also searches the parent sources. The schema is looked up first because creating
    // GSettings for a missing schema aborts the process, while a null result here can become a
    // skip.
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.input-sources", TRUE);
    if (!schema) GTEST_SKIP() << "the GNOME input-source schema is not installed";
    settings_ = g_settings_new_full(schema, backend_, nullptr);
    g_settings_schema_unref(schema);
  }
  void TearDown() override {
    // settings_ is still null when SetUp skipped the test, and TearDown runs in that case too.
    if (settings_) g_object_unref(settings_);
    g_object_unref(backend_);
  }
  // `value` is GVariant text parsed without an expected type. An empty array therefore has to
  // carry its type, as in "@a(ss) []", because nothing in it tells what it would hold. A failed
  // assertion leaves this helper but does not end the calling test.
  void set(GSettings* s, const char* key, const char* value) {
    ASSERT_TRUE(g_settings_set_value(s, key, g_variant_parse(nullptr, value, nullptr, nullptr, nullptr))) << key;
  }
  GSettingsBackend* backend_ = nullptr;
  GSettings* settings_ = nullptr;
};

TEST_F(GnomeSettings, InputSourcesGiveTheLayout) {
  // In the first row the most recent source, fr, is not among the configured ones and is passed
  // over. The next, de+nodeadkeys, is configured and splits at the plus sign into layout de and
  // variant nodeadkeys, although us comes first in the configured list.
  struct Case {
    const char* what;
    const char* sources;
    const char* mru;
    bool per_window;
    const char* options;
    // No value means that the row expects an error, and `error` and `indeterminate` are then
    // compared instead.
    std::optional<ul::LayoutNames> names;
    std::string error;
    bool indeterminate = false;
  } cases[] = {
      {"the first recent source that is configured", "[('xkb','us'),('xkb','de+nodeadkeys')]",
       "[('xkb','fr'),('xkb','de+nodeadkeys')]", false, "@as []", ul::LayoutNames{"", "de", "nodeadkeys", ""}, ""},
      {"per-window sources cannot be known", "[('xkb','us'),('xkb','de+nodeadkeys')]",
       "[('xkb','de+nodeadkeys')]", true, "@as []", std::nullopt,
       "GNOME per-window input sources cannot be determined from persisted MRU", true},
      {"one source: per-window is not read", "[('xkb','fr')]", "@a(ss) []", true, "@as []",
       ul::LayoutNames{"", "fr", "", ""}, ""},
      {"nothing configured: us, options still read", "@a(ss) []", "@a(ss) []", false, "['ctrl:nocaps','compose:ralt']",
       ul::LayoutNames{"", "us", "", "ctrl:nocaps,compose:ralt"}, ""},
      {"no recent source: the first configured", "[('xkb','gb+extd'),('xkb','us')]", "[('xkb','ru')]", false,
       "@as []", ul::LayoutNames{"", "gb", "extd", ""}, ""},
      {"an empty layout", "[('xkb','+dvorak')]", "@a(ss) []", false, "@as []", std::nullopt,
       "GNOME input source has an empty layout"},
      {"another kind of source", "[('m17n','hi')]", "@a(ss) []", false, "@as []", std::nullopt,
       "Unsupported GNOME input source type: m17n"},
  };
  // The rows share one settings object, so each writes the four keys again. A key left out would
  // keep the value of the row before.
  for (const auto& tc : cases) {
    set(settings_, "sources", tc.sources);
    set(settings_, "mru-sources", tc.mru);
    set(settings_, "per-window", tc.per_window ? "true" : "false");
    set(settings_, "xkb-options", tc.options);
    auto d = ul::detect_gnome_layout(settings_);
    if (tc.names) {
      EXPECT_EQ(names_of(d), tc.names) << tc.what << ": " << error_of(d);
    } else {
      EXPECT_EQ(error_of(d), tc.error) << tc.what;
      EXPECT_EQ(indeterminate(d), tc.indeterminate) << tc.what;
    }
  }
}

// Uses a schema without a per-window key but with a model key, to show how detection treats
// optional and missing keys.
TEST_F(GnomeSettings, ModelFromASchemaThatHasIt) {
  testsupport::TempDir dir("nv-schema");
  testsupport::write_file(dir.path() / "org.test.input-sources.gschema.xml", R"xml(<schemalist>
  <schema id="org.test.input-sources" path="/org/test/input-sources/">
    <key name="sources" type="a(ss)"><default>[('xkb','de')]</default></key>
    <key name="mru-sources" type="a(ss)"><default>[]</default></key>
    <key name="xkb-options" type="as"><default>[]</default></key>
    <key name="xkb-model" type="s"><default>'pc105'</default></key>
  </schema>
</schemalist>)xml");
  // Writes the compiled schema file into the directory. The schema source created below reads that
  // file, not the XML, so this step has to come first.
  auto r = testsupport::run_process({"/usr/bin/glib-compile-schemas", dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  GSettingsSchemaSource* src = g_settings_schema_source_new_from_directory(dir.path().c_str(), nullptr, FALSE, nullptr);
  ASSERT_TRUE(src);
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.test.input-sources", FALSE);
  GSettings* s = g_settings_new_full(schema, backend_, nullptr);
  // Nothing has been written yet, so these are the schema's defaults. With a single source the
  // missing per-window key does not matter.
  EXPECT_EQ(names_of(ul::detect_gnome_layout(s)), (ul::LayoutNames{"pc105", "de", "", ""}));
  // Without the per-window key two sources cannot be judged.
  set(s, "sources", "[('xkb','de'),('xkb','us')]");
  EXPECT_EQ(error_of(ul::detect_gnome_layout(s)), "Missing GNOME setting per-window");
  g_object_unref(s);
  g_settings_schema_unref(schema);
  g_settings_schema_source_unref(src);
}

TEST_F(GnomeSettings, IbusEngines) {
  dbustest::PrivateBus ibus;
  ASSERT_TRUE(ibus.ok());
  // Set here, read by the fake service on the bus's own thread.
  vexo_common::Locked<std::string> engine_desc;
  // The handler ignores its arguments and answers with the description stored at that moment, so a
  // row changes the active engine by replacing the string.
  dbustest::FakeService service(ibus.address(), "org.freedesktop.IBus", "/org/freedesktop/IBus",
                                "org.freedesktop.DBus.Properties", [&](const std::string&, const std::string&) {
                                  return dbustest::Answer::values(engine_desc.get());
                                });
  ASSERT_TRUE(service.ok());
  testsupport::ScopedEnv addr("IBUS_ADDRESS", ibus.address());
  // Keeps the row that falls back to the compositor's keymap from reaching the compositor of the
  // session the tests run in. The failed connection is what that row expects.
  testsupport::ScopedEnv no_wayland("WAYLAND_DISPLAY", "nv-no-such-compositor");
  // Builds the reply as GVariant text: a tuple of one element, hence the trailing comma, holding a
  // variant inside a variant. Engine name, layout and variant differ between rows; the other
  // fields are filler.
  auto desc = [](const char* name, const char* layout, const char* variant) {
    return std::string("(<<('IBusEngineDesc', @a{sv} {}, '") + name + "', 'Long', 'Desc', 'de', 'GPL', 'me', 'icon', '" +
           layout + "', uint32 50, 'hot', 'sym', 'setup', '" + variant + "')>>,)";
  };
  set(settings_, "sources", "[('ibus','xkb:de::ger')]");
  set(settings_, "mru-sources", "@a(ss) []");
  set(settings_, "xkb-options", "@as []");
  struct Case {
    const char* what;
    std::string reply;
    std::optional<ul::LayoutNames> names;
    std::string error;  // substring
  } cases[] = {
      {"engine layout and variant", desc("xkb:de::ger", "de", "nodeadkeys"), ul::LayoutNames{"", "de", "nodeadkeys", ""}, ""},
      {"a default variant is none", desc("xkb:de::ger", "de", "default"), ul::LayoutNames{"", "de", "", ""}, ""},
      {"another engine is active", desc("anthy", "jp", ""), std::nullopt, "MRU-selected IBus engine is not currently active"},
      {"no layout of its own: the compositor's keymap", desc("xkb:de::ger", "default", ""), std::nullopt,
       "Wayland display"},
      {"not an engine description", "(<<('Other', 1)>>,)", std::nullopt, "IBus returned an unexpected engine description"},
  };
  for (const auto& tc : cases) {
    // Has to be stored before the detection starts, since the service reads it while answering the
    // call made there.
    engine_desc.set(tc.reply);
    auto d = ul::detect_gnome_layout(settings_);
    if (tc.names) {
      EXPECT_EQ(names_of(d), tc.names) << tc.what << ": " << error_of(d);
    } else {
      // Looks for a part of the message, as the compositor row names just a piece of it. A
      // detection that succeeds gives "<no error>" and fails the row.
      EXPECT_NE(error_of(d).find(tc.error), std::string::npos) << tc.what << ": " << error_of(d);
    }
  }
  // The address from a file: the first line that names it.
  engine_desc.set(desc("xkb:de::ger", "de", ""));
  testsupport::TempDir dir("nv-ibus");
  // The address stands between a comment and another variable and ends in a carriage return, so
  // the reader has to pick out its line and drop the line ending.
  testsupport::write_file(dir.path() / "bus", "# written by ibus\nIBUS_ADDRESS=" + ibus.address() + "\r\nIBUS_DAEMON_PID=1\n");
  // Names the variable without an equals sign or a value, which must not count as an address.
  testsupport::write_file(dir.path() / "empty", "IBUS_ADDRESS\n# nothing\n");
  // Overrides the address set above for the rest of the test, so that detection turns to the file.
  testsupport::ScopedEnv no_addr("IBUS_ADDRESS", std::nullopt);
  {
    testsupport::ScopedEnv file("IBUS_ADDRESS_FILE", (dir.path() / "bus").string());
    EXPECT_EQ(names_of(ul::detect_gnome_layout(settings_)), (ul::LayoutNames{"", "de", "", ""}));
  }
  testsupport::ScopedEnv file("IBUS_ADDRESS_FILE", (dir.path() / "empty").string());
  EXPECT_EQ(error_of(ul::detect_gnome_layout(settings_)), "IBus address file contains no address");
}

// ---- the order of the desktop's sources --------------------------------------------------

TEST(LayoutDetection, TheDesktopsSourcesInOrder) {
  dbustest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  testsupport::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Set up before the compositor, whose socket is created in this directory.
  testsupport::TempDir runtime("nv-wl");
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  // The NUL is appended separately because a std::string built from a literal stops before it.
  const std::string keymap = std::string("xkb_keymap { xkb_keycodes { include \"evdev\" }; };") + '\0';
  TinyCompositor compositor(keymap);
  testsupport::ScopedEnv wl("WAYLAND_DISPLAY", compositor.socket());

  // Nothing of KDE or GNOME: the X server's keymap (Xvfb stands in for Xwayland).
  {
    testsupport::Xvfb x;
    ASSERT_TRUE(x.ok());
    testsupport::ScopedEnv display("DISPLAY", x.display());
    // The test's compositor is already reachable here, and the X server's keymap is still the
    // expected result: a Wayland display alone does not make its keymap the source.
    auto k = keymap_of(ul::detect_desktop_keyboard_layout());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->origin, ul::LayoutKeymap::Origin::Xwayland);
    // Group 0 is a known group, unlike the missing group that KWin alone gives further down.
    EXPECT_EQ(k->group, std::optional<std::uint32_t>(0));
    EXPECT_NE(k->text.find("xkb_keymap"), std::string::npos);
    EXPECT_EQ(k->text.back(), '\0');
  }
  // Covers a plain host name and one with a protocol prefix. No such host has to exist, since the
  // name itself leads to the error.
  for (const char* remote : {"somehost:0", "tcp/somehost:0"}) {
    testsupport::ScopedEnv display("DISPLAY", remote);
    EXPECT_EQ(error_of(ul::detect_desktop_keyboard_layout()), "Xwayland layout detection requires a local DISPLAY");
  }
  // KWin: the compositor's keymap without a group.
  {
    // The empty answer carries no information; owning the bus name is what marks the desktop as
    // KWin. The service ends with this block, so the GNOME part starts without it.
    dbustest::FakeService kwin(bus.address(), "org.kde.KWin", "/KWin", "org.kde.KWin",
                               [](const std::string&, const std::string&) { return dbustest::Answer::values(""); });
    ASSERT_TRUE(kwin.ok());
    auto k = keymap_of(ul::detect_desktop_keyboard_layout());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->text, keymap);
    EXPECT_EQ(k->group, std::nullopt);
    // KDE's keyboard daemon adds the active group.
    dbustest::FakeService kde(bus.address(), "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                              [](const std::string&, const std::string&) { return dbustest::Answer::values("(uint32 2,)"); });
    ASSERT_TRUE(kde.ok());
    auto g = keymap_of(ul::detect_desktop_keyboard_layout());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->text, keymap);
    EXPECT_EQ(g->group, std::optional<std::uint32_t>(2));
    // One call without arguments, so the group came from the daemon's single answer.
    EXPECT_EQ(kde.calls(), std::vector<std::string>{"getLayout ()"});
  }
  // GNOME Shell first of all: its settings (here the schema's defaults).
  {
    // Keeps detection away from the user's stored settings. GIO picks its default backend once per
    // process, so this must be in place before that backend is first needed.
    testsupport::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    dbustest::FakeService shell(bus.address(), "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                [](const std::string&, const std::string&) { return dbustest::Answer::values(""); });
    ASSERT_TRUE(shell.ok());
    auto d = ul::detect_desktop_keyboard_layout();
    if (error_of(d) == "GNOME input source schema is unavailable") GTEST_SKIP() << "no GNOME schema installed";
    ASSERT_TRUE(names_of(d)) << error_of(d);
    // With no source configured the layout falls back to us, as in the settings table of the first
    // test.
    EXPECT_EQ(names_of(d)->layout, "us");
  }
}

// The compositor's keymap is taken only whole, as one NUL-terminated text,
// and a compositor that never sends one is given up after a second.
TEST(LayoutDetection, TheCompositorsKeymapIsWholeOrAnError) {
  testsupport::TempDir runtime("nv-wl");
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string keymap = std::string("xkb_keymap { };") + '\0';
  struct Case {
    const char* name;
    std::string keymap;
    std::uint32_t extra_size;
    bool with_keyboard;
    const char* error;
  };
  // The texts are std::string so that embedded NULs survive. The second row is 16 bytes long with
  // a NUL at offset 12, so it ends correctly but holds two texts. The fourth is a valid keymap
  // whose announced size is 64 bytes too large.
  const std::vector<Case> cases = {
      {"no NUL at the end", "xkb_keymap { };", 0, true, "Wayland keyboard map is not one NUL-terminated text"},
      {"a NUL inside", std::string("xkb_keymap {") + '\0' + "};" + '\0', 0, true,
       "Wayland keyboard map is not one NUL-terminated text"},
      {"empty", "", 0, true, "Wayland keyboard map is not one NUL-terminated text"},
      {"shorter than announced", keymap, 64, true, "Wayland keyboard map is shorter than its advertised size"},
      {"a seat without a keyboard", keymap, 0, false, "Timed out reading the Wayland keyboard map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new compositor for each row. The environment variable declared after it is restored first,
    // so it does not name a socket that is already gone.
    TinyCompositor compositor(c.keymap, c.extra_size, c.with_keyboard);
    testsupport::ScopedEnv wl("WAYLAND_DISPLAY", compositor.socket());
    auto read = ul::read_wayland_keymap();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // The same reader with a well-formed keymap, which shows that the errors above come from the
  // altered input and not from the setup. The text comes back with its NUL.
  TinyCompositor compositor(keymap);
  testsupport::ScopedEnv wl("WAYLAND_DISPLAY", compositor.socket());
  auto read = ul::read_wayland_keymap();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, keymap);
}

}  // namespace
