// Session shortcuts and pointer input of the real norvalis program against a
// real host: the host's X server has two monitors side by side, each with
// its own colours; the program runs on another X server. The default
// Control+Alt+Shift+Right switches to the other monitor while the host sees
// only the modifiers come and go, whether the core matches the keys the
// window hands it ("Input source 2", map mode) or the keys it grabs itself
// ("Input source 1"). Wheel and side buttons reach the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "real_host.h"
#include "clicks.h"
#include "test_support.h"
#include "x11_picture.h"
#include "ui_program.h"
#include "x11_window.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kUiShortcutsPassword = "Ui-Shortcuts-5";
constexpr int kUiShortcutsHostW = 1280, kHostH = 480;
// Left monitor: red over blue; right monitor: green over yellow.
constexpr std::uint32_t kUiShortcutsQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
// Keycodes of the X servers' default keymap.
constexpr int kControlL = 37, kAltL = 64, kShiftL = 50, kRight = 114;

// How many sampled pixels of each quadrant colour the screen shows.
std::vector<long> colour_counts(const std::string& display) {
  std::vector<long> n(4, 0);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return n;
  XWindowAttributes a;
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
    for (int y = 0; y < a.height; y += 4)
      for (int x = 0; x < a.width; x += 4) {
        const std::uint32_t px = XGetPixel(img, x, y) & 0xFFFFFF;
        for (int q = 0; q < 4; ++q)
          if (e2etest::colour_near(px, kUiShortcutsQuadrants[q], 28)) ++n[q];
      }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return n;
}

// Which monitor of the host the local screen shows: 0 left, 1 right, -1
// neither (or both).
int shown_monitor(const std::string& display) {
  const auto n = colour_counts(display);
  const bool left = n[0] > 200 && n[2] > 200, right = n[1] > 200 && n[3] > 200;
  if (left == right) return -1;
  return left ? 0 : 1;
}

// Two monitors of half the screen each; the left one takes the screen's
// output, so the whole-screen monitor goes away.
bool split_into_two_monitors(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  bool ok = res && res->noutput > 0;
  for (int i = 0; ok && i < 2; ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    m->name = XInternAtom(d, i == 0 ? "left" : "right", False);
    m->x = i * kUiShortcutsHostW / 2;
    m->y = 0;
    m->width = kUiShortcutsHostW / 2;
    m->height = kHostH;
    m->mwidth = 169;
    m->mheight = 127;
    if (i == 0) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  if (res) XRRFreeScreenResources(res);
  XSync(d, False);
  int count = 0;
  if (XRRMonitorInfo* got = XRRGetMonitors(d, root, False, &count)) XRRFreeMonitors(got);
  XCloseDisplay(d);
  return ok && count == 2;
}

// A tiny focused window on the host that records the key and button events
// the host's input injection makes.
class HostRecorder {
 public:
  // A small window in a corner keeps the picture as it is; a whole-screen
  // one is under the host's pointer wherever it goes.
  HostRecorder(const std::string& display, bool wholeScreen) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    win_ = wholeScreen ? XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kUiShortcutsHostW, kHostH, 0, 0, 0)
                       : XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), kUiShortcutsHostW - 2, kHostH - 2, 2, 2, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    testsupport::wait_until([&] {
      XWindowAttributes a;
      XGetWindowAttributes(dpy_, win_, &a);
      return a.map_state == IsViewable;
    });
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~HostRecorder() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // "+37", "-37" for keys, "b5" for buttons, in order.
  std::vector<std::string> take() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) seen_.push_back("+" + std::to_string(ev.xkey.keycode));
      if (ev.type == KeyRelease) seen_.push_back("-" + std::to_string(ev.xkey.keycode));
      if (ev.type == ButtonPress) seen_.push_back("b" + std::to_string(ev.xbutton.button));
    }
    return seen_;
  }
  bool saw(const std::string& e) {
    auto s = take();
    return std::find(s.begin(), s.end(), e) != s.end();
  }
  // The host's own view of what is held down.
  bool held(int keycode) const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return keys[keycode / 8] & (1 << (keycode % 8));
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<std::string> seen_;
};

class UiShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(split_into_two_monitors(host_.display()));
    auto st = host_.start(kUiShortcutsPassword);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kUiShortcutsHostW, kHostH, kUiShortcutsQuadrants));
  }
  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
  }

  // The default bindings stored and on, with the input source given; with
  // `viewOnly` every session starts view-only (the user's default).
  void start_app(const std::string& inputSource, bool viewOnly = false, bool passThrough = false,
                 const std::string& moreBindings = "") {
    const auto dir = home_.path() / ".config/norvalis";
    std::filesystem::create_directories(dir);
    if (viewOnly) std::ofstream(dir / "NorValis_default.toml") << "[options]\nview_only = \"Y\"\n";
    const std::string defaults =
        R"({"enabled":true,"pass_through":)" + std::string(passThrough ? "true" : "false") +
        R"(,"bindings":[{"action":"send_ctrl_alt_del","mods":["primary","alt","shift"],"key":"delete"},)"
        R"({"action":"toggle_show_remote_cursor","mods":["primary","alt","shift"],"key":"m"},)"
        R"({"action":"switch_display_next","mods":["primary","alt","shift"],"key":"arrow_right"},)"
        R"({"action":"switch_display_prev","mods":["primary","alt","shift"],"key":"arrow_left"})" + moreBindings +
        "]}";
    std::ofstream(dir / "NorValis_local.toml") << "[options]\ninput-source = \"" << inputSource
                                               << "\"\nkeyboard-shortcuts = '" << defaults << "'\n";
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                            "--connect", host_.address(), "--password", kUiShortcutsPassword},
                                   o);
  }

  std::string local(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2etest::run_x_tool(local_x_.display(), argv).out;
  }

  // Waits for the session window to show one monitor of the host, moves the
  // pointer into the picture and answers the monitor shown.
  int wait_for_picture_and_enter() {
    int shown = -1;
    testsupport::wait_until([&] { return (shown = shown_monitor(local_x_.display())) >= 0; }, 60s, 200ms);
    if (shown < 0) return shown;
    std::string id;
    std::istringstream in(local({"search", "--onlyvisible", "--name", "Remote Desktop"}));
    std::getline(in, id);
    if (!id.empty()) {
      local({"windowfocus", "--sync", id});
      // From outside the window into the picture: the view is entered.
      local({"mousemove", "0", "0"});
      local({"mousemove", "--window", id, "200", "200"});
      local({"mousemove", "--window", id, "210", "200"});
    }
    return shown;
  }

  std::string app_log() { return app_ ? app_->wait(1s).err : ""; }

  // The default chord, typed while the pointer is over the picture: the
  // other monitor is shown, the host saw the modifiers pressed and released
  // and never the arrow (view-only: no key at all).
  void chord_switches_display(bool grabbed, bool viewOnly = false) {
    const int before = wait_for_picture_and_enter();
    ASSERT_GE(before, 0) << app_log() << host_.logs();
    HostRecorder rec(host_.display(), false);
    ASSERT_TRUE(rec.ok());
    if (grabbed) {
      // The program takes the local keyboard once the pointer is over the picture.
      ASSERT_TRUE(testsupport::wait_until([&] { return e2etest::keyboard_taken(local_x_.display()); }, 15s, 50ms)) << app_log();
    }
    local({"keydown", "ctrl", "keydown", "alt", "keydown", "shift"});
    if (!viewOnly) {
      ASSERT_TRUE(testsupport::wait_until([&] { return rec.saw("+" + std::to_string(kShiftL)); }, 15s, 20ms))
          << app_log();
    }
    local({"keydown", "Right", "keyup", "Right"});
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          // The host's screen keeps changing, as a desktop's does, so frames
          // of the newly shown monitor keep coming.
          e2etest::paint_quadrants(host_.display(), kUiShortcutsHostW, kHostH, kUiShortcutsQuadrants);
          return shown_monitor(local_x_.display()) == 1 - before;
        },
        20s, 200ms))
        << app_log();
    if (viewOnly) {
      // Nothing of the keys reached the host, before or after the switch.
      local({"keyup", "shift", "keyup", "alt", "keyup", "ctrl"});
      testsupport::wait_until([&] { return !rec.take().empty(); }, 2s, 50ms);
      EXPECT_TRUE(rec.take().empty()) << ::testing::PrintToString(rec.take());
      return;
    }
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return rec.saw("-" + std::to_string(kControlL)) && rec.saw("-" + std::to_string(kAltL)) &&
                     rec.saw("-" + std::to_string(kShiftL)); },
        10s, 20ms));
    // Still held locally, released at the host.
    EXPECT_FALSE(rec.held(kControlL) || rec.held(kAltL) || rec.held(kShiftL));
    local({"keyup", "shift", "keyup", "alt", "keyup", "ctrl"});
    // The local releases follow; by then any arrow event would have come too.
    const std::string ctrlUp = "-" + std::to_string(kControlL);
    testsupport::wait_until(
        [&] {
          auto s = rec.take();
          return std::count(s.begin(), s.end(), ctrlUp) >= 2;
        },
        5s, 20ms);
    const auto seen = rec.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "+" + std::to_string(kRight)), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "-" + std::to_string(kRight)), 0);
  }

  // Whether a stored peer record says "show_remote_cursor" is on.
  bool remote_cursor_stored() const {
    const auto peers = home_.path() / ".config/norvalis/peers";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(peers, ec))
      if (testsupport::read_file(e.path()).find("show_remote_cursor = true") != std::string::npos) return true;
    return false;
  }

  // Control+Alt+Shift+M typed over the picture; answers what the host saw.
  std::vector<std::string> type_chord_m(HostRecorder& rec) {
    local({"keydown", "ctrl", "keydown", "alt", "keydown", "shift", "keydown", "m", "keyup", "m", "keyup", "shift",
           "keyup", "alt", "keyup", "ctrl"});
    const std::string ctrlUp = "-" + std::to_string(kControlL);
    testsupport::wait_until([&] { return rec.saw(ctrlUp); }, 10s, 20ms);
    return rec.take();
  }

  e2etest::RealHost host_{"1280x480x24"};
  testsupport::Xvfb local_x_{{"1600x900x24"}};
  testsupport::TempDir home_{"nv-ui-shortcuts"};
  std::unique_ptr<Child> app_;
};

