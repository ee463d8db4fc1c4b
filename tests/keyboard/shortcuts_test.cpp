// Session shortcut configuration and matching, driven the way the key
// pipeline drives them: each local event is offered to the matcher and, when
// not consumed, converted for the peer and recorded as the peer would see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/keyboard.h"
#include "keyboard/keyboard_context.h"
#include "keyboard/shortcuts.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"

namespace {

using keyboard::Code;
using keyboard::LocalKeyEvent;
using keyboard::PhysicalKey;
using keyboard::ViewId;
namespace sc = keyboard::shortcuts;

const std::string kDefaults = R"({"enabled":true,"bindings":)" + sc::default_bindings_json() + "}";

int warnings(const testsupport::LogCapture& log, const std::string& prefix) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

TEST(ShortcutConfig, StoredTextsAndWhatTheCacheHolds) {
  struct Case {
    const char* what;
    std::string text;
    bool wayland;
    bool rejected;
    bool enabled;
    std::vector<std::string> actions;
  };
  const std::vector<Case> cases = {
      {"absent", "", false, false, false, {}},
      {"empty object", "{}", false, false, false, {}},
      {"the ten defaults",
       kDefaults,
       false,
       false,
       true,
       {"send_ctrl_alt_del", "toggle_fullscreen", "switch_display_next", "switch_display_prev", "screenshot",
        "toggle_show_remote_cursor", "toggle_mute", "toggle_block_input", "toggle_chat",
        "toggle_toolbar"}},
      {"binding without key", R"({"enabled":true,"bindings":[{"action":"screenshot","mods":["alt"]}]})", false, true,
       false, {}},
      {"unknown modifier", R"({"enabled":true,"bindings":[{"action":"a","mods":["meta"],"key":"p"}]})", false, true,
       false, {}},
      {"enabled as text", R"({"enabled":"yes"})", false, true, false, {}},
      {"repeated key", R"({"enabled":true,"enabled":false})", false, true, false, {}},
      {"repeated key in a binding",
       R"({"bindings":[{"action":"a","action":"b","mods":["alt"],"key":"p"}]})", false, true, false, {}},
      {"text after the value", "{} x", false, true, false, {}},
      {"binding not an object", R"({"bindings":["screenshot"]})", false, true, false, {}},
      {"the old array form", R"([{"action":"screenshot","mods":["alt"],"key":"p"}])", false, true, false, {}},
      {"white space around", " \n{\"enabled\":true}\t ", false, false, true, {}},
      {"extra keys skipped",
       R"({"comment":"x","enabled":true,"bindings":[{"action":"screenshot","mods":["alt"],"key":"p","note":1}]})",
       false, false, true, {"screenshot"}},
      {"mobile-only action dropped, neighbours kept",
       R"({"enabled":true,"bindings":[{"action":"toggle_mute","mods":["alt"],"key":"s"},
          {"action":"reset_canvas","mods":["alt"],"key":"r"},{"action":"toggle_chat","mods":["alt"],"key":"c"}]})",
       false, false, true, {"toggle_mute", "toggle_chat"}},
      {"relative mouse stays on X11",
       R"({"enabled":true,"bindings":[{"action":"toggle_relative_mouse_mode","mods":["alt"],"key":"r"}]})", false,
       false, true, {"toggle_relative_mouse_mode"}},
      {"relative mouse dropped on Wayland",
       R"({"enabled":true,"bindings":[{"action":"toggle_relative_mouse_mode","mods":["alt"],"key":"r"}]})", true,
       false, true, {}},
  };
  for (const auto& c : cases) {
    // A valid configuration first: a rejected text must not keep it.
    sc::apply_keyboard_shortcuts(kDefaults, false);
    testsupport::LogCapture log;
    sc::apply_keyboard_shortcuts(c.text, c.wayland);
    const auto snap = sc::snapshot();
    std::vector<std::string> actions;
    for (const auto& b : snap->bindings) actions.push_back(b.action);
    EXPECT_EQ(warnings(log, "Failed to parse keyboard shortcut config: "), c.rejected ? 1 : 0) << c.what;
    EXPECT_EQ(snap->enabled, c.enabled) << c.what;
    EXPECT_FALSE(snap->pass_through) << c.what;
    EXPECT_EQ(actions, c.actions) << c.what;
  }
}

