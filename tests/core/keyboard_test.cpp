// The key code tables and the key event pipeline of the controlling side:
// X keycodes to keys, the map-mode codes of each peer platform with the lock
// states that travel with them, translate and legacy modes, the modifier
// books, and the Control/Meta exchange of map-mode codes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_test_fixture.h"
#include "test_support.h"
#include "keyboard/keyboard.h"
#include "keyboard/keyboard_context.h"
#include "keyboard/keycodes.h"
#include "vexo_common/config/local_config.h"

using keyboard::Code;
using keyboard::LocalKey;
using keyboard::LocalKeyEvent;
using keyboard::PhysicalKey;
using CK = jqb::ControlKey;

namespace {

LocalKeyEvent key_event(std::uint32_t x_keycode, bool press = true, std::optional<std::string> text = std::nullopt) {
  LocalKeyEvent ev;
  ev.kind = press ? LocalKeyEvent::Kind::Press : LocalKeyEvent::Kind::Release;
  ev.key = keyboard::key_from_x_keycode(x_keycode);
  ev.position_code = x_keycode;
  ev.platform_code = x_keycode;
  if (text) ev.text = keyboard::KeyText{text, {}, false};
  return ev;
}

std::vector<int> mods(const jqb::KeyEvent& k) { return {k.modifiers().begin(), k.modifiers().end()}; }

// A pipeline with a fixed local keyboard state and a recorded current session.
class KeyboardTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    keyboard::reset_key_state();
    kb.key_state.set([this](LocalKey k) { return held.contains(k); });
  }
  void TearDown() override {
    keyboard::reset_key_state();
    vexo_common::config::reset_local_config_for_tests();
    ConfigTest::TearDown();
  }
  // A current session of `platform` whose sent events land in `current_sent`.
  void current_session(std::string platform) {
    keyboard::CurrentSessionHooks h;
    h.platform = [platform] { return std::optional<std::string>(platform); };
    h.send = [this](jqb::KeyEvent ev) { current_sent.push_back(std::move(ev)); };
    kb.current.set(std::move(h));
  }
  // This test's key pipeline.
  keyboard::KeyboardContext kb;
  std::set<LocalKey> held;
  std::vector<jqb::KeyEvent> current_sent;
};

}  // namespace

TEST(KeyCodes, XKeycodesNameTheirKeys) {
  const std::vector<std::pair<std::uint32_t, PhysicalKey>> cases = {
      {8, PhysicalKey::unknown(8)},     {9, Code::Escape},        {38, Code::KeyA},
      {49, Code::Backquote},            {92, PhysicalKey::unknown(92)}, {93, Code::Lang5},
      {104, Code::NumpadEnter},         {127, Code::Pause},       {133, Code::MetaLeft},
      {135, Code::ContextMenu},         {136, PhysicalKey::unknown(136)}, {191, Code::F13},
      {202, Code::F24},                 {203, PhysicalKey::unknown(203)},
  };
  for (const auto& [kc, key] : cases) EXPECT_EQ(keyboard::key_from_x_keycode(kc), key) << kc;
}

TEST(KeyCodes, KeySetsAndLegacyTables) {
  struct Case {
    Code key;
    bool keypad, caps;
    std::optional<CK> control;
    std::optional<char32_t> fallback;
  };
  const std::vector<Case> cases = {
      {Code::Numpad5, true, false, CK::Numpad5, std::nullopt},
      {Code::NumpadDecimal, true, false, CK::Decimal, std::nullopt},
      {Code::NumpadEnter, false, false, CK::NumpadEnter, std::nullopt},
      {Code::NumpadEqual, false, false, std::nullopt, std::nullopt},
      {Code::KeyQ, false, true, std::nullopt, U'q'},
      {Code::Quote, false, true, std::nullopt, U'\''},
      {Code::Period, false, true, std::nullopt, U'.'},
      {Code::Slash, false, false, std::nullopt, U'/'},
      {Code::Backslash, false, false, std::nullopt, U'\\'},
      {Code::IntlBackslash, false, false, std::nullopt, std::nullopt},
      {Code::MetaRight, false, false, CK::RWin, std::nullopt},
      {Code::Kanji, false, false, CK::Hanja, std::nullopt},
      {Code::F12, false, false, CK::F12, std::nullopt},
      {Code::F13, false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboard::is_keypad_key(c.key), c.keypad) << keyboard::key_name(c.key);
    EXPECT_EQ(keyboard::is_caps_key(c.key), c.caps) << keyboard::key_name(c.key);
    EXPECT_EQ(keyboard::legacy_control_key(c.key), c.control) << keyboard::key_name(c.key);
    EXPECT_EQ(keyboard::fallback_char(c.key), c.fallback) << keyboard::key_name(c.key);
  }
}

