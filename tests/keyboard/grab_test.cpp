// The local keyboard grab: which view owns it (with the debounce of a
// pointer crossing the view's border), and the grab itself at a real X
// server (Xvfb, keys typed with xdotool).
#include <gtest/gtest.h>


#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keyboard/grab.h"
#include "keyboard/grabbed_keys.h"
#include "keyboard/keyboard.h"
#include "keyboard/keyboard_context.h"
#include "keyboard/shortcuts.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/clock.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using keyboard::Code;
using keyboard::GrabState;
using keyboard::ViewId;
using namespace std::chrono_literals;

const ViewId kA{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x01};
const ViewId kB{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b};

// The current session the grabbed keys go to: what it was sent.
struct PeerRecorder {
  std::mutex mu;
  std::vector<jqb::KeyEvent> events;
  std::vector<std::string> pushed;
  void install(keyboard::KeyboardContext& kb, const ViewId& view) {
    keyboard::CurrentSessionHooks h;
    h.platform = [] { return std::optional<std::string>("Linux"); };
    h.send = [this](jqb::KeyEvent k) {
      std::lock_guard lk(mu);
      events.push_back(std::move(k));
    };
    h.view = [view] { return std::optional<ViewId>(view); };
    h.keyboard_mode = [] { return std::optional<std::string>("map"); };
    kb.current.set(std::move(h));
    kb.views.set({[](const ViewId&) { return false; },
                                         [this](const ViewId&, const std::string& a) {
                                           std::lock_guard lk(mu);
                                           pushed.push_back(a);
                                         }});
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& k : events)
      out.push_back((k.down() ? "+" : "-") +
                    std::string(keyboard::key_name(keyboard::key_from_x_keycode(k.chr()))));
    return out;
  }
};

class GrabOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard::reset_grab_for_tests(kb);
    keyboard::reset_key_state();
    kb.key_state.set([](keyboard::LocalKey) { return false; });
    keyboard::set_grab_commands(kb, {[this] { commands.push_back("enable"); }, [this] { commands.push_back("disable"); }});
    keyboard::set_grab_clock(kb, clock);
    keyboard::set_deferred_release_runner(kb, [this](std::function<void()> f) { deferred.push_back(std::move(f)); });
    keyboard::KEYBOARD_GRAB_ENABLED().store(true);
    peer.install(kb, kA);
  }
  void TearDown() override {
    keyboard::reset_grab_for_tests(kb);
    kb.current.set({});
    kb.views.set({});
    kb.key_state.set({});
    keyboard::reset_key_state();
  }
  bool logged(const std::string& text) const {
    for (const auto& r : log.records())
      if (r.message == text) return true;
    return false;
  }

  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  std::vector<std::string> commands;
  std::vector<std::function<void()>> deferred;
  PeerRecorder peer;
  testsupport::LogCapture log;
  // This test's key pipeline and grab (last: it goes first).
  keyboard::KeyboardContext kb;
};

TEST_F(GrabOwnership, BackWithinTheDebounceKeepsTheGrab) {
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  EXPECT_EQ(commands, std::vector<std::string>{"enable"});
  clock->advance(120ms);
  keyboard::change_grab_status(kb, GrabState::Wait, "map", kA);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_TRUE(logged("[grab] Wait(0xa01): debounced (120ms < 300ms), scheduling deferred release"));
  keyboard::change_grab_status(kb, GrabState::Wait, "map", kA);
  EXPECT_EQ(deferred.size(), 1u);
  EXPECT_TRUE(logged("[grab] Wait(0xa01): debounced, deferred release already pending"));
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  EXPECT_TRUE(logged("[grab] Run(0xa01): already owner, refresh debounce"));
  deferred[0]();
  // It slept until 350 ms after the first enter.
  ASSERT_FALSE(clock->sleeps().empty());
  EXPECT_EQ(clock->sleeps().back(), 230ms);
  EXPECT_TRUE(logged("[grab] Wait(0xa01): deferred release cancelled (grab refreshed)"));
  EXPECT_EQ(commands, std::vector<std::string>{"enable"});
  EXPECT_TRUE(keyboard::GRAB_ACTIVE().load());
  EXPECT_TRUE(peer.seen().empty());
}

