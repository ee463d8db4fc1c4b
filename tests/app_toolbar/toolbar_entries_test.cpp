// The toolbar's menu entries: what each list offers for a session, and the
// shortcut actions each build leaves registered; the monitor switch, the
// resolution submenu and the window fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "models/toolbar_entries.h"
#include "models/toolbar_screen_adjustor.h"
#include "fake_toolbar_calls.h"

namespace {

using namespace app::models;

template <class E>
std::vector<std::string> labels(const std::vector<E>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) {
    if constexpr (requires { e.suffix; }) {
      out.push_back(e.label + e.suffix);
    } else {
      out.push_back(e.label);
    }
  }
  return out;
}

TEST(ToolbarControls, EntriesFollowPeerPermissionsAndViewOnly) {
  const auto linux = [] {
    ControlFacts f;
    f.platform = "Linux";
    f.version = "1.3.0";
    return f;
  };
  struct Case {
    const char* name;
    ControlFacts facts;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"linux desktop", linux(),
                   {"OS Password", "Send clipboard keystrokes", "Transfer file", "View camera", "Terminal (beta)",
                    "TCP tunneling", "Note", "", "Insert Ctrl + Alt + Del", "Restart remote device", "Insert Lock",
                    "Switch Sides", "Refresh"}});
  {
    auto f = linux();
    f.viewOnly = true;
    f.sessionsToPeer = 2;
    f.accountsDisabled = true;
    cases.push_back({"view-only, a second session, no accounts", f,
                     {"OS Password", "Send clipboard keystrokes", "Transfer file", "View camera", "Terminal (beta)",
                      "TCP tunneling", "", "Restart remote device", "Refresh"}});
  }
  {
    ControlFacts f;
    f.platform = "Windows";
    f.version = "1.3.0";
    f.canElevate = true;
    f.blockInput = true;
    f.permissions = {{"restart", false}};
    cases.push_back({"windows without SAS", f,
                     {"Request Elevation", "OS Password", "Send clipboard keystrokes", "Transfer file", "View camera",
                      "Terminal (beta)", "TCP tunneling", "Note", "", "Insert Lock", "Unblock user input",
                      "Switch Sides", "Refresh"}});
  }
  {
    auto f = linux();
    f.permissions = {{"keyboard", false}};
    f.version = "";
    cases.push_back({"no keyboard, no peer info yet", f,
                     {"Transfer file", "View camera", "Terminal (beta)", "TCP tunneling", "Note", "",
                      "Restart remote device"}});
  }
  {
    auto f = linux();
    f.desktop = false;
    f.viewCamera = true;
    f.screenshotSupported = true;
    cases.push_back({"camera", f, {"Refresh", "Take screenshot"}});
  }
  for (const auto& c : cases) EXPECT_EQ(labels(toolbarControls(c.facts, {}, nullptr)), c.want) << c.name;
}

TEST(ToolbarControls, EachBuildReRegistersTheShortcutsOfWhatItShows) {
  int lock = 0, cad = 0;
  ControlActions a;
  a.lock = [&] { ++lock; };
  a.ctrlAltDel = [&] { ++cad; };
  a.screenshot = [] {};
  a.switchSides = [] {};
  ShortcutActionMap m;
  m.registerAction("reset_canvas", [] {});
  ControlFacts f;
  f.platform = "Linux";
  f.version = "1.3.0";
  f.screenshotSupported = true;
  toolbarControls(f, a, &m);
  EXPECT_FALSE(m.has("reset_canvas"));  // owned, never shown
  EXPECT_TRUE(m.trigger("insert_lock"));
  EXPECT_TRUE(m.trigger("send_ctrl_alt_del"));
  EXPECT_EQ(lock, 1);
  EXPECT_EQ(cad, 1);
  EXPECT_TRUE(m.has("screenshot"));
  EXPECT_TRUE(m.has("switch_sides"));

  // View-only, a pending screenshot, a second session to the peer: those
  // actions are gone.
  f.viewOnly = true;
  f.sessionsToPeer = 2;
  f.screenshotPending = true;
  const auto list = toolbarControls(f, a, &m);
  EXPECT_FALSE(m.trigger("insert_lock"));
  EXPECT_FALSE(m.has("send_ctrl_alt_del"));
  EXPECT_FALSE(m.has("screenshot"));
  EXPECT_FALSE(m.has("switch_sides"));
  EXPECT_EQ(list.back().label + list.back().suffix, "Taking screenshot ...");
  EXPECT_FALSE(list.back().onPressed);
}

