// The UI's session shortcuts: reading the stored configuration, the local
// dispatcher's per-key decisions (with bridge replies that complete when the
// test says), the action registry and the rules of the session actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "models/local_shortcut_dispatcher.h"
#include "models/shortcut_model.h"

namespace {

using namespace app::models;
using app::Completer;
using app::Result;
using app::Task;
using Phase = LocalShortcutDispatcher::Phase;

constexpr PhysicalKeyId kTab = 0x7002B, kEscape = 0x70029, kV = 0x70019, kA = 0x70004, kP = 0x70013;

struct Lines {
  std::vector<std::string> lines;
  Lines() {
    app::set_debug_print_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~Lines() { app::set_debug_print_sink({}); }
  int starting(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

ShortcutConfig config(const std::string& bindings, bool enabled = true, bool pass = false) {
  return parseShortcutConfig(std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
                             R"(,"pass_through":)" + (pass ? "true" : "false") + R"(,"bindings":)" + bindings + "}");
}

TEST(UiShortcutConfig, BadStoredTextsGiveShortcutsOffWithoutFailing) {
  for (const char* text : {"", "not json", "[]", "42", R"({"enabled":"yes","bindings":{}})",
                           R"({"enabled":true,"bindings":[7,{"action":3,"key":"p","mods":"alt"}]})", "{\"enabled\":tr"}) {
    const auto c = parseShortcutConfig(text);
    EXPECT_FALSE(matchShortcut(c, kP, true, false, false)) << text;
  }
  const auto c = parseShortcutConfig(R"({"enabled":"yes"})");
  EXPECT_FALSE(c.enabled);
}

TEST(UiShortcutConfig, MatchingByKeyNameAndModifierSet) {
  const auto c = config(R"([{"action":"switch_tab_next","key":"tab","mods":["primary"]},
                            {"action":"never","key":"p","mods":["ctrl"]},
                            {"action":"bare","key":"a","mods":[]},
                            {"action":"esc","key":"escape","mods":["alt"]},
                            {"action":"shot","key":"p","mods":["shift","alt","primary"]}])");
  struct Case {
    PhysicalKeyId key;
    bool alt, ctrl, shift;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {kTab, false, true, false, "switch_tab_next"},
      {kTab, false, true, true, std::nullopt},  // an extra modifier
      {kP, false, true, false, std::nullopt},   // "ctrl" never matches
      {kA, false, false, false, std::nullopt},  // no modifiers never match
      {kEscape, true, false, false, std::nullopt},
      {kP, true, true, true, "shot"},           // order of the stored list does not matter
      {0x70058, false, true, false, std::nullopt},
  };
  for (const auto& c2 : cases) EXPECT_EQ(matchShortcut(c, c2.key, c2.alt, c2.ctrl, c2.shift), c2.action) << c2.key;
  EXPECT_FALSE(matchShortcut(config(R"([{"action":"x","key":"tab","mods":["primary"]}])", true, true), kTab, false,
                             true, false));
  EXPECT_FALSE(matchShortcut(config(R"([{"action":"x","key":"tab","mods":["primary"]}])", false), kTab, false, true,
                             false));
  EXPECT_FALSE(matchShortcut(c, kTab, false, true, false, /*isCamera=*/true));
  EXPECT_EQ(canonicalKeyName(0x70058), "enter");
  EXPECT_EQ(canonicalKeyName(0x70027), "digit0");
  EXPECT_EQ(canonicalKeyName(0x70045), "f12");
}

TEST(UiShortcutConfig, MenuGuardAtAWindowsPeer) {
  using namespace usage;
  struct Case {
    const char* peer;
    std::set<PhysicalKeyId> pressed;
    bool swap, guard;
  };
  const Case cases[] = {
      {"Windows", {altLeft}, false, true},
      {"Windows", {metaLeft}, false, true},
      {"Windows", {altLeft, controlLeft}, false, false},
      {"Windows", {altLeft, shiftRight}, false, false},
      {"Windows", {controlLeft}, true, true},   // swapped: Control is the Windows key
      {"Windows", {altLeft, metaLeft}, true, false},
      {"Linux", {altLeft}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(needsShortcutMenuGuard(c.peer, c.pressed, c.swap), c.guard) << c.peer;
}

// ---- the dispatcher ----------------------------------------------------------------------

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalShortcutDispatcher::resetShared();
    d = LocalShortcutDispatcher::create([this](const std::string& a) { fired.push_back(a); });
  }
  void TearDown() override { LocalShortcutDispatcher::resetShared(); }
  LocalShortcutDispatcher::Match matching(const std::string& action) {
    return [action]() -> std::optional<std::string> { return action; };
  }
  // A modifier release whose bridge replies complete when the test says.
  LocalShortcutDispatcher::Release pendingRelease() {
    return [this]() -> Task<void> {
      ++releases;
      return release.task();
    };
  }
  std::shared_ptr<LocalShortcutDispatcher> d;
  std::vector<std::string> fired;
  Completer<void> release;
  int releases = 0;
};

TEST_F(Dispatcher, KeyUpActionRunsOnceWhenItsKeyIsReleased) {
  EXPECT_TRUE(d->tryDispatchRaw(kTab, Phase::down, matching("switch_tab_next"), pendingRelease(), false));
  EXPECT_EQ(releases, 1);
  release.complete(Result<void>());
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(d->tryDispatchRaw(kTab, Phase::repeat, matching("switch_tab_next"), pendingRelease(), false));
  EXPECT_TRUE(d->tryDispatchRaw(kTab, Phase::down, matching("switch_tab_next"), pendingRelease(), false));
  EXPECT_TRUE(fired.empty());
  // The key-up comes through another session view of the window.
  auto other = LocalShortcutDispatcher::create([](const std::string&) { FAIL(); });
  EXPECT_TRUE(other->tryDispatch(kTab, Phase::up, nullptr, false));
  EXPECT_EQ(fired, std::vector<std::string>{"switch_tab_next"});
  EXPECT_FALSE(d->tryDispatchRaw(kTab, Phase::up, nullptr, nullptr, false));
  EXPECT_FALSE(d->tryDispatchRaw(kEscape, Phase::down, [] { return std::optional<std::string>(); }, nullptr, false));
}

TEST_F(Dispatcher, ActionWaitsForTheModifierReleaseAndForwardedKeys) {
  Completer<void> keyUp;
  d->recordForwardedKey(kA, true, [&]() -> Task<void> { return keyUp.task(); });
  d->recordForwardedKey(usage::shiftLeft, true, [] { return Task<void>::ready({}); });  // modifiers are not kept
  EXPECT_EQ(d->forwardedCount(), 1u);
  EXPECT_TRUE(d->tryDispatchRaw(kV, Phase::down, matching("toggle_view_only"), pendingRelease(), false));
  EXPECT_TRUE(fired.empty());
  release.complete(Result<void>());
  EXPECT_TRUE(fired.empty());  // the forwarded A is being released
  keyUp.complete(Result<void>());
  EXPECT_EQ(fired, std::vector<std::string>{"toggle_view_only"});
  EXPECT_EQ(d->forwardedCount(), 0u);
}

TEST_F(Dispatcher, ClearDropsAnActionWaitingForItsRelease) {
  EXPECT_TRUE(d->tryDispatchRaw(kV, Phase::down, matching("toggle_view_only"), pendingRelease(), false));
  d->clear();
  release.complete(Result<void>());
  EXPECT_TRUE(fired.empty());
  // The key that fired is still swallowed until it comes up.
  EXPECT_TRUE(d->tryDispatchRaw(kV, Phase::up, nullptr, nullptr, false));
}

// The view gave the keyboard away while shortcut keys were down: a key whose
// action ran is forgotten (its release goes elsewhere), one whose action
// waits for its release still waits for it.
TEST_F(Dispatcher, KeysForgottenWhenTheViewGaveTheKeyboardAwayKeepTheirReleaseActions) {
  EXPECT_TRUE(d->tryDispatchRaw(kP, Phase::down, matching("screenshot"), nullptr, false));
  EXPECT_TRUE(d->tryDispatchRaw(kTab, Phase::down, matching("switch_tab_next"), nullptr, false));
  LocalShortcutDispatcher::forgetFiredPresses();
  EXPECT_TRUE(d->tryDispatchRaw(kP, Phase::down, matching("screenshot"), nullptr, false));
  EXPECT_EQ(fired, (std::vector<std::string>{"screenshot", "screenshot"}));
  EXPECT_TRUE(d->tryDispatchRaw(kTab, Phase::repeat, matching("switch_tab_next"), nullptr, false));
  EXPECT_TRUE(d->tryDispatchRaw(kTab, Phase::up, nullptr, nullptr, false));
  EXPECT_EQ(fired, (std::vector<std::string>{"screenshot", "screenshot", "switch_tab_next"}));
}

TEST_F(Dispatcher, ClipboardKeystrokesRunAfterKeyUpAndTheRelease) {
  EXPECT_TRUE(d->tryDispatchRaw(kP, Phase::down, matching("send_clipboard_keystrokes"), pendingRelease(), false));
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(d->tryDispatchRaw(kP, Phase::up, nullptr, nullptr, false));
  EXPECT_TRUE(fired.empty());
  release.complete(Result<void>());
  EXPECT_EQ(fired, std::vector<std::string>{"send_clipboard_keystrokes"});
}

TEST_F(Dispatcher, AFailedReleaseIsLoggedAndTheActionDropped) {
  Lines log;
  EXPECT_TRUE(d->tryDispatchRaw(kV, Phase::down, matching("toggle_view_only"), pendingRelease(), false));
  release.complete(app::Err("bridge gone"));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(log.starting("Local shortcut failed for toggle_view_only: bridge gone"), 1);
}

TEST_F(Dispatcher, ModifiersHeldThroughViewOnlyArePressedAgainBeforeTheNextKey) {
  EXPECT_TRUE(d->tryDispatch(kV, Phase::down, matching("toggle_view_only"), /*viewOnly=*/true));
  EXPECT_EQ(fired, std::vector<std::string>{"toggle_view_only"});
  EXPECT_TRUE(d->tryDispatch(kV, Phase::up, nullptr, false));
  const std::set<PhysicalKeyId> pressed = {usage::controlLeft, usage::altLeft};
  EXPECT_TRUE(d->resumeModifiersAfterViewOnly(kA, pressed));
  EXPECT_FALSE(d->resumeModifiersAfterViewOnly(kA, pressed));
  // Alt comes up; a modifier's own down takes nothing; A takes Control.
  EXPECT_TRUE(d->takeModifiersToRestore(usage::shiftLeft, true, {usage::controlLeft, usage::shiftLeft}).empty());
  EXPECT_EQ(d->takeModifiersToRestore(kA, true, {usage::controlLeft, kA}), std::set<PhysicalKeyId>{usage::controlLeft});
  EXPECT_TRUE(d->takeModifiersToRestore(kA, true, {usage::controlLeft, kA}).empty());
}

// ---- the registry --------------------------------------------------------------------------

TEST(ShortcutRegistry, RefresherThenHandlerAndWhatStopsIt) {
  bool alive = true;
  ShortcutModel m([&] { return alive; });
  std::vector<std::string> ran;
  Completer<void> refreshed;
  m.registerRefresher("pin_toolbar", [&]() -> Task<void> {
    ran.push_back("refresh");
    return refreshed.task();
  });
  m.registerAction("pin_toolbar", [&]() -> Task<void> {
    ran.push_back("pin");
    return Task<void>::ready({});
  });
  m.onTriggered("pin_toolbar").detach();
  EXPECT_EQ(ran, std::vector<std::string>{"refresh"});
  refreshed.complete(Result<void>());
  EXPECT_EQ(ran, (std::vector<std::string>{"refresh", "pin"}));

  // The refresher is replaced while it runs (a rebuild): the old run stops.
  ran.clear();
  Completer<void> slow;
  m.registerRefresher("pin_toolbar", [&]() -> Task<void> { return slow.task(); });
  m.onTriggered("pin_toolbar").detach();
  m.registerRefresher("pin_toolbar", [] { return Task<void>::ready({}); });
  slow.complete(Result<void>());
  EXPECT_TRUE(ran.empty());

  Lines log;
  m.onTriggered("toggle_mute").detach();
  EXPECT_EQ(log.starting("shortcut_triggered: no handler for toggle_mute"), 1);
  m.registerAction("boom", []() -> Task<void> { throw std::runtime_error("bad state"); });
  m.onTriggered("boom").detach();
  EXPECT_EQ(log.starting("shortcut_triggered: handler failed for boom: bad state"), 1);

  alive = false;
  m.onTriggered("toggle_mute").detach();
  m.onTriggered("pin_toolbar").detach();
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(ran.empty());
}

TEST(ShortcutRegistry, MenuGroupsReRegisterOnEveryBuild) {
  ShortcutModel m([] { return true; });
  std::string style;
  const std::vector<std::string> all = {"view_style_original", "view_style_adaptive", "view_style_custom"};
  registerMenuShortcuts(m,
                        {{"view_style_original", [&] { style = "original"; }},
                         {"view_style_adaptive", [&] { style = "adaptive"; }},
                         {std::nullopt, [&] { style = "unused"; }}},
                        all);
  m.onTriggered("view_style_adaptive").detach();
  EXPECT_EQ(style, "adaptive");
  EXPECT_FALSE(m.has("view_style_custom"));
  // The next build has no adaptive entry and an original entry that cannot change.
  registerMenuShortcuts(m, {{"view_style_original", nullptr}}, all);
  EXPECT_FALSE(m.has("view_style_adaptive"));
  EXPECT_FALSE(m.has("view_style_original"));
}

TEST(ShortcutRegistry, ConfigIsReadAgainOnlyWhenTheTextChanges) {
  ShortcutModel m([] { return true; });
  const std::string t1 = R"({"enabled":true,"bindings":[{"action":"reset_canvas","key":"r","mods":["alt"]},
                              {"action":"toggle_mute","key":"s","mods":["alt"]}]})";
  EXPECT_EQ(m.config(t1).bindings.size(), 2u);
  EXPECT_EQ(m.config(t1, true).bindings.size(), 1u);
  EXPECT_FALSE(m.config("{broken").enabled);
  EXPECT_EQ(formatShortcutFor(m.config(t1), "toggle_mute"), "Alt+S");
  const auto defaults = parseShortcutConfig(
      R"({"enabled":true,"bindings":[{"action":"switch_display_next","mods":["primary","alt","shift"],"key":"arrow_right"}]})");
  EXPECT_EQ(formatShortcutFor(defaults, "switch_display_next"), "Ctrl+Alt+Shift+Right");
  EXPECT_FALSE(formatShortcutFor(defaults, "toggle_chat"));
  EXPECT_EQ(canonicalShortcutModsForSave({"shift", "primary", "alt"}),
            (std::vector<std::string>{"primary", "alt", "shift"}));
}

