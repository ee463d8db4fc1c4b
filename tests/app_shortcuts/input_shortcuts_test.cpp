// The session input's own shortcut matching on the named-key path: the
// default chord to switch displays, typed in "legacy" mode, is acted on
// locally and the peer sees the modifiers released, never the arrow key.
#include <gtest/gtest.h>

#include "../app_remote/input_fixture.h"
#include "models/shortcut_model.h"

namespace app::testing {
namespace {

using K = KeyEvent::Kind;
namespace lk = logical_key;

// Modifier flags are left as the struct makes them, so a caller that needs Control, Alt or Shift
// held must set them on the returned event.
KeyEvent key(K kind, std::uint32_t hid, std::uint64_t logical, int keyval, int keycode) {
  KeyEvent e;
  e.kind = kind;
  e.physical = hid;
  e.logical = logical;
  e.platformCode = keyval;
  e.positionCode = keycode;
  return e;
}

const std::string kDefaults =
    R"({"enabled":true,"bindings":[{"action":"switch_display_next","mods":["primary","alt","shift"],"key":"arrow_right"},
        {"action":"switch_tab_next","mods":["primary"],"key":"tab"}]})";

class InputShortcuts : public InputFixture {
 protected:
  // The dispatcher is reached through static calls, so its state outlives a test; it is reset here
  // and again in TearDown so that a chord left half pressed cannot reach the next case.
  void SetUp() override {
    LocalShortcutDispatcher::resetShared();
    model.setKeyboardMode("legacy");
    ShortcutHooks h;
    // The hook parses the configuration on each call and keeps no state, so firing once per press
    // has to come from the model or the dispatcher.
    h.match = [this](PhysicalKeyId k, bool alt, bool ctrl, bool shift) {
      return matchShortcut(parseShortcutConfig(kDefaults), k, alt, ctrl, shift);
    };
    h.trigger = [this](const std::string& a) { fired.push_back(a); };
    model.setShortcutHooks(h);
  }
  void TearDown() override { LocalShortcutDispatcher::resetShared(); }
  // The flags build up as on a real keyboard: Control's event carries control, Alt's adds alt,
  // Shift's carries the three. On release the order is reversed and the flags are already false in
  // each event.
  void chord(K kind) {
    const bool held = kind != K::up;
    auto c = key(kind, 0x700E0, lk::controlLeft, 0xffe3, 37);
    c.control = held;
    auto a = key(kind, 0x700E2, lk::altLeft, 0xffe9, 64);
    a.alt = held;
    a.control = held;
    auto s = key(kind, 0x700E1, lk::shiftLeft, 0xffe1, 50);
    s.shift = held;
    s.alt = s.control = held;
    if (held) {
      for (auto& e : {c, a, s}) model.handleRawKeyEvent(e);
    } else {
      for (auto& e : {s, a, c}) model.handleRawKeyEvent(e);
    }
  }
  // The three modifier flags are set even for the release, because the tests let the arrow go
  // while the chord is still held.
  KeyEvent right(K kind) {
    auto r = key(kind, 0x7004F, lk::kPlane + 0x303, 0xff53, 114);
    r.alt = r.control = r.shift = true;
    return r;
  }
  std::vector<std::string> fired;
};

TEST_F(InputShortcuts, DefaultChordSwitchesDisplayAndTheArrowNeverReachesThePeer) {
  chord(K::down);
  // The a, c and s digits follow the flags set in chord(), so they grow from c1 to a1 c1 to a1 c1
  // s1. This also empties the list before the arrow is sent.
  EXPECT_EQ(core.take(), (std::vector<std::string>{"key VK_CONTROL d1 p0 a0 c1 s0 m0", "key VK_MENU d1 p0 a1 c1 s0 m0",
                                                   "key VK_SHIFT d1 p0 a1 c1 s1 m0"}));
  model.handleRawKeyEvent(right(K::down));
  model.handleRawKeyEvent(right(K::repeat));
  model.handleRawKeyEvent(right(K::up));
  // Down, repeat and up give one trigger: the repeat does not fire again and the release is
  // swallowed with its press.
  EXPECT_EQ(fired, std::vector<std::string>{"switch_display_next"});
  const auto sent = core.take();
  // The modifiers are let go on the peer when the shortcut matches, before the user releases them,
  // and each message already carries cleared flags.
  EXPECT_EQ(sent, (std::vector<std::string>{"key VK_CONTROL d0 p0 a0 c0 s0 m0", "key VK_MENU d0 p0 a0 c0 s0 m0",
                                            "key VK_SHIFT d0 p0 a0 c0 s0 m0"}));
  chord(K::up);
  for (const auto& line : core.take()) EXPECT_EQ(line.find("VK_RIGHT"), std::string::npos) << line;
}