// Map mode: the code each platform gets and the lock states that go with it.
TEST_F(KeyboardTest, MapModeByPlatformAndLockBits) {
  struct Case {
    std::string platform;
    std::uint32_t keycode;
    std::int32_t locks;
    std::optional<std::uint32_t> chr;  // none: no event
    std::vector<int> modifiers;
  };
  const std::vector<Case> cases = {
      {"linux", 38, 0, 38, {}},
      {"linux", 38, 2, 38, {CK::CapsLock}},
      {"linux", 38, 4, 38, {}},
      {"linux", 8, 0, 8, {}},
      {"linux", 203, 0, 203, {}},
      {"linux", 104, 4, 104, {}},  // NumpadEnter is no keypad key
      {"linux", 59, 2, 59, {CK::CapsLock}},
      {"linux", 61, 2, 61, {}},
      {"windows", 105, 0, 0xE01D, {}},
      {"windows", 84, 6, 0x4C, {CK::NumLock}},
      {"windows", 38, 6, 0x1E, {CK::CapsLock}},
      {"windows", 8, 0, std::nullopt, {}},
      {"windows", 203, 0, std::nullopt, {}},
      {"windows", 191, 0, 0x64, {}},
      {"win dows\t", 9, 0, 0x01, {}},  // white space is removed
      {"macos", 49, 0, 50, {}},
      {"macos", 94, 0, 10, {}},
      {"macos", 118, 0, 114, {}},
      {"macos", 107, 0, std::nullopt, {}},
      {"android", 49, 0, 68, {}},
      {"android", 48, 0, 75, {}},
      {"android", 134, 0, std::nullopt, {}},
      {"android", 84, 4, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto out = keyboard::map_key_event(kb, c.platform, key_event(c.keycode), jqb::Map, c.locks);
    const std::string what = c.platform + " " + std::to_string(c.keycode) + " locks " + std::to_string(c.locks);
    if (!c.chr) {
      EXPECT_TRUE(out.empty()) << what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << what;
    EXPECT_EQ(out[0].chr(), *c.chr) << what;
    EXPECT_TRUE(out[0].down()) << what;
    EXPECT_EQ(out[0].mode(), jqb::Map) << what;
    EXPECT_EQ(mods(out[0]), c.modifiers) << what;
  }
}

TEST_F(KeyboardTest, MacIsoLayoutExchangesTheTwoKeys) {
  vexo_common::config::LocalConfig::set_kb_layout_type("ISO");
  EXPECT_EQ(keyboard::map_key_event(kb, "macos", key_event(49), jqb::Map, 0).at(0).chr(), 10u);
  EXPECT_EQ(keyboard::map_key_event(kb, "macos", key_event(94), jqb::Map, 0).at(0).chr(), 50u);
}

TEST_F(KeyboardTest, WindowsPauseIsAControlKeyWithTheHeldModifiers) {
  keyboard::map_key_event(kb, "linux", key_event(37), jqb::Map, 0);  // ControlLeft down
  for (auto mode : {jqb::Map, jqb::Translate}) {
    auto out = keyboard::map_key_event(kb, "windows", key_event(127), mode, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control_key(), CK::Pause);
    EXPECT_TRUE(out[0].down());
    EXPECT_EQ(out[0].mode(), jqb::Legacy);
    EXPECT_EQ(mods(out[0]), std::vector<int>{CK::Control});
  }
}

TEST_F(KeyboardTest, ModeTextsAndHeldModifierRepeats) {
  EXPECT_EQ(keyboard::keyboard_mode_from_text("legacy"), jqb::Legacy);
  EXPECT_EQ(keyboard::keyboard_mode_from_text("translate"), jqb::Translate);
  for (const char* m : {"map", "auto", "", "Legacy"}) EXPECT_EQ(keyboard::keyboard_mode_from_text(m), jqb::Map) << m;

  const auto shift = key_event(50);
  EXPECT_FALSE(keyboard::is_held_modifier_press(shift));
  keyboard::map_key_event(kb, "linux", shift, jqb::Map, 0);
  EXPECT_TRUE(keyboard::is_held_modifier_press(shift));
  EXPECT_FALSE(keyboard::is_held_modifier_press(key_event(50, false)));
  EXPECT_TRUE(keyboard::modifier_keys_state(false, false, false, false).shift);
  keyboard::map_key_event(kb, "linux", key_event(50, false), jqb::Map, 0);
  EXPECT_FALSE(keyboard::is_held_modifier_press(shift));
  // Other keys repeat; they are pressed at the peer until released.
  keyboard::map_key_event(kb, "linux", key_event(38), jqb::Map, 0);
  EXPECT_FALSE(keyboard::is_held_modifier_press(key_event(38)));
  EXPECT_EQ(keyboard::take_pressed_keys().count(Code::KeyA), 1u);
  EXPECT_TRUE(keyboard::take_pressed_keys().empty());
}

TEST_F(KeyboardTest, TranslateMode) {
  // Text goes as text; its release is the key's map-mode release.
  auto press = keyboard::map_key_event(kb, "linux", key_event(26, true, "é"), jqb::Translate, 2);
  ASSERT_EQ(press.size(), 1u);
  EXPECT_EQ(press[0].seq(), "é");
  EXPECT_TRUE(press[0].down());
  EXPECT_TRUE(press[0].modifiers().empty());
  auto release = keyboard::map_key_event(kb, "linux", key_event(26, false), jqb::Translate, 2);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].chr(), 26u);
  EXPECT_FALSE(release[0].down());
  EXPECT_TRUE(release[0].modifiers().empty());  // lock states only travel with keypad keys here

  auto dead = key_event(21, true, "´");
  dead.text->dead = true;
  EXPECT_TRUE(keyboard::map_key_event(kb, "linux", dead, jqb::Translate, 0).empty());
  auto altgr = key_event(108);
  altgr.platform_code = keyboard::kAltGrKeysym;
  EXPECT_TRUE(keyboard::map_key_event(kb, "linux", altgr, jqb::Translate, 0).empty());
  altgr.kind = LocalKeyEvent::Kind::Release;
  EXPECT_TRUE(keyboard::map_key_event(kb, "linux", altgr, jqb::Translate, 0).empty());

  // Keypad keys go by position, with Num Lock.
  auto pad = keyboard::map_key_event(kb, "windows", key_event(84, true, "5"), jqb::Translate, 4);
  ASSERT_EQ(pad.size(), 1u);
  EXPECT_EQ(pad[0].chr(), 0x4Cu);
  EXPECT_EQ(mods(pad[0]), std::vector<int>{CK::NumLock});
}

