// The wallpaper remover on the GNOME background settings (the installed
// schema, GIO's in-memory settings backend so the machine's own settings are
// never touched), the administrator-permission check's reading of its
// child's exit and GTK's double-click time, in process.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bridge/ui_api_main_system.h"
#include "platform/wallpaper.h"
#include "test_support.h"

namespace {

namespace wp = platform::wallpaper;
using namespace std::chrono_literals;

// GIO picks its settings backend once per process, so the memory backend is
// chosen before anything reads settings.
const bool kMemoryBackend = [] { return ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

struct Background {
  Background() : settings(g_settings_new("org.gnome.desktop.background")) {}
  ~Background() { g_object_unref(settings); }
  std::string get(const char* key) const {
    gchar* v = g_settings_get_string(settings, key);
    std::string s = v ? v : "";
    g_free(v);
    return s;
  }
  void set(const char* key, const char* value) const { ASSERT_TRUE(g_settings_set_string(settings, key, value)); }
  GSettings* settings;
};

TEST(Wallpaper, DesktopsThatAreSupported) {
  ASSERT_TRUE(kMemoryBackend);
  const bool schema = schema_installed();
  struct Row {
    const char* desktop;
    bool supported;  // with the GNOME schema installed
  };
  for (const Row& r : {Row{"ubuntu:GNOME", true}, Row{"GNOME", true}, Row{"Unity", true}, Row{"Pantheon", true},
                       Row{"XFCE", false}, Row{"KDE", false}, Row{"X-Cinnamon", false}, Row{"", false},
                       Row{"gnome", false}}) {
    testsupport::ScopedEnv env("XDG_CURRENT_DESKTOP", r.desktop);
    EXPECT_EQ(ui_api::main_support_remove_wallpaper(), r.supported && schema) << r.desktop;
    EXPECT_EQ(wp::WallpaperRemover::create().ok(), r.supported && schema) << r.desktop;
  }
}

TEST(Wallpaper, RemoverShowsTheColourAndRestores) {
  ASSERT_TRUE(kMemoryBackend);
  if (!schema_installed()) GTEST_SKIP() << "the GNOME background schema is not installed";
  testsupport::ScopedEnv env("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  Background bg;
  bg.set("picture-uri", "file:///usr/share/backgrounds/test.png");
  bg.set("picture-options", "zoom");
  ASSERT_EQ(wp::current_wallpaper().value(), "file:///usr/share/backgrounds/test.png");
  {
    auto remover = wp::WallpaperRemover::create();
    ASSERT_TRUE(remover.ok()) << remover.err().text;
    EXPECT_EQ(bg.get("picture-options"), "none");
    // The user changes the picture meanwhile: dropping puts the saved one back.
    bg.set("picture-uri", "file:///elsewhere.png");
  }
  EXPECT_EQ(bg.get("picture-options"), "zoom");
  EXPECT_EQ(bg.get("picture-uri"), "file:///usr/share/backgrounds/test.png");

  // A second remover while one is active has nothing to remove: had it saved
  // the plain colour, dropping it last would leave the desktop without its
  // picture.
  {
    auto first = wp::WallpaperRemover::create();
    ASSERT_TRUE(first.ok()) << first.err().text;
    auto second = wp::WallpaperRemover::create();
    EXPECT_EQ(second.ok() ? std::string("created") : second.err().text, "already solid color");
    first.value().reset();
  }
  EXPECT_EQ(bg.get("picture-options"), "zoom");
  // Nor is there anything to remove from a desktop without a picture.
  bg.set("picture-uri", "");
  GSettingsSchema* schema = nullptr;
  g_object_get(bg.settings, "settings-schema", &schema, nullptr);
  if (g_settings_schema_has_key(schema, "picture-uri-dark")) bg.set("picture-uri-dark", "");
  g_settings_schema_unref(schema);
  auto plain = wp::WallpaperRemover::create();
  EXPECT_EQ(plain.ok() ? std::string("created") : plain.err().text, "already solid color");
  EXPECT_EQ(bg.get("picture-options"), "zoom");
  bg.set("picture-uri", "file:///usr/share/backgrounds/test.png");

  // The timed test removes it on its own thread and restores it afterwards.
  ui_api::main_test_wallpaper(1);
  EXPECT_TRUE(testsupport::wait_until([&] { return bg.get("picture-options") == "none"; }, 5s));
  EXPECT_TRUE(testsupport::wait_until([&] { return bg.get("picture-options") == "zoom"; }, 5s));
}

TEST(SuperUserPermission, TheChildsExitDecides) {
  // Stand-ins for the prompt program: one that succeeds, one that fails, and
  // one that cannot be started.
  EXPECT_TRUE(ui_api::main_check_super_user_permission("/bin/true"));
  EXPECT_FALSE(ui_api::main_check_super_user_permission("/bin/false"));
  EXPECT_FALSE(ui_api::main_check_super_user_permission("/nonexistent/norvalis"));
  // The prompt is started in dialog mode with the one command line.
  testsupport::TempDir dir("nv-sudo-args");
  const auto stand_in = dir.path() / "prompt";
  testsupport::write_file(stand_in, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n");
  ::chmod(stand_in.c_str(), 0755);
  EXPECT_TRUE(ui_api::main_check_super_user_permission(stand_in));
  EXPECT_EQ(testsupport::read_file(dir.path() / "args"), "-gtk-sudo|gui|echo|");
}

// Last in this program: GTK keeps its connection to the X server it was
// initialised on, which ends with this test.
TEST(DoubleClickTime, GtkDefaultUnderXvfb) {
  testsupport::Xvfb x({"320x240x24"});
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  testsupport::ScopedEnv display("DISPLAY", x.display());
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // No settings daemon runs on this X server: GTK's own default.
  EXPECT_EQ(ui_api::get_double_click_time(), 400);
}

}  // namespace
