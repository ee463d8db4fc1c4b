// Remote input end to end: the core's client session in this process sends
// mouse and key events over loopback to a real host server (`norvalis
// --server`) on its own X server, where a focused test window records what
// arrives, and the X server's pointer and key map are read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/core/session.h"
#include "client/core/session_registry.h"
#include "client/features/session_keys.h"
#include "keyboard/grab.h"
#include "login_watch.h"
#include "host_session_test.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include "test_window.h"

#include <X11/extensions/XTest.h>

namespace cfg = vexo_common::config;
using client::Session;
using keyboard::LocalKeyEvent;
using namespace std::chrono_literals;
using e2etest::LoginWatch;

namespace {

// One local key event as the UI hands it over: the X keycode, and the text
// the key produced on a press.
struct Key {
  std::uint32_t code;
  bool press;
  std::optional<std::string> text = std::nullopt;
};
Key down(std::uint32_t code, std::optional<std::string> text = std::nullopt) { return {code, true, std::move(text)}; }
Key up(std::uint32_t code) { return {code, false}; }

LocalKeyEvent local_event(const Key& k) {
  LocalKeyEvent ev;
  ev.kind = k.press ? LocalKeyEvent::Kind::Press : LocalKeyEvent::Kind::Release;
  ev.key = keyboard::key_from_x_keycode(k.code);
  ev.position_code = ev.platform_code = k.code;
  if (k.text) ev.text = keyboard::KeyText{k.text, {}, false};
  return ev;
}

// X keycodes of the keys used here.
constexpr std::uint32_t kShift = 50, kCtrl = 37, kA = 38, kC = 54, kE = 26;

class RemoteInput : public e2etest::HostSessionTest {
 protected:
  RemoteInput() : HostSessionTest("640x480x24") {}
  void SetUp() override {
    if (!start_host(kPassword)) return;
    // The client has a keyboard of its own (nothing held on it).
    ASSERT_TRUE(local_x_.ok());
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", local_x_.display()));
    keyboard::reset_key_state();

    win_ = std::make_unique<testsupport::TestWindow>(host_.display());
    ASSERT_TRUE(win_->ok());
    session_.emplace(
        open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, watch_.handler()));
    ASSERT_TRUE(watch_.logged_in()) << watch_.dump() << host_.logs();
    ASSERT_EQ(session_->peer_platform(), "Linux");
  }

  void TearDown() override {
    HostSessionTest::TearDown();
    session_.reset();
    keyboard::reset_key_state();
  }

  // Keeps reading the window until its text is `want` (or a generous time
  // passed, for a report of what came instead).
  std::string typed(const std::string& want) {
    std::string got;
    testsupport::wait_until(
        [&] {
          got += win_->drain(50ms);
          return got.size() >= want.size();
        },
        10s, 10ms);
    got += win_->drain(100ms);
    return got;
  }
  // Every key the X server still holds down once the host has had the time
  // to play the releases that follow the typed keys.
  std::vector<int> keys_left_down() {
    testsupport::wait_until([&] { return win_->keys_down().empty(); }, 5s, 10ms);
    return win_->keys_down();
  }
  template <class Pred>
  bool pointer_reaches(Pred pred) {
    return testsupport::wait_until([&] { return pred(win_->pointer()); }, 10s, 5ms);
  }
  void mouse(std::int32_t mask, std::int32_t x, std::int32_t y, bool shift = false, bool ctrl = false) {
    client::send_mouse(mask, x, y, false, ctrl, shift, false, *session_);
  }

  static constexpr const char* kPassword = "Input-Pass-7";
  testsupport::Xvfb local_x_{{"320x240x24"}};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<testsupport::TestWindow> win_;
  LoginWatch watch_;
  std::optional<Session> session_;
};

}  // namespace