TEST(ShortcutConfig, ActionsByPlatformAndTheDefaultsForTheUi) {
  struct Case {
    const char* platform;
    const char* action;
    bool wayland;
    bool supported;
  };
  const Case cases[] = {
      {"linux", "close_tab", false, true},           {"android", "close_tab", false, false},
      {"linux", "reset_canvas", false, false},       {"ios", "reset_canvas", false, true},
      {"android", "toggle_recording", false, true},  {"ios", "toggle_voice_call", false, false},
      {"linux", "toggle_relative_mouse_mode", true, false}, {"macos", "toggle_relative_mouse_mode", false, true},
      {"ios", "toggle_mute", false, true},           {"linux", "some_future_action", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sc::is_action_supported(c.platform, c.action, c.wayland), c.supported) << c.platform << " " << c.action;

  const std::string json = sc::default_bindings_json();
  EXPECT_EQ(json.substr(0, json.find('}') + 1),
            R"([{"action":"send_ctrl_alt_del","mods":["primary","alt","shift"],"key":"delete"})");
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// ---- matching ---------------------------------------------------------------------------

const ViewId kView{1};
const ViewId kOther{2};

class Matcher : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard::reset_key_state();
    keyboard::SUPPRESSED_MODIFIERS().set({});
    sc::clear_triggered();
    // The local lock keys are not asked of a desktop here.
    kb.key_state.set([](keyboard::LocalKey) { return false; });
    kb.altgr.set([] { return vexo_common::Result<bool>(false); });
    sc::apply_keyboard_shortcuts(kDefaults, false);
    target.peer_platform = "linux";
    target.send = [this](jqb::KeyEvent k) { peer.push_back(k); };
    target.allow_swap_key = [this](const ViewId&) { return swap; };
    target.push_triggered = [this](const ViewId& v, const std::string& a) { pushed.emplace_back(v, a); };
  }
  void TearDown() override {
    sc::apply_keyboard_shortcuts("", false);
    keyboard::reset_key_state();
  }

  // One local event through the matcher and then, as the pipeline does, to
  // the peer. Whether the matcher consumed it.
  bool key(Code c, bool press, const ViewId& view = kView) {
    LocalKeyEvent ev;
    ev.kind = press ? LocalKeyEvent::Kind::Press : LocalKeyEvent::Kind::Release;
    ev.key = PhysicalKey(c);
    ev.position_code = ev.platform_code = keyboard::x_keycode_of(ev.key).value_or(0);
    if (sc::match_key_event(kb, view, ev, "map", target)) return true;
    if (keyboard::is_held_modifier_press(ev)) return false;
    for (auto& k : keyboard::map_key_event(kb, target.peer_platform, ev, jqb::Map, std::nullopt)) peer.push_back(k);
    return false;
  }
  void down(std::initializer_list<Code> keys) {
    for (auto c : keys) key(c, true);
  }
  // What the peer got, as "+name" / "-name" (map mode carries X keycodes).
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& k : peer)
      out.push_back((k.down() ? "+" : "-") +
                    std::string(keyboard::key_name(keyboard::key_from_x_keycode(k.chr()))));
    peer.clear();
    return out;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& [v, a] : pushed) out.push_back(a);
    pushed.clear();
    return out;
  }

  // This test's key pipeline.
  keyboard::KeyboardContext kb;
  sc::MatchTarget target;
  std::vector<jqb::KeyEvent> peer;
  std::vector<std::pair<ViewId, std::string>> pushed;
  bool swap = false;
};

TEST_F(Matcher, ChordFiresOnceReleasesModifiersAndPressesThemAgainWhenTypingGoesOn) {
  down({Code::ControlLeft, Code::AltLeft, Code::ShiftLeft});
  EXPECT_EQ(seen(), (std::vector<std::string>{"+ControlLeft", "+AltLeft", "+ShiftLeft"}));
  EXPECT_TRUE(key(Code::KeyP, true));
  EXPECT_EQ(seen(), (std::vector<std::string>{"-AltLeft", "-ControlLeft", "-ShiftLeft"}));
  EXPECT_EQ(actions(), (std::vector<std::string>{"screenshot"}));
  // Auto-repeat and the release of P are consumed; nothing of P reached the peer.
  EXPECT_TRUE(key(Code::KeyP, true));
  EXPECT_TRUE(key(Code::KeyP, false));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(actions().empty());
  // Still holding the three, X goes to the peer as the full chord.
  EXPECT_FALSE(key(Code::KeyX, true));
  EXPECT_EQ(seen(), (std::vector<std::string>{"+AltLeft", "+ControlLeft", "+ShiftLeft", "+KeyX"}));
}

// The view gave the keys away after a press fired its shortcut (the
// shortcut moved the keyboard to another control): the key's release never
// comes, and its next press fires again. A release-fired action armed by
// its press still fires on the release.
TEST_F(Matcher, AShortcutKeyWhoseReleaseWentElsewhereFiresAgainOnItsNextPress) {
  down({Code::ControlLeft, Code::AltLeft, Code::ShiftLeft});
  EXPECT_TRUE(key(Code::KeyT, true));
  EXPECT_EQ(actions(), (std::vector<std::string>{"toggle_toolbar"}));
  EXPECT_TRUE(key(Code::KeyC, true));  // toggle_chat waits for the release
  sc::forget_fired_presses();
  EXPECT_TRUE(key(Code::KeyT, true));
  EXPECT_EQ(actions(), (std::vector<std::string>{"toggle_toolbar"}));
  EXPECT_TRUE(key(Code::KeyC, false));
  EXPECT_EQ(actions(), (std::vector<std::string>{"toggle_chat"}));
}

