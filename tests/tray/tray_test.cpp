// The tray process: its icon and menu (headless), and `norvalis --tray` on
// Xvfb with a stand-in for the desktop's tray host (a StatusNotifierWatcher
// on a private dbus-daemon) and for the main window's "NewConnection".
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "dbus_fixture.h"
#include "test_support.h"
#include "tray/tray.h"

namespace {

std::string same(std::string_view key) { return std::string(key); }

TEST(TrayMenu, OpenComesFirstAndTheBuildMayHideStopService) {
  const auto shown = tray::menu_items(false, same);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Open");
  EXPECT_EQ(shown[1].text, "Stop service");
  const auto hidden = tray::menu_items(true, same);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].id, tray::kOpenItem);
  EXPECT_EQ(tray::title("NorValis", same), "NorValis Service is running");
}

TEST(TrayIcon, TheUisIconWhenItDecodesElseTheBuiltInOne) {
  auto builtin = tray::prepare_icon(std::nullopt);
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->width, 32);
  EXPECT_EQ(builtin->height, 32);
  ASSERT_EQ(builtin->rgba.size(), 32u * 32 * 4);
  EXPECT_EQ(tray::builtin_icon_ico().size(), 4286u);

  testsupport::TempDir dir("nv-tray");
  const auto file = tray::ui_icon_path(dir.path());
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    int width;
  };
  const Case cases[] = {
      {"no file", [] {}, 32},
      {"a corrupt file", [&] { std::ofstream(file) << "not a picture"; }, 32},
      {"a 16x8 picture",
       [&] {
         GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 8);
         gdk_pixbuf_fill(p, 0x11223300);
         ASSERT_TRUE(gdk_pixbuf_save(p, file.c_str(), "png", nullptr, nullptr));
         g_object_unref(p);
       },
       16},
  };
  for (const Case& c : cases) {
    c.make();
    auto icon = tray::prepare_icon(dir.path());
    ASSERT_TRUE(icon) << c.what;
    EXPECT_EQ(icon->width, c.width) << c.what;
    ASSERT_EQ(icon->rgba.size(), std::size_t(icon->width) * icon->height * 4) << c.what;
  }
  // An opaque picture gains an opaque alpha channel.
  auto icon = tray::prepare_icon(dir.path());
  EXPECT_EQ(icon->rgba[0], 0x11);
  EXPECT_EQ(icon->rgba[3], 0xff);
}

// ---- the process -----------------------------------------------------------------

GVariant* call(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return r;
}

class TrayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(bus_.ok());
    // A copy of its own: a tray ends at once beside another tray of its user
    // and program, and a host server ends them, while the other tests of a
    // run (as the same user) start host servers and trays of the build's
    // program at any moment.
    ASSERT_TRUE(testsupport::place_program(program_dir_.path()));
    ::chmod(runtime_.path().c_str(), 0700);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(conn_) << (error ? error->message : "");
  }
  void TearDown() override {
    if (conn_) g_object_unref(conn_);
  }
  testsupport::ProcessOptions options() const {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = x_.display();
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    o.env["HOME"] = home_.path().string();
    o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    // No systemctl (nor `which`): "Stop service" has no service to stop.
    o.env["PATH"] = empty_path_.path().string();
    o.timeout = std::chrono::minutes(2);
    return o;
  }
  std::unique_ptr<testsupport::Child> start_tray() {
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{program().string(), "--tray"}, options());
  }
  // The bus name on which the process `pid` serves the tray item `path`
  // (the process has other connections too).
  std::string name_of(pid_t pid, const std::string& path) {
    GVariant* names = call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, "(as)");
    std::string found;
    if (!names) return found;
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* n = nullptr;
    auto ask = [&](const std::string& dest, const std::string& object, const char* iface, const char* method,
                   GVariant* args, const char* reply) {
      return g_dbus_connection_call_sync(conn_, dest.c_str(), object.c_str(), iface, method, args,
                                         G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    };
    while (found.empty() && g_variant_iter_next(it, "&s", &n)) {
      if (n[0] != ':') continue;
      GVariant* r = ask("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", n), "(u)");
      if (!r) continue;
      guint32 p = 0;
      g_variant_get(r, "(u)", &p);
      g_variant_unref(r);
      if (pid_t(p) != pid) continue;
      if (GVariant* id = ask(n, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)")) {
        found = n;
        g_variant_unref(id);
      }
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
  }
  std::string property(const std::string& dest, const std::string& path, const char* name) {
    GVariant* r = call(conn_, dest, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : g_variant_print(v, FALSE);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  // The tray item of `tray` as a tray host sees it once it registered with
  // `watcher`: its bus name, object path, menu path and the menu's ids by
  // label (empty on failure, which is reported).
  struct Item {
    std::string name, path, menu;
    std::map<std::string, int> ids;
  };
  Item registered_item(dbustest::FakeService& watcher, testsupport::Child& tray) {
    Item it;
    // The tray's first call comes once its process has started GTK: a
    // minute covers a loaded machine.
    if (!watcher.wait_calls(1, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the tray did not register: " << tray.stderr_so_far() << logs();
      return it;
    }
    const std::string reg = watcher.calls()[0];
    EXPECT_EQ(reg.rfind("RegisterStatusNotifierItem", 0), 0u) << reg;
    // The item registers by its object path; it lives on the tray's connection.
    const auto quote = reg.find('\'');
    if (quote == std::string::npos) {
      ADD_FAILURE() << reg;
      return it;
    }
    it.path = reg.substr(quote + 1, reg.find('\'', quote + 1) - quote - 1);
    it.name = it.path.front() == '/' ? name_of(tray.pid(), it.path) : it.path.substr(0, it.path.find('/'));
    if (it.path.front() != '/') it.path = it.path.substr(it.path.find('/'));
    if (it.name.empty()) return it;
    it.menu = property(it.name, it.path, "Menu");
    if (it.menu.empty()) return it;
    // The menu as the tray host reads it: its items' labels and ids. The
    // indicator library may register the item before its menu's object is
    // on the bus, as a tray host learns from the menu's layout signal.
    GVariant* layout = nullptr;
    std::string last_error;
    testsupport::wait_until(
        [&] {
          GError* error = nullptr;
          layout = g_dbus_connection_call_sync(
              conn_, it.name.c_str(), it.menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
          if (error) {
            last_error = error->message;
            g_error_free(error);
          }
          return layout != nullptr;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    if (!layout) {
      ADD_FAILURE() << "GetLayout: " << last_error;
      return it;
    }
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) it.ids[label] = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return it;
  }
  void click(const Item& it, const std::string& label) {
    GVariant* r = call(conn_, it.name, it.menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", it.ids.at(label), "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
  }
  // What the tray processes logged.
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path() / ".local/share/logs", ec))
      if (e.is_regular_file()) all += testsupport::read_file(e.path());
    return all;
  }
  // The children of `parent` now running, by pid.
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator d("/proc", ec), end; !ec && d != end; d.increment(ec)) {
      const std::string n = d->path().filename().string();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = testsupport::read_file(d->path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent && state != 'Z') out.push_back(pid_t(std::stol(n)));
    }
    return out;
  }

  // Ends `p` and everything it started (stopped first, so that it starts
  // nothing more meanwhile).
  static void kill_tree(pid_t p) {
    ::kill(p, SIGSTOP);
    for (pid_t c : children_of(p)) kill_tree(c);
    ::kill(p, SIGKILL);
  }

  testsupport::Xvfb x_{{"640x480x24"}};
  dbustest::PrivateBus bus_;
  testsupport::TempDir home_{"nv-tray-home"};
  testsupport::TempDir runtime_{"nv-tray-run"};
  testsupport::TempDir empty_path_{"nv-tray-path"};
  testsupport::TempDir program_dir_{"nv-tray-program"};
  std::filesystem::path program() const { return program_dir_.path() / "norvalis"; }
  GDBusConnection* conn_ = nullptr;
};

TEST_F(TrayProcess, ShowsItsIconAndMenuAndEachItemDoesItsAction) {
  std::vector<std::string> registered;
  std::mutex mu;
  dbustest::FakeService watcher(bus_.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", [&](const std::string&, const std::string&) {
                                  return dbustest::Answer::values("");
                                });
  ASSERT_TRUE(watcher.ok());
  dbustest::FakeService main_window(bus_.address(), "org.norvalis.norvalis", "/dbus", "org.norvalis.norvalis",
                                    [](const std::string&, const std::string&) {
                                      return dbustest::Answer::values("('ok',)");
                                    });
  ASSERT_TRUE(main_window.ok());

  auto tray = start_tray();
  const Item it = registered_item(watcher, *tray);
  ASSERT_FALSE(it.name.empty());

  EXPECT_EQ(property(it.name, it.path, "Id"), "NorValis");
  EXPECT_EQ(property(it.name, it.path, "Title"), "NorValis Service is running");
  EXPECT_EQ(property(it.name, it.path, "Status"), "Active");
  const std::string icon = property(it.name, it.path, "IconName");
  EXPECT_EQ(std::filesystem::path(icon).filename(), "tray-icon.png") << icon;
  EXPECT_TRUE(std::filesystem::exists(icon)) << icon;
  ASSERT_FALSE(it.menu.empty());
  auto ids = it.ids;
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids.contains("Open") && ids.contains("Stop service"));
  EXPECT_LT(ids["Open"], ids["Stop service"]) << "Open comes first";

  // "Open" hands the bare link to the running main window.
  click(it, "Open");
  ASSERT_TRUE(main_window.wait_calls(1)) << tray->stderr_so_far();
  EXPECT_EQ(main_window.calls()[0], "NewConnection ('norvalis://',)");

  // A second tray of the same user ends at once.
  auto second = start_tray();
  EXPECT_EQ(second->wait(std::chrono::seconds(60)).exit_code, 0);
  EXPECT_TRUE(tray->running());

  // Without systemctl there is no service to stop: the tray ends.
  click(it, "Stop service");
  EXPECT_EQ(tray->wait(std::chrono::seconds(60)).exit_code, 0) << tray->stderr_so_far();
}

