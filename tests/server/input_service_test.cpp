// The host's key and mouse handling on a recording session: the simulator
// in back-end mode with recording keyboard and mouse back-ends, the raw X11
// key sender replaced by a recorder, and the path (X11, uinput, portal)
// forced. No uinput device or portal can run here; the X11 path against a
// real X server is covered end to end in the input e2e test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "server/connection/input_activity.h"
#include "server/services/cursor_service.h"
#include "log_capture.h"
#include "test_support.h"
#include "server/services/input_service.h"
#include "server/backends/uinput/layout_cache.h"

namespace is = server::input_service;
using enigo::TavrelKey;
using enigo::TavrelKeyId;

namespace {

struct Log {
  std::vector<std::string> calls;
  std::set<std::string> held;
  bool caps = false;
  bool num = false;
  bool fail_layout_down = false;
};

class Keyboard : public enigo::KeyboardBackend {
 public:
  explicit Keyboard(Log& l) : l_(l) {}
  void key_sequence(std::string_view t) override { l_.calls.push_back("seq " + std::string(t)); }
  vexo_common::Status key_down(const TavrelKey& k) override {
    l_.calls.push_back("down " + enigo::key_debug_name(k));
    if (l_.fail_layout_down && k.id == TavrelKeyId::Layout) return vexo_common::Err("no key for it");
    l_.held.insert(enigo::key_debug_name(k));
    return {};
  }
  void key_up(const TavrelKey& k) override {
    l_.calls.push_back("up " + enigo::key_debug_name(k));
    l_.held.erase(enigo::key_debug_name(k));
  }
  void key_click(const TavrelKey& k) override {
    l_.calls.push_back("click " + enigo::key_debug_name(k));
    if (k.id == TavrelKeyId::CapsLock) l_.caps = !l_.caps;
    if (k.id == TavrelKeyId::NumLock) l_.num = !l_.num;
  }
  bool key_state(const TavrelKey& k) override {
    if (k.id == TavrelKeyId::CapsLock) return l_.caps;
    if (k.id == TavrelKeyId::NumLock) return l_.num;
    return l_.held.contains(enigo::key_debug_name(k));
  }

 private:
  Log& l_;
};

class Mouse : public enigo::MouseBackend {
 public:
  explicit Mouse(Log& l) : l_(l) {}
  void move_to(int32_t x, int32_t y) override { l_.calls.push_back(fmt::format("move {} {}", x, y)); }
  void move_relative(int32_t x, int32_t y) override { l_.calls.push_back(fmt::format("rel {} {}", x, y)); }
  vexo_common::Status button_down(enigo::TavrelMouseButton b) override {
    l_.calls.push_back("bdown " + std::string(enigo::button_name(b)));
    return {};
  }
  void button_up(enigo::TavrelMouseButton b) override { l_.calls.push_back("bup " + std::string(enigo::button_name(b))); }
  void button_click(enigo::TavrelMouseButton) override {}
  void scroll_x(int32_t n) override { l_.calls.push_back(fmt::format("sx {}", n)); }
  void scroll_y(int32_t n) override { l_.calls.push_back(fmt::format("sy {}", n)); }

 private:
  Log& l_;
};

class InputService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = std::make_unique<enigo::Tavrel>("wayland");
    sim->set_custom_keyboard(std::make_unique<Keyboard>(log_));
    sim->set_custom_mouse(std::make_unique<Mouse>(log_));
    is::set_host_tavrel(std::move(sim));
    is::set_input_clock(clock_);
    is::RAW_KEY_SENDER().set([this](std::uint16_t code, bool down) -> vexo_common::Status {
      log_.calls.push_back(fmt::format("raw {} {}", code, down ? "down" : "up"));
      return {};
    });
    is::CLIPBOARD_TEXT_WRITER().set([this](const std::string& t) -> vexo_common::Status {
      log_.calls.push_back("clipboard " + t);
      return {};
    });
    is::KEYS_DOWN().set({});
    is::RELATIVE_MOUSE_CONNS().set({});
    use_path(is::InputPath::Portal);
  }
  void TearDown() override {
    is::INPUT_PATH_OVERRIDE().set({});
    is::RAW_KEY_SENDER().set({});
    is::CLIPBOARD_TEXT_WRITER().set({});
    is::set_input_clock(vexo_common::system_clock());
    is::KEYS_DOWN().set({});
    server::uinput_layout::KEYBOARD_LAYOUT_DETECTOR().set({});
  }
  void use_path(is::InputPath p) {
    is::INPUT_PATH_OVERRIDE().set([p] { return p; });
  }
  std::vector<std::string> take() { return std::exchange(log_.calls, {}); }

  Log log_;
  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
};