TEST_F(KeyboardTest, LegacyMode) {
  struct Case {
    std::string what;
    std::uint32_t keycode;
    std::optional<std::string> text;
    std::set<LocalKey> held;
    std::optional<CK> control;         // the event's control key, or
    std::optional<std::uint32_t> chr;  // its character; neither: no event
    std::vector<int> modifiers;
  };
  const std::vector<Case> cases = {
      {"numpad 7, num lock off", 79, std::nullopt, {}, CK::Home, std::nullopt, {}},
      {"numpad 7, num lock on", 79, std::nullopt, {LocalKey::NumLock}, CK::Numpad7, std::nullopt, {}},
      {"numpad 5, num lock off", 84, std::nullopt, {}, CK::Clear, std::nullopt, {}},
      {"caps lock", 66, std::nullopt, {}, std::nullopt, std::nullopt, {}},
      {"num lock", 77, std::nullopt, {}, std::nullopt, std::nullopt, {}},
      {"scroll lock", 78, std::nullopt, {}, std::nullopt, std::nullopt, {}},
      {"middle dot", 49, "·", {}, std::nullopt, 96, {}},
      {"e acute", 26, "é", {}, std::nullopt, 0xE9, {}},
      {"text too long", 26, "abc", {}, std::nullopt, 'e', {}},
      {"malformed text", 26, "\xC3", {}, std::nullopt, 'e', {}},
      {"no text", 24, std::nullopt, {}, std::nullopt, 'q', {}},
      {"shifted", 38, "A", {LocalKey::Shift}, std::nullopt, 'A', {CK::Shift}},
      {"ctrl chord", 54, "c", {LocalKey::Control}, std::nullopt, 'c', {CK::Control}},
      {"alt enter", 36, std::nullopt, {LocalKey::Alt}, CK::Return, std::nullopt, {CK::Alt}},
      {"no fallback", 191, std::nullopt, {}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    held = c.held;
    auto out = keyboard::map_key_event(kb, "windows", key_event(c.keycode, true, c.text), jqb::Legacy, 0);
    if (!c.control && !c.chr) {
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.what;
    if (c.control) {
      EXPECT_EQ(out[0].control_key(), *c.control) << c.what;
    }
    if (c.chr) {
      EXPECT_EQ(out[0].chr(), *c.chr) << c.what;
    }
    EXPECT_TRUE(out[0].down()) << c.what;
    EXPECT_FALSE(out[0].press()) << c.what;
    EXPECT_EQ(out[0].mode(), jqb::Legacy) << c.what;
    EXPECT_EQ(mods(out[0]), c.modifiers) << c.what;
  }
  EXPECT_TRUE(current_sent.empty());
}

TEST_F(KeyboardTest, LegacyKeypadStaysForOtherPeers) {
  current_session("Linux");
  auto out = keyboard::map_key_event(kb, "linux", key_event(79), jqb::Legacy, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].control_key(), CK::Numpad7);
}

TEST_F(KeyboardTest, LegacyCtrlAltDelAndLockScreenGoToTheCurrentSession) {
  current_session("Windows");
  held = {LocalKey::Control, LocalKey::Alt};
  EXPECT_TRUE(keyboard::map_key_event(kb, "windows", key_event(119), jqb::Legacy, 0).empty());
  ASSERT_EQ(current_sent.size(), 1u);
  EXPECT_EQ(current_sent[0].control_key(), CK::CtrlAltDel);
  EXPECT_TRUE(current_sent[0].down());

  held = {LocalKey::Meta};
  EXPECT_TRUE(keyboard::map_key_event(kb, "windows", key_event(46, true, "l"), jqb::Legacy, 0).empty());
  ASSERT_EQ(current_sent.size(), 2u);
  EXPECT_EQ(current_sent[1].control_key(), CK::LockScreen);
  EXPECT_TRUE(current_sent[1].modifiers().empty());

  // Another current peer: Delete is an ordinary key with its modifiers.
  current_session("Linux");
  held = {LocalKey::Control, LocalKey::Alt};
  auto out = keyboard::map_key_event(kb, "linux", key_event(119), jqb::Legacy, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].control_key(), CK::Delete);
  EXPECT_EQ(mods(out[0]), (std::vector<int>{CK::Alt, CK::Control}));
  EXPECT_EQ(current_sent.size(), 2u);
}