TEST_F(TrayProcess, OpenWithoutAMainWindowStartsANewUiProcess) {
  dbustest::FakeService watcher(bus_.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", [&](const std::string&, const std::string&) {
                                  return dbustest::Answer::values("");
                                });
  ASSERT_TRUE(watcher.ok());
  auto tray = start_tray();
  const Item it = registered_item(watcher, *tray);
  ASSERT_FALSE(it.name.empty());
  ASSERT_TRUE(it.ids.contains("Open"));
  ASSERT_TRUE(children_of(tray->pid()).empty());

  // No main window answers "NewConnection": the tray starts the program
  // itself, with no arguments, as its own child.
  click(it, "Open");
  std::vector<pid_t> started;
  ASSERT_TRUE(testsupport::wait_until([&] { return !(started = children_of(tray->pid())).empty(); },
                                      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << tray->stderr_so_far();
  ASSERT_EQ(started.size(), 1u);
  const std::string cmdline = testsupport::read_file("/proc/" + std::to_string(started[0]) + "/cmdline");
  EXPECT_EQ(cmdline, program().string() + std::string(1, '\0')) << cmdline;
  // The tray's own GL switch stays with the tray: the main window gets the
  // user's environment.
  const std::string environ = testsupport::read_file("/proc/" + std::to_string(started[0]) + "/environ");
  EXPECT_EQ(environ.find("GDK_GL="), std::string::npos);
  kill_tree(started[0]);
  tray->signal(SIGTERM);
  tray->wait(std::chrono::seconds(30));
}

// The tray draws nothing with OpenGL: showing its icon loads no GL driver
// (a software one on a machine without a GPU held over 40 MB for the life
// of the host server).
TEST_F(TrayProcess, ShowsItsIconWithoutLoadingAGlDriver) {
  dbustest::FakeService watcher(bus_.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", [&](const std::string&, const std::string&) {
                                  return dbustest::Answer::values("");
                                });
  ASSERT_TRUE(watcher.ok());
  auto tray = start_tray();
  ASSERT_FALSE(registered_item(watcher, *tray).name.empty());
  const std::vector<std::string> gl = testsupport::gl_driver_mappings(tray->pid());
  EXPECT_TRUE(gl.empty()) << gl.front();
  tray->signal(SIGTERM);
  tray->wait(std::chrono::seconds(30));
}

TEST_F(TrayProcess, WithoutAnyTrayHostItStillRuns) {
  auto tray = start_tray();
  // Nothing to register with: the item is made all the same and waits for
  // a tray host to come, instead of the process ending.
  const std::string item = "/org/ayatana/NotificationItem/NorValis";
  std::string name;
  ASSERT_TRUE(testsupport::wait_until([&] { return !(name = name_of(tray->pid(), item)).empty(); }))
      << tray->stderr_so_far();
  EXPECT_EQ(property(name, item, "Status"), "Active");
  EXPECT_TRUE(tray->running());
}

// A session bus it cannot reach: the icon could never be registered, so the
// tray says why and ends instead of waiting unseen.
TEST_F(TrayProcess, WithoutASessionBusItSaysSoAndEnds) {
  auto o = options();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
  testsupport::Child tray({program().string(), "--tray"}, o);
  const auto r = tray.wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("norvalis: Failed to create tray icon: cannot connect to the session bus: "), std::string::npos)
      << r.err;
}