// The shortcuts that act on the session's window: each has its handler.
// Pinning is stored for every later toolbar, hiding in the peer's record.
TEST_F(UiShortcutsTest, WindowShortcutsPinAndHideTheToolbarAndOpenTheChat) {
  struct Bound {
    const char* action;
    const char* key;
  };
  // The chat last: its window may take the keys. A voice call is left out:
  // this host has no desktop user to ask, and its answer opens a dialog.
  const Bound bound[] = {{"pin_toolbar", "p"},
                         {"toggle_toolbar", "t"},
                         {"switch_tab_next", "n"},
                         {"privacy_mode_1", "1"},
                         {"toggle_chat", "c"}};
  std::string more;
  for (const auto& b : bound)
    more += std::string(R"(,{"action":")") + b.action + R"(","mods":["primary","alt","shift"],"key":")" +
            (std::string(b.key) == "1" ? "digit1" : b.key) + R"("})";
  start_app("Input source 2", false, false, more);
  ASSERT_GE(wait_for_picture_and_enter(), 0) << app_log() << host_.logs();
  for (const auto& b : bound) {
    local({"keydown", "ctrl", "keydown", "alt", "keydown", "shift", "key", b.key, "keyup", "shift", "keyup", "alt",
           "keyup", "ctrl"});
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return app_->stderr_so_far().find(std::string("shortcut_triggered: ") + b.action) != std::string::npos; },
        20s, 100ms))
        << b.action << "\n" << app_->stderr_so_far();
  }
  const auto dir = home_.path() / ".config/norvalis";
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(dir / "NorValis_local.toml").find(R"(remoteMenubarState = '{"pin":true}')") != std::string::npos; },
      20s, 200ms))
      << testsupport::read_file(dir / "NorValis_local.toml");
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir / "peers", ec))
          if (testsupport::read_file(e.path()).find("hide-toolbar") != std::string::npos) return true;
        return false;
      },
      20s, 200ms));
  EXPECT_EQ(app_->stderr_so_far().find("no handler for"), std::string::npos) << app_->stderr_so_far();
}

