// The key paths of the session input per keyboard mode and input source.
#include <gtest/gtest.h>

#include <algorithm>

#include "input_fixture.h"

namespace app::testing {
namespace {

using K = KeyEvent::Kind;
namespace lk = logical_key;

// A key as GTK reports it on a US layout: HID usage, logical key, character,
// key value and hardware code; modifiers as held after the event.
KeyEvent key(K kind, std::uint32_t hid, std::uint64_t logical, std::string ch, int keyval, int keycode) {
  KeyEvent e;
  e.kind = kind;
  e.physical = hid;
  e.logical = logical;
  e.character = ch;
  e.label = ch;
  e.platformCode = keyval;
  e.positionCode = keycode;
  return e;
}
KeyEvent letterA(K k) { return key(k, 0x70004, 'a', "a", 0x61, 38); }
KeyEvent ctrlL(K k) {
  auto e = key(k, 0x700E0, lk::controlLeft, "", 0xffe3, 37);
  e.control = k != K::up;
  return e;
}
KeyEvent shiftL(K k) {
  auto e = key(k, 0x700E1, lk::shiftLeft, "", 0xffe1, 50);
  e.shift = k != K::up;
  return e;
}
KeyEvent altL(K k) {
  auto e = key(k, 0x700E2, lk::altLeft, "", 0xffe9, 64);
  e.alt = k != K::up;
  return e;
}

class Keys : public InputFixture {};

// Hold and release "a" in each mode: the names with down/press flags, or the
// platform codes with the lock state.
TEST_F(Keys, PathPerKeyboardMode) {
  struct Case {
    std::string mode;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> named = {"key VK_A d1 p0 a0 c0 s0 m0", "key VK_A d0 p1 a0 c0 s0 m0",
                                          "key VK_A d0 p0 a0 c0 s0 m0"};
  // Translate mode needs what the key typed, which only the raw way carries.
  const std::vector<std::string> raw = {"raw 'a' 97 38 l6 d1", "raw 'a' 97 38 l6 d1", "raw 'a' 97 38 l6 d0"};
  const std::vector<Case> cases = {
      {"legacy", named},
      {"translate", raw},
      {"", named},  // before the mode is read
      {"map", raw},
  };
  session.locks = {true, true, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    model.setKeyboardMode(c.mode);
    model.handleRawKeyEvent(letterA(K::down));
    model.handleRawKeyEvent(letterA(K::repeat));
    model.handleRawKeyEvent(letterA(K::up));
    EXPECT_EQ(core.take(), c.expected);
  }
}

TEST_F(Keys, ModifierFlagTravelsWithItsOwnKey) {
  model.setKeyboardMode("legacy");
  model.handleRawKeyEvent(ctrlL(K::down));
  auto a = letterA(K::down);
  a.control = true;
  model.handleRawKeyEvent(a);
  model.handleRawKeyEvent(ctrlL(K::up));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_CONTROL d1 p0 a0 c1 s0 m0", "key VK_A d1 p0 a0 c1 s0 m0",
                                                   "key VK_CONTROL d0 p0 a0 c0 s0 m0"}));
  EXPECT_FALSE(model.ctrl());
}

TEST_F(Keys, NamesWithoutPhysicalRowFallBack) {
  model.setKeyboardMode("legacy");
  struct Case {
    KeyEvent e;
    std::string name;
  } cases[] = {
      {key(K::down, 0x70037, '.', ".", 0x2e, 60), "."},
      {key(K::down, 0x70035, '`', "`", 0x60, 49), "`"},
      {key(K::down, 0x70031, '\\', "\\", 0x5c, 51), "VK_BACKSLASH"},
      {key(K::down, 0x70059, lk::kModPlane + 0x231, "1", 0xffb1, 87), "VK_NUMPAD1"},
      {key(K::down, 0, 'q', "q", 0, 0), "VK_Q"},  // no physical key: logical table
      {key(K::down, 0, 0x1F600, "x", 0, 0), "X"},  // nothing in either table: the upper-cased label
      {key(K::down, 0, lk::kPlane + 0x999, "", 0, 0), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keyName(c.e), c.name) << c.e.character;
}

TEST_F(Keys, InputSourceDecidesWhoSendsKeysAndEnterLeave) {
  fakeCore.inputSource = "Input source 1";
  model.setKeyboardMode("legacy");
  model.enterOrLeave(true);
  model.handleRawKeyEvent(letterA(K::down));
  model.handleKeyEvent(letterA(K::down));
  model.enterOrLeave(false);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"enterOrLeave 1", "setCurSessionId", "enterOrLeave 0"}));
  // The pointer elsewhere, the focused view still types: the core's grab
  // gave the keys back, so they go the UI's way.
  model.handleRawKeyEvent(letterA(K::down));
  model.handleRawKeyEvent(letterA(K::up));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_A d1 p0 a0 c0 s0 m0", "key VK_A d0 p0 a0 c0 s0 m0"}));
  // Over the picture with the grab refused: the UI types too.
  model.setGrabGate([] { return false; });
  model.enterOrLeave(true);
  model.handleRawKeyEvent(letterA(K::down));
  model.handleRawKeyEvent(letterA(K::up));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"setCurSessionId", "key VK_A d1 p0 a0 c0 s0 m0",
                                                   "key VK_A d0 p0 a0 c0 s0 m0"}));
  // The grab allowed later (the picture shows under a pointer that came in
  // before it): nothing asked the core yet, so the UI still types; the
  // pointer's next move over the picture asks, and the grab has the keys.
  bool allowed = true;
  model.setGrabGate([&] { return allowed; });
  model.handleRawKeyEvent(letterA(K::down));
  model.handleRawKeyEvent(letterA(K::up));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_A d1 p0 a0 c0 s0 m0", "key VK_A d0 p0 a0 c0 s0 m0"}));
  PointerEvent hover;
  hover.position = hover.localPosition = {5, 5};
  model.onPointHoverImage(hover);
  model.onPointHoverImage(hover);
  model.handleRawKeyEvent(letterA(K::down));
  const auto asked = core.take();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "enterOrLeave 1"), 1) << ::testing::PrintToString(asked);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "key VK_A d1 p0 a0 c0 s0 m0"), 0) << ::testing::PrintToString(asked);
  allowed = false;
  model.enterOrLeave(false);
  model.setGrabGate(nullptr);
  core.take();

  fakeCore.inputSource = "Input source 2";
  state.getInputSource(true);  // the source changed
  model.enterOrLeave(true);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"setCurSessionId"}));
}

