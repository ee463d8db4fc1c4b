// The tab bar view under Xvfb: the page area follows the tabs (also when a
// removal and an addition keep their count), the strip reports the tabs it
// cannot show to the drop-down, and a chip's click selects its tab; two
// taps on the strip within the core's double-click time maximise; the
// frameless window's resize band takes a press on its own few pixels only.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "fake_core_api.h"
#include "widgets/material_mod_popup_menu.h"
#include "widgets/popup_menu.h"
#include "widgets/tabbar_chips.h"
#include "widgets/tabbar_widget.h"
#include "models/instance_registry.h"
#include "models/state_model.h"

namespace {

using app::ManualScheduler;
using app::Millis;
using app::models::DesktopTabController;
using app::models::DesktopTabType;
using app::models::TabInfo;

// The window operations are not under test here (the end-to-end test drives
// them through a window manager): a recorder stands in.
struct RecordingWindow : app::models::WindowControl {
  int drags = 0, closes = 0;
  bool max = false;
  void startDragging() override { ++drags; }
  bool isMaximized() override { return max; }
  void maximize() override { max = true; }
  void unmaximize() override { max = false; }
  void minimize() override {}
  void close() override { ++closes; }
};

class TabBarView : public ::testing::Test {
 protected:
  void make(DesktopTabType type, int width, app::desktop::DesktopTabOptions options = {},
            app::models::InstanceRegistry* registry = nullptr) {
    controller_ = std::make_shared<DesktopTabController>(type, sched_);
    app::desktop::TabBarEnv env;
    env.registry = registry;
    env.windowId = 4242;  // no such window in the host: its listeners stay empty
    env.state = &state_;
    env.scheduler = &sched_;
    env.window = window_;
    env.core = core_;
    tab_ = std::make_unique<app::desktop::DesktopTab>(controller_, std::move(options), env);
    win_.add(*tab_);
    gtktest::show_at(win_, 50, 50, width, 300);
  }
  void TearDown() override {
    if (tab_) win_.remove();
    tab_.reset();
    gtktest::settle();
  }

  TabInfo tab(const std::string& key) {
    TabInfo t;
    t.key = key;
    t.label = key;
    t.page = std::make_shared<Gtk::Label>("page " + key);
    return t;
  }

  // Options whose window-close check counts its calls in `asked` and answers
  // what `answer` holds then.
  static app::desktop::DesktopTabOptions checkAnswering(std::optional<bool>& answer, int& asked) {
    app::desktop::DesktopTabOptions o;
    o.onWindowCloseButton = [&answer, &asked] {
      ++asked;
      return app::Task<std::optional<bool>>::ready(answer);
    };
    return o;
  }
  void pressClose() { gtktest::click(*tab_->closeButton(), 13, 13); }

  std::vector<std::string> pagesShown() {
    std::vector<std::string> out;
    for (Gtk::Widget* w : tab_->pageArea().get_children())
      out.push_back(static_cast<Gtk::Label*>(w)->get_text());
    return out;
  }