TEST(ToolbarToggles, DisplayTogglesShowByPeerAndShortcutsFlipTheValueReadThen) {
  // The core keeps the options and logs each write; the window checks its
  // quality monitor once the core flipped that option.
  toolbartest::FakeToolbarCalls core;
  auto& opts = core.toggles;
  opts = {{"disable-audio", false}};
  auto alive = std::make_shared<bool>(true);
  const toolbar_core::Session session{core, "session-a", alive};
  int checks = 0;
  DisplayToggleActions a;
  a.checkQualityMonitor = [&] { ++checks; };
  DisplayToggleFacts f;
  f.platform = "Linux";
  f.version = "1.3.0";
  ShortcutActionMap m;
  EXPECT_EQ(labels(toolbarDisplayToggle(f, a, session, &m)),
            (std::vector<std::string>{"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}));

  struct Case {
    const char* name;
    std::function<void(DisplayToggleFacts&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"camera", [](auto& x) { x.desktop = false; }, {"Show quality monitor"}},
      {"view-only shows clipboard off", [](auto& x) { x.viewOnly = true; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"file clipboard on both sides",
       [](auto& x) {
         x.localFileClipboard = true;
         x.peerHasFileClipboard = true;
         x.permissions = {{"audio", false}};
       },
       {"Show quality monitor", "Enable file copy and paste", "Disable clipboard", "Lock after session end"}},
      {"android, vp9 codec",
       [](auto& x) {
         x.platform = "Android";
         x.codecFormat = "VP9";
       },
       {"Show quality monitor", "Mute", "Disable clipboard", "True color (4:4:4)"}},
      {"h264 has no true colour", [](auto& x) { x.codecFormat = "H264"; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"several displays and screens",
       [](auto& x) {
         x.multiUiSession = true;
         x.displayCount = 2;
         x.showMonitorsToolbar = true;
         x.localScreens = 2;
       },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end",
        "Show displays as individual windows", "Use all my displays for the remote session"}},
  };
  for (const auto& c : cases) {
    auto g = f;
    c.change(g);
    EXPECT_EQ(labels(toolbarDisplayToggle(g, a, session, nullptr)), c.want) << c.name;
  }
  {
    auto g = f;
    g.viewOnly = true;
    const auto list = toolbarDisplayToggle(g, a, session, &m);
    EXPECT_TRUE(list[2].value);  // "Disable clipboard" checked while view-only
    EXPECT_FALSE(list[2].onChanged);
    EXPECT_FALSE(m.has("toggle_disable_clipboard"));
    EXPECT_TRUE(m.has("toggle_mute"));
  }

  // A shortcut sends one toggle per press; rebuilding between presses (as the
  // refresher does) reads the value anew.
  toolbarDisplayToggle(f, a, session, &m);
  EXPECT_TRUE(m.trigger("toggle_mute"));
  toolbarDisplayToggle(f, a, session, &m);
  EXPECT_TRUE(m.trigger("toggle_mute"));
  EXPECT_EQ(core.log, (std::vector<std::string>{"toggle disable-audio", "toggle disable-audio"}));
  EXPECT_FALSE(opts["disable-audio"]);
  EXPECT_EQ(checks, 0);

  // Only the quality monitor's option is followed by its check, and not once
  // the bar is gone.
  EXPECT_TRUE(m.trigger("toggle_quality_monitor"));
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(opts["show-quality-monitor"]);
  const auto shown = toolbarDisplayToggle(f, a, session, &m);
  EXPECT_TRUE(shown[0].value);
  alive.reset();
  shown[0].onChanged(false);
  EXPECT_EQ(core.log.back(), "toggle show-quality-monitor");
  EXPECT_EQ(checks, 1);

  // The displays' two choices are the session's in the core.
  auto several = f;
  several.multiUiSession = true;
  several.displayCount = several.localScreens = 2;
  several.showMonitorsToolbar = true;
  const auto list = toolbarDisplayToggle(several, a, session, nullptr);
  ASSERT_EQ(list.size(), 6u);
  core.log.clear();
  list[4].onChanged(true);
  list[5].onChanged(false);
  EXPECT_EQ(core.log, (std::vector<std::string>{"individual-windows Y", "use-all-my-displays N"}));

  // True colour is a codec choice: once the core flipped it, the codec is
  // negotiated again.
  alive = std::make_shared<bool>(true);
  const toolbar_core::Session live{core, "session-a", alive};
  auto vp9 = f;
  vp9.codecFormat = "VP9";
  core.log.clear();
  toolbarDisplayToggle(vp9, a, live, &m);
  EXPECT_TRUE(m.trigger("toggle_true_color"));
  EXPECT_EQ(core.log, (std::vector<std::string>{"toggle i444", "change-prefer-codec"}));
}

TEST(ToolbarToggles, KeyboardTogglesAndTwoPressesToggleTwice) {
  toolbartest::FakeToolbarCalls core;
  auto& opts = core.toggles;
  const auto alive = std::make_shared<bool>(true);
  const toolbar_core::Session session{core, "session-a", alive};
  KeyboardToggleFacts f;
  f.platform = "Mac OS";
  ShortcutActionMap m;
  EXPECT_EQ(labels(toolbarKeyboardToggles(f, {}, session, &m)),
            (std::vector<std::string>{"Swap control-command key", "Reverse mouse wheel", "swap-left-right-mouse"}));
  // Each trigger rebuilds the list first (as the refresher does).
  EXPECT_TRUE(m.trigger("toggle_swap_left_right_mouse"));
  toolbarKeyboardToggles(f, {}, session, &m);
  EXPECT_TRUE(m.trigger("toggle_swap_left_right_mouse"));
  EXPECT_EQ(core.log, (std::vector<std::string>{"toggle swap-left-right-mouse", "toggle swap-left-right-mouse"}));
  EXPECT_FALSE(opts["swap-left-right-mouse"]);

  f.platform = "Linux";
  f.viewOnly = true;
  const auto list = toolbarKeyboardToggles(f, {}, session, &m);
  EXPECT_EQ(labels(list), (std::vector<std::string>{"Reverse mouse wheel", "swap-left-right-mouse"}));
  EXPECT_FALSE(list[1].onChanged);
  EXPECT_FALSE(m.has("toggle_swap_left_right_mouse"));
  EXPECT_FALSE(m.has("toggle_swap_ctrl_cmd"));
  f.keyboard = false;
  EXPECT_TRUE(toolbarKeyboardToggles(f, {}, session, &m).empty());
}

TEST(ToolbarViewAndKeyboard, ViewStylesAndKeyboardModes) {
  std::vector<std::string> chosen;
  ShortcutActionMap m;
  auto vs = toolbarViewStyle("original", [&](const std::string& v) { chosen.push_back(v); }, &m);
  ASSERT_EQ(labels(vs), (std::vector<std::string>{"Scale original", "Scale adaptive", "Scale custom"}));
  EXPECT_TRUE(vs[0].closeOnActivate);
  EXPECT_FALSE(vs[2].closeOnActivate);  // custom keeps the menu open to show its controls
  EXPECT_TRUE(toolbarViewStyle("custom", nullptr, nullptr)[2].closeOnActivate);
  EXPECT_TRUE(m.trigger("view_mode_adaptive"));
  EXPECT_EQ(chosen, std::vector<std::string>{"adaptive"});
  toolbarViewStyle("", nullptr, &m);  // no handler: no actions
  EXPECT_FALSE(m.has("view_mode_original"));

  // The session's core says which modes it supports.
  struct Case {
    const char* name;
    KeyboardModeFacts facts;
    std::set<std::string> unsupported;
    std::vector<std::string> want;
  } cases[] = {
      {"input source 1, all supported", {"Input source 1", false, false}, {}, {"legacy", "map", "translate"}},
      {"input source 2 with map", {"Input source 2", false, false}, {}, {"map"}},
      {"input source 2 without map", {"Input source 2", false, false}, {"map"}, {"legacy"}},
      {"wayland peer", {"Input source 1", true, false}, {}, {"map"}},
      {"wayland peer without map", {"Input source 1", true, false}, {"map"}, {}},
  };
  toolbartest::FakeToolbarCalls core;
  const toolbar_core::Session session{core, "session-a", {}};
  for (const auto& c : cases) {
    core.unsupportedModes = c.unsupported;
    std::vector<std::string> got;
    for (const auto& e : keyboardModeEntries(c.facts, session, "map", [](const std::string&) {})) {
      got.push_back(e.value);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  core.unsupportedModes.clear();
  KeyboardModeFacts vo{"Input source 1", false, true};
  for (const auto& e : keyboardModeEntries(vo, session, "map", [](const std::string&) {})) EXPECT_FALSE(e.onChanged);
}

TEST(ToolbarTabMenu, EntriesFollowTheToolbarAndTheKeyboard) {
  TabMenuFacts f;
  f.platform = "Linux";
  EXPECT_EQ(labels(tabMenuEntries(f, {})),
            (std::vector<std::string>{"Hide Toolbar", "Restart remote device", "Insert Lock",
                                      "Insert Ctrl + Alt + Del", "", "Copy Fingerprint", "Close"}));
  f.toolbarHidden = true;
  f.platform = "Windows";
  EXPECT_EQ(labels(tabMenuEntries(f, {})), (std::vector<std::string>{"Show Toolbar", "Restart remote device",
                                                                      "Insert Lock", "", "Copy Fingerprint", "Close"}));
  f.sasEnabled = true;
  f.viewOnly = true;
  f.permissions = {{"restart", false}};
  EXPECT_EQ(labels(tabMenuEntries(f, {})), (std::vector<std::string>{"Show Toolbar", "", "Copy Fingerprint", "Close"}));
  f.viewOnly = false;
  f.permissions = {{"keyboard", false}};
  f.platform = "Android";  // never restarted from here
  EXPECT_EQ(labels(tabMenuEntries(f, {})), (std::vector<std::string>{"Show Toolbar", "", "Copy Fingerprint", "Close"}));
}

TEST(ToolbarTabMenu, SeveralTabsMoveAndTheCameraWindowSendsNoKeys) {
  TabMenuFacts f;
  f.platform = "Linux";
  f.tabCount = 2;
  EXPECT_EQ(labels(tabMenuEntries(f, {})),
            (std::vector<std::string>{"Hide Toolbar", "Move tab to new window", "Restart remote device", "Insert Lock",
                                      "Insert Ctrl + Alt + Del", "", "Copy Fingerprint", "Close"}));
  f.camera = true;
  EXPECT_EQ(labels(tabMenuEntries(f, {})),
            (std::vector<std::string>{"Hide Toolbar", "Move tab to new window", "", "Copy Fingerprint", "Close"}));
}

TEST(ToolbarMonitors, CycleAndButtons) {
  struct Case {
    std::int64_t total, current;
    std::string label;
    std::optional<std::int64_t> next;
  } cases[] = {
      {1, 0, "1", std::nullopt}, {3, 2, "3", 0}, {3, 0, "1", 1}, {2, -1, "*", 0}, {2, 7, "*", 0}, {0, 0, "*", {}},
  };
  for (const auto& c : cases) {
    MonitorCycle m{c.total, c.current};
    EXPECT_EQ(m.label(), c.label) << c.total << "/" << c.current;
    EXPECT_EQ(m.next(), c.next) << c.total << "/" << c.current;
  }
  EXPECT_EQ(monitorButtonIndices(1, true), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(monitorButtonIndices(2, true), (std::vector<std::int64_t>{0, 1, -1}));
  EXPECT_EQ(monitorButtonIndices(2, false), (std::vector<std::int64_t>{0, 1}));
}

TEST(ToolbarMonitors, PressTooltipsAndTurns) {
  EXPECT_EQ(monitorCycleTooltip(MonitorCycle{3, 1}, "Switch display"), "Switch display (2/3)");
  EXPECT_EQ(monitorCycleTooltip(MonitorCycle{2, -1}, "Switch display"), "Switch display (*/2)");
  EXPECT_EQ(monitorButtonTooltipKey(1, false), "#{2} monitor");
  EXPECT_EQ(monitorButtonTooltipKey(-1, false), "All monitors");
  EXPECT_EQ(monitorButtonTooltipKey(0, true), "");
  struct Case {
    std::int64_t index, current;
    bool multi, individual;
    MonitorPress want;
  } cases[] = {
      {1, 1, true, true, MonitorPress::nothing},      // the display shown
      {0, 1, true, true, MonitorPress::newWindow},    // its own window
      {0, 1, false, true, MonitorPress::sameTab},     // no multi-session support: in place
      {-1, 0, true, false, MonitorPress::sameTab},
  };
  for (const auto& c : cases)
    EXPECT_EQ(monitorPress(c.index, c.current, c.multi, c.individual), c.want) << c.index << "/" << c.current;
  EXPECT_EQ(monitorMenuQuarterTurns("right"), 3);
  EXPECT_EQ(monitorMenuQuarterTurns("left"), 1);
  EXPECT_EQ(monitorMenuQuarterTurns("top"), 0);
}

TEST(ToolbarMonitors, MiniatureScalesTheLayoutToItsHeight) {
  EXPECT_FALSE(globalDisplaysRect({}));
  EXPECT_TRUE(monitorMiniature({}).rects.empty());
  // 1600x900 beside a 3200x1800 display at scale 2 (1600x900 in the layout).
  Display a, b;
  a.width = 1600;
  a.height = 900;
  b.x = 1600;
  b.width = 3200;
  b.height = 1800;
  b.scale = 2;
  const auto r = globalDisplaysRect({a, b});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Rect{0, 0, 3200, 900}));
  const auto m = monitorMiniature({a, b});
  ASSERT_EQ(m.rects.size(), 2u);
  // Three quarters of 32 high, centred: a margin of 4 all round.
  EXPECT_DOUBLE_EQ(m.height, 32);
  EXPECT_DOUBLE_EQ(m.rects[0].top, 4);
  EXPECT_DOUBLE_EQ(m.rects[0].height(), 24);
  EXPECT_DOUBLE_EQ(m.rects[1].width(), m.rects[0].width());
  EXPECT_DOUBLE_EQ(m.rects[1].left, m.rects[0].right);
  EXPECT_DOUBLE_EQ(m.width, m.rects[1].right + 4);
}

ResolutionFacts physical(std::int64_t w, std::int64_t h) {
  ResolutionFacts f;
  Display d;
  d.width = w;
  d.height = h;
  d.originalWidth = w;
  d.originalHeight = h;
  f.display = d;
  f.rect = Rect{0, 0, static_cast<double>(w), static_cast<double>(h)};
  f.supported = {{2560, 1440}, {1920, 1080}, {1600, 900}};
  return f;
}

TEST(ToolbarResolutions, SubmenuEntriesAndRequests) {
  {
    auto f = physical(1920, 1080);
    auto m = resolutionMenu(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groupValue, "1920x1080");
    EXPECT_EQ(m->supported, (std::vector<std::string>{"2560x1440", "1920x1080", "1600x900"}));
    EXPECT_FALSE(m->showOriginal);
    EXPECT_FALSE(m->showFitLocal);  // no local resolution yet
    EXPECT_FALSE(m->divider);
  }
  struct Case {
    const char* name;
    std::function<void(ResolutionFacts&)> change;
    bool offered;
    std::string group;
    bool original, fitLocal, custom;
  } cases[] = {
      {"no keyboard", [](auto& f) { f.keyboard = false; }, false, "", false, false, false},
      {"all displays", [](auto& f) { f.currentDisplay = -1; }, false, "", false, false, false},
      {"one supported size", [](auto& f) { f.supported = {{1920, 1080}}; }, false, "", false, false, false},
      {"virtual display, none supported",
       [](auto& f) {
         f.display->originalWidth = 0;
         f.display->originalHeight = 0;
         f.supported = {};
       },
       true, "1920x1080", false, false, true},
      {"scaled 1.5", [](auto& f) {
         f.rect = Rect{0, 0, 3840, 2160};
         f.scale = 1.5;
       },
       true, "2560x1440", false, false, false},
      {"running away from the original size",
       [](auto& f) {
         f.display->originalWidth = 1600;
         f.display->originalHeight = 900;
       },
       true, "1920x1080", true, false, false},
      {"local screen in the list", [](auto& f) { f.local = Resolution{2560, 1440}; }, true, "1920x1080", false, true,
       false},
      {"local screen not in the list", [](auto& f) { f.local = Resolution{1280, 1024}; }, true, "1920x1080", false,
       false, false},
      {"custom remembered", [](auto& f) { f.remembered = "custom"; }, true, "custom", false, false, false},
  };
  for (const auto& c : cases) {
    auto f = physical(1920, 1080);
    c.change(f);
    auto m = resolutionMenu(f);
    ASSERT_EQ(m.has_value(), c.offered) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->groupValue, c.group) << c.name;
    EXPECT_EQ(m->showOriginal && m->original.has_value(), c.original) << c.name;
    EXPECT_EQ(m->showFitLocal, c.fitLocal) << c.name;
    EXPECT_EQ(m->showCustom, c.custom) << c.name;
  }

  const auto f = physical(1920, 1080);
  EXPECT_EQ(resolutionRequest(f, "2560x1440", "", ""), (Resolution{2560, 1440}));
  EXPECT_EQ(resolutionRequest(f, "1920x1080", "", ""), std::nullopt);  // the size it has
  EXPECT_EQ(resolutionRequest(f, std::nullopt, "", ""), std::nullopt);
  EXPECT_EQ(resolutionRequest(f, "custom", "1920", ""), std::nullopt);
  EXPECT_EQ(resolutionRequest(f, "custom", "1280", "720"), (Resolution{1280, 720}));
  for (const char* bad : {"x", "1x2x3", "axb", "-5x10", "1920 x1080"}) {
    EXPECT_EQ(resolutionRequest(f, bad, "", ""), std::nullopt) << bad;
  }
}

TEST(ToolbarScreenAdjustor, FrameFitsTheDisplayInsideTheUsableArea) {
  ScreenInfo screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
  const auto input = [](double dw, double dh, Rect frame, double vw, double vh) {
    AdjustInput in;
    in.forMenu = true;
    in.windowFrame = frame;
    in.viewWidth = vw;
    in.viewHeight = vh;
    in.displayWidth = dw;
    in.displayHeight = dh;
    return in;
  };
  struct Case {
    const char* name;
    AdjustInput in;
    std::optional<Rect> want;
  } cases[] = {
      {"centred on the window", input(800, 600, {100, 100, 1100, 900}, 1000, 770),
       Rect{100 + (1000 - 812) / 2.0, 100 + (800 - 670) / 2.0, 100 + (1000 - 812) / 2.0 + 812,
            100 + (800 - 670) / 2.0 + 670}},
      {"too small", input(200, 150, {0, 0, 500, 500}, 500, 500), std::nullopt},
      {"larger than the area", input(1920, 1080, {0, 0, 1000, 800}, 1000, 800), std::nullopt},
      {"a view larger than its window", input(800, 600, {0, 0, 500, 500}, 600, 500), std::nullopt},
      {"pushed back from the right edge", input(800, 600, {1500, 100, 2500, 900}, 1000, 800),
       Rect{1920 - 812, 180, 1920, 180 + 640}},
  };
  for (const auto& c : cases) {
    ScreenAdjustorFrame a;
    auto got = a.adjustedWindowFrame(c.in, screen);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }

  // Wayland at scale 2 in "physical" layout: the usable area is halved.
  ScreenAdjustorFrame a;
  AdjustInput in = input(800, 600, {0, 0, 1000, 800}, 1000, 800);
  in.wayland = true;
  in.gnomeMonitorLayoutMode = "physical";
  ScreenInfo hidpi{{0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 2.0};
  EXPECT_EQ(a.effectiveScreenFrame(in, hidpi), (Rect{0, 0, 1920, 1080}));
  // X11 in fullscreen: the work area remembered before is used when smaller.
  ScreenAdjustorFrame x;
  AdjustInput win = input(800, 600, {0, 0, 1000, 800}, 1000, 800);
  x.updateCache(win, screen);
  win.window.fullscreen = true;
  ScreenInfo full{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
  EXPECT_EQ(x.effectiveScreenFrame(win, full), (Rect{0, 0, 1920, 1040}));
}

}  // namespace

namespace {

using namespace app::models;

TEST(ToolbarScreenPlacement, ScreenRectParsesOnlyDoublesAndTheTargetIsInsideTheScreen) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<Rect> want;
  } cases[] = {
      {R"({"id":"1"})", true, std::nullopt},
      {R"({"screen_rect":{"l":0.0,"t":0.0,"r":1920.0,"b":1080.0}})", true, Rect{0, 0, 1920, 1080}},
      {R"({"screen_rect":{"l":-1920.5,"t":0.0,"r":0.0,"b":1080.0}})", true, Rect{-1920.5, 0, 0, 1080}},
      {R"({"screen_rect":{"l":0,"t":0,"r":1920,"b":1080}})", false, std::nullopt},
      {R"({"screen_rect":{"l":0.0,"t":0.0,"r":1920.0}})", false, std::nullopt},
      {R"({"screen_rect":"0,0,1920,1080"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseParamScreenRect(Json::parse(c.json));
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
  const Rect target = screenPlacementTarget({1920, 0, 3840, 1080});
  EXPECT_EQ(target, (Rect{1950, 30, 2550, 430}));
  EXPECT_TRUE(alreadyPlaced(true, {1920, 0, 3840, 1080}, target));
  EXPECT_FALSE(alreadyPlaced(false, {1920, 0, 3840, 1080}, target));
  EXPECT_FALSE(alreadyPlaced(true, {1920, 0, 2300, 1080}, target));  // narrower than 600
  EXPECT_FALSE(alreadyPlaced(true, {1960, 0, 3840, 1080}, target));  // left of the target is not covered
}

}  // namespace