TEST_F(GrabOwnership, LeavingLateReleasesAtOnceAndHeldKeysAreReleasedAtThePeer) {
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  for (auto c : {Code::ShiftLeft, Code::KeyQ}) {
    keyboard::LocalKeyEvent ev;
    ev.kind = keyboard::LocalKeyEvent::Kind::Press;
    ev.key = c;
    ev.position_code = ev.platform_code = *keyboard::x_keycode_of(c);
    keyboard::on_grabbed_event(kb, ev);
  }
  EXPECT_EQ(peer.seen(), (std::vector<std::string>{"+ShiftLeft", "+KeyQ"}));
  clock->advance(2s);
  keyboard::change_grab_status(kb, GrabState::Wait, "map", kA);
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(commands, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_FALSE(keyboard::GRAB_ACTIVE().load());
  const auto got = peer.seen();
  EXPECT_NE(std::find(got.begin(), got.end(), "-ShiftLeft"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "-KeyQ"), got.end());
  EXPECT_TRUE(keyboard::PRESSED_KEYS().get().empty());
}

TEST_F(GrabOwnership, HandoffBetweenViewsAndStaleLeaves) {
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  keyboard::change_grab_status(kb, GrabState::Run, "map", kB);
  EXPECT_EQ(commands, (std::vector<std::string>{"enable", "disable", "enable"}));
  EXPECT_TRUE(logged("[grab] Run(0xb): prev_owner=0xa01, mode=map"));
  keyboard::change_grab_status(kb, GrabState::Wait, "map", kA);
  EXPECT_TRUE(logged("[grab] Wait(0xa01): ignored, owner=0xb"));
  EXPECT_EQ(keyboard::GRAB_OWNER().get().owner, kB);
  // The debounce runs out: the owner's deferred release frees the grab.
  clock->advance(100ms);
  keyboard::change_grab_status(kb, GrabState::Wait, "map", kB);
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  EXPECT_TRUE(logged("[grab] Wait(0xb): deferred release"));
  EXPECT_FALSE(keyboard::GRAB_OWNER().get().owner);
  EXPECT_EQ(commands.back(), "disable");
  EXPECT_FALSE(keyboard::GRAB_ACTIVE().load());
}

TEST_F(GrabOwnership, NothingWhileTheGrabIsNotInUse) {
  keyboard::KEYBOARD_GRAB_ENABLED().store(false);
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  keyboard::change_grab_status(kb, GrabState::Wait, "map", kA);
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(keyboard::GRAB_OWNER().get().owner);
  EXPECT_TRUE(log.records().empty());
}

TEST(GrabStart, AFailedStartIsLoggedOnceAndNotRetried) {
  keyboard::KeyboardContext kb;
  testsupport::LogCapture log;
  keyboard::X11KeyboardGrab::Options o;
  o.display = ":9999";
  keyboard::init_input_source(kb, o);
  keyboard::init_input_source(kb, o);
  EXPECT_TRUE(keyboard::input_source_started(kb));
  int errors = 0;
  for (const auto& r : log.records())
    if (r.message.rfind("Failed to start the keyboard grab thread: ", 0) == 0) ++errors;
  EXPECT_EQ(errors, 1);
}

// ---- the grab at a real X server ----------------------------------------------------------

testsupport::ProcessOptions display_env(const testsupport::Xvfb& x) {
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = x.display();
  return o;
}

bool other_client_can_grab(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const int st = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
  return st == GrabSuccess;
}

TEST(X11Grab, TakesTheKeyboardAndHandsGrabbedKeysOn) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  std::mutex mu;
  std::vector<std::string> got;
  keyboard::X11KeyboardGrab::Options o;
  o.display = x.display();
  auto g = keyboard::X11KeyboardGrab::start(o, [&](const keyboard::LocalKeyEvent& ev) {
    std::lock_guard lk(mu);
    got.push_back((ev.is_press() ? "+" : "-") + std::string(keyboard::key_name(ev.key)));
    return std::optional<keyboard::LocalKeyEvent>();
  });
  ASSERT_TRUE(g.ok()) << g.error();
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return testsupport::run_process(args, display_env(x));
  };
  // Not grabbed: keys are not taken.
  ASSERT_EQ(xdotool({"key", "b"}).exit_code, 0);
  EXPECT_TRUE(other_client_can_grab(x.display()));

  (*g)->enable_grab();
  ASSERT_TRUE(testsupport::wait_until([&] { return (*g)->grabbed(); }));
  EXPECT_FALSE(other_client_can_grab(x.display()));
  ASSERT_EQ(xdotool({"keydown", "ctrl", "keydown", "a", "keyup", "a", "keyup", "ctrl"}).exit_code, 0);
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lk(mu);
    return got.size() >= 4;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"+ControlLeft", "+KeyA", "-KeyA", "-ControlLeft"}));
  }
  (*g)->disable_grab();
  ASSERT_TRUE(testsupport::wait_until([&] { return !(*g)->grabbed(); }));
  EXPECT_TRUE(other_client_can_grab(x.display()));
}

// The X server goes away under a held grab (the session's display ends):
// the grab ends without ending the process, its connection is kept by the
// registry of X displays, and a grab on the next server works.
TEST(X11Grab, EndsCleanlyWhenItsServerIsLostAndTheNextServerWorks) {
  std::optional<testsupport::Xvfb> lost(std::in_place);
  ASSERT_TRUE(lost->ok());
  keyboard::X11KeyboardGrab::Options o;
  o.display = lost->display();
  auto none = [](const keyboard::LocalKeyEvent&) { return std::optional<keyboard::LocalKeyEvent>(); };
  auto g = keyboard::X11KeyboardGrab::start(o, none);
  ASSERT_TRUE(g.ok()) << g.error();
  (*g)->enable_grab();
  ASSERT_TRUE(testsupport::wait_until([&] { return (*g)->grabbed(); }));
  lost.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return !(*g)->grabbed(); }));
  // Commands to a grab whose loop has ended are not taken, and its end
  // joins the loop and sends nothing to the lost server.
  (*g)->enable_grab();
  (*g)->disable_grab();
  g->reset();

  testsupport::Xvfb next;
  ASSERT_TRUE(next.ok());
  o.display = next.display();
  auto again = keyboard::X11KeyboardGrab::start(o, none);
  ASSERT_TRUE(again.ok()) << again.error();
  (*again)->enable_grab();
  ASSERT_TRUE(testsupport::wait_until([&] { return (*again)->grabbed(); }));
  EXPECT_FALSE(other_client_can_grab(next.display()));
  again->reset();
  EXPECT_TRUE(other_client_can_grab(next.display()));
}