jqb::KeyEvent key(jqb::KeyboardMode mode, bool down, std::vector<jqb::ControlKey> mods = {}) {
  jqb::KeyEvent ev;
  ev.set_mode(mode);
  ev.set_down(down);
  for (auto m : mods) ev.add_modifiers(m);
  return ev;
}
jqb::KeyEvent chr(jqb::KeyboardMode mode, std::uint32_t c, bool down, std::vector<jqb::ControlKey> mods = {}) {
  auto ev = key(mode, down, std::move(mods));
  ev.set_chr(c);
  return ev;
}
jqb::KeyEvent control(jqb::ControlKey k, bool down, std::vector<jqb::ControlKey> mods = {}) {
  auto ev = key(jqb::Legacy, down, std::move(mods));
  ev.set_control_key(k);
  return ev;
}
jqb::KeyEvent seq(jqb::KeyboardMode mode, std::string s) {
  auto ev = key(mode, true);
  ev.set_seq(std::move(s));
  return ev;
}

using V = std::vector<std::string>;

TEST_F(InputService, KeyPipelineByModeAndPath) {
  jqb::KeyEvent no_key = key(jqb::Map, true);
  jqb::KeyEvent unicode = key(jqb::Translate, true);
  unicode.set_unicode(U'é');
  jqb::KeyEvent translate_ctrl = key(jqb::Translate, true);
  translate_ctrl.set_control_key(jqb::Return);
  struct Case {
    const char* name;
    is::InputPath path;
    jqb::KeyEvent ev;
    V calls;
  };
  const Case cases[] = {
      // Map: X11 key codes, raw on X11 and through the simulator elsewhere.
      {"map x11", is::InputPath::X11, chr(jqb::Map, 38, true), {"raw 38 down"}},
      {"map portal", is::InputPath::Portal, chr(jqb::Map, 38, false), {"up Raw(38)"}},
      {"map without chr", is::InputPath::X11, no_key, {"raw 0 down"}},
      // Translate: a character as text, key codes as in Map, nothing else.
      {"translate unicode", is::InputPath::Portal, unicode, {}},
      {"translate control key", is::InputPath::Portal, translate_ctrl, {}},
      {"translate seq portal", is::InputPath::Portal, seq(jqb::Translate, "é"), {"seq é"}},
      {"translate seq uinput", is::InputPath::Uinput, seq(jqb::Translate, "é"),
       {"clipboard é", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift"}},
      {"translate seq uinput ascii", is::InputPath::Uinput, seq(jqb::Translate, "ab"), {"seq ab"}},
      // Legacy: modifiers held for the one event.
      {"legacy ctrl chord", is::InputPath::Portal, chr(jqb::Legacy, 'a', true, {jqb::Control}),
       {"down Control", "down Layout('a')", "up Control"}},
      {"legacy key up", is::InputPath::Portal, chr(jqb::Legacy, 'a', false), {"up Layout('a')"}},
      {"legacy seq uinput non-ascii", is::InputPath::Uinput, seq(jqb::Legacy, "né"),
       {"clipboard né", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift"}},
      {"legacy control key", is::InputPath::Portal, control(jqb::F5, true), {"down F5"}},
      {"legacy menu is alt", is::InputPath::Portal, control(jqb::Home, true, {jqb::Menu}),
       {"down Alt", "down Home", "up Alt"}},
      // An unknown mode number is Legacy.
      {"unknown mode", is::InputPath::Portal, chr(jqb::KeyboardMode(9), 'b', false), {"up Layout('b')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_path(c.path);
    log_.held.clear();
    log_.caps = false;
    // Caps Lock stays as the client has it (off): no lock-key clicks.
    is::handle_key_event(c.ev);
    EXPECT_EQ(take(), c.calls);
  }
}

TEST_F(InputService, CapsLockFollowsTheClientForTheEvent) {
  struct Case {
    is::InputPath path;
    bool host_caps;
    bool client_caps;
    V calls;
    bool caps_after;
  };
  const Case cases[] = {
      {is::InputPath::Portal, true, false, {"click CapsLock", "down Layout('a')", "click CapsLock"}, true},
      {is::InputPath::Portal, false, true, {"click CapsLock", "down Layout('a')", "click CapsLock"}, false},
      {is::InputPath::Portal, true, true, {"down Layout('a')"}, true},
      // uinput keeps the synchronised state.
      {is::InputPath::Uinput, true, false, {"click CapsLock", "down Layout('a')"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.path) << c.host_caps << c.client_caps);
    use_path(c.path);
    log_.caps = c.host_caps;
    std::vector<jqb::ControlKey> mods;
    if (c.client_caps) mods.push_back(jqb::CapsLock);
    is::handle_key_event(chr(jqb::Legacy, 'a', true, mods));
    EXPECT_EQ(take(), c.calls);
    EXPECT_EQ(log_.caps, c.caps_after);
    log_.held.clear();
  }
  // Number-pad keys bring Num Lock along; modifier key codes touch no lock.
  log_.caps = false;
  use_path(is::InputPath::Portal);
  is::handle_key_event(chr(jqb::Map, 87, true, {jqb::NumLock}));
  EXPECT_EQ(take(), (V{"click NumLock", "down Raw(87)", "click NumLock"}));
  log_.caps = true;
  is::handle_key_event(chr(jqb::Map, 50, true));
  EXPECT_EQ(take(), V{"down Raw(50)"});
}

// CtrlAltDel and LockScreen press the event's modifiers like every key and
// must release them too: before, Control and Alt stayed down on the host.
TEST_F(InputService, CtrlAltDelAndLockScreenReleaseTheirModifiers) {
  is::handle_key_event(control(jqb::CtrlAltDel, true, {jqb::Control, jqb::Alt}));
  EXPECT_EQ(take(), (V{"down Control", "down Alt", "up Control", "up Alt"}));
  EXPECT_TRUE(log_.held.empty());
  is::handle_key_event(control(jqb::LockScreen, false, {jqb::Control, jqb::Alt}));
  EXPECT_TRUE(log_.held.empty());
  EXPECT_TRUE(is::KEYS_DOWN().get().empty());
}

TEST_F(InputService, ModifiersTheClientDoesNotHoldAreReleased) {
  log_.held = {"RightShift"};
  // The event's own Shift skips the Shift row; the RightShift row still runs.
  is::handle_key_event(control(jqb::Shift, true));
  EXPECT_EQ(take(), (V{"up RightShift", "down Shift"}));
  log_.held = {"RightControl"};
  // A held right Control counts for a listed Control: nothing extra.
  is::handle_key_event(chr(jqb::Legacy, 'a', true, {jqb::Control}));
  EXPECT_EQ(take(), V{"down Layout('a')"});
}

// What a crash leaves held is let go, on both sides of the keyboard, and a
// crash on a thread that holds the simulator does not wait for it.
TEST_F(InputService, CrashReleasesTheHeldModifiersOnly) {
  struct Case {
    const char* name;
    std::set<std::string> held;
    std::set<std::string> released;
  };
  const std::vector<Case> cases = {
      {"nothing held", {}, {}},
      {"right Shift", {"RightShift"}, {"up Shift", "up RightShift"}},
      {"left Control and right Meta", {"Control", "RWin"}, {"up Control", "up Meta", "up RWin"}},
      {"a letter is no modifier", {"Layout('a')"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.held = c.held;
    take();
    is::release_modifier_keys();
    const V calls = take();
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), c.released);
    EXPECT_EQ(calls.size(), c.released.size());
    for (const auto& k : c.held) {
      if (k.starts_with("Layout")) EXPECT_TRUE(log_.held.contains(k));
      else EXPECT_FALSE(log_.held.contains(k)) << k;
    }
  }

  log_.held = {"Shift"};
  take();
  std::promise<void> locked, done;
  std::thread holder([&] {
    std::lock_guard lk(is::HOST_TAVREL().lock);
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  is::release_modifier_keys();
  done.set_value();
  holder.join();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(log_.held.contains("Shift"));
}

TEST_F(InputService, FailedCharacterPressTypesTheText) {
  log_.fail_layout_down = true;
  log_.held = {"Shift"};
  is::handle_key_event(chr(jqb::Legacy, U'é', true, {jqb::Shift}));
  // The client holds Shift: it stays down, and the press falls back to
  // typing the upper-case form.
  auto calls = take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "up Shift"), 0);
  EXPECT_EQ(calls.back(), "seq É");
  // Without the client's Shift, a Shift still down on the host goes up
  // first and the text is typed as it is.
  log_.held = {"Shift"};
  is::handle_key_event(chr(jqb::Legacy, U'é', true));
  calls = take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "up Shift");
  EXPECT_EQ(calls.back(), "seq é");
}

TEST_F(InputService, StuckKeysAreReleasedAfterSixMinutes) {
  is::handle_key_event(control(jqb::F5, true));
  clock_->advance(std::chrono::seconds(60));
  is::handle_key_event(chr(jqb::Legacy, 'a', true));
  take();
  is::InputContext ctx;
  clock_->advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  is::fix_key_down_timeout(ctx, false);  // F5 held 5:59
  EXPECT_EQ(take(), V{});
  clock_->advance(std::chrono::seconds(1));
  is::fix_key_down_timeout(ctx, false);  // F5 held 6:00, "a" 5:00
  EXPECT_EQ(take(), V{"up F5"});
  EXPECT_EQ(is::KEYS_DOWN().get().size(), 1u);
  // A forced run takes everything; a record without a simulator key is dropped.
  is::record_pressed_key(is::PressedKey::simulated(jqb::CtrlAltDel), true);
  is::record_pressed_key(is::PressedKey::raw(108), true);
  is::fix_key_down_timeout(ctx, true);
  auto calls = take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (V{"raw 108 up", "up Layout('a')"}));
  EXPECT_TRUE(is::KEYS_DOWN().get().empty());
}

TEST_F(InputService, MouseButtonsHoldSentModifiersOnlyForTheClick) {
  jqb::MouseEvent ev;
  ev.set_mask(1 | (1 << 3));  // left button down
  ev.add_modifiers(jqb::Control);
  ev.add_modifiers(jqb::Shift);
  is::handle_mouse_event(ev, 7);
  EXPECT_EQ(take(), (V{"down Control", "down Shift", "bdown Left", "up Control", "up Shift"}));
  ev.set_mask(2 | (4 << 3));
  is::handle_mouse_event(ev, 7);
  EXPECT_EQ(take(), V{"bup Middle"});
  // Several buttons at once press none; the modifiers still come and go.
  ev.set_mask(1 | (3 << 3));
  ev.clear_modifiers();
  ev.add_modifiers(jqb::Alt);
  is::handle_mouse_event(ev, 7);
  EXPECT_EQ(take(), (V{"down Alt", "up Alt"}));
}

TEST_F(InputService, MovesAndWheel) {
  struct Case {
    int mask;
    int x, y;
    V calls;
  };
  const Case cases[] = {
      {0, 10, 20, {"move 10 20"}},
      {5, 25000, -25000, {"rel 10000 -10000"}},
      {3, -1, 2, {"sy -2", "sx 1"}},
      {4, 0, -3, {"sy 3"}},
      // The wheel amount is negated in 64 bits and capped: INT32_MIN gave
      // an overflow, and a huge amount held every peer's input for days.
      {3, 0, INT32_MIN, {fmt::format("sy {}", is::kMaxWheelClicks)}},
      {3, INT32_MAX, 0, {fmt::format("sx {}", -is::kMaxWheelClicks)}},
      {6, 1, 1, {}},
  };
  for (const auto& c : cases) {
    jqb::MouseEvent ev;
    ev.set_mask(c.mask);
    ev.set_x(c.x);
    ev.set_y(c.y);
    is::handle_mouse_event(ev, 3);
    EXPECT_EQ(take(), c.calls) << c.mask << " " << c.x << " " << c.y;
  }
  EXPECT_EQ(is::RELATIVE_MOUSE_CONNS().get(), std::set<std::int32_t>{3});  // its last move was relative

  // The same events as one run: the same calls in the same order.
  std::vector<jqb::MouseEvent> run;
  V all;
  for (const auto& c : cases) {
    auto& ev = run.emplace_back();
    ev.set_mask(c.mask);
    ev.set_x(c.x);
    ev.set_y(c.y);
    all.insert(all.end(), c.calls.begin(), c.calls.end());
  }
  is::handle_mouse_events(run, 3);
  EXPECT_EQ(take(), all);
}

TEST_F(InputService, UinputTextWaitsBrieflyForTheLayout) {
  namespace ul = server::uinput_layout;
  testsupport::LogCapture logs;
  ul::UINPUT_LAYOUT_REFRESH_LOCK().set({});
  ul::PENDING_LAYOUT_REFRESH().set({});
  // A detection that hangs until the test lets it go.
  std::promise<void> release;
  std::atomic<int> detections{0};
  ul::KEYBOARD_LAYOUT_DETECTOR().set([&detections, released = release.get_future().share()] {
    ++detections;
    released.wait();
    return ul::Detection(ul::DetectionError{ul::DetectionError::Kind::Failed, "no desktop here"});
  });
  const std::string slow = "Uinput layout refresh exceeded the 25 ms input wait; query continues in the background";
  use_path(is::InputPath::Uinput);
  // The first character starts a refresh and waits for it until the limit,
  // then is typed all the same.
  is::handle_key_event(chr(jqb::Legacy, 'a', true));
  EXPECT_EQ(take(), V{"down Layout('a')"});
  EXPECT_EQ(logs.count_equal(slow), 1);
  EXPECT_TRUE(testsupport::wait_until([&] { return detections == 1; }));
  // While it runs no second one starts, and nothing more is waited for; key
  // codes need no layout at all.
  clock_->advance(std::chrono::seconds(2));
  is::handle_key_event(chr(jqb::Legacy, 'b', true));
  is::handle_key_event(chr(jqb::Map, 38, true));
  EXPECT_EQ(take(), (V{"down Layout('b')", "down Raw(38)"}));
  EXPECT_EQ(logs.count_equal(slow), 1);
  release.set_value();
  EXPECT_TRUE(testsupport::wait_until([] { return !ul::UINPUT_LAYOUT_REFRESH_LOCK().get().refresh_running; }));
  EXPECT_EQ(detections, 1);
}

// A text goes to the desktop a few characters at a time (never splitting a
// character), with a keystroke's pause between the pieces in which the
// simulator is free for the other connections; the session's end stops it,
// also before its first piece. A pasted text stays whole.
TEST_F(InputService, TextIsTypedInPiecesUntilTheSessionEnds) {
  const std::string text = "abcdefg\u00e9ijklmnopqr";
  const V pieces = {"seq abcdefg\u00e9", "seq ijklmnop", "seq qr"};
  for (auto [mode, path] : {std::pair{jqb::Legacy, is::InputPath::Portal}, {jqb::Translate, is::InputPath::Portal},
                            {jqb::Legacy, is::InputPath::Uinput}}) {
    SCOPED_TRACE(testing::Message() << int(mode) << " " << int(path));
    use_path(path);
    const auto slept = clock_->sleeps().size();
    is::handle_key_event(seq(mode, path == is::InputPath::Uinput ? "abcdefghijklmnopqr" : text));
    EXPECT_EQ(take(), path == is::InputPath::Uinput ? (V{"seq abcdefgh", "seq ijklmnop", "seq qr"}) : pieces);
    const auto sleeps = clock_->sleeps();
    ASSERT_EQ(sleeps.size(), slept + 2);
    EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(12));
  }
  use_path(is::InputPath::Uinput);
  is::handle_key_event(seq(jqb::Legacy, text));
  EXPECT_EQ(take(), (V{"clipboard " + text, "down Shift", "down Raw(118)", "up Raw(118)", "up Shift"}));

  use_path(is::InputPath::Portal);
  vexo_common::Thread session("session", [](const vexo_common::StopToken& stop) {
    while (!stop.wait_for(*vexo_common::system_clock(), std::chrono::seconds(1))) {
    }
  });
  // The session ends while its first piece is typed.
  class Ending : public Keyboard {
   public:
    Ending(Log& l, vexo_common::Thread& s) : Keyboard(l), s_(s) {}
    void key_sequence(std::string_view t) override {
      Keyboard::key_sequence(t);
      s_.request_stop();
    }

   private:
    vexo_common::Thread& s_;
  };
  {
    auto& h = is::HOST_TAVREL();
    std::lock_guard lk(h.lock);
    h.sim->set_custom_keyboard(std::make_unique<Ending>(log_, session));
  }
  is::handle_key_event(seq(jqb::Legacy, text), &session.stop_token());
  EXPECT_EQ(take(), V{pieces.front()});
  is::handle_key_event(seq(jqb::Legacy, "more"), &session.stop_token());
  EXPECT_EQ(take(), V{});
}

TEST_F(InputService, PastedTextIsRecognisedForOneSecond) {
  use_path(is::InputPath::Uinput);
  is::RECENT_INPUT_TEXTS().set({});
  const std::string long_text = std::string(1000, 'x') + std::string(1000, 'e');
  is::handle_key_event(seq(jqb::Legacy, "héllo"));
  is::handle_key_event(seq(jqb::Legacy, long_text + "é"));
  EXPECT_EQ(take(), (V{"clipboard héllo", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift",
                       "clipboard " + long_text + "é", "down Shift", "down Raw(118)", "up Raw(118)", "up Shift"}));
  EXPECT_TRUE(is::is_recent_input_text("héllo"));
  // Only the first 1024 characters count.
  EXPECT_TRUE(is::is_recent_input_text(long_text.substr(0, 1024) + "something else"));
  EXPECT_FALSE(is::is_recent_input_text("hello"));
  // On X11 nothing counts.
  use_path(is::InputPath::X11);
  EXPECT_FALSE(is::is_recent_input_text("héllo"));
  use_path(is::InputPath::Uinput);
  // Each paste waited 50 ms after its write and 20 ms after its keys: the
  // first one is exactly 1 s old here, and still counts.
  clock_->advance(std::chrono::milliseconds(1000 - 140));
  EXPECT_TRUE(is::is_recent_input_text("héllo"));
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(is::is_recent_input_text("héllo"));

  // A failed write sends no key and takes its note back.
  is::CLIPBOARD_TEXT_WRITER().set(
      [](const std::string&) -> vexo_common::Status { return vexo_common::Err("clipboard owned by nobody"); });
  is::handle_key_event(seq(jqb::Legacy, "ünlucky"));
  EXPECT_EQ(take(), V{});
  EXPECT_FALSE(is::is_recent_input_text("ünlucky"));
}

TEST_F(InputService, TemporaryMovesAllLandBeforeTheHandleGoes) {
  is::LATEST_PEER_INPUT_CURSOR().set({1234, 5, 1, 1});
  {
    is::TemporaryMouseMoveHandle mover;
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(mover.move_to(i, -i));
  }
  V want;
  for (int i = 0; i < 50; ++i) want.push_back(fmt::format("move {} {}", i, -i));
  EXPECT_EQ(take(), want);
  // The host's own moves do not count as the peer's recent input.
  EXPECT_EQ(is::LATEST_PEER_INPUT_CURSOR().get().time_ms, 0u);
  EXPECT_EQ(is::LATEST_PEER_INPUT_CURSOR().get().conn_id, 5);

  // Without a mouse back-end the moves are taken and go nowhere.
  {
    auto& h = is::HOST_TAVREL();
    std::lock_guard lk(h.lock);
    h.sim->set_custom_mouse(nullptr);
  }
  {
    is::TemporaryMouseMoveHandle mover;
    EXPECT_TRUE(mover.move_to(3, 3));
  }
  EXPECT_EQ(take(), V{});
}

TEST_F(InputService, LockKeyGuardTogglesBackExceptOnUinput) {
  const std::pair<is::InputPath, V> cases[] = {
      {is::InputPath::X11, {"click CapsLock"}},
      {is::InputPath::Portal, {"click CapsLock"}},
      {is::InputPath::Uinput, {}},
  };
  for (const auto& [path, calls] : cases) {
    use_path(path);
    { is::LockKeyRestoreGuard guard(true, false); }
    EXPECT_EQ(take(), calls) << int(path);
  }
  // Replacing a guard restores the one it replaces; a moved-from guard
  // restores nothing, and a guard restores once.
  use_path(is::InputPath::Portal);
  is::LockKeyRestoreGuard guard(false, true);
  guard = is::LockKeyRestoreGuard(true, false);
  EXPECT_EQ(take(), V{"click NumLock"});
  auto moved = std::move(guard);
  guard.release();
  moved.release();
  moved.release();
  EXPECT_EQ(take(), V{"click CapsLock"});
}

TEST(InputRecords, PeerLayoutPointsMapOntoTheInjectionLayout) {
  using D = is::MappedDisplay;
  const is::PointerDisplayMap named{{D{"A", 0, 0, 1920, 1080}}, {D{"A", 0, 0, 960, 540}}};
  const is::PointerDisplayMap unnamed{{D{"", 0, 0, 1920, 1080}}, {D{"A", 0, 0, 960, 540}, D{"B", 960, 0, 960, 540}}};
  const is::PointerDisplayMap by_place{{D{"", 0, 0, 100, 100}, D{"", 100, 0, 100, 100}},
                                       {D{"x", 0, 0, 50, 50}, D{"y", 500, 500, 200, 200}}};
  const is::PointerDisplayMap narrow{{D{"A", 0, 0, 1, 100}}, {D{"A", 40, 0, 300, 300}}};
  struct Case {
    const is::PointerDisplayMap& map;
    std::int32_t x, y, want_x, want_y;
  };
  const Case cases[] = {
      {named, 1919, 1079, 959, 539},
      {named, 960, 540, 479, 269},
      {named, 2000, 10, 2000, 10},          // outside every peer display
      {unnamed, 5, 5, 5, 5},                // no counterpart: the lists differ in length
      {by_place, 199, 99, 699, 699},        // second to second
      {narrow, 0, 50, 40, 151},             // one column wide: its x is the target's
      {named, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is::map_pointer_position(c.map, c.x, c.y), std::pair(c.want_x, c.want_y)) << c.x << "," << c.y;
}

TEST_F(InputService, WaylandHostMovesAreMappedAndRecorded) {
  use_path(is::InputPath::Uinput);
  is::POINTER_DISPLAY_MAP().set({{is::MappedDisplay{"A", 0, 0, 1920, 1080}}, {is::MappedDisplay{"A", 0, 0, 960, 540}}});
  is::POINTER_DISPLAY_MAP_ACTIVE() = true;
  jqb::MouseEvent ev;
  ev.set_mask(0);
  ev.set_x(1919);
  ev.set_y(1079);
  is::handle_mouse_event(ev, 4);
  is::POINTER_DISPLAY_MAP_ACTIVE() = false;
  EXPECT_EQ(take(), V{"move 959 539"});
  auto last = is::LAST_INJECTED_MOVE().get();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::pair(last->x, last->y), std::pair(959, 539));
  EXPECT_EQ(last->seq, is::INJECTED_MOVE_SEQUENCE().load());
  EXPECT_EQ(is::LATEST_PEER_INPUT_CURSOR().get().x, 959);
  // A relative move empties it.
  ev.set_mask(5);
  is::handle_mouse_event(ev, 4);
  EXPECT_FALSE(is::LAST_INJECTED_MOVE().get());
}

// The poller on a private X server, whose pointer the test moves.
class InputPoller : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<testsupport::Xvfb>(std::vector<std::string>{"320x240x24"});
    ASSERT_TRUE(x_->ok());
    display_.emplace("DISPLAY", x_->display());
  }
  void move(int px, int py) {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = x_->display();
    ASSERT_EQ(
        testsupport::run_process({"/usr/bin/xdotool", "mousemove", std::to_string(px), std::to_string(py)}, o).exit_code,
        0);
  }
  // Whether the poller's last sample is (px, py).
  static bool at(std::int32_t px, std::int32_t py) {
    auto p = is::POINTER_POSITION().get();
    return p.x == px && p.y == py;
  }
  std::unique_ptr<testsupport::Xvfb> x_;
  std::optional<testsupport::ScopedEnv> display_;
};

TEST_F(InputPoller, SamplesThePointerUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(move(123, 45));
  server::cursor_service::PointerPoll poll;
  server::cursor_service::start_pointer_poll(poll);
  server::cursor_service::start_pointer_poll(poll);  // one poller only
  EXPECT_TRUE(testsupport::wait_until([&] { return at(123, 45); }));
  ASSERT_NO_FATAL_FAILURE(move(7, 9));
  EXPECT_TRUE(testsupport::wait_until([&] { return at(7, 9); }));
  server::cursor_service::stop_pointer_poll(poll);
  EXPECT_TRUE(testsupport::wait_until([&] { return at(INT32_MIN, INT32_MIN); }));
}

// A running poller ends with the context that holds it, leaving the unknown
// position behind, and the next context's poller starts.
TEST_F(InputPoller, EndsWithItsContext) {
  ASSERT_NO_FATAL_FAILURE(move(21, 12));
  for (int round = 0; round < 2; ++round) {
    {
      server::cursor_service::PointerPoll poll;
      server::cursor_service::start_pointer_poll(poll);
      ASSERT_TRUE(testsupport::wait_until([&] { return at(21, 12); })) << round;
    }
    EXPECT_TRUE(at(INT32_MIN, INT32_MIN)) << round;
  }
}

// The desktop's X server ends under a running poller (its user logged out):
// the samples after it read nothing, and the process goes on.
TEST_F(InputPoller, OutlivesItsXServer) {
  ASSERT_NO_FATAL_FAILURE(move(123, 45));
  server::cursor_service::PointerPoll poll;
  server::cursor_service::start_pointer_poll(poll);
  ASSERT_TRUE(testsupport::wait_until([&] { return at(123, 45); }));
  x_.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return at(0, 0); })) << "a sample after the server's end";
  server::cursor_service::stop_pointer_poll(poll);
  EXPECT_TRUE(testsupport::wait_until([&] { return at(INT32_MIN, INT32_MIN); }));
}