// The action's window took the keyboard from the view before the arrow came
// up (the release went to that control): back in the view, the chord fires
// again instead of being swallowed as the rest of the first press.
TEST_F(InputShortcuts, AChordWhoseKeyCameUpElsewhereFiresAgain) {
  chord(K::down);
  model.handleRawKeyEvent(right(K::down));
  model.viewLostKeyboard();
  chord(K::down);
  model.handleRawKeyEvent(right(K::down));
  model.handleRawKeyEvent(right(K::up));
  chord(K::up);
  EXPECT_EQ(fired, (std::vector<std::string>{"switch_display_next", "switch_display_next"}));
  for (const auto& line : core.take()) EXPECT_EQ(line.find("VK_RIGHT"), std::string::npos) << line;
}

TEST_F(InputShortcuts, MapModeLeavesMatchingToTheCoreAndViewOnlyStillMatches) {
  model.setKeyboardMode("map");
  chord(K::down);
  model.handleRawKeyEvent(right(K::down));
  EXPECT_TRUE(fired.empty());
  const auto sent = core.take();
  // Three modifier presses plus the arrow. In the last one 65363 is 0xff53 and 114 is the position
  // code, both from right().
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back(), "raw '' 65363 114 l0 d1");
  chord(K::up);
  model.handleRawKeyEvent(right(K::up));
  // Drops the releases, so the final check for an empty list covers view-only input alone.
  core.take();

  session.viewOnly = true;
  auto ctrl = key(K::down, 0x700E0, lk::controlLeft, 0xffe3, 37);
  ctrl.control = true;
  auto tab = key(K::down, 0x7002B, lk::kPlane + 0x09, 0xff09, 23);
  tab.control = true;
  model.handleRawKeyEvent(ctrl);
  model.handleRawKeyEvent(tab);
  tab.kind = K::up;
  model.handleRawKeyEvent(tab);
  EXPECT_EQ(fired, std::vector<std::string>{"switch_tab_next"});
  EXPECT_TRUE(core.take().empty());
}

TEST_F(InputShortcuts, WindowsPeerGetsAControlTapAroundALoneAltRelease) {
  ShortcutHooks h;
  h.match = [](PhysicalKeyId k, bool alt, bool ctrl, bool shift) {
    return matchShortcut(parseShortcutConfig(R"({"enabled":true,"bindings":[{"action":"toggle_view_only","mods":["alt"],"key":"v"}]})"),
                         k, alt, ctrl, shift);
  };
  h.trigger = [this](const std::string& a) { fired.push_back(a); };
  // The second round has the toggle option answer true, which changes the guard key from
  // VK_CONTROL to Meta; the rest of the sequence must stay the same.
  for (bool swap : {false, true}) {
    LocalShortcutDispatcher::resetShared();
    core.answers.sessionGetToggleOptionSync = swap;
    model.setShortcutHooks(h);
    session.platform = "Windows";
    auto alt = key(K::down, 0x700E2, lk::altLeft, 0xffe9, 64);
    alt.alt = true;
    model.handleRawKeyEvent(alt);
    core.take();
    auto v = key(K::down, 0x70019, 'v', 0x76, 55);
    v.alt = true;
    model.handleRawKeyEvent(v);
    const std::string guard = swap ? "Meta" : "VK_CONTROL";
    // The guard goes down while Alt still counts as held (a1), then Alt is released, then the
    // guard. Alt's release is thus never the sole key event the peer sees after its press.
    EXPECT_EQ(core.take(), (std::vector<std::string>{"key " + guard + " d1 p0 a1 c0 s0 m0", "key VK_MENU d0 p0 a0 c0 s0 m0",
                                                     "key " + guard + " d0 p0 a0 c0 s0 m0"}));
    v.kind = K::up;
    model.handleRawKeyEvent(v);
    alt.kind = K::up;
    alt.alt = false;
    model.handleRawKeyEvent(alt);
    core.take();
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"toggle_view_only", "toggle_view_only"}));
}

TEST_F(InputShortcuts, ControlHeldThroughViewOnlyGoesDownBeforeTheNextKeyInMapMode) {
  model.setKeyboardMode("map");
  session.viewOnly = true;
  auto ctrl = key(K::down, 0x700E0, lk::controlLeft, 0xffe3, 37);
  ctrl.control = true;
  auto tab = key(K::down, 0x7002B, lk::kPlane + 0x09, 0xff09, 23);
  tab.control = true;
  model.handleRawKeyEvent(ctrl);
  model.handleRawKeyEvent(tab);
  tab.kind = K::up;
  model.handleRawKeyEvent(tab);
  EXPECT_EQ(fired, std::vector<std::string>{"switch_tab_next"});
  session.viewOnly = false;  // the action turned view-only off
  auto a = key(K::down, 0x70004, 'a', 0x61, 38);
  a.control = true;
  model.handleRawKeyEvent(a);
  const auto sent = core.take();
  ASSERT_EQ(sent.size(), 2u);
  // Control's press was held back in view-only mode and is sent late, ahead of the letter; 224 is
  // 0xE0, the low byte of its id 0x700E0. Without it the peer would get a plain "a".
  EXPECT_EQ(sent[0], "hid '' 224 l0 d1");
  EXPECT_EQ(sent[1], "raw '' 97 38 l0 d1");
  EXPECT_TRUE(model.ctrl());
}

}  // namespace
}  // namespace app::testing