// The window starts the grab off its thread as it opens: a view that asks for
// the keyboard before that start is over still gets it.
TEST(X11Grab, AskedForWhileStartingInTheBackgroundIsTaken) {
  keyboard::KeyboardContext kb;
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  keyboard::reset_grab_for_tests(kb);
  keyboard::X11KeyboardGrab::Options o;
  o.display = x.display();
  // Whether the grab is in use is known on the start's thread only (after
  // the display server's check).
  keyboard::start_input_source(
      kb,
      [] {
        keyboard::KEYBOARD_GRAB_ENABLED().store(true);
        return true;
      },
      o);
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  EXPECT_TRUE(keyboard::input_source_started(kb));
  EXPECT_TRUE(testsupport::wait_until([&] { return !other_client_can_grab(x.display()); }));
  keyboard::reset_grab_for_tests(kb);
  EXPECT_TRUE(other_client_can_grab(x.display()));
}

// A client core's grab is its context's: the context's end gives the
// keyboard back to the desktop and ends the grab's thread.
TEST(X11Grab, EndsWithItsContext) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  std::optional<keyboard::KeyboardContext> kb(std::in_place);
  keyboard::reset_grab_for_tests(*kb);
  keyboard::X11KeyboardGrab::Options o;
  o.display = x.display();
  keyboard::KEYBOARD_GRAB_ENABLED().store(true);
  keyboard::init_input_source(*kb, o);
  keyboard::change_grab_status(*kb, GrabState::Run, "map", kA);
  ASSERT_TRUE(testsupport::wait_until([&] { return !other_client_can_grab(x.display()); }));
  kb.reset();
  EXPECT_TRUE(other_client_can_grab(x.display()));
  keyboard::KeyboardContext after;
  keyboard::reset_grab_for_tests(after);
}

// Input source 1 end to end in the core: the keys typed at the X server are
// grabbed, matched and sent to the current session; the default chord to
// switch display reaches the session as modifier releases only.
TEST(X11Grab, DefaultChordSwitchesDisplayAndThePeerNeverSeesRight) {
  keyboard::KeyboardContext kb;
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  keyboard::reset_grab_for_tests(kb);
  keyboard::reset_key_state();
  kb.key_state.set([](keyboard::LocalKey) { return false; });
  kb.altgr.set([] { return vexo_common::Result<bool>(false); });
  keyboard::shortcuts::apply_keyboard_shortcuts(
      R"({"enabled":true,"bindings":)" + keyboard::shortcuts::default_bindings_json() + "}", false);
  PeerRecorder peer;
  peer.install(kb, kA);
  keyboard::X11KeyboardGrab::Options o;
  o.display = x.display();
  auto g = keyboard::X11KeyboardGrab::start(o, [&kb](const keyboard::LocalKeyEvent& ev) {
    return keyboard::on_grabbed_event(kb, ev);
  });
  ASSERT_TRUE(g.ok()) << g.error();
  keyboard::X11KeyboardGrab* grab = g->get();
  keyboard::set_grab_commands(kb, {[grab] { grab->enable_grab(); }, [grab] { grab->disable_grab(); }});
  keyboard::KEYBOARD_GRAB_ENABLED().store(true);
  keyboard::change_grab_status(kb, GrabState::Run, "map", kA);
  ASSERT_TRUE(testsupport::wait_until([&] { return grab->grabbed(); }));
  auto r = testsupport::run_process({"/usr/bin/xdotool", "key", "ctrl+alt+shift+Right"},
                                    display_env(x));
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lk(peer.mu);
    return !peer.pushed.empty() && peer.events.size() >= 6;
  }));
  {
    std::lock_guard lk(peer.mu);
    EXPECT_EQ(peer.pushed, std::vector<std::string>{"switch_display_next"});
  }
  const auto seen = peer.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.find("ArrowRight") != s.npos; }),
            0);
  for (const char* m : {"ControlLeft", "AltLeft", "ShiftLeft"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("+") + m), seen.end()) << m;
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("-") + m), seen.end()) << m;
  }
  keyboard::reset_grab_for_tests(kb);
  g->reset();
  kb.current.set({});
  kb.views.set({});
  kb.altgr.set({});
  kb.key_state.set({});
  keyboard::shortcuts::apply_keyboard_shortcuts("", false);
}

}  // namespace
