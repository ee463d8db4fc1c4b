// The wallpaper comes back when the process that removed it ends first: a
// real second process (a UI stand-in that only loads libnorvalis.so) removes
// it for a long test and returns from main at once. The desktop settings are
// GIO's keyfile backend in a temporary directory, which both processes read.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "test_support.h"

namespace {

bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

TEST(WallpaperAtExit, AProcessEndingEarlyPutsItBack) {
  if (!schema_installed()) GTEST_SKIP() << "the GNOME background schema is not installed";
  testsupport::TempDir dir("nv-wallpaper-exit");
  const auto keyfile = dir / "config/glib-2.0/settings/keyfile";
  const std::string saved =
      "[org/gnome/desktop/background]\npicture-uri='file:///usr/share/backgrounds/test.png'\n"
      "picture-options='zoom'\n";
  std::filesystem::create_directories(keyfile.parent_path());
  testsupport::write_file(keyfile, saved);

  testsupport::ProcessOptions opts;
  opts.env = {{"GSETTINGS_BACKEND", "keyfile"},
              {"XDG_CONFIG_HOME", (dir / "config").string()},
              {"HOME", dir.path().string()},
              {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}};
  const auto r = testsupport::run_process({WALLPAPER_EXIT_CHILD, keyfile.string()}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "removed\n");
  const std::string after = testsupport::read_file(keyfile);
  EXPECT_NE(after.find("picture-options='zoom'"), std::string::npos) << after;
  EXPECT_NE(after.find("picture-uri='file:///usr/share/backgrounds/test.png'"), std::string::npos) << after;
}

}  // namespace
