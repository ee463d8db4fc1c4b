// The type-ahead listener on a focused list under Xvfb: typed keys reach the
// buffer, control keys pass through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "widgets/list_search_action_listener.h"

namespace {

TEST(ListSearchView, TypedKeysSearchAndControlKeysPass) {
  app::ManualScheduler clock;  // no time passes: every key is within 1.5 s
  app::models::TimeoutStringBuffer buffer(clock);
  std::vector<std::string> calls;
  Gtk::Window win;
  auto* list = Gtk::make_managed<Gtk::Label>("a list");
  app::desktop::ListSearchActionListener listener(
      nullptr, buffer, list, [&](const std::string& t) { calls.push_back("n:" + t); },
      [&](const std::string& t) { calls.push_back("s:" + t); });
  win.add(listener);
  gtktest::show_at(win, 80, 80, 300, 200);
  win.present();
  ASSERT_TRUE(gtktest::pump_until([&] { return listener.has_focus(); })) << "takes the focus when shown";
  gtktest::xdotool({"type", "--delay", "30", "Ab"});
  gtktest::xdotool({"key", "Return", "Escape", "BackSpace", "Left"});
  gtktest::xdotool({"type", "--delay", "30", "b"});
  ASSERT_TRUE(gtktest::pump_until([&] { return calls.size() == 3; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"s:a", "s:ab", "s:abb"}));
  win.remove();
}

}  // namespace