TEST_F(Matcher, ArrowRightSwitchesDisplayAndNeverReachesThePeer) {
  down({Code::ControlLeft, Code::AltLeft, Code::ShiftLeft});
  seen();
  EXPECT_TRUE(key(Code::ArrowRight, true));
  EXPECT_TRUE(key(Code::ArrowRight, false));
  for (auto c : {Code::ShiftLeft, Code::AltLeft, Code::ControlLeft}) key(c, false);
  const auto got = seen();
  EXPECT_EQ(std::count(got.begin(), got.end(), "+ArrowRight") + std::count(got.begin(), got.end(), "-ArrowRight"), 0);
  EXPECT_EQ(actions(), (std::vector<std::string>{"switch_display_next"}));
  // Every modifier ends up released at the peer.
  EXPECT_TRUE(keyboard::PRESSED_KEYS().get().empty());
}

TEST_F(Matcher, ChordsThatNeverMatch) {
  sc::apply_keyboard_shortcuts(
      R"({"enabled":true,"bindings":[{"action":"a1","mods":["ctrl"],"key":"p"},{"action":"a2","mods":[],"key":"q"},
          {"action":"a3","mods":["alt"],"key":"F1"},{"action":"a4","mods":["alt"],"key":"escape"},
          {"action":"set","mods":["shift","alt","primary","alt"],"key":"m"}]})",
      false);
  struct Case {
    std::vector<Code> mods;
    Code key;
    bool fires;
  };
  const Case cases[] = {
      {{Code::ControlLeft}, Code::KeyP, false},  // "ctrl" is never held: Control is "primary"
      {{}, Code::KeyQ, false},                   // no modifier never fires
      {{Code::AltLeft}, Code::F1, false},        // names are lower case
      {{Code::AltLeft}, Code::Escape, false},    // not a bindable key
      {{Code::ControlRight, Code::AltLeft, Code::ShiftRight}, Code::KeyM, true},  // modifiers as a set
      {{Code::ControlRight, Code::AltLeft, Code::ShiftRight, Code::MetaLeft}, Code::KeyM, true},  // Meta ignored
      {{Code::ControlRight, Code::AltLeft}, Code::KeyM, false},
  };
  for (const auto& c : cases) {
    keyboard::reset_key_state();
    sc::clear_triggered();
    for (auto m : c.mods) key(m, true);
    EXPECT_EQ(key(c.key, true), c.fires) << keyboard::key_name(c.key);
  }
}

TEST_F(Matcher, FireOnReleaseActionWaitsForTheKeyAndDiesWithItsView) {
  sc::apply_keyboard_shortcuts(R"({"enabled":true,"bindings":[{"action":"close_tab","mods":["primary"],"key":"w"}]})",
                               false);
  key(Code::ControlLeft, true);
  EXPECT_TRUE(key(Code::KeyW, true));
  EXPECT_TRUE(pushed.empty());
  // The release arrives through another view; the action goes to the view of the press.
  EXPECT_TRUE(key(Code::KeyW, false, kOther));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], std::make_pair(kView, std::string("close_tab")));
  pushed.clear();

  // Closing the view while the key is held: nothing fires, the release is consumed.
  EXPECT_TRUE(key(Code::KeyW, true));
  sc::remove_session(kView);
  EXPECT_TRUE(key(Code::KeyW, false));
  EXPECT_TRUE(pushed.empty());
}

TEST_F(Matcher, ARepeatOfAKeyAlreadyDownAtThePeerIsNotMatched) {
  key(Code::KeyP, true);
  down({Code::ControlLeft, Code::AltLeft, Code::ShiftLeft});
  EXPECT_FALSE(key(Code::KeyP, true));
  EXPECT_TRUE(actions().empty());
}

TEST_F(Matcher, PassThroughOrDisabledStopsNewShortcutsButNotOnesInFlight) {
  down({Code::ControlLeft, Code::AltLeft, Code::ShiftLeft});
  EXPECT_TRUE(key(Code::KeyP, true));
  actions();
  seen();
  std::vector<std::vector<std::string>> typed;
  for (const char* text : {R"({"enabled":true,"pass_through":true})", R"({"enabled":false})"}) {
    sc::apply_keyboard_shortcuts(text, false);
    EXPECT_FALSE(key(Code::KeyM, true)) << text;
    key(Code::KeyM, false);
    typed.push_back(seen());
  }
  // The suppressed modifiers went down again before the first M only.
  EXPECT_EQ(typed[0], (std::vector<std::string>{"+AltLeft", "+ControlLeft", "+ShiftLeft", "+KeyM", "-KeyM"}));
  EXPECT_EQ(typed[1], (std::vector<std::string>{"+KeyM", "-KeyM"}));
  EXPECT_TRUE(key(Code::KeyP, false));  // the earlier firing's release is still consumed
  EXPECT_TRUE(actions().empty());
}

