// The popup menu as a GTK popup window under Xvfb: placement in its parent
// window, closing by a click outside or a chosen entry, and the submenu's
// hover timers (200 ms to open, 400 ms to close), which run on a manual
// scheduler while the pointer is driven with xdotool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "widgets/material_mod_popup_menu.h"
#include "widgets/popup_menu.h"
#include "widgets/toolbar/menu_entries.h"

namespace {

using app::ManualScheduler;
using app::Millis;
using namespace app::desktop;

constexpr int kWinX = 100, kWinY = 100, kWinW = 600, kWinH = 400;

std::shared_ptr<MenuEntryButton> button(const std::string& text, std::function<void()> proc, bool dismiss = true) {
  auto b = std::make_shared<MenuEntryButton>([text](const app::theme::TextStyle&) {
    return Gtk::make_managed<Gtk::Label>(text);
  }, std::move(proc));
  b->dismissOnClicked = dismiss;
  return b;
}

class MenuView : public ::testing::Test {
 protected:
  void SetUp() override { gtktest::show_at(parent_, kWinX, kWinY, kWinW, kWinH); }
  void TearDown() override {
    menu_.reset();
    gtktest::xdotool({"mousemove", "1000", "760"});
    gtktest::settle();
  }

  PopupMenuWindow& open(const std::vector<std::shared_ptr<MenuEntryBase>>& entries, double x, double y) {
    app::models::MenuLayout l;
    l.position = {x, y, kWinW - x, kWinH - y};
    menu_ = std::make_unique<PopupMenuWindow>(parent_, entries, MenuConfig{}, l, sched_);
    menu_->setOnClosed([this] { ++closed_; });
    menu_->show();
    gtktest::pump_until([&] { return menu_->get_mapped(); });
    gtktest::wait_redraw(*menu_);
    return *menu_;
  }

  // The pointer on a menu's n-th item, 10 pixels in at half its height.
  static Gtk::Widget& itemOf(PopupMenuWindow& m, int n) { return *m.list().get_children().at(n); }
  static void pointAt(PopupMenuWindow& m, int n) { gtktest::point_at(itemOf(m, n), 10, gtktest::kMiddle); }