TEST_F(RemoteInput, KeysTypeIntoTheHostWindowInEveryMode) {
  struct Case {
    std::string name;
    std::string mode;
    std::int32_t lock_modes;
    std::vector<Key> keys;
    std::string text;           // what the window reads
    unsigned state = 0;         // modifier bits the last key press carried
    bool host_caps = false;     // Caps Lock on at the host before and after
  };
  const std::vector<Case> cases = {
      {"map letter", "map", 0, {down(kA), up(kA)}, "a"},
      {"map Shift", "map", 0, {down(kShift), down(kA), up(kA), up(kShift)}, "A", ShiftMask},
      {"map Ctrl chord", "map", 0, {down(kCtrl), down(kC), up(kC), up(kCtrl)}, "c", ControlMask},
      {"map Caps Lock of the client", "map", 2, {down(kA), up(kA)}, "A", LockMask},
      {"translate text", "translate", 0, {down(kA, "a"), up(kA)}, "a"},
      {"translate Shift", "translate", 0, {down(kShift), down(kA, "A"), up(kA), up(kShift)}, "A", ShiftMask},
      {"translate Ctrl chord", "translate", 0, {down(kCtrl), down(kC), up(kC), up(kCtrl)}, "c", ControlMask},
      {"translate é", "translate", 0, {down(kE, "é"), up(kE)}, "é"},
      {"legacy letter", "legacy", 0, {down(kA, "a"), up(kA)}, "a"},
      {"legacy Shift", "legacy", 0, {down(kShift), down(kA, "A"), up(kA), up(kShift)}, "A", ShiftMask},
      {"legacy Ctrl chord", "legacy", 0, {down(kCtrl), down(kC), up(kC), up(kCtrl)}, "c", ControlMask},
      {"legacy é", "legacy", 0, {down(kE, "é"), up(kE)}, "é"},
      {"legacy Caps Lock of the client", "legacy", 2, {down(kA, "a"), up(kA)}, "A", LockMask},
      {"map, Caps Lock only at the host", "map", 0, {down(kA), up(kA)}, "a", 0, true},
      {"translate, Caps Lock only at the host", "translate", 0, {down(kA, "a"), up(kA)}, "a", 0, true},
  };
  auto toggle_host_caps = [&] {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    auto r = testsupport::run_process({"/usr/bin/xdotool", "key", "Caps_Lock"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win_->focus();
    win_->drain(20ms);
    win_->take_key_states();
    if (c.host_caps) toggle_host_caps();
    win_->drain(20ms);
    win_->take_key_states();
    for (const auto& k : c.keys) client::session_keys::process_key_event(c.mode, local_event(k), c.lock_modes, *session_);
    EXPECT_EQ(typed(c.text), c.text) << host_.logs();
    auto states = win_->take_key_states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back() & (ShiftMask | ControlMask | LockMask), c.state & (ShiftMask | ControlMask | LockMask));
    EXPECT_EQ(keys_left_down(), std::vector<int>{});
    EXPECT_EQ(win_->caps_lock(), c.host_caps) << "the host's Caps Lock is restored";
    if (c.host_caps) toggle_host_caps();
  }
}

// Input source 1 in translate mode, the client's keyboard German and the
// host's US: the keys pressed at the client's X server are grabbed there and
// reach the host as what they type on the client's layout; AltGr itself never
// reaches the host (no Alt with the characters it chooses).
TEST_F(RemoteInput, GrabbedKeysInTranslateModeTypeTheClientLayoutsCharacters) {
  {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = local_x_.display();
    auto r = testsupport::run_process({"/usr/bin/setxkbmap", "de"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  session_->login_context()->write([](client::LoginContext& c) { c.config.keyboard_mode = "translate"; });
  ASSERT_EQ(session_->get_keyboard_mode(), "translate");
  const client::SessionID view{1};
  client::insert_session(*session_);
  client::set_cur_session_id(view);
  auto& kb = session_->client().keyboard;
  struct Cleanup {
    keyboard::KeyboardContext& kb;
    client::Session& s;
    ~Cleanup() {
      keyboard::reset_grab_for_tests(kb);
      client::set_cur_session_id({});
      client::remove_session(client::get_id(s.login_context()), client::DEFAULT_CONN);
    }
  } cleanup{kb, *session_};
  keyboard::KEYBOARD_GRAB_ENABLED().store(true);
  keyboard::init_input_source(kb, {true, local_x_.display()});
  // The pointer enters the session's view.
  keyboard::change_grab_status(kb, keyboard::GrabState::Run, session_->get_keyboard_mode(), view);

  Display* client_x = XOpenDisplay(local_x_.display().c_str());
  ASSERT_NE(client_x, nullptr);
  struct CloseDisplay {
    Display* d;
    ~CloseDisplay() { XCloseDisplay(d); }
  } close_client_x{client_x};
  ASSERT_TRUE(testsupport::wait_until([&] {
    const int st = XGrabKeyboard(client_x, DefaultRootWindow(client_x), False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime);
    if (st == GrabSuccess) XUngrabKeyboard(client_x, CurrentTime);
    XSync(client_x, False);
    return st != GrabSuccess;
  })) << "the client's keyboard is grabbed";

  // X keycodes of the physical keys, pressed as the client's keyboard would.
  constexpr unsigned kY = 52, kZ = 29, kOe = 47, kAe = 48, kUe = 34, kSz = 20, kTwo = 11, kQ = 24, kLess = 94,
                     kAltGr = 108, kDeadAcute = 21, kDeadCircumflex = 49;
  auto press = [&](unsigned code, bool down) { XTestFakeKeyEvent(client_x, code, down, CurrentTime); };
  auto tap = [&](unsigned code) {
    press(code, true);
    press(code, false);
  };
  auto chord = [&](unsigned modifier, unsigned code) {
    press(modifier, true);
    tap(code);
    press(modifier, false);
  };
  win_->focus();
  win_->drain(20ms);
  win_->take_key_states();
  for (unsigned code : {kY, kZ, kOe, kAe, kUe, kSz}) tap(code);
  chord(kShift, kTwo);
  for (unsigned code : {kQ, kE, kLess}) chord(kAltGr, code);
  // Dead keys compose with the next key, as the client's desktop would.
  for (unsigned code : {kDeadAcute, kE, kDeadCircumflex, kA}) tap(code);
  XSync(client_x, False);

  const std::string want = "yz\u00f6\u00e4\u00fc\u00df\"@\u20ac|\u00e9\u00e2";
  EXPECT_EQ(win_->typed(want), want) << host_.logs();
  for (unsigned state : win_->take_key_states()) EXPECT_EQ(state & Mod1Mask, 0u) << "Alt held at the host";
  EXPECT_EQ(keys_left_down(), std::vector<int>{});
}

TEST_F(RemoteInput, PointerMovesClicksAndScrollsExactly) {
  using client::mouse_mask;
  for (auto [x, y] : {std::pair{123, 45}, {0, 0}, {639, 479}, {200, 150}}) {
    mouse(mouse_mask(client::kMouseTypeMove, 0), x, y);
    EXPECT_TRUE(pointer_reaches([&](const auto& p) { return p.x == x && p.y == y; }))
        << "wanted " << x << "," << y << " got " << win_->pointer().x << "," << win_->pointer().y;
  }
  // A burst, which the host applies in runs with one write each: nothing of
  // its tail is left behind. It ends where the clicks below go.
  for (int i = 300; i >= 0; --i) mouse(mouse_mask(client::kMouseTypeMove, 0), 200 + i, 150 + i / 2);
  EXPECT_TRUE(pointer_reaches([&](const auto& p) { return p.x == 200 && p.y == 150; }))
      << "got " << win_->pointer().x << "," << win_->pointer().y;

  int n_buttons = 0;
  {
    unsigned char map[32];
    n_buttons = XGetPointerMapping(win_->display(), map, sizeof map);
  }
  struct Click {
    std::int32_t buttons;  // the mask's button bits
    int x_button;
  };
  std::vector<Click> clicks = {{1, 1}, {2, 3}, {4, 2}};
  if (n_buttons >= 9) {
    clicks.push_back({8, 8});
    clicks.push_back({16, 9});
  } else {
    ADD_FAILURE() << "this X server's pointer has " << n_buttons << " buttons";
  }
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.x_button);
    mouse(mouse_mask(client::kMouseTypeDown, c.buttons), 0, 0);
    mouse(mouse_mask(client::kMouseTypeUp, c.buttons), 0, 0);
    std::vector<int> got;
    testsupport::wait_until(
        [&] {
          for (int b : win_->take_buttons()) got.push_back(b);
          return !got.empty();
        },
        10s, 10ms);
    EXPECT_EQ(got, std::vector<int>{c.x_button});
  }

  // Wheel: positive y is up (X button 4), negative down (5); x left (6) and
  // right (7); the amount is the number of clicks.
  constexpr std::int32_t kWheel = 3;
  struct Scroll {
    std::int32_t x, y;
    std::vector<int> buttons;
  };
  for (const auto& s : {Scroll{0, 1, {4}}, Scroll{0, -1, {5}}, Scroll{1, 0, {6}}, Scroll{-1, 0, {7}},
                        Scroll{0, 3, {4, 4, 4}}}) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
    mouse(mouse_mask(kWheel, 0), s.x, s.y);
    std::vector<int> got;
    testsupport::wait_until(
        [&] {
          for (int b : win_->take_buttons()) got.push_back(b);
          return got.size() >= s.buttons.size();
        },
        10s, 10ms);
    EXPECT_EQ(got, s.buttons);
  }
  EXPECT_EQ(win_->pointer().x, 200) << "neither clicks nor the wheel move the pointer";

  // Modifiers sent with a click are held for the click only: once the button
  // is down, Shift and Control are up again.
  mouse(mouse_mask(client::kMouseTypeDown, 1), 0, 0, true, true);
  EXPECT_TRUE(pointer_reaches(
      [](const auto& p) { return (p.mask & Button1Mask) != 0 && (p.mask & (ShiftMask | ControlMask)) == 0; }))
      << "mask " << std::hex << win_->pointer().mask;
  EXPECT_EQ(keys_left_down(), std::vector<int>{});
  mouse(mouse_mask(client::kMouseTypeUp, 1), 0, 0);
  EXPECT_TRUE(pointer_reaches([](const auto& p) { return (p.mask & Button1Mask) == 0; }));
}

namespace {

// The host's thread count once it has held still for a second.
int settled_threads(pid_t pid) {
  int last = testsupport::thread_count(pid), same = 0;
  testsupport::wait_until(
      [&] {
        const int now = testsupport::thread_count(pid);
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 10;
      },
      60s, 100ms);
  return last;
}

jqb::Message typed_text(std::string text) {
  jqb::Message msg;
  auto* key = msg.mutable_key_event();
  key->set_press(true);
  key->set_mode(jqb::Legacy);
  key->set_seq(std::move(text));
  return msg;
}

}  // namespace

// One peer's long text does not hold the host's input: the desktop takes it
// a few characters at a time, another peer's pointer moves meanwhile, a text
// longer than one key event may type is refused whole, and the typing ends
// with the peer's session. Once both sessions are gone the host is back at
// its count of threads (no input, poller or joiner thread left behind).
TEST_F(RemoteInput, ALongTextLeavesAnotherPeersPointerMovingAndEndsWithItsSession) {
  const pid_t host = host_.pid();
  const int threads_before = settled_threads(host);
  win_->focus();
  win_->drain(20ms);
  // What a peer sends past the bounds, then as much as it may queue.
  session_->send(client::cmd::SendMessage{typed_text(std::string(200000, 'b'))});
  for (int i = 0; i < 4; ++i) session_->send(client::cmd::SendMessage{typed_text(std::string(4096, 'a'))});
  // Keys come a few milliseconds apart while the text is typed: each look
  // takes what has come, without waiting for a pause.
  std::string typed;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        typed += win_->drain(1ms);
        return !typed.empty();
      },
      30s, 10ms))
      << host_.logs();
  EXPECT_EQ(typed.find('b'), std::string::npos) << "the text past the bound was typed";

  LoginWatch other_watch;
  client::Session other =
      open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, other_watch.handler(), 2);
  ASSERT_TRUE(other_watch.logged_in()) << other_watch.dump() << host_.logs();
  auto point = [&](std::int32_t x, std::int32_t y, std::chrono::milliseconds within) {
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), x, y, false, false, false, false, other);
    return testsupport::wait_until(
        [&] {
          typed += win_->drain(1ms);
          const auto p = win_->pointer();
          return p.x == x && p.y == y;
        },
        within, 5ms);
  };
  // The other peer's first move also waits for its input to start.
  ASSERT_TRUE(point(300, 200, 20s)) << "the pointer stays at " << win_->pointer().x << "," << win_->pointer().y;
  for (auto [x, y] : {std::pair{310, 210}, {100, 50}, {500, 400}}) {
    EXPECT_TRUE(point(x, y, 1s)) << "wanted " << x << "," << y << " got " << win_->pointer().x << ","
                                 << win_->pointer().y;
  }
  typed += win_->drain(1ms);
  EXPECT_LT(typed.size(), std::size_t(4 * 4096)) << "the text was typed before the pointer moved";

  other.close_and_join();
  session_->close_and_join();
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::thread_count(host) <= threads_before; }, 60s, 100ms))
      << "threads before " << threads_before << ", now " << testsupport::thread_count(host) << "\n"
      << host_.logs();
  EXPECT_NE(host_.logs().find("texts of the peer refused as too long to type: 1"), std::string::npos) << host_.logs();
}