TEST(InputRecords, CursorCacheKeepsTheFirstImageAndFiltersRepeats) {
  auto image = [](std::uint64_t id, std::string colors) {
    auto m = std::make_shared<jqb::Message>();
    m->mutable_cursor_data()->set_id(id);
    m->mutable_cursor_data()->set_colors(std::move(colors));
    return server::SharedMessage(m);
  };
  const std::uint64_t id = 0x1F00000000001ULL;
  // The process's cache, from empty: a run before this one left the image in it.
  is::CURSOR_DATA_CACHE().set({});
  auto total0 = is::CURSOR_DATA_CACHE().get().total;
  auto first = is::cache_cursor_data(image(id, "abcd"));
  auto second = is::cache_cursor_data(image(id, "xyzxyz"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(is::CURSOR_DATA_CACHE().get().total, total0 + 4);
  EXPECT_EQ(is::get_cached_cursor_data(id), first);

  std::vector<server::SharedMessage> sent;
  const server::ConnHandle conn = testsupport::conn_handle(1, [&](server::SharedMessage m) { sent.push_back(m); });
  is::CursorFilter filter;
  is::send_cursor_message(filter, conn, first);
  is::send_cursor_message(filter, conn, first);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0]->has_cursor_data());
  EXPECT_EQ(sent[1]->cursor_id(), id);
}

}  // namespace