  ManualScheduler sched_;
  Gtk::Window parent_;
  std::unique_ptr<PopupMenuWindow> menu_;
  int closed_ = 0;
};

TEST_F(MenuView, OpensAtThePointAsWideAsItsWidestItemAndPushedInsideAtTheEdge) {
  auto& m = open({button("a", {}), button("a much longer entry text", {})}, 50, 60);
  EXPECT_EQ(m.placedAt().x, 50);
  EXPECT_EQ(m.placedAt().y, 60);
  int lw = 0, natural = 0;
  m.list().get_preferred_width(lw, natural);
  EXPECT_EQ(m.get_allocated_width(), natural) << "no minimum width, no steps";
  int ox = 0, oy = 0;
  m.get_window()->get_origin(ox, oy);
  EXPECT_EQ(ox, kWinX + 50);
  EXPECT_EQ(oy, kWinY + 60);
  menu_.reset();

  auto& edge = open({button("entry", {}), button("entry", {})}, kWinW - 5, kWinH - 5);
  EXPECT_EQ(edge.placedAt().x + edge.get_allocated_width(), kWinW) << "flush with the right edge";
  EXPECT_EQ(edge.placedAt().y + edge.get_allocated_height(), kWinH) << "flush with the bottom";
}

TEST_F(MenuView, AChosenEntryRunsAndClosesTheMenuAndAClickOutsideOnlyCloses) {
  int ran = 0;
  auto& m = open({button("run", [&] { ++ran; }), button("other", {})}, 40, 40);
  gtktest::click(itemOf(m, 0), 10, gtktest::kMiddle);
  ASSERT_TRUE(gtktest::pump_until([&] { return closed_ == 1; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(m.popped());

  menu_.reset();
  closed_ = 0;
  open({button("run", [&] { ++ran; })}, 40, 40);
  gtktest::click(parent_, 400, 300);  // over the parent window, outside the menu
  ASSERT_TRUE(gtktest::pump_until([&] { return closed_ == 1; }));
  EXPECT_EQ(ran, 1);
}

// A toolbar menu's picks run the session's dismiss step (the pointer's
// position sent again) before their own action, in its submenus too; a
// radio entry that keeps its menu open runs none, and an entry with a step
// of its own keeps it.
TEST_F(MenuView, AToolbarPickThatClosesTheMenuRunsTheDismissStepFirst) {
  std::vector<std::string> steps;
  const toolbar::Translate same = [](const std::string& k) { return k; };
  auto pick = toolbar::textEntry(same, "Pick", [&] { steps.push_back("pick"); });
  app::models::TRadioMenu keep;
  keep.label = "Keep open";
  keep.value = "a";
  keep.groupValue = "b";
  keep.closeOnActivate = false;
  keep.onChanged = [&](const std::string&) { steps.push_back("radio"); };
  auto radio = toolbar::radioEntry(same, keep);
  auto inner = toolbar::textEntry(same, "Inner", [&] { steps.push_back("inner"); });
  auto own = toolbar::textEntry(same, "Own", {});
  own->dismissCallback = [&] { steps.push_back("own step"); };
  auto sub = toolbar::submenu(same, "More", {inner, own});
  const std::vector<std::shared_ptr<MenuEntryBase>> entries{pick, radio, sub};
  toolbar::withDismissStep(entries, [&] { steps.push_back("dismiss"); });
  ASSERT_TRUE(inner->dismissCallback);
  own->dismissCallback();
  EXPECT_EQ(steps, (std::vector<std::string>{"own step"}));
  steps.clear();

  auto& m = open(entries, 40, 40);
  gtktest::click(itemOf(m, 1), 10, gtktest::kMiddle);
  ASSERT_TRUE(gtktest::pump_until([&] { return !steps.empty(); }));
  EXPECT_EQ(steps, (std::vector<std::string>{"radio"}));
  EXPECT_EQ(closed_, 0);
  steps.clear();
  gtktest::click(itemOf(m, 0), 10, gtktest::kMiddle);
  ASSERT_TRUE(gtktest::pump_until([&] { return closed_ == 1; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"dismiss", "pick"}));
  steps.clear();
  inner->dismissCallback();
  EXPECT_EQ(steps, (std::vector<std::string>{"dismiss"}));
}

TEST_F(MenuView, SubmenuOpensAfterRestingAndClosesAfterLeavingForAnotherEntry) {
  int chosen = 0, dismissed = 0;
  auto inner = button("inner", [&] { ++chosen; });
  inner->dismissCallback = [&] { ++dismissed; };
  auto sub = std::make_shared<MenuEntrySubMenu>("More", std::vector<std::shared_ptr<MenuEntryBase>>{inner});
  auto& m = open({button("first", {}), sub, button("last", {})}, 40, 40);
  auto* item = dynamic_cast<PopupSubMenuItem*>(m.list().get_children().at(1));
  ASSERT_NE(item, nullptr);

  pointAt(m, 1);
  ASSERT_TRUE(gtktest::pump_until([&] { return item->timerPending(); }));
  sched_.advance(Millis(199));
  EXPECT_FALSE(item->submenuOpen());
  sched_.advance(Millis(1));
  ASSERT_TRUE(item->submenuOpen());
  gtktest::pump_until([&] { return item->submenu()->get_mapped(); });
  // Beside the item: its left at the parent menu's right edge.
  int sx = 0, sy = 0, mx = 0, my = 0;
  item->submenu()->get_window()->get_origin(sx, sy);
  m.get_window()->get_origin(mx, my);
  EXPECT_EQ(sx, mx + m.get_allocated_width());

  // Onto another entry of the parent menu: closes 400 ms later, unless the
  // pointer comes back in time.
  pointAt(m, 2);
  ASSERT_TRUE(gtktest::pump_until([&] { return item->timerPending(); }));
  sched_.advance(Millis(300));
  pointAt(m, 1);
  EXPECT_TRUE(gtktest::pump_until([&] { return !item->timerPending(); }));
  sched_.advance(Millis(500));
  EXPECT_TRUE(item->submenuOpen());
  pointAt(m, 0);
  ASSERT_TRUE(gtktest::pump_until([&] { return item->timerPending(); }));
  sched_.advance(Millis(400));
  EXPECT_FALSE(item->submenuOpen());

  // Pressed: opens at once; choosing its entry closes everything with one pop.
  gtktest::click(itemOf(m, 1), 10, gtktest::kMiddle);
  ASSERT_TRUE(gtktest::pump_until([&] { return item->submenuOpen() && item->submenu()->get_mapped(); }));
  gtktest::wait_redraw(*item->submenu());
  gtktest::click(itemOf(*item->submenu(), 0), 10, gtktest::kMiddle);
  ASSERT_TRUE(gtktest::pump_until([&] { return closed_ == 1; }));
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(item->submenuOpen());
}

TEST_F(MenuView, DisabledSubmenuNeverOpens) {
  auto sub = std::make_shared<MenuEntrySubMenu>("More", std::vector<std::shared_ptr<MenuEntryBase>>{button("x", {})});
  sub->enabled = std::make_shared<app::Observable<bool>>(false);
  auto empty = std::make_shared<MenuEntrySubMenu>("Empty", std::vector<std::shared_ptr<MenuEntryBase>>{});
  auto& m = open({sub, empty}, 40, 40);
  auto* disabled = dynamic_cast<PopupSubMenuItem*>(m.list().get_children().at(0));
  auto* noEntries = dynamic_cast<PopupSubMenuItem*>(m.list().get_children().at(1));
  gtktest::click(itemOf(m, 0), 10, gtktest::kMiddle);
  sched_.advance(Millis(500));
  EXPECT_FALSE(disabled->submenuOpen());
  pointAt(m, 1);
  sched_.advance(Millis(500));
  gtktest::click_here();
  EXPECT_FALSE(noEntries->submenuOpen());
}

}  // namespace
