// The tab model of every window and the rules the tab bar views apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../app_models/fake_core.h"
#include "models/common/scheduler.h"
#include "widgets/tabbar_widget.h"
#include "models/tab_controller.h"

namespace {

using app::ManualScheduler;
using app::Millis;
using app::models::DesktopTabController;
using app::models::DesktopTabType;
using app::models::StripScrollController;
using app::models::TabInfo;

TabInfo tab(const std::string& key, const std::string& label = "") {
  TabInfo t;
  t.key = key;
  t.label = label.empty() ? key : label;
  return t;
}

std::vector<std::string> keys(const DesktopTabController& c) {
  std::vector<std::string> out;
  for (const auto& t : c.state().tabs) out.push_back(t.key);
  return out;
}

struct Fixture {
  ManualScheduler sched;
  DesktopTabController c;
  std::vector<std::string> selectedCalls;
  std::vector<std::pair<int, std::string>> removed;
  int changes = 0;
  app::Subscription sub;
  explicit Fixture(DesktopTabType type = DesktopTabType::remoteScreen, app::models::TabBuildFlags flags = {})
      : c(type, sched, flags) {
    c.onSelected = [this](const std::string& k) { selectedCalls.push_back(k); };
    c.onRemoved = [this](int i, const std::string& k) { removed.emplace_back(i, k); };
    sub = c.listen([this] { ++changes; });
  }
};

TEST(TabController, AddingAPresentKeySelectsItAndChangesNothingElse) {
  Fixture f;
  f.c.add(tab("a", "first"));
  f.c.add(tab("b"));
  f.c.add(tab("c"));
  EXPECT_EQ(f.c.state().selected, 2);
  EXPECT_TRUE(f.selectedCalls.empty()) << "add never calls onSelected";
  f.c.add(tab("a", "changed label"));
  EXPECT_EQ(keys(f.c), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f.c.state().selected, 0);
  EXPECT_EQ(f.c.state().tabs[0].label, "first");
  EXPECT_TRUE(f.selectedCalls.empty());
  EXPECT_EQ(f.c.scrollController().itemCount(), 3);
}

TEST(TabController, IncomingOrOutgoingOnlyBuildsAlwaysCallOnSelected) {
  for (auto flags : {app::models::TabBuildFlags{true, false}, app::models::TabBuildFlags{false, true}}) {
    Fixture f(DesktopTabType::main, flags);
    f.c.add(tab("Home"));
    f.c.add(tab("Settings"));
    f.c.add(tab("Home"));
    EXPECT_EQ(f.selectedCalls, (std::vector<std::string>{"Home", "Settings", "Home"}));
  }
}

TEST(TabController, JumpToSelectsAtOnceAndSwitchesThePage100msLater) {
  Fixture f;
  std::vector<int> jumps;
  f.c.pageController().attach([&](int i) { jumps.push_back(i); });
  f.c.add(tab("a"));
  f.c.add(tab("b"));
  f.sched.advance(Millis(100));
  jumps.clear();
  const int before = f.changes;
  EXPECT_TRUE(f.c.jumpTo(0));
  EXPECT_EQ(f.c.state().selected, 0);
  EXPECT_GT(f.changes, before) << "observers rebuild at once";
  EXPECT_EQ(f.selectedCalls, (std::vector<std::string>{"a"}));
  f.sched.advance(Millis(99));
  EXPECT_TRUE(jumps.empty());
  f.sched.advance(Millis(1));
  EXPECT_EQ(jumps, (std::vector<int>{0}));

  EXPECT_FALSE(f.c.jumpTo(-1));
  EXPECT_EQ(f.c.state().selected, 0);
  EXPECT_FALSE(f.c.jumpToByKey("missing"));
  EXPECT_TRUE(f.c.jumpToByKey("b"));
  EXPECT_EQ(f.c.state().selected, 1);
}

// remove(index) with the selection before it: which tab is selected next.
TEST(TabController, RemoveSelectsTheComputedNeighbourThenReports) {
  struct Case {
    int selected, removeAt, expectSelected;
  };
  // Four tabs a b c d.
  for (const Case& k : {Case{1, 3, 0},    // the last one: selected - 1
                        Case{3, 3, 2},    // the last one, selected
                        Case{2, 0, 1},    // before the selected one: selected - 1
                        Case{0, 0, 0},    // the selected first one: 0
                        Case{1, 2, 0},    // after the selected one, not last: 0
                        Case{0, 9, 0}}) {  // outside: ignored
    Fixture f;
    for (auto k2 : {"a", "b", "c", "d"}) f.c.add(tab(k2));
    f.c.jumpTo(k.selected, false);
    f.c.remove(k.removeAt);
    EXPECT_EQ(f.c.state().selected, k.expectSelected) << k.selected << " " << k.removeAt;
    if (k.removeAt < 4) {
      ASSERT_EQ(f.removed.size(), 1u);
      EXPECT_EQ(f.removed[0].first, k.removeAt);
      EXPECT_EQ(f.c.length(), 3);
      EXPECT_EQ(f.c.scrollController().itemCount(), 3);
    } else {
      EXPECT_TRUE(f.removed.empty());
      EXPECT_EQ(f.c.length(), 4);
    }
  }
}

// The selection rule reads by keys: where the selection lands, and which
// tab is selected after each removal.
TEST(TabController, RemovalKeepsOrMovesTheSelectionByKey) {
  struct Case {
    std::vector<std::string> tabs;
    int selected;
    std::string remove, selectedKey;
  };
  const Case cases[] = {
      {{"A", "B", "C", "D"}, 1, "D", "A"},  // the last: selected - 1
      {{"A", "B", "C", "D"}, 1, "A", "B"},  // before the selection: it stays on B
      {{"A", "B", "C", "D"}, 1, "C", "A"},  // after it, not last: the first tab
      {{"A", "B", "C", "D"}, 1, "B", "A"},
      {{"A", "B", "C"}, 2, "C", "B"},
      {{"A", "B", "C"}, 2, "A", "C"},
  };
  for (const auto& k : cases) {
    Fixture f;
    for (const auto& t : k.tabs) f.c.add(tab(t));
    f.c.jumpTo(k.selected, false);
    f.c.closeBy(k.remove);
    const auto& st = f.c.state();
    ASSERT_LT(st.selected, static_cast<int>(st.tabs.size()));
    EXPECT_EQ(st.tabs[static_cast<std::size_t>(st.selected)].key, k.selectedKey) << "removing " << k.remove;
  }
  // the only tab: selection 0 with nothing there, no onSelected, onRemoved still
  Fixture f;
  f.c.add(tab("solo"));
  f.selectedCalls.clear();
  f.c.remove(0);
  EXPECT_EQ(f.c.state().selected, 0);
  EXPECT_TRUE(f.selectedCalls.empty());
  EXPECT_EQ(f.removed, (std::vector<std::pair<int, std::string>>{{0, "solo"}}));
  // beyond the last tab: selected and true, but no onSelected
  f.c.add(tab("a"));
  f.selectedCalls.clear();
  EXPECT_TRUE(f.c.jumpTo(5));
  EXPECT_EQ(f.c.state().selected, 5);
  EXPECT_TRUE(f.selectedCalls.empty());
  EXPECT_FALSE(f.c.jumpTo(-1));
}

TEST(TabController, CloseByAndClear) {
  Fixture f;
  for (auto k : {"a", "b", "c"}) f.c.add(tab(k));
  f.c.closeBy("b");
  EXPECT_EQ(keys(f.c), (std::vector<std::string>{"a", "c"}));
  f.c.closeBy("zzz");
  EXPECT_EQ(f.c.length(), 2);
  f.c.jumpTo(1);
  f.c.closeBy();  // the selected one
  EXPECT_EQ(keys(f.c), (std::vector<std::string>{"a"}));
  f.removed.clear();
  f.c.jumpTo(0);
  f.c.clear();
  EXPECT_EQ(f.c.length(), 0);
  EXPECT_EQ(f.c.state().selected, 0);
  EXPECT_TRUE(f.removed.empty()) << "clear calls no onRemoved";
  f.c.closeBy();  // selected index past the list: nothing
  EXPECT_EQ(f.c.length(), 0);
}

TEST(TabController, JumpToByKeyAndDisplayAsksThePages) {
  Fixture f;
  f.c.add(tab("p1"));
  f.c.add(tab("p1"));  // same key: only one tab
  TabInfo second = tab("p2");
  f.c.add(second);
  std::vector<std::string> asked;
  f.c.pageDisplay = [&](const TabInfo& t, bool) -> std::optional<int> {
    asked.push_back(t.key);
    return t.key == "p2" ? std::optional<int>(1) : std::optional<int>(0);
  };
  EXPECT_FALSE(f.c.jumpToByKeyAndDisplay("p2", 0));
  EXPECT_TRUE(f.c.jumpToByKeyAndDisplay("p2", 1));
  EXPECT_EQ(f.c.state().selected, 1);
  EXPECT_TRUE(f.c.jumpToByKeyAndDisplay("p1", 0));
  EXPECT_EQ(f.c.state().selected, 0);
}

TEST(StripScroll, TargetBringsTheItemIntoViewClamped) {
  // Five items of 100 in a 250 viewport: extent 250.
  const StripScrollController::Metrics m{250, 250, 0};
  EXPECT_EQ(StripScrollController::targetFor(0, 5, m), std::nullopt);
  EXPECT_EQ(StripScrollController::targetFor(3, 5, m), 150.0);  // right edge 400 - 250
  EXPECT_EQ(StripScrollController::targetFor(4, 5, m), 250.0);
  const StripScrollController::Metrics scrolled{250, 250, 250};
  EXPECT_EQ(StripScrollController::targetFor(1, 5, scrolled), 100.0);  // left edge
  EXPECT_EQ(StripScrollController::targetFor(0, 0, m), std::nullopt);

  StripScrollController s;
  EXPECT_EQ(s.maxScrollExtent(), 0.0) << "not attached";
  EXPECT_FALSE(s.canScroll());
}

TEST(TabBarRules, HiddenTabsAtThreeQuartersVisible) {
  Fixture f;
  for (auto k : {"a", "b", "c", "d", "e"}) f.c.add(tab(k));
  std::vector<std::string> hidden;
  using app::models::onTabVisibilityChanged;
  onTabVisibilityChanged(hidden, "e", 0.74, f.c);
  onTabVisibilityChanged(hidden, "b", 0.5, f.c);
  onTabVisibilityChanged(hidden, "d", 0.75, f.c);  // three quarters: visible
  EXPECT_EQ(hidden, (std::vector<std::string>{"e", "b"}));
  onTabVisibilityChanged(hidden, "b", 1.0, f.c);
  EXPECT_EQ(hidden, (std::vector<std::string>{"e"}));

  // The drop-down lists only keys that still have a tab, and numbers them
  // by their place in the whole list.
  onTabVisibilityChanged(hidden, "b", 0.1, f.c);
  f.c.closeBy("e");
  EXPECT_EQ(app::models::existingInvisibleTab(hidden, f.c), (std::vector<std::string>{"b"}));
  EXPECT_EQ(app::models::dropDownItemText(f.c, "b"), "2. b");
  EXPECT_EQ(app::models::dropDownItemText(f.c, "d", [](const std::string& k) { return k + "@host"; }), "4. d@host");
  // A later report drops keys of removed tabs.
  onTabVisibilityChanged(hidden, "a", 0.0, f.c);
  EXPECT_EQ(hidden, (std::vector<std::string>{"b", "a"}));
}

TEST(TabBarRules, DropDownOnlyForSessionAndCmWindowsWithSeveralTabs) {
  using app::models::showTabDropDown;
  struct Case {
    DesktopTabType type;
    int tabs;
    bool shown;
  };
  for (const Case& k : {Case{DesktopTabType::remoteScreen, 1, false}, Case{DesktopTabType::remoteScreen, 2, true},
                        Case{DesktopTabType::cm, 3, true}, Case{DesktopTabType::terminal, 5, false},
                        Case{DesktopTabType::main, 2, false}, Case{DesktopTabType::install, 2, false},
                        Case{DesktopTabType::fileTransfer, 2, true}}) {
    Fixture f(k.type);
    for (int i = 0; i < k.tabs; ++i) f.c.add(tab("t" + std::to_string(i)));
    EXPECT_EQ(showTabDropDown(f.c), k.shown) << static_cast<int>(k.type) << " " << k.tabs;
  }
}

TEST(TabBarRules, StripContentDividersAndHeights) {
  Fixture main(DesktopTabType::main);
  main.c.add(tab("Home"));
  EXPECT_TRUE(app::models::isHideSingleItem(main.c)) << "the main window with only Home shows no chip";
  main.c.add(tab("Settings"));
  EXPECT_FALSE(app::models::isHideSingleItem(main.c));
  Fixture install(DesktopTabType::install);
  install.c.add(tab("install"));
  install.c.add(tab("x"));
  EXPECT_TRUE(app::models::isHideSingleItem(install.c));
  EXPECT_EQ(app::models::tabHeight(DesktopTabType::main), 27);
  EXPECT_EQ(app::models::tabHeight(DesktopTabType::cm), 28);

  // Selected in the middle (2 of 0..4): dividers after 1 and 2 are hidden.
  std::vector<bool> shown;
  for (int i = 0; i < 5; ++i) shown.push_back(app::models::showDividerAfter(i, 2));
  EXPECT_EQ(shown, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_FALSE(app::models::showDividerAfter(0, 0));
  EXPECT_TRUE(app::models::showDividerAfter(1, 0));
}

TEST(TabBarRules, DoubleClickOnTheStripTogglesMaximize) {
  struct FakeWindow : app::models::WindowControl {
    bool maximized = false;
    int toggles = 0;
    void startDragging() override {}
    bool isMaximized() override { return maximized; }
    void maximize() override { maximized = true, ++toggles; }
    void unmaximize() override { maximized = false, ++toggles; }
    void minimize() override {}
    void close() override {}
  } w;
  app::models::BarClickDetector clicks;
  const int dbl = 400;
  std::int64_t t = 1'000'000;
  auto tap = [&](std::int64_t at) {
    if (clicks.tap(at, dbl)) app::models::toggleMaximize(w);
  };
  tap(t);
  EXPECT_EQ(w.toggles, 0);
  tap(t + 200);  // second tap within the time
  EXPECT_TRUE(w.maximized);
  tap(t + 500);  // a third within the time of the second toggles again
  EXPECT_FALSE(w.maximized);
  tap(t + 2000);  // too late
  EXPECT_EQ(w.toggles, 2);
  EXPECT_EQ(clicks.lastBarClickTime(), t + 2000);
}

}  // namespace

// The session windows' label getter: the stored alias, else the ID, with the
// peer's host name.

namespace {

TEST(TabLabelGetter, AliasOrIdWithTheHostName) {
  ManualScheduler s;
  app::testing::FakeCore core(s);
  core.peers["111"] = R"({"info":{"hostname":"Office-PC","username":"u"}})";
  core.peers["222"] = R"({"info":{"hostname":"Lab"}})";
  core.peerOptions[{"222", "alias"}] = "Printer";
  EXPECT_EQ(app::desktop::DesktopTab::tablabelGetter(core, "111")->get(), "111@Office-PC");
  EXPECT_EQ(app::desktop::DesktopTab::tablabelGetter(core, "222")->get(), "Printer@Lab");
}

}  // namespace