  ManualScheduler sched_;
  std::shared_ptr<app::CoreApi> core_;  // none: a window without a core
  app::models::StateGlobal state_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  Gtk::Window win_;
  std::shared_ptr<DesktopTabController> controller_;
  std::unique_ptr<app::desktop::DesktopTab> tab_;
};

TEST_F(TabBarView, PageAreaFollowsTheTabsAfterARemovalAndAnAddition) {
  make(DesktopTabType::remoteScreen, 700);
  controller_->add(tab("a"));
  controller_->add(tab("b"));
  controller_->add(tab("c"));
  EXPECT_EQ(pagesShown(), (std::vector<std::string>{"page a", "page b", "page c"}));
  Gtk::Widget* pageA = controller_->widget("a").get();

  controller_->remove(1);
  controller_->add(tab("d"));  // same count as before
  EXPECT_EQ(pagesShown(), (std::vector<std::string>{"page a", "page c", "page d"}));
  EXPECT_EQ(tab_->pageArea().get_children().front(), pageA) << "pages keep their identity";
  sched_.advance(Millis(100));
  EXPECT_EQ(tab_->pageArea().get_visible_child(), controller_->widget("d").get());
  controller_->jumpToByKey("a");
  sched_.advance(Millis(100));
  EXPECT_EQ(tab_->pageArea().get_visible_child(), pageA);
}

// Two taps on the free strip maximise the window when the second comes
// within the desktop's double-click time, which the core gives (300 ms
// here, under the 500 ms of a window without a core).
TEST_F(TabBarView, TwoTapsOnTheStripWithinTheCoresDoubleClickTimeMaximise) {
  auto core = std::make_shared<app_test::FakeCoreApi>();
  core->answers.getDoubleClickTime = 300;
  core_ = core;
  make(DesktopTabType::remoteScreen, 700);
  controller_->add(tab("a"));
  gtktest::settle();
  // Right of the one chip, left of the window buttons.
  ASSERT_TRUE(gtktest::point_at(tab_->titleStrip()));
  gtktest::click_here();
  sched_.advance(Millis(400));
  gtktest::click_here();
  EXPECT_FALSE(window_->max) << "400 ms apart: two single taps";
  sched_.advance(Millis(100));
  gtktest::click_here();
  ASSERT_TRUE(gtktest::pump_until([&] { return window_->max; }));
  EXPECT_TRUE(state_.isMaximized().get());
}

TEST_F(TabBarView, TabsOutOfSightGoToTheDropDownAndAClickSelects) {
  make(DesktopTabType::remoteScreen, 420);
  for (int i = 0; i < 8; ++i) controller_->add(tab("peer-with-a-long-name-" + std::to_string(i)));
  controller_->jumpTo(0);
  sched_.advance(Millis(100));
  ASSERT_TRUE(gtktest::pump_until([&] { return !tab_->invisibleTabKeys().get().empty(); }))
      << "a strip narrower than its tabs hides some";
  const auto hidden = tab_->invisibleTabKeys().get();
  EXPECT_EQ(std::count(hidden.begin(), hidden.end(), "peer-with-a-long-name-0"), 0) << "the first tab is in view";
  EXPECT_EQ(std::count(hidden.begin(), hidden.end(), "peer-with-a-long-name-7"), 1);

  // The drop-down lists the hidden tabs; choosing one selects it.
  ASSERT_TRUE(gtktest::pump_until([&] { return tab_->dropDownButton() != nullptr; }));
  {
    Gtk::Widget* dd = tab_->dropDownButton();
    ASSERT_TRUE(gtktest::pump_until([&] { return dd->get_allocated_width() >= 27; }));
    gtktest::click(*dd, 13, 13);
    // The toolkit's menu opens near the pointer: pick its first entry.
    Gtk::Menu* menu = nullptr;
    ASSERT_TRUE(gtktest::pump_until([&] {
      for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        auto* m = w->get_visible() ? dynamic_cast<Gtk::Menu*>(w->get_child()) : nullptr;
        if (m && m->get_mapped()) menu = m;
      }
      return menu != nullptr;
    })) << "no drop-down menu";
    Gtk::Widget* first = menu->get_children().front();
    gtktest::wait_redraw(*first);
    gtktest::click(*first, 20, gtktest::kMiddle);
    const int firstHidden = std::stoi(hidden.front().substr(std::string("peer-with-a-long-name-").size()));
    EXPECT_TRUE(gtktest::pump_until([&] { return controller_->state().selected == firstHidden; }))
        << "selected " << controller_->state().selected << ", first hidden " << firstHidden;
    ASSERT_TRUE(gtktest::pump_until([&] { return !menu->get_mapped(); }));
    gtktest::settle();
  }

  // A click on the second chip selects it (the title strip does not move the window).
  Gtk::Widget* chip = tab_->chip("peer-with-a-long-name-1");
  ASSERT_NE(chip, nullptr);
  gtktest::click(*chip, 20, 14);
  ASSERT_TRUE(gtktest::pump_until([&] { return controller_->state().selected == 1; }));
  EXPECT_EQ(window_->drags, 0);
}