TEST_F(UiShortcutsTest, CoreMatchesTheKeysTheWindowHandsIt) {
  start_app("Input source 2");
  chord_switches_display(false);
}

TEST_F(UiShortcutsTest, CoreMatchesTheKeysItGrabs) {
  start_app("Input source 1");
  chord_switches_display(true);
}

// The window's own matcher end to end. With "Input source 2" the window
// hands keys to the core in map mode against this host (legacy is kept for
// peers that lack map mode: versions before 1.2.0 and Android), so the
// window matches the bindings itself only in a view-only session: the chord
// switches the monitor and the host sees no key.
TEST_F(UiShortcutsTest, WindowMatchesTheChordInAViewOnlySession) {
  start_app("Input source 2", true);
  chord_switches_display(false, true);
}

TEST_F(UiShortcutsTest, WheelAndSideButtonsReachTheHost) {
  start_app("Input source 2");
  ASSERT_GE(wait_for_picture_and_enter(), 0) << app_log();
  HostRecorder rec(host_.display(), true);
  ASSERT_TRUE(rec.ok());
  // Nudge the pointer so the host's pointer is over the recorder.
  local({"mousemove_relative", "5", "5"});
  for (int button : {5, 4, 8, 9}) e2etest::press_here(local_x_.display(), {.button = button});
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return rec.saw("b5") && rec.saw("b4") && rec.saw("b8") && rec.saw("b9"); }, 15s, 50ms))
      << ::testing::PrintToString(rec.take()) << app_log();
}

// A bound chord acts in the session and the host sees none of its letter;
// with pass-through the host gets the keys and the toggle stays as it was.
TEST_F(UiShortcutsTest, ChordTogglesTheRemoteCursorAndPassThroughSendsItOn) {
  constexpr int kM = 58;
  start_app("Input source 2");
  ASSERT_GE(wait_for_picture_and_enter(), 0) << app_log();
  {
    HostRecorder rec(host_.display(), false);
    ASSERT_TRUE(rec.ok());
    ASSERT_FALSE(remote_cursor_stored());
    const auto seen = type_chord_m(rec);
    EXPECT_TRUE(testsupport::wait_until([&] { return remote_cursor_stored(); }, 20s, 100ms)) << app_log();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "+" + std::to_string(kM)), 0) << ::testing::PrintToString(seen);
  }
  app_->signal(SIGTERM);
  app_->wait(10s);
  std::filesystem::remove_all(home_.path() / ".config/norvalis/peers");
  start_app("Input source 2", false, true);
  ASSERT_GE(wait_for_picture_and_enter(), 0) << app_log();
  HostRecorder rec(host_.display(), false);
  ASSERT_TRUE(rec.ok());
  const auto seen = type_chord_m(rec);
  EXPECT_TRUE(testsupport::wait_until([&] { return rec.saw("+" + std::to_string(kM)); }, 10s, 20ms) ||
              std::count(seen.begin(), seen.end(), "+" + std::to_string(kM)) > 0)
      << ::testing::PrintToString(seen) << app_log();
  EXPECT_FALSE(remote_cursor_stored());
}

}  // namespace
