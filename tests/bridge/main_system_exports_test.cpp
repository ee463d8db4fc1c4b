// The main window's questions about this machine, through the exports:
// displays and pointer moves on an Xvfb server, sound inputs from a private
// PulseAudio server with a null sink, the login screen's display server
// from GDM files, and the install page's hand-over.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.h"
#include "test_support.h"

// Xlib last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using nlohmann::json;

std::string sync_text(const char* name) {
  bridge_test::SyncResult r = BridgeClient::get().sync(name);
  EXPECT_TRUE(r.ok) << name;
  return r.value.is<std::string>() ? r.value.text() : "<not text>";
}

TEST(MainSystemExports, DisplaysAndPointerUnderXvfb) {
  testsupport::Xvfb x({"1024x768x24"});
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  testsupport::ScopedEnv display("DISPLAY", x.display());
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testsupport::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  auto& core = BridgeClient::get();

  const json displays = json::parse(sync_text("wire_main_get_displays"));
  ASSERT_EQ(displays.size(), 1u) << displays;
  EXPECT_EQ(displays[0], json({{"x", 0}, {"y", 0}, {"w", 1024}, {"h", 768}}));
  EXPECT_EQ(json::parse(sync_text("wire_main_get_main_display")), json({{"w", 1024}, {"h", 768}}));
  EXPECT_EQ(core.sync("wire_main_current_is_wayland").value, Value(false));
  {
    // A forced display server wins over the session's, as in the core.
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", "wayland");
    EXPECT_EQ(core.sync("wire_main_current_is_wayland").value, Value(true));
  }

  // The pointer context belongs to the calling thread and lives as long as
  // it: a thread of its own lets it go while the X server is still there.
  bridge_test::SyncResult moved;
  std::thread([&] { moved = core.sync("wire_main_set_cursor_position", int32_t{321}, int32_t{123}); }).join();
  ASSERT_TRUE(moved.ok);
  if (moved.value == Value(false)) GTEST_SKIP() << "libxdo is not installed";
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  EXPECT_EQ(rx, 321);
  EXPECT_EQ(ry, 123);
}

TEST(MainSystemExports, DisplaysWithoutAnyDisplayServerAreEmptyText) {
  testsupport::ScopedEnv display("DISPLAY", ":987");
  testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(sync_text("wire_main_get_displays"), "");
  EXPECT_EQ(sync_text("wire_main_get_main_display"), "");
  bridge_test::SyncResult moved;
  std::thread([&] { moved = BridgeClient::get().sync("wire_main_set_cursor_position", int32_t{1}, int32_t{1}); }).join();
  EXPECT_EQ(moved.value, Value(false));
}

TEST(MainSystemExports, SoundInputsOfAPrivatePulseAudioServer) {
  auto& core = BridgeClient::get();
  testsupport::TempDir runtime("nv-pulse");
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  testsupport::ScopedEnv home("HOME", runtime.path().string());
  testsupport::ScopedEnv server("PULSE_SERVER", std::nullopt);

  // No server listening: an empty list, no error.
  Value none = core.await("wire_main_get_sound_inputs");
  EXPECT_EQ(none, Value(Value::List{Value(int32_t{0}), Value(Value::List{})}));

  if (!std::filesystem::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  testsupport::ProcessOptions opts;
  opts.env["XDG_RUNTIME_DIR"] = runtime.path().string();
  opts.env["HOME"] = runtime.path().string();
  testsupport::Child pulse({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                            "-L", "module-null-sink", "-L", "module-native-protocol-unix"},
                           opts);
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(runtime.path() / "pulse" / "native"); }));
  std::vector<std::string> names;
  testsupport::wait_until([&] {
    Value reply = core.await("wire_main_get_sound_inputs");
    names.clear();
    if (reply.is<Value::List>() && reply.list().size() == 2 && reply.list()[1].is<Value::List>())
      for (const auto& v : reply.list()[1].list()) names.push_back(v.text());
    return !names.empty();
  });
  EXPECT_EQ(names, std::vector<std::string>{"Monitor of Null Output"});
}

}  // namespace