TEST_F(Keys, NothingFromViewOnlyOrCameraSessions) {
  model.setKeyboardMode("map");
  session.viewOnly = true;
  model.handleRawKeyEvent(letterA(K::down));
  session.viewOnly = false;
  session.camera = true;
  model.handleRawKeyEvent(letterA(K::down));
  model.handleKeyEvent(letterA(K::down));
  EXPECT_TRUE(core.take().empty());
}

// Leaving releases every modifier held on the peer once, including a
// modifier pressed while one of another kind was already held.
TEST_F(Keys, LeavingReleasesEachHeldModifierOnce) {
  model.setKeyboardMode("legacy");
  model.handleRawKeyEvent(altL(K::down));
  auto ctrl = ctrlL(K::down);
  ctrl.alt = true;
  model.handleRawKeyEvent(ctrl);
  core.take();
  model.enterOrLeave(false);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_CONTROL d0 p0 a1 c0 s0 m0",
                                                   "key VK_MENU d0 p0 a0 c0 s0 m0"}));
  EXPECT_FALSE(model.alt());
  EXPECT_FALSE(model.ctrl());

  model.handleRawKeyEvent(shiftL(K::down));
  core.take();
  model.enterOrLeave(false);
  model.enterOrLeave(false);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_SHIFT d0 p0 a0 c0 s0 m0"}));
  EXPECT_FALSE(model.shift());
}

// The core saw the exit chord of relative mouse mode: the modifiers held on
// the peer are let go by their own names before the mode ends (the core knows
// no names for the left and right keys apart from these); with the mode off
// nothing happens.
TEST_F(Keys, LeavingRelativeModeReleasesTheHeldModifiersFirst) {
  model.setKeyboardMode("legacy");
  model.handleRawKeyEvent(ctrlL(K::down));
  // Alt went down while another window had the keyboard: only the flag
  // knows it.
  auto a = letterA(K::down);
  a.alt = a.control = true;
  model.handleRawKeyEvent(a);
  core.take();
  model.exitRelativeMouseModeWithKeyRelease();
  EXPECT_TRUE(core.take().empty());
  EXPECT_TRUE(model.ctrl());

  model.setRelativeMouseMode(true);
  model.exitRelativeMouseModeWithKeyRelease();
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_CONTROL d0 p0 a1 c0 s0 m0"}));
  EXPECT_FALSE(model.ctrl());
  EXPECT_FALSE(model.alt());
  EXPECT_FALSE(model.relativeMouseMode().get());
}

TEST_F(Keys, MapModeReleasesWithPlatformCodes) {
  model.setKeyboardMode("map");
  model.handleRawKeyEvent(shiftL(K::down));
  core.take();
  model.enterOrLeave(false);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"raw '' 65505 50 l0 d0"}));
}

TEST_F(Keys, HidEntrySendsUsageAndKeepsMetaLocal) {
  model.handleKeyEvent(shiftL(K::down));
  EXPECT_TRUE(model.shift());
  auto meta = key(K::down, 0x700E3, lk::metaLeft, "", 0xffeb, 133);
  model.handleKeyEvent(meta);
  model.handleKeyEvent(letterA(K::down));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"hid '' 225 l0 d1", "hid 'a' 4 l0 d1"}));
  model.enterOrLeave(false);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"hid '' 225 l0 d0"}));
  EXPECT_FALSE(model.shift());
}

TEST_F(Keys, TapHidKeyReleasesAfter100ms) {
  model.tapHidKey(129);
  EXPECT_EQ(core.take(), (std::vector<std::string>{"hid 'ui_key' 129 l0 d1"}));
  sched.advance(Millis(99));
  EXPECT_TRUE(core.take().empty());
  sched.advance(Millis(1));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"hid 'ui_key' 129 l0 d0"}));
}

TEST_F(Keys, KeyboardModeFromCoreDefaultsToLegacy) {
  core.keyboardMode = std::nullopt;
  model.updateKeyboardMode().detach();
  EXPECT_EQ(model.keyboardMode(), "legacy");
  core.keyboardMode = "map";
  model.updateKeyboardMode().detach();
  EXPECT_EQ(model.keyboardMode(), "map");
}

TEST_F(Keys, NoKeyboardPermissionSendsNoNamedKey) {
  model.setKeyboardMode("legacy");
  session.keyboard = false;
  model.handleRawKeyEvent(letterA(K::down));
  EXPECT_TRUE(core.take().empty());
}

}  // namespace
}  // namespace app::testing
