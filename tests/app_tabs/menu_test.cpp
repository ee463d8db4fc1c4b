// Where the popup menu goes, and what its switch entries show.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "widgets/popup_menu.h"
#include "models/menu_placement.h"

namespace {

using app::models::EdgeInsets;
using app::models::MenuLayout;
using app::models::MenuPoint;
using app::models::MenuRect;
using app::models::TextDirection;

MenuLayout at(double x, double y, double W, double H, TextDirection d = TextDirection::ltr, EdgeInsets in = {}) {
  MenuLayout l;
  l.position = {x, y, W - x, H - y};
  l.direction = d;
  l.insets = in;
  return l;
}

TEST(MenuPlacement, RouteMenusOpenAtThePointAndArePushedInsideFlush) {
  struct Case {
    const char* what;
    MenuLayout layout;
    double w, h;
    MenuPoint expect;
  };
  const double W = 800, H = 600;
  const EdgeInsets bars{0, 30, 0, 20};
  for (const Case& k : {
           Case{"fits: top-left at the point", at(100, 100, W, H), 150, 200, {100, 100}},
           Case{"near the right edge: flush with it", at(700, 100, W, H), 150, 200, {650, 100}},
           Case{"near the bottom: ends at the bottom", at(100, 500, W, H), 150, 200, {100, 400}},
           Case{"bottom inset respected", at(100, 500, W, H, TextDirection::ltr, bars), 150, 200, {100, 380}},
           Case{"above the top inset: at the inset", at(100, 10, W, H, TextDirection::ltr, bars), 150, 200, {100, 30}},
           Case{"right-to-left: right edge at the anchor", at(300, 100, W, H, TextDirection::rtl), 150, 200, {150, 100}},
           Case{"right-to-left near the left edge", at(50, 100, W, H, TextDirection::rtl), 150, 200, {0, 100}},
           Case{"as wide as the window allows: at the left edge", at(100, 100, W, H),
                app::models::menuMaxSize(at(100, 100, W, H), W, H).width, 200, {0, 100}},
       }) {
    EXPECT_EQ(app::models::menuPosition(k.layout, W, H, k.w, k.h), k.expect) << k.what;
  }
}

TEST(MenuPlacement, SubmenusOpenBesideTheirItemAndFlipAtTheRightEdge) {
  const double W = 800, H = 600;
  // An item of 120 x 20 at (100, 50): the submenu's corner at its top-right.
  MenuRect item{100, 50, 220, 70};
  EXPECT_EQ(app::models::menuPosition(app::models::submenuLayout(item, W, H), W, H, 150, 100), (MenuPoint{220, 50}));
  // At the right edge: to the left of the item, its right edge at the item's left.
  MenuRect right{640, 50, 790, 70};
  EXPECT_EQ(app::models::menuPosition(app::models::submenuLayout(right, W, H), W, H, 150, 100), (MenuPoint{490, 50}));
  // Near the bottom: moved up so its last entry stays inside.
  MenuRect low{100, 560, 220, 580};
  EXPECT_EQ(app::models::menuPosition(app::models::submenuLayout(low, W, H), W, H, 150, 100), (MenuPoint{220, 500}));
  // Sizes play no part: a new size of an item gives the same position.
  const auto l = app::models::submenuLayout(item, W, H);
  EXPECT_EQ(app::models::menuPosition(l, W, H, 150, 100).x, app::models::menuPosition(l, W, H, 150, 140).x);
}

TEST(MenuPlacement, TheSubScreenNearestTheAnchorIsUsed) {
  // A hinge 20 wide in the middle splits 800 into [0,390) and [410,800).
  MenuLayout l = at(380, 100, 800, 600);
  l.avoidBounds = {MenuRect{390, 0, 410, 600}};
  // The anchor is in the left half: the menu stays left of the hinge.
  EXPECT_EQ(app::models::menuPosition(l, 800, 600, 100, 50), (MenuPoint{290, 100}));
  const auto screens = app::models::subScreens({0, 0, 800, 600}, l.avoidBounds);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1], (MenuRect{410, 0, 800, 600}));
}

// A store the switches write to, answering asynchronously like the core.
struct Store {
  bool value = false;
  bool refuses = false;  // the setter does not change the source
  int sets = 0;
  app::Task<bool> get() { return app::Task<bool>::ready(value); }
  app::Task<void> set(bool v) {
    ++sets;
    if (!refuses) value = v;
    return app::Task<void>::ready(app::Status{});
  }
};

TEST(MenuEntries, SwitchShowsWhatTheGetterConfirms) {
  struct Case {
    bool initial, refuses, choose, expectShown;
  };
  for (const Case& k : {Case{false, false, true, true}, Case{true, false, false, false},
                        Case{false, true, true, false}, Case{true, true, false, true}}) {
    Store store{k.initial, k.refuses};
    app::desktop::MenuEntrySwitch sw(
        "Show", [&] { return store.get(); }, [&](bool v) { return store.set(v); });
    EXPECT_EQ(sw.curOption().get(), k.initial) << "the getter's value as soon as it answers";
    sw.setOption(k.choose).detach();
    EXPECT_EQ(sw.curOption().get(), k.expectShown) << k.initial << k.refuses << k.choose;
    EXPECT_EQ(store.sets, 1);
  }
}

TEST(MenuEntries, SyncSwitchShowsTheGivenValueAndNothingForNone) {
  Store store;
  auto value = std::make_shared<app::Observable<bool>>(false);
  app::desktop::MenuEntrySwitchSync sw("Lock", value, [&](bool v) { return store.set(v); });
  sw.setOption(std::nullopt).detach();
  EXPECT_EQ(store.sets, 0);
  sw.setOption(true).detach();
  EXPECT_TRUE(value->get());
  EXPECT_EQ(store.sets, 1);
  EXPECT_TRUE(sw.isEnabled());
  sw.enabled = std::make_shared<app::Observable<bool>>(false);
  EXPECT_FALSE(sw.isEnabled());
}

TEST(MenuEntries, SwitchWaitsForASlowSetterBeforeReadingBack) {
  Store store;
  app::Completer<void> pending;
  app::desktop::MenuEntrySwitch sw(
      "Show", [&] { return store.get(); },
      [&](bool v) {
        store.value = v;
        return pending.task();
      });
  sw.setOption(true).detach();
  EXPECT_FALSE(sw.curOption().get()) << "not before the setter finished";
  pending.complete(app::Status{});
  EXPECT_TRUE(sw.curOption().get());
}

}  // namespace