TEST_F(TabBarView, RightClickOpensTheTabsMenu) {
  std::vector<std::string> chosen;
  app::desktop::DesktopTabOptions o;
  o.tabMenuBuilder = [&](const std::string& key) {
    auto entry = std::make_shared<app::desktop::MenuEntryButton>(
        [](const app::theme::TextStyle&) { return Gtk::make_managed<Gtk::Label>("Close others"); },
        [&chosen, key] { chosen.push_back(key); });
    entry->dismissOnClicked = true;
    return std::vector<std::shared_ptr<app::desktop::MenuEntryBase>>{entry};
  };
  make(DesktopTabType::terminal, 600, std::move(o));
  controller_->add(tab("t1"));
  controller_->add(tab("t2"));
  gtktest::settle();
  Gtk::Widget* chip = tab_->chip("t1");
  ASSERT_TRUE(gtktest::pump_until([&] { return chip->get_allocated_width() > 20; }));
  gtktest::click(*chip, 20, 14, 3);
  app::desktop::PopupMenuWindow* menu = nullptr;
  ASSERT_TRUE(gtktest::pump_until([&] {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      auto* m = dynamic_cast<app::desktop::PopupMenuWindow*>(w);
      if (m && m->get_mapped() && !m->popped()) menu = m;
    }
    return menu != nullptr;
  })) << "no menu";
  EXPECT_EQ(controller_->state().selected, 1) << "a right click does not select";
  Gtk::Widget* item = menu->list().get_children().front();
  gtktest::wait_redraw(*item);
  gtktest::click(*item, 10, 10);
  ASSERT_TRUE(gtktest::pump_until([&] { return chosen.size() == 1; }));
  EXPECT_EQ(chosen[0], "t1");
  gtktest::pump_until([&] { return false; }, std::chrono::milliseconds(50));  // the closed menu goes
}