TEST_F(Matcher, WindowsPeerGetsTheGuardKeyAroundALoneAltRelease) {
  sc::apply_keyboard_shortcuts(
      R"({"enabled":true,"bindings":[{"action":"toggle_mute","mods":["alt"],"key":"s"},
          {"action":"toggle_chat2","mods":["alt","shift"],"key":"c"}]})",
      false);
  struct Case {
    const char* platform;
    bool swap;
    std::vector<Code> mods;
    Code key;
    std::vector<std::pair<bool, std::uint32_t>> expect_guard;  // (down, code) of guard events
  };
  const Case cases[] = {
      {"windows", false, {Code::AltLeft}, Code::KeyS, {{true, 0x1D}, {false, 0x1D}}},
      {"windows", true, {Code::AltLeft}, Code::KeyS, {{true, 0xE05B}, {false, 0xE05B}}},
      {"windows", false, {Code::AltLeft, Code::ShiftLeft}, Code::KeyC, {}},
      {"linux", false, {Code::AltLeft}, Code::KeyS, {}},
  };
  for (const auto& c : cases) {
    keyboard::reset_key_state();
    sc::clear_triggered();
    target.peer_platform = c.platform;
    swap = c.swap;
    for (auto m : c.mods) key(m, true);
    peer.clear();
    ASSERT_TRUE(key(c.key, true)) << c.platform;
    std::vector<std::pair<bool, std::uint32_t>> guard;
    for (const auto& k : peer)
      if (!k.press() && (k.chr() == 0x1D || k.chr() == 0xE05B) && k.mode() == jqb::Map) guard.emplace_back(k.down(), k.chr());
    if (!c.expect_guard.empty()) {
      ASSERT_EQ(peer.size(), 3u) << c.platform << c.swap;
      EXPECT_TRUE(peer.front().down());
      EXPECT_FALSE(peer.back().down());
    }
    EXPECT_EQ(guard, c.expect_guard) << c.platform << " swap " << c.swap;
  }
}

TEST_F(Matcher, RightAltThatTypesCharactersNeverFires) {
  down({Code::ControlLeft, Code::AltRight, Code::ShiftLeft});
  kb.altgr.set([] { return vexo_common::Result<bool>(true); });
  EXPECT_FALSE(key(Code::KeyP, true));
  key(Code::KeyP, false);
  kb.altgr.set([] { return vexo_common::Result<bool>(false); });
  EXPECT_TRUE(key(Code::KeyP, true));
}

TEST_F(Matcher, UnknownAltGrIsWarnedAtMostEveryFiveSecondsWithACount) {
  down({Code::ControlLeft, Code::AltRight, Code::ShiftLeft});
  kb.altgr.set([] { return vexo_common::Result<bool>(vexo_common::Err("X display unavailable")); });
  auto clock = std::make_shared<vexo_common::ManualClock>();
  vexo_common::config::set_throttle_clock_for_tests(clock);
  testsupport::LogCapture log;
  auto chord_p = [&] {
    EXPECT_FALSE(key(Code::KeyP, true));
    key(Code::KeyP, false);
  };
  chord_p();
  chord_p();
  chord_p();
  clock->advance(std::chrono::seconds(5));
  chord_p();
  vexo_common::config::set_throttle_clock_for_tests(nullptr);
  const std::string line = "Cannot identify AltGraph for keyboard shortcuts: X display unavailable";
  EXPECT_EQ(warnings(log, line), 2);
  EXPECT_EQ(warnings(log, line + " (x3)"), 1);  // the two held back and this one
}

// The real question to an X server: Xvfb with right Alt as a plain Alt, then
// as the third-level shift.
TEST(AltGrOnX11, RightAltIsAskedOfTheActiveLayout) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  testsupport::ScopedEnv env("DISPLAY", x.display());
  auto plain = testsupport::run_process({"/usr/bin/setxkbmap", "-display", x.display(), "-layout", "us", "-option", ""});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto r = sc::right_alt_is_altgr_x11();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  auto lv3 = testsupport::run_process(
      {"/usr/bin/setxkbmap", "-display", x.display(), "-layout", "us", "-option", "lv3:ralt_switch"});
  ASSERT_EQ(lv3.exit_code, 0) << lv3.err;
  r = sc::right_alt_is_altgr_x11();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  testsupport::ScopedEnv none("DISPLAY", ":9999");
  r = sc::right_alt_is_altgr_x11();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "X display unavailable");
}

}  // namespace