// Installed, the program sits in <prefix>/lib/norvalis beside the icons in
// <prefix>/share/icons: the tray names its one-colour icon there, for the
// panel to tint, rather than handing over the colour picture.
TEST_F(TrayProcess, AnInstalledProgramShowsTheOneColourIconOfItsPrefix) {
  dbustest::FakeService watcher(bus_.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", [&](const std::string&, const std::string&) {
                                  return dbustest::Answer::values("");
                                });
  ASSERT_TRUE(watcher.ok());
  namespace fs = std::filesystem;
  testsupport::TempDir prefix("nv-tray-prefix");
  const fs::path dir = prefix.path() / "lib" / "norvalis";
  ASSERT_TRUE(testsupport::place_program(dir));
  const fs::path themes = prefix.path() / "share" / "icons";
  fs::create_directories(themes / "hicolor" / "symbolic" / "apps");
  fs::copy_file(fs::path(NORVALIS_SOURCE_DIR) / "app/assets/logo-symbolic.svg",
                themes / "hicolor" / "symbolic" / "apps" / "norvalis-symbolic.svg");

  testsupport::Child tray({(dir / "norvalis").string(), "--tray"}, options());
  const Item it = registered_item(watcher, tray);
  ASSERT_FALSE(it.name.empty()) << tray.stderr_so_far();
  EXPECT_EQ(property(it.name, it.path, "IconName"), "norvalis-symbolic");
  EXPECT_EQ(property(it.name, it.path, "IconThemePath"), themes.string());
  tray.signal(SIGTERM);
  tray.wait(std::chrono::seconds(30));
}

}  // namespace

namespace {

// The host server's trays: the icon says the service runs, so it goes with
// the host server that started it, also one killed outright; a second host
// server of the same user is refused before it touches the trays, and adds
// no tray item of its own.
class TrayOfHostServer : public TrayProcess {
 protected:
  testsupport::ProcessOptions server_options() const {
    auto o = options();
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["XDG_SESSION_TYPE"] = "x11";
    o.cwd = home_.path();
    return o;
  }
  std::vector<std::string> server_argv() const { return {program().string(), "--server"}; }
  // The "--tray" processes of this test's program, by pid.
  std::vector<pid_t> trays() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator d("/proc", ec), end; !ec && d != end; d.increment(ec)) {
      const std::string n = d->path().filename().string();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link;
      if (std::filesystem::read_symlink(d->path() / "exe", link) != program()) continue;
      const std::string cmd = testsupport::read_file(d->path() / "cmdline");
      if (cmd.find(std::string(1, '\0') + "--tray") != std::string::npos) out.push_back(pid_t(std::stol(n)));
    }
    return out;
  }
  static bool gone(pid_t p) {
    return testsupport::wait_until([&] { return ::kill(p, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(50));
  }
  void SetUp() override {
    TrayProcess::SetUp();
    const auto dir = home_.path() / ".config" / "norvalis";
    std::filesystem::create_directories(dir);
    testsupport::write_file(dir / "NorValis2.toml", "[options]\nav1-test = 'N'\n");
  }
};

TEST_F(TrayOfHostServer, TheTrayGoesWithItsServerAndASecondServerLeavesItAlone) {
  dbustest::FakeService watcher(bus_.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", [&](const std::string&, const std::string&) {
                                  return dbustest::Answer::values("");
                                });
  ASSERT_TRUE(watcher.ok());
  auto first = std::make_unique<testsupport::Child>(server_argv(), server_options());
  ASSERT_TRUE(watcher.wait_calls(1, std::chrono::seconds(60))) << first->stderr_so_far() << logs();
  std::vector<pid_t> shown = trays();
  ASSERT_EQ(shown.size(), 1u);
  const pid_t tray = shown[0];

  // Refused: the first one answers on the user's channel.
  auto refused = testsupport::run_process(server_argv(), server_options());
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("A host server is already running for this user"), std::string::npos) << refused.err;

  // "kill PID" of the server: its tray ends with it, and no other is left.
  first->signal(SIGTERM);
  first->wait(std::chrono::seconds(60));
  EXPECT_TRUE(gone(tray)) << logs();
  EXPECT_EQ(trays(), std::vector<pid_t>{}) << "a tray stays without a host server";
  EXPECT_EQ(watcher.calls().size(), 1u) << "the refused server's tray registered an item";

  // One killed outright has no time to end anything: its tray sees it go.
  auto second = std::make_unique<testsupport::Child>(server_argv(), server_options());
  ASSERT_TRUE(watcher.wait_calls(2, std::chrono::seconds(60))) << second->stderr_so_far() << logs();
  ASSERT_TRUE(testsupport::wait_until([&] { return trays().size() == 1; }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(50)));
  const pid_t next = trays()[0];
  second->signal(SIGKILL);
  second->wait(std::chrono::seconds(60));
  EXPECT_TRUE(gone(next)) << logs();
}

}  // namespace
