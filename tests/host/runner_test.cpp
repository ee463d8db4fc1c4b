// The runner's side of the channels: "bumpMouse" arguments and the pointer
// move, side buttons 8 and 9 of each window, the shortcuts inhibitor's arming
// (it has no effect on X11), and the view's GL area search.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/glarea.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "bump_mouse.h"
#include "gtk_fixture.h"
#include "host/engine.h"
#include "host/main_loop.h"
#include "host/window_host.h"
#include "my_application.h"
#include "shortcuts_inhibit.h"
#include "side_buttons.h"

namespace {

using host::ChannelEnd;
using host::MethodCall;
using host::MethodChannel;
using host::MethodResponse;
using host::Value;
using host::ValueList;
using host::ValueMap;

TEST(BumpMouseTest, ArgumentRules) {
  struct Case {
    const char* what;
    Value args;
    int32_t dx, dy;
  };
  const Case cases[] = {
      {"list of one", Value(ValueList{Value(5)}), 5, 0},
      {"list of two", Value(ValueList{Value(5), Value(-7)}), 5, -7},
      {"list of three", Value(ValueList{Value(1), Value(2), Value(3)}), 1, 2},
      {"empty list", Value(ValueList{}), 0, 0},
      {"real in a list", Value(ValueList{Value(5.0), Value(2)}), 0, 2},
      {"map", Value(ValueMap{{"dx", Value(3)}, {"dy", Value(-4)}}), 3, -4},
      {"real dx in a map", Value(ValueMap{{"dx", Value(3.0)}}), 0, 0},
      {"text dy in a map", Value(ValueMap{{"dx", Value(1)}, {"dy", Value("2")}}), 1, 0},
      {"32-bit", Value(ValueList{Value(int64_t{(1LL << 32) + 5})}), 5, 0},
      {"int32 list", Value(std::vector<int32_t>{4, 6}), 4, 6},
      {"text", Value("5"), 0, 0},
      {"null", Value(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner::bump_mouse_delta(c.args), std::make_pair(c.dx, c.dy)) << c.what;
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_GTK(); }
  void TearDown() override {
    host::WindowHost::instance().shutdown();
    host::drain_main_context();
  }
  static std::pair<int, int> pointer() {
    GdkDevice* p = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0, y = 0;
    gdk_device_get_position(p, nullptr, &x, &y);
    return {x, y};
  }
  static void warp(int x, int y) {
    GdkDevice* p = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    gdk_device_warp(p, gdk_screen_get_default(), x, y);
    gdk_display_sync(gdk_display_get_default());
  }
};

TEST_F(RunnerTest, HostChannelBumpsThePointerAndAnswersUnknownMethods) {
  host::Engine engine({});
  MethodChannel platform(engine.messenger(), host::kHostChannel, ChannelEnd::Platform);
  platform.set_method_call_handler(runner::host_channel_call_handler);
  MethodChannel app(engine.messenger(), host::kHostChannel, ChannelEnd::App);
  warp(100, 100);

  std::vector<MethodResponse> answers;
  auto keep = [&](MethodResponse r) { answers.push_back(std::move(r)); };
  app.invoke_method("bumpMouse", Value(ValueList{Value(5)}), keep);
  app.invoke_method("bumpMouse", Value(ValueMap{{"dx", Value(3.0)}, {"dy", Value(2)}}), keep);
  app.invoke_method("moveMouse", Value(ValueList{Value(5)}), keep);
  ASSERT_TRUE(hosttest::iterate_until([&] { return answers.size() == 3; }));

  EXPECT_EQ(answers[0].kind, MethodResponse::Kind::Success);
  EXPECT_EQ(answers[0].result, Value(true));
  EXPECT_EQ(answers[1].result, Value(true));
  EXPECT_EQ(answers[2].kind, MethodResponse::Kind::NotImplemented);
  gdk_display_sync(gdk_display_get_default());
  EXPECT_EQ(pointer(), std::make_pair(105, 102));

  // A bump past the largest coordinate stops at the screen's edge rather
  // than wrapping around to the other side.
  answers.clear();
  app.invoke_method("bumpMouse", Value(ValueList{Value(int64_t{INT32_MAX}), Value(int64_t{INT32_MIN})}), keep);
  ASSERT_TRUE(hosttest::iterate_until([&] { return answers.size() == 1; }));
  gdk_display_sync(gdk_display_get_default());
  EXPECT_EQ(pointer(), std::make_pair(1279, 0));
}

GdkEventButton button_event(GtkWidget* widget, GdkEventType type, guint button) {
  GdkEventButton e{};
  e.type = type;
  e.window = gtk_widget_get_window(widget);
  e.send_event = TRUE;
  e.button = button;
  e.device = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  return e;
}

TEST_F(RunnerTest, SideButtonsReportSinglePressesAndReleasesOfButtonsEightAndNine) {
  Gtk::Window window;
  host::Engine engine(0, window, {});
  window.show();
  runner::side_buttons_init_for_window(window, runner::side_buttons_create_channel(engine));
  // A second hook keeps the first channel: each event is reported once.
  runner::side_buttons_init_for_window(window, runner::side_buttons_create_channel(engine));
  MethodChannel app(engine.messenger(), host::kSideButtonsChannel, ChannelEnd::App);
  std::vector<Value> reported;
  app.set_method_call_handler([&](const MethodCall& call, host::ReplyFn) {
    EXPECT_EQ(call.method, "onSideMouseButton");
    reported.push_back(call.arguments);
  });

  struct Case {
    GdkEventType type;
    guint button;
    bool handled;
  };
  const Case cases[] = {
      {GDK_BUTTON_PRESS, 8, true},    {GDK_BUTTON_RELEASE, 8, true}, {GDK_BUTTON_PRESS, 9, true},
      {GDK_2BUTTON_PRESS, 9, false},  {GDK_3BUTTON_PRESS, 9, false}, {GDK_BUTTON_RELEASE, 9, true},
      {GDK_BUTTON_PRESS, 1, false},   {GDK_BUTTON_RELEASE, 1, false},
  };
  GtkWidget* widget = GTK_WIDGET(window.gobj());
  for (const Case& c : cases) {
    GdkEventButton e = button_event(widget, c.type, c.button);
    EXPECT_EQ(gtk_widget_event(widget, reinterpret_cast<GdkEvent*>(&e)) == TRUE, c.handled)
        << "button " << c.button << " type " << c.type;
  }
  host::drain_main_context();
  auto report = [](const char* button, const char* type) {
    return Value(ValueMap{{"button", Value(button)}, {"type", Value(type)}});
  };
  EXPECT_EQ(reported, (std::vector<Value>{report("back", "down"), report("back", "up"), report("forward", "down"),
                                          report("forward", "up")}));
}

TEST_F(RunnerTest, SubWindowGetsSideButtonsButNoHostChannel) {
  auto& windows = host::WindowHost::instance();
  windows.set_app_entry(nullptr);
  windows.set_window_created_callback(runner::on_subwindow_created);
  const int64_t id = windows.create("{}");
  host::Engine* engine = windows.engine(id);
  ASSERT_NE(engine, nullptr);
  GObject* window = G_OBJECT(engine->window().gobj());
  EXPECT_NE(g_object_get_data(window, runner::kSideButtonsChannelKey), nullptr);
  EXPECT_FALSE(engine->messenger().has_handler(host::kHostChannel, ChannelEnd::Platform));
  // The shortcuts inhibitor is armed (now or on realize), but on X11 it
  // never holds an inhibitor, focused or not.
  EXPECT_TRUE(g_object_get_data(window, runner::kShortcutsInhibitFocusKey) ||
              g_object_get_data(window, runner::kShortcutsInhibitRealizeKey));
  engine->window().show();
  gtk_widget_realize(GTK_WIDGET(window));
  EXPECT_NE(g_object_get_data(window, runner::kShortcutsInhibitFocusKey), nullptr);
  runner::on_window_focus_in(GTK_WIDGET(window), nullptr, nullptr);
  EXPECT_EQ(g_object_get_data(window, runner::kShortcutsInhibitDataKey), nullptr);
  windows.set_window_created_callback({});
}

TEST_F(RunnerTest, FindsTheFirstGlAreaDepthFirst) {
  Gtk::Box outer, inner;
  Gtk::Label label("x");
  Gtk::GLArea first, second;
  outer.pack_start(label);
  outer.pack_start(inner);
  inner.pack_start(first);
  outer.pack_start(second);
  EXPECT_EQ(runner::find_gl_area(outer), &first);
  EXPECT_EQ(runner::find_gl_area(second), &second);
  EXPECT_EQ(runner::find_gl_area(label), nullptr);
}

}  // namespace