TEST(KeyCodes, CtrlAltDelAndModifierOrder) {
  auto win = keyboard::build_ctrl_alt_del_event("Windows");
  EXPECT_EQ(win.control_key(), CK::CtrlAltDel);
  EXPECT_TRUE(win.down());
  EXPECT_TRUE(win.modifiers().empty());
  auto other = keyboard::build_ctrl_alt_del_event("windows");
  EXPECT_EQ(other.control_key(), CK::Delete);
  EXPECT_TRUE(other.press());
  EXPECT_EQ(mods(other), (std::vector<int>{CK::Alt, CK::Control}));

  jqb::KeyEvent alt;
  alt.set_control_key(CK::RAlt);
  keyboard::add_key_modifiers(alt, true, true, true, true);
  EXPECT_EQ(mods(alt), (std::vector<int>{CK::Shift, CK::Control, CK::Meta}));
  jqb::KeyEvent chr;
  chr.set_chr('a');
  keyboard::add_key_modifiers(chr, true, true, true, true);
  EXPECT_EQ(mods(chr), (std::vector<int>{CK::Alt, CK::Shift, CK::Control, CK::Meta}));
}

TEST(KeyCodes, ControlMetaExchange) {
  const std::vector<std::pair<int, CK>> keys = {
      {CK::Control, CK::Meta}, {CK::Meta, CK::Control}, {CK::RWin, CK::Control},
      {CK::RControl, CK::Meta}, {CK::Shift, CK::Shift}, {999, CK::Unknown}};
  for (auto [in, out] : keys) EXPECT_EQ(keyboard::swap_control_key(in), out) << in;

  struct Case {
    std::string platform;
    std::uint32_t in, out;
  };
  const std::vector<Case> codes = {
      {"windows", 0x1D, 0xE05B}, {"windows", 0xE01D, 0xE05B}, {"windows", 0xE05C, 0x1D},
      {"windows", 0x1E, 0x1E},   {"windows", 0x55, 0},        {"macos", 59, 55},
      {"macos", 54, 59},         {"macos", 0x00, 0x00},       {"macos", 0x34, 0},
      {"linux", 37, 133},        {"linux", 105, 133},         {"", 134, 37},
      {"linux", 38, 38},         {"linux", 250, 250},
  };
  for (const auto& c : codes) EXPECT_EQ(keyboard::swap_map_code(c.in, c.platform), c.out) << c.platform << " " << c.in;
}