TEST(SessionActionRules, DisplaysTabsKeyboardModesAndToggles) {
  EXPECT_EQ(displayStepTarget(2, 3, +1), 0);
  EXPECT_EQ(displayStepTarget(-1, 3, -1), 2);
  EXPECT_EQ(displayStepTarget(-1, 3, +1), 0);
  EXPECT_EQ(displayStepTarget(0, 3, -1), 2);
  EXPECT_FALSE(displayStepTarget(0, 1, +1));
  EXPECT_EQ(tabStepTarget(0, 3, -1), 2);
  EXPECT_FALSE(tabStepTarget(0, 1, +1));
  EXPECT_FALSE(tabStepTarget(-1, 3, +1));

  KeyboardModeShortcutFacts ui;
  ui.inputSourceUi = true;
  EXPECT_FALSE(keyboardModeShortcutAllowed("translate", ui));
  EXPECT_TRUE(keyboardModeShortcutAllowed("map", ui));
  KeyboardModeShortcutFacts wayland;
  wayland.waylandPeer = true;
  EXPECT_TRUE(keyboardModeShortcutAllowed("map", wayland));
  EXPECT_FALSE(keyboardModeShortcutAllowed("legacy", wayland));
  KeyboardModeShortcutFacts viewOnly;
  viewOnly.viewOnly = true;
  EXPECT_FALSE(keyboardModeShortcutAllowed("map", viewOnly));

  ToggleDebounce t;
  EXPECT_TRUE(t.accept(1000));
  EXPECT_FALSE(t.accept(1100));
  EXPECT_TRUE(t.accept(1150));
}