// A tab's close control pressed from the keyboard closes the tab once the
// key's handling is over; a tab bar that goes before then takes the pending
// close with it, where it ran on the freed bar.
TEST_F(TabBarView, AClosePendingWhenTheBarGoesGoesWithIt) {
  make(DesktopTabType::terminal, 600);
  controller_->add(tab("t1"));
  controller_->add(tab("t2"));
  controller_->add(tab("t3"));
  gtktest::settle();
  const auto pressClose = [&](const std::string& key) {
    auto* chip = dynamic_cast<app::desktop::TabChip*>(tab_->chip(key));
    ASSERT_TRUE(chip && chip->closeControl && chip->closeControl->get_window());
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(chip->closeControl->get_window()->gobj()));
    e->key.keyval = GDK_KEY_Return;
    chip->closeControl->event(e);
    gdk_event_free(e);
  };
  ASSERT_NO_FATAL_FAILURE(pressClose("t1"));
  ASSERT_TRUE(gtktest::pump_until([&] { return controller_->state().tabs.size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(pressClose("t2"));
  win_.remove();
  tab_.reset();
  gtktest::settle();
  EXPECT_EQ(controller_->state().tabs.size(), 2u);
}

TEST_F(TabBarView, MainWindowWithOnlyHomeShowsNoChip) {
  make(DesktopTabType::main, 600);
  controller_->add(tab("Home"));
  EXPECT_EQ(tab_->chip("Home"), nullptr);
  controller_->add(tab("Settings"));
  EXPECT_NE(tab_->chip("Home"), nullptr);
  EXPECT_NE(tab_->chip("Settings"), nullptr);
}

TEST_F(TabBarView, CloseButtonAsksTheWindowsCheckFirst) {
  std::optional<bool> answer = false;
  int asked = 0;
  app::desktop::DesktopTabOptions o = checkAnswering(answer, asked);
  make(DesktopTabType::fileTransfer, 500, std::move(o));
  pressClose();
  ASSERT_TRUE(gtktest::pump_until([&] { return asked == 1; }));
  gtktest::settle();
  EXPECT_EQ(window_->closes, 0) << "false keeps the window";
  answer = std::nullopt;
  pressClose();
  EXPECT_TRUE(gtktest::pump_until([&] { return window_->closes == 1; })) << "no answer closes it";
  answer = true;
  pressClose();
  EXPECT_TRUE(gtktest::pump_until([&] { return window_->closes == 2; }));
}

// A session window's tab bar with its window's registry: the check is the
// window's, asked by whatever closes the window (the window manager too), and
// the close button only closes the window. No answer or true lets it go; a
// tab bar that has gone no longer keeps it.
TEST_F(TabBarView, InASessionWindowTheCheckIsTheWindowsOwn) {
  std::optional<bool> answer = false;
  int asked = 0;
  app::desktop::DesktopTabOptions o = checkAnswering(answer, asked);
  app::models::InstanceRegistry registry;
  make(DesktopTabType::remoteScreen, 500, std::move(o), &registry);
  auto check = registry.tryFind<app::models::WindowCloseCheck>();
  ASSERT_TRUE(check);
  const auto mayClose = [&] {
    std::optional<bool> got;
    check->mayClose().then([&](const app::Result<bool>& r) { got = r.ok() && r.value(); });
    gtktest::pump_until([&] { return got.has_value(); });
    return got;
  };
  EXPECT_EQ(mayClose(), false);
  answer = std::nullopt;
  EXPECT_EQ(mayClose(), true);
  answer = true;
  EXPECT_EQ(mayClose(), true);
  EXPECT_EQ(asked, 3);

  pressClose();
  EXPECT_TRUE(gtktest::pump_until([&] { return window_->closes == 1; }));
  EXPECT_EQ(asked, 3) << "the window's close asks, not the button";

  win_.remove();
  tab_.reset();
  answer = false;
  EXPECT_EQ(mayClose(), true);
  EXPECT_EQ(asked, 3);
}

// The band around a frameless window's content: a press on it resizes from
// that edge or corner; a press inside, also one that a child's own window
// got and left unhandled, and a press while the band is gone (full screen)
// do not.
TEST(ResizeEdgeBand, OnlyTheBandsOwnPixelsStartAResize) {
  app::Observable<double> edge{8.0};
  std::vector<int> started;
  Gtk::Window win;
  app::desktop::ResizeEdgeFrame frame(&edge, [&](int e) { started.push_back(e); });
  // Content with a window of its own that lets presses pass, as a dialog's
  // mask or a label does.
  Gtk::EventBox inner;
  inner.set_visible_window(true);
  inner.add_events(Gdk::BUTTON_PRESS_MASK);
  frame.add(inner);
  win.add(frame);
  gtktest::show_at(win, 60, 60, 300, 200);
  ASSERT_TRUE(gtktest::pump_until([&] { return inner.get_allocated_width() > 200; }));
  const int w = frame.get_allocated_width(), h = frame.get_allocated_height();
  struct Case {
    const char* where;
    int px, py;
    int edge;  // -1: no resize
  };
  const Case cases[] = {
      {"top left corner", 2, 2, 0},        {"top", w / 2, 3, 1},
      {"right", w - 3, h / 2, 4},          {"bottom right corner", w - 2, h - 2, 7},
      {"inside, near the corner", 10, 10, -1}, {"middle", w / 2, h / 2, -1},
  };
  auto press = [&](int px, int py) {
    started.clear();
    gtktest::point_at(frame, px, py);
    gtktest::xdotool({"mousedown", "1"});
    gtktest::settle();
    gtktest::xdotool({"mouseup", "1"});
    gtktest::settle();
  };
  for (const Case& c : cases) {
    press(c.px, c.py);
    if (c.edge < 0) {
      EXPECT_TRUE(started.empty()) << c.where;
    } else {
      EXPECT_EQ(started, std::vector<int>{c.edge}) << c.where;
    }
  }
  edge.set(0);  // full screen or maximised: no band
  gtktest::settle();
  press(2, 2);
  EXPECT_TRUE(started.empty());
  win.remove();
  frame.remove();
}

}  // namespace