// The local key state comes from the process's own input simulator on the
// X display: the modifier mask does not tell left from right, so the
// right-hand queries answer false while the left-hand ones answer for both.
TEST(LocalKeyState, ReadsTheModifierMaskOfTheDisplay) {
  testsupport::Xvfb x({"320x240x24"});
  ASSERT_TRUE(x.ok());
  testsupport::ScopedEnv display("DISPLAY", x.display());
  testsupport::ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  keyboard::KeyboardContext kb;  // no seam: CLIENT_TAVREL answers
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = x.display();
    auto r = testsupport::run_process(args, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  EXPECT_FALSE(keyboard::local_key_state(kb, LocalKey::Control));
  xdotool({"keydown", "Control_R", "Shift_R"});
  EXPECT_TRUE(keyboard::local_key_state(kb, LocalKey::Control));
  EXPECT_TRUE(keyboard::local_key_state(kb, LocalKey::Shift));
  EXPECT_FALSE(keyboard::local_key_state(kb, LocalKey::RControl));
  EXPECT_FALSE(keyboard::local_key_state(kb, LocalKey::RShift));
  EXPECT_FALSE(keyboard::local_key_state(kb, LocalKey::Alt));
  xdotool({"keyup", "Control_R", "Shift_R"});
  EXPECT_FALSE(keyboard::local_key_state(kb, LocalKey::Control));
  xdotool({"key", "Caps_Lock"});
  EXPECT_TRUE(keyboard::local_key_state(kb, LocalKey::CapsLock));
  xdotool({"key", "Caps_Lock"});
  EXPECT_FALSE(keyboard::local_key_state(kb, LocalKey::CapsLock));
}