TEST(SessionActionRules, PrivacyModeShortcuts) {
  using K = PrivacyShortcutStep::Kind;
  const auto linuxPeer = [] {
    PrivacyShortcutFacts f;
    f.platform = "Linux";
    f.version = "1.5.3";
    f.peerHasPrivacyMode = true;
    return f;
  };
  const std::vector<std::pair<std::string, std::string>> windowsImpls = {
      {"privacy_mode_impl_mag", "privacy_mode_impl_mag_tip"},
      {"privacy_mode_impl_virtual_display", "privacy_mode_impl_virtual_display_tip"}};
  struct Case {
    const char* name;
    PrivacyShortcutFacts facts;
    const char* tip;
    K kind;
    std::string key;
    bool on, sessionOption;
  };
  std::vector<Case> cases;
  const char* mag = "privacy_mode_impl_mag_tip";
  const char* vd = "privacy_mode_impl_virtual_display_tip";
  cases.push_back({"no list, display 0: the session option", linuxPeer(), mag, K::toggle, "privacy_mode_impl_mag",
                   true, true});
  {
    auto f = linuxPeer();
    f.currentDisplay = 1;
    cases.push_back({"no list, second display: refused", f, mag, K::refuse, "privacy_mode_impl_mag", true, true});
  }
  {
    auto f = linuxPeer();
    f.multiUiSession = true;
    cases.push_back({"a multi-window session: refused", f, mag, K::refuse, "privacy_mode_impl_mag", true, true});
  }
  cases.push_back({"no list: the second shortcut has nothing", linuxPeer(), vd, K::nothing, "", false, false});
  {
    auto f = linuxPeer();
    f.peerHasPrivacyMode = false;
    cases.push_back({"peer without the feature", f, mag, K::nothing, "", false, false});
  }
  {
    auto f = linuxPeer();
    f.keyboardPerm = false;
    cases.push_back({"no keyboard", f, mag, K::nothing, "", false, false});
  }
  {
    auto f = linuxPeer();
    f.viewOnly = true;
    cases.push_back({"view-only", f, mag, K::nothing, "", false, false});
  }
  {
    auto f = linuxPeer();
    f.desktop = false;
    cases.push_back({"not a desktop session", f, mag, K::nothing, "", false, false});
  }
  {
    auto f = linuxPeer();
    f.permissions = {{"privacy_mode", false}};
    cases.push_back({"not permitted", f, mag, K::nothing, "", false, false});
  }
  {
    auto f = linuxPeer();
    f.impls = windowsImpls;
    f.platform = "Windows";
    f.version = "1.4.8";
    cases.push_back({"windows lists it: found by its tip", f, vd, K::toggle, "privacy_mode_impl_virtual_display",
                     true, false});
    f.currentDisplay = 1;
    cases.push_back({"on the second display: refused", f, vd, K::refuse, "privacy_mode_impl_virtual_display", true,
                     false});
    cases.push_back({"the magnifier allows the second display", f, mag, K::toggle, "privacy_mode_impl_mag", true,
                     false});
  }
  {
    // Turning the active one off needs neither the permission nor the feature.
    auto f = linuxPeer();
    f.impls = windowsImpls;
    f.state = "privacy_mode_impl_virtual_display";
    f.peerHasPrivacyMode = false;
    f.permissions = {{"privacy_mode", false}};
    f.currentDisplay = 1;
    cases.push_back({"the active one turns off", f, vd, K::toggle, "privacy_mode_impl_virtual_display", false,
                     false});
  }
  {
    auto f = linuxPeer();
    f.impls = std::vector<std::pair<std::string, std::string>>{{"privacy_mode_impl_mag", "privacy_mode_impl_mag_tip"}};
    cases.push_back({"a list without it", f, vd, K::nothing, "", false, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = privacyShortcutStep(c.tip, c.facts);
    EXPECT_EQ(step.kind, c.kind);
    if (c.kind == K::nothing) continue;
    EXPECT_EQ(step.key, c.key);
    EXPECT_EQ(step.on, c.on);
    EXPECT_EQ(step.sessionOption, c.sessionOption);
  }
}

TEST(SessionActionRules, PlugOutAllVirtualDisplays) {
  const auto menu = [](std::string idd, std::int64_t count) {
    PlugOutAllFacts f;
    f.virtualDisplayMenu = true;
    f.iddImpl = std::move(idd);
    f.amyuniCount = count;
    return f;
  };
  struct Case {
    const char* name;
    PlugOutAllFacts facts;
    bool allowed;
  };
  std::vector<Case> cases = {{"own driver", menu("norvalis_idd", 0), true},
                             {"amyuni with displays", menu("amyuni_idd", 2), true},
                             {"amyuni without displays", menu("amyuni_idd", 0), false},
                             {"no menu", PlugOutAllFacts{}, false}};
  auto privacy = menu("norvalis_idd", 0);
  privacy.privacyOn = true;
  cases.push_back({"privacy mode on", privacy, false});
  auto camera = menu("norvalis_idd", 0);
  camera.desktop = false;
  cases.push_back({"not a desktop session", camera, false});
  for (const auto& c : cases) EXPECT_EQ(plugOutAllAllowed(c.facts), c.allowed) << c.name;
}

}  // namespace