namespace {

TEST(InputPressFlag, OnlyNonModifierKeysArePressedAndReleasedInOne) {
  auto ev = [](jqb::KeyboardMode mode, bool down, bool press) {
    jqb::KeyEvent e;
    e.set_mode(mode);
    e.set_down(down);
    e.set_press(press);
    return e;
  };
  struct Case {
    const char* name;
    jqb::KeyEvent e;
    bool press;
  };
  auto with_chr = [](jqb::KeyEvent e, std::uint32_t c) { e.set_chr(c); return e; };
  auto with_ck = [](jqb::KeyEvent e, jqb::ControlKey k) { e.set_control_key(k); return e; };
  auto with_uni = [](jqb::KeyEvent e, std::uint32_t c) { e.set_unicode(c); return e; };
  const Case cases[] = {
      {"neither down nor press", with_chr(ev(jqb::Map, false, false), 38), false},
      {"map left shift", with_chr(ev(jqb::Map, true, false), 50), false},
      {"map a", with_chr(ev(jqb::Map, true, false), 38), true},
      {"translate low 16 bits", with_chr(ev(jqb::Translate, true, false), 0x10026), true},
      {"translate right alt", with_chr(ev(jqb::Translate, true, false), 0x1006C), false},
      {"legacy chr 50 is a character", with_chr(ev(jqb::Legacy, true, false), 50), true},
      {"control key shift", with_ck(ev(jqb::Legacy, true, false), jqb::Shift), false},
      {"control key return", with_ck(ev(jqb::Legacy, false, true), jqb::Return), true},
      {"unicode with press", with_uni(ev(jqb::Legacy, false, true), 'a'), false},
      {"no key", ev(jqb::Legacy, true, false), true},
  };
  for (const auto& c : cases) EXPECT_EQ(server::connection::key_event_press_flag(c.e), c.press) << c.name;
}

}  // namespace
