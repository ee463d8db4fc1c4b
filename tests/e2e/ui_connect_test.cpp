// The connection page in the real program: a real host server on one X
// server, registered with the test rendezvous server, and the norvalis UI
// with the real core on a second X server, as another user's home with the
// same rendezvous server. The host's ID is typed with xdotool into the
// field found by its accessible role, read back through the clipboard, and
// connected to.
#include <gtest/gtest.h>
#include <liboath/oath.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ctime>
#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "real_host.h"
#include "x11_picture.h"
#include "x11_window.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"
#include "ui_program.h"
#include "keyboard/shortcuts.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "test_window.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessOptions;
using e2etest::AccessibleNode;
using e2etest::XScreen;
namespace cfg = vexo_common::config;

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  return s;
}

// `text` begins with `prefix`, whatever the case of its letters.
bool starts_as(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string grouped(const std::string& id) {
  const std::size_t first = id.size() % 3 == 0 ? 3 : id.size() % 3;
  std::string out = id.substr(0, first);
  for (std::size_t i = first; i < id.size(); i += 3) out += " " + id.substr(i, 3);
  return out;
}

class UiConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(ui_x_.ok());
    e2etest::RealHost::OptionList options{{"key", srv_.key()}, {"custom-rendezvous-server", srv_.address()}};
    options.insert(options.end(), host_options_.begin(), host_options_.end());
    auto st = host_.start(kPassword, options);
    ASSERT_TRUE(st) << st.error();
    // The UI's user: a home of its own with the same rendezvous server.
    {
      testsupport::ScopedEnv home("HOME", ui_home_.path().string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      cfg::reset_local_config_for_tests();
      cfg::reset_user_default_and_status_for_tests();
      cfg::Config::set_option("custom-rendezvous-server", srv_.address());
      cfg::Config::set_option("key", srv_.key());
    }
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    screen_ = std::make_unique<XScreen>(ui_x_.display());
    ASSERT_TRUE(screen_->ok());
  }

  void TearDown() override {
    if (const char* dir = std::getenv("NORVALIS_UI_SHOTS"); dir && ui_) {
      ProcessOptions o;
      o.env["DISPLAY"] = ui_x_.display();
      o.timeout = 30s;
      testsupport::run_process({"/usr/bin/import", "-window", "root",
                                std::string(dir) + "/" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png"},
                               o);
    }
    if (ui_) {
      ui_->signal(SIGTERM);
      ui_->wait(10s);
    }
  }

  // `env`: further variables of the program.
  void start_ui(const std::map<std::string, std::string>& env = {}) {
    testsupport::ProcessOptions o = e2etest::ui_process_options(ui_home_.path(), ui_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    for (const auto& [k, v] : env) o.env[k] = v;
    ui_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, o);
    std::string id = xdo({"search", "--sync", "--onlyvisible", "--name", "^norvalis$"});
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    window_ = id;
    std::istringstream in(xdo({"getwindowgeometry", "--shell", id}));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) wx_ = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) wy_ = std::stoi(l.substr(2));
      if (l.rfind("HEIGHT=", 0) == 0) wh_ = std::stoi(l.substr(7));
      if (l.rfind("WIDTH=", 0) == 0) ww_ = std::stoi(l.substr(6));
    }
    // The connect panel: its "Connect" button and the ID field.
    ASSERT_TRUE(testsupport::wait_until([&] { return find_connect(); }, 60s, 200ms))
        << ui_->stdout_so_far() << e2etest::describe(bus_.tree());
  }

  bool find_connect() {
    const auto all = bus_.tree();
    const AccessibleNode* connect = nullptr;
    const AccessibleNode* field = nullptr;
    for (const auto& n : all) {
      if (!n.showing || n.width <= 0) continue;
      if (!connect && n.role == "push button" && n.name == "Connect") connect = &n;
      if (!field && n.role == "text") field = &n;
    }
    if (!connect || !field) return false;
    field_ = *field;
    return true;
  }

  // Whether the recent list shows a card of the peer `id` (the list below
  // its "Recent sessions" tab).
  bool recent_card(const std::string& id) {
    const auto all = bus_.tree();
    const AccessibleNode* tab = e2etest::find_node(all, "toggle button", "Recent sessions");
    if (!tab) return false;
    for (const auto& n : all)
      if (n.showing && n.y > tab->y + tab->height && n.role != "text" &&
          (n.name.find(id) != std::string::npos || n.name.find(grouped(id)) != std::string::npos))
        return true;
    return false;
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env["DISPLAY"] = ui_x_.display();
    o.timeout = 30s;
    return testsupport::run_process(argv, o).out;
  }
  // The ID field's text, through select-all and copy.
  std::string field_text() {
    xdo({"key", "ctrl+a"});
    xdo({"key", "ctrl+c"});
    return screen_->clipboard();
  }

  // Waits until a shown dialog has the keyboard on a `role` (named `name`
  // unless empty); false when none does, with what showed in `shown_`.
  bool dialog_focus_on(const std::string& role, const std::string& name) {
    return testsupport::wait_until(
        [&] {
          const auto d = e2etest::shown_dialog(bus_.tree());
          const AccessibleNode* f = e2etest::focused_node(d);
          shown_ = e2etest::describe(d);
          return f && f->role == role && (name.empty() || f->name == name);
        },
        60s, 200ms);
  }

  // The UI's log lines so far.
  std::string log() { return ui_ ? ui_->stderr_so_far() : std::string(); }
  // What the UI's core wrote to its log files.
  std::string ui_core_logs() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ui_home_.path() / ".local/share/logs", ec))
      if (e.is_regular_file()) out += "== " + e.path().string() + "\n" + testsupport::read_file(e.path());
    return out;
  }
  int log_count(const std::string& needle) {
    const std::string l = log();
    int n = 0;
    for (auto at = l.find(needle); at != std::string::npos; at = l.find(needle, at + needle.size())) ++n;
    return n;
  }
  // The visible window whose title names the peer; empty when none.
  std::string session_window(const std::string& id) { return trim(xdo({"search", "--onlyvisible", "--name", id})); }
  // What a window manager sends when the user closes a window.
  void request_close(const std::string& window) {
    ASSERT_TRUE(e2etest::request_close(ui_x_.display(), window));
  }

  static constexpr const char* kPassword = "Connect-Pass-5";
  // Set by a derived fixture before SetUp starts the host.
  e2etest::RealHost::OptionList host_options_;
  e2etest::RealHost host_{"1024x768x24"};
  testsupport::Xvfb ui_x_{{"1280x800x24"}};
  testsupport::TempDir ui_home_{"NvE2eUi"};
  // Its key holds a "+", which a link's query must carry through.
  testsupport::TestRendezvousServer srv_{[] {
    testsupport::TestRendezvousServer::Options o;
    o.key_holds = '+';
    return o;
  }()};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return ui_x_.display(); }};
  std::unique_ptr<XScreen> screen_;
  std::unique_ptr<Child> ui_;
  std::string window_;
  int wx_ = 0, wy_ = 0, ww_ = 0, wh_ = 0;
  AccessibleNode field_;  // the ID field
  std::string shown_;     // the last dialog dialog_focus_on saw
};

TEST_F(UiConnect, TypedIdIsGroupedAndEnterOpensARemoteWindowForIt) {
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(start_ui());

  // The ID field is left of the button, on its row.
  // No window manager: the keyboard goes where the test puts it.
  xdo({"windowfocus", "--sync", window_});
  click(field_);
  xdo({"type", "--delay", "30", id});
  std::string shown;
  ASSERT_TRUE(testsupport::wait_until([&] { return (shown = field_text()) == grouped(id); }, 10s, 300ms))
      << "the field shows \"" << shown << "\" (window " << wx_ << "," << wy_ << " " << ww_ << "x" << wh_
      << ", the field at " << field_.x << "," << field_.y << ")";

  xdo({"key", "Return"});
  // A remote-desktop window whose title names the peer.
  std::string window;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        window = trim(xdo({"search", "--onlyvisible", "--name", id}));
        return !window.empty();
      },
      60s, 500ms))
      << ui_->stdout_so_far();
}

// The login dialogs of a session show in its own window: Escape there
// closes the tab; a wrong password gets the "Wrong Password" box whose
// Retry asks again; a remembered password is not asked for next time.
TEST_F(UiConnect, LoginDialogsShowInTheSessionWindow) {
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  // The host's screen: one colour the UI's own screen does not show.
  constexpr std::uint32_t kHostColour = 0x20C040;
  const std::uint32_t colours[4] = {kHostColour, kHostColour, kHostColour, kHostColour};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, colours));
  ASSERT_NO_FATAL_FAILURE(start_ui());
  const int before = screen_->count_near(kHostColour);
  EXPECT_FALSE(recent_card(id)) << e2etest::describe(bus_.tree());

  xdo({"windowfocus", "--sync", window_});
  click(field_);
  xdo({"type", "--delay", "30", id});
  // Enter in the ID field; answers the session window once it is up and asks
  // for the password the `n`th time.
  const auto connect = [&](int n) {
    std::string w;
    xdo({"windowfocus", "--sync", window_});
    xdo({"key", "Return"});
    EXPECT_TRUE(testsupport::wait_until([&] { return !(w = session_window(id)).empty(); }, 60s, 300ms)) << log();
    if (n > 0) {
      EXPECT_TRUE(testsupport::wait_until([&] { return log_count("-login \"") >= n; }, 60s,
                                          200ms))
          << log();
    }
    if (!w.empty()) xdo({"windowfocus", "--sync", w});
    return w;
  };

  // Keys typed before the dialog's password field has the focus are lost (a
  // wrong password on a loaded machine): typing waits for it.
  const auto password_field_focused = [&] {
    return testsupport::wait_until(
        [&] {
          const auto nodes = bus_.tree();
          const e2etest::AccessibleNode* f = e2etest::focused_node(nodes);
          return f && f->role == "password text";
        },
        30s, 200ms);
  };

  // 1. Escape in the password dialog closes the tab, and the window with it.
  std::string w = connect(1);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(log_count("[Session dialogs] input-password"), 1) << log();
  xdo({"key", "Escape"});
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window(id).empty(); }, 20s, 200ms)) << log();

  // 2. A wrong password: the box titled "Wrong Password"; Retry (Enter)
  // brings the password dialog back; the right one, remembered, connects.
  w = connect(2);
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(password_field_focused()) << e2etest::describe(bus_.tree());
  xdo({"type", "--delay", "30", "not-the-password"});
  xdo({"key", "Return"});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return log_count("[Session dialogs] re-input-password \"Wrong Password\"") == 1; }, 30s, 200ms))
      << log();
  xdo({"key", "Return"});
  ASSERT_TRUE(
      testsupport::wait_until([&] { return log_count("-login \"") >= 3; }, 20s, 200ms))
      << log();
  ASSERT_TRUE(password_field_focused()) << e2etest::describe(bus_.tree());
  xdo({"type", "--delay", "30", kPassword});
  // The field, its "Show password", "Remember password", then Cancel and OK.
  xdo({"key", "Tab", "Tab"});
  xdo({"key", "space"});
  xdo({"key", "Tab", "Tab", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kHostColour) > before + 2000; }, 60s, 300ms))
      << "no picture of the host\n"
      << log();
  ASSERT_NO_FATAL_FAILURE(request_close(w));
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window(id).empty(); }, 20s, 200ms)) << log();

  // 3. The next connect asks nothing.
  w = connect(0);
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kHostColour) > before + 2000; }, 60s, 300ms))
      << "no picture of the host\n"
      << log() << "\nthe UI's core log:\n"
      << ui_core_logs() << "\nthe host's log:\n"
      << host_.logs();
  EXPECT_EQ(log_count("[Session dialogs] input-password"), 2) << log();
  ASSERT_NO_FATAL_FAILURE(request_close(w));
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window(id).empty(); }, 20s, 200ms)) << log();

  // The peer is under Recent sessions on the main window's connection page.
  // The pointer leaves the window: this machine also runs the host being
  // controlled, so the home page blocks (and dims) itself while the pointer
  // is over it.
  // The block lifts when the pointer leaves the page, so it goes in first
  // (wherever the closed session left it) and out again until the list shows.
  xdo({"windowraise", window_});
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        xdo({"mousemove", std::to_string(wx_ + ww_ / 2), std::to_string(wy_ + wh_ / 2)});
        xdo({"mousemove", "2", "2"});
        return testsupport::wait_until([&] { return recent_card(id); }, 3s, 300ms);
      },
      30s, 100ms))
      << "no card in the recent list:\n" << e2etest::describe(bus_.tree());
}

// A session from the keyboard alone, read as a screen reader reads it: Tab
// to the ID field, the ID, Return; the password dialog opens on its field;
// a wrong password and Return bring the "Wrong Password" box, which lands on
// Retry; Return there asks again, and the password with Return opens the
// session. The host then goes away mid-session (its end of the link is cut)
// and comes back with another password: the reconnect's dialogs keep the
// keyboard on Retry and on the field, so the new password typed with Return
// gets back in. The pointer rests over the session's last picture all along,
// as a keyboard user's would: the dialogs' coming and going must not hand
// the keyboard to the session.
TEST_F(UiConnect, AKeyboardOnlySessionGetsBackInAfterTheLinkIsCut) {
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  constexpr std::uint32_t kFirst = 0x20C040, kAfter = 0xC04080;
  const std::uint32_t first[4] = {kFirst, kFirst, kFirst, kFirst};
  const std::uint32_t after[4] = {kAfter, kAfter, kAfter, kAfter};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, first));
  ASSERT_NO_FATAL_FAILURE(start_ui());
  const int before = screen_->count_near(kFirst);
  xdo({"windowfocus", "--sync", window_});

  const auto all = [&] { return bus_.tree(); };
  const e2etest::TabWalker walk(ui_x_.display(), all);
  if (walk.current(3s).empty()) xdo({"key", "Tab"});
  walk.forward([](const AccessibleNode& n) { return n.role == "text" && n.name == "Remote ID"; }, 60);
  {
    const auto nodes = all();
    const AccessibleNode* f = e2etest::focused_node(nodes);
    ASSERT_TRUE(f && f->role == "text" && f->name == "Remote ID") << "Tab did not reach the ID field\n"
                                                                   << e2etest::describe(nodes);
  }
  xdo({"type", "--delay", "30", id});
  xdo({"key", "Return"});
  std::string w;
  ASSERT_TRUE(testsupport::wait_until([&] { return !(w = session_window(id)).empty(); }, 60s, 300ms)) << log();
  xdo({"windowfocus", "--sync", w});

  // The shown dialog's nodes; the focus within it.
  const auto dialog = [&] { return e2etest::shown_dialog(all()); };
  const auto focus_on = [&](const std::string& role, const std::string& name) { return dialog_focus_on(role, name); };
  const std::string& shown = shown_;
  const auto read_dialog = [&](const std::string& which) {
    const auto d = dialog();
    EXPECT_EQ(e2etest::accessibility_faults(d) + e2etest::unworkable_controls(bus_, d), "") << which;
  };

  ASSERT_TRUE(focus_on("password text", "Password")) << "the password dialog has no focus on its field\n" << shown << log();
  read_dialog("the password dialog");
  xdo({"type", "--delay", "30", "not-the-password"});
  xdo({"key", "Return"});
  ASSERT_TRUE(focus_on("push button", "Retry")) << "the wrong-password box is not on Retry\n" << shown << log();
  read_dialog("the wrong-password box");
  xdo({"key", "Return"});
  ASSERT_TRUE(focus_on("password text", "Password")) << shown << log();
  xdo({"type", "--delay", "30", kPassword});
  xdo({"key", "Return"});
  ASSERT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kFirst) > before + 2000; }, 60s, 300ms))
      << "no picture of the host\n" << log();

  // The pointer over the middle of the picture, where it stays.
  {
    int sw = 0, sh = 0;
    std::istringstream in(xdo({"getwindowgeometry", "--shell", w}));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("WIDTH=", 0) == 0) sw = std::stoi(l.substr(6));
      if (l.rfind("HEIGHT=", 0) == 0) sh = std::stoi(l.substr(7));
    }
    ASSERT_GT(sw, 0);
    xdo({"mousemove", "--window", w, std::to_string(sw / 2), std::to_string(sh / 2)});
  }

  // The host goes mid-session, with a new password, and comes back.
  constexpr const char* kNewPassword = "Connect-Pass-9";
  ASSERT_EQ(host_.command({"--password", "-"}, std::string(kNewPassword) + "\n").exit_code, 0);
  host_.stop(SIGKILL);
  auto st = host_.restart();
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, after));
  xdo({"windowfocus", "--sync", w});
  // The reconnect tries the old password: Retry, then the field, each with
  // the keyboard.
  ASSERT_TRUE(focus_on("push button", "Retry")) << "the reconnect's wrong-password box is not on Retry\n"
                                                << shown << log();
  xdo({"key", "Return"});
  ASSERT_TRUE(focus_on("password text", "Password")) << "the reconnect's password field has no focus\n"
                                                     << shown << log();
  xdo({"type", "--delay", "30", kNewPassword});
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kAfter) > 2000; }, 90s, 300ms))
      << "the session did not come back\n" << log();
}

// A keyboard-only user from the program's start, with the session's
// shortcuts on as Settings turns them on (their default keys): the host's
// ID and password typed, a key in the picture reaches the host; the
// toolbar's key brings the keyboard into the toolbar, where Tab and the
// arrow keys walk its controls, Space opens its strip and Return pins it
// (the strip stays open while the keyboard is in it); Escape
// gives the keyboard back to the remote view, and the next key reaches the
// host again. None of the keys typed for the toolbar reaches the host (the
// toolbar key's own modifiers may, let go again). Once with the pointer
// resting over the picture, where the keyboard is taken for the peer, and
// once with it over the session's tab.
TEST_F(UiConnect, TheKeyboardAloneWalksTheSessionToolbarAndComesBackToThePeer) {
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  {
    testsupport::ScopedEnv home("HOME", ui_home_.path().string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_local_config_for_tests();
    cfg::LocalConfig::set_option("keyboard-shortcuts", R"({"enabled":true,"pass_through":false,"bindings":)" +
                                                           keyboard::shortcuts::default_bindings_json() + "}");
  }
  cfg::reset_local_config_for_tests();
  constexpr std::uint32_t kColour = 0x3080C0;
  const std::uint32_t colours[4] = {kColour, kColour, kColour, kColour};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, colours));
  // The host's focused window, at its screen's top left corner.
  testsupport::TestWindow target(host_.display(), 200, 150);
  ASSERT_TRUE(target.ok());
  ASSERT_NO_FATAL_FAILURE(start_ui());
  // The walk presses each chord once: on a loaded machine xdotool's release
  // can reach the display after its autorepeat delay, and the repeats would
  // press the toolbar's key again (hiding the toolbar it just showed).
  if (Display* d = XOpenDisplay(ui_x_.display().c_str())) {
    XAutoRepeatOff(d);
    XCloseDisplay(d);
  }
  const int before = screen_->count_near(kColour);
  xdo({"windowfocus", "--sync", window_});

  const auto all = [&] { return bus_.tree(); };
  const e2etest::TabWalker walk(ui_x_.display(), all);
  if (walk.current(3s).empty()) xdo({"key", "Tab"});
  walk.forward([](const AccessibleNode& n) { return n.role == "text" && n.name == "Remote ID"; }, 60);
  ASSERT_TRUE(e2etest::focus_on(all(), "text", "Remote ID")) << e2etest::describe(all());
  xdo({"type", "--delay", "30", id});
  xdo({"key", "Return"});
  std::string w;
  ASSERT_TRUE(testsupport::wait_until([&] { return !(w = session_window(id)).empty(); }, 60s, 300ms)) << log();
  // No window manager here to give the new window the keyboard.
  xdo({"windowfocus", "--sync", w});
  ASSERT_TRUE(dialog_focus_on("password text", "Password")) << shown_ << log();
  xdo({"type", "--delay", "30", kPassword});
  xdo({"key", "Return"});
  ASSERT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kColour) > before + 2000; }, 60s, 300ms))
      << "no picture of the host\n" << log();
  int sx = 0, sy = 0, sw = 0, sh = 0;
  {
    std::istringstream in(xdo({"getwindowgeometry", "--shell", w}));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) sx = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) sy = std::stoi(l.substr(2));
      if (l.rfind("WIDTH=", 0) == 0) sw = std::stoi(l.substr(6));
      if (l.rfind("HEIGHT=", 0) == 0) sh = std::stoi(l.substr(7));
    }
  }
  ASSERT_GT(sw, 0);
  // The session's tab in the window's own top bar.
  const auto session_tab = [&]() -> std::optional<AccessibleNode> {
    for (const auto& t : all())
      if (t.role == "page tab" && t.showing && t.x >= sx && t.x < sx + sw && t.y >= sy && t.y < sy + 60) return t;
    return std::nullopt;
  };

  const auto focus = [&]() -> std::optional<AccessibleNode> {
    const auto nodes = all();
    const AccessibleNode* f = e2etest::focused_node(nodes);
    return f ? std::optional<AccessibleNode>(*f) : std::nullopt;
  };
  const auto on = [&] {
    const auto f = focus();
    return " (the keyboard is on " + (f ? e2etest::focus_key(*f) : std::string("nothing")) + ")";
  };
  const auto on_view = [](const AccessibleNode& n) { return n.role == "drawing area" && n.name == "Remote computer"; };
  // A control of the toolbar (below the window's own bar of tabs).
  const auto in_toolbar = [&](const AccessibleNode& n) {
    static const std::vector<std::string> kNames = {
        "Pin Toolbar", "Unpin Toolbar", "Select Monitor", "Control Actions", "Display Settings",
        "Keyboard Settings", "Chat", "Start session recording", "Close", "Fullscreen", "Exit Fullscreen",
        "Hide Toolbar", "Show Toolbar"};
    if (!e2etest::is_control(n)) return false;
    const auto tab = session_tab();
    if (!tab || n.y < tab->y + tab->height) return false;
    return std::any_of(kNames.begin(), kNames.end(), [&](const std::string& k) { return starts_as(n.name, k); });
  };
  const auto wait_focus = [&](const std::function<bool(const AccessibleNode&)>& pred) {
    return testsupport::wait_until(
        [&] {
          const auto f = focus();
          return f && pred(*f);
        },
        20s, 100ms);
  };
  // Every key the host got since the last call that is not `allowed`.
  const auto stray_keys = [&](const std::string& allowed) {
    target.drain(std::chrono::milliseconds(300));
    std::string out;
    for (const KeySym k : target.take_keysyms()) {
      if (IsModifierKey(k)) continue;
      const char* name = XKeysymToString(k);
      const std::string text = name ? name : std::to_string(k);
      if (text != allowed) out += text + " ";
    }
    return out;
  };
  const auto typed_into_host = [&](const std::string& letter) {
    target.focus();
    stray_keys("");
    xdo({"type", "--delay", "40", letter});
    const std::string got = target.typed(letter);
    return got + (stray_keys(letter).empty() ? "" : " and more");
  };

  struct Rest {
    const char* where;
    std::function<void()> move;
  };
  const Rest rests[] = {
      {"the pointer over the picture",
       [&] { xdo({"mousemove", "--window", w, std::to_string(sw / 2), std::to_string(sh * 2 / 3)}); }},
      {"the pointer over the session's tab", [&] {
         const auto t = session_tab();
         ASSERT_TRUE(t) << e2etest::describe(all());
         xdo({"mousemove", std::to_string(t->centre_x()), std::to_string(t->centre_y())});
       }}};
  bool pressedPin = false;
  for (const Rest& rest : rests) {
    SCOPED_TRACE(rest.where);
    // Into the picture (the view takes the keyboard), then to its rest.
    xdo({"mousemove", "--window", w, std::to_string(sw / 2), std::to_string(sh / 2)});
    ASSERT_TRUE(wait_focus(on_view)) << "the remote view has not the keyboard" << on();
    ASSERT_NO_FATAL_FAILURE(rest.move());
    EXPECT_EQ(typed_into_host("a"), "a") << on() << " grab " << e2etest::keyboard_taken(ui_x_.display()) << log();

    // The toolbar's key shows a hidden toolbar (and hides a shown one):
    // pressed until the toolbar has the keyboard.
    bool in = false;
    for (int press = 0; press < 2 && !in; ++press) {
      xdo({"key", "ctrl+alt+shift+t"});
      in = wait_focus(in_toolbar);
    }
    ASSERT_TRUE(in) << "the toolbar's key gave the toolbar no keyboard" << on() << "\n" << e2etest::describe(all())
                    << log();
    // A key moves the keyboard to another control of the toolbar and its
    // counterpart brings it back: Tab and Shift+Tab, Right and Left, Down
    // and Up.
    const auto there_and_back = [&](const char* there, const char* back) {
      const std::string from = walk.current();
      const std::string next = walk.after(there, from);
      const auto f = focus();
      if (next == from || !f || !in_toolbar(*f)) return std::string(there) + " left the keyboard on " + next;
      const std::string again = walk.after(back, next);
      return again == from ? std::string() : std::string(back) + " after " + there + " went to " + again;
    };
    // (The first fault ends the walk: each further key would wait for a
    // focus that does not move.)
    std::string walkFault;
    for (const auto& [there, back] : {std::pair{"Tab", "shift+Tab"}, std::pair{"Right", "Left"},
                                      std::pair{"Down", "Up"}})
      if (walkFault.empty()) walkFault = there_and_back(there, back);
    EXPECT_EQ(walkFault, "");
    const auto named = [&](const std::string& prefix) {
      return [prefix](const AccessibleNode& n) { return starts_as(n.name, prefix); };
    };
    // The arrows reach a control named `prefix`; false when they go round
    // without it.
    const auto arrow_to = [&](const std::string& prefix) {
      for (int i = 0; i < 20; ++i) {
        const auto f = focus();
        if (f && named(prefix)(*f)) return true;
        const std::string from = walk.current();
        if (walk.after("Right", from) == from) return false;
      }
      return false;
    };
    if (!pressedPin && walkFault.empty()) {
      // Harmless controls to press: Space on "Show Toolbar" of the
      // collapsed toolbar opens its strip, Return on the strip's pin pins it.
      if (arrow_to("Show Toolbar")) {
        // The collapsed strip is all a keyboard user meets at first: it
        // tells the key that brings the keyboard in.
        const auto shown = focus();
        EXPECT_TRUE(shown && shown->description.find("(Ctrl+Alt+Shift+T)") != std::string::npos)
            << "the collapsed toolbar does not tell its key: '" << (shown ? shown->description : "") << "'";
        xdo({"key", "space"});
        EXPECT_TRUE(wait_focus([&](const AccessibleNode& n) { return in_toolbar(n) && !named("Show Toolbar")(n); }))
            << "Space did not open the strip" << on();
      }
      ASSERT_TRUE(arrow_to("Pin Toolbar")) << "the arrows reach no pin" << on() << "\n" << e2etest::describe(all());
      xdo({"key", "Return"});
      EXPECT_TRUE(wait_focus([&](const AccessibleNode& n) { return named("Unpin Toolbar")(n) && n.checked; }))
          << "Return did not press the pin" << on();
      pressedPin = true;
    }
    xdo({"key", "Escape"});
    EXPECT_TRUE(wait_focus(on_view)) << "Escape did not give the remote view the keyboard" << on();
    EXPECT_EQ(stray_keys(""), "") << "keys typed in the toolbar reached the host";
    EXPECT_EQ(typed_into_host("b"), "b") << on() << log();
    EXPECT_TRUE(testsupport::wait_until([&] { return target.keys_down().empty(); }, 20s, 100ms))
        << "keys held down on the host";
  }
}

// `norvalis --connect "ID@server?key=KEY" --password PW`, handed by a second
// start to the running main window, and then started on its own: the
// server's key (with its "+") reaches the session unchanged, the password
// opens it, and the password shows in no log file and on no output of
// either process.
TEST_F(UiConnect, ConnectSwitchWithAnotherServersKeyOpensTheSessionAndLogsNoPassword) {
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  ASSERT_NE(srv_.key().find('+'), std::string::npos);
  constexpr std::uint32_t kColour = 0x40A060;
  const std::uint32_t colours[4] = {kColour, kColour, kColour, kColour};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, colours));

  // A session bus: the second start finds the main window through it.
  const auto socket = ui_home_.path() / "bus";
  ProcessOptions bo;
  bo.env["HOME"] = ui_home_.path().string();
  Child session_bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:path=" + socket.string()},
                    bo);
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(socket); }, 30s, 100ms));
  const std::string bus = "unix:path=" + socket.string();
  ASSERT_NO_FATAL_FAILURE(start_ui({{"DBUS_SESSION_BUS_ADDRESS", bus}}));
  const int before = screen_->count_near(kColour);
  ASSERT_TRUE(e2etest::wait_for_single_instance(bus, 60s)) << log();

  const std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string(), "--connect",
                                      id + "@" + srv_.address() + "?key=" + srv_.key(), "--password", kPassword};
  ProcessOptions o = e2etest::ui_process_options(ui_home_.path(), ui_x_.display());
  for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  std::string outputs;
  const auto picture = [&] { return screen_->count_near(kColour) > before + 2000; };

  // 1. Handed over: the second start ends, the main window opens the session.
  {
    Child second(argv, o);
    const auto r = second.wait(60s);
    outputs += r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  EXPECT_TRUE(testsupport::wait_until(picture, 90s, 300ms)) << "the handed-over session did not open\n" << log();
  // Its window and tab name the ID, not the server and its key.
  for (const auto& n : bus_.tree())
    EXPECT_EQ(n.name.find(srv_.key()), std::string::npos) << n.role << " \"" << n.name << "\"";
  if (const std::string w = session_window(id); !w.empty()) {
    EXPECT_EQ(xdo({"getwindowname", w}).find(srv_.address()), std::string::npos);
  }
  if (const std::string w = session_window(id); !w.empty()) {
    ASSERT_NO_FATAL_FAILURE(request_close(w));
  }
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window(id).empty() && !picture(); }, 30s, 200ms))
      << log();
  ui_->signal(SIGTERM);
  const auto main_end = ui_->wait(30s);
  outputs += main_end.out + main_end.err;
  ui_.reset();

  // 2. On its own: no main window to take it, so this start opens it.
  ui_ = std::make_unique<Child>(argv, o);
  EXPECT_TRUE(testsupport::wait_until(picture, 90s, 300ms)) << "the session did not open\n" << log();
  ui_->signal(SIGTERM);
  const auto alone_end = ui_->wait(30s);
  outputs += alone_end.out + alone_end.err;
  ui_.reset();

  EXPECT_EQ(outputs.find(kPassword), std::string::npos) << outputs;
  const auto logs = ui_home_.path() / ".local/share/logs";
  int files = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(logs, ec)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = testsupport::read_file(e.path());
    EXPECT_EQ(text.find(kPassword), std::string::npos) << e.path() << ":\n" << text;
  }
  EXPECT_GT(files, 0) << "no log file under " << logs;
}

// Two tabs to one host in one window, one by its address and one by its ID;
// Switch sides (from its key) on the ID's tab, confirmed: that tab goes as
// the host drops its connection, and the address's tab keeps its session
// (the host ends no other) with nothing of the ended one over it.
TEST_F(UiConnect, SwitchSidesOnOneOfTwoTabsToAHostLeavesTheOtherTabAlone) {
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  constexpr std::uint32_t kColour = 0x6040A0;
  const std::uint32_t colours[4] = {kColour, kColour, kColour, kColour};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, colours));
  const auto config = ui_home_.path() / ".config/norvalis";
  std::filesystem::create_directories(config);
  testsupport::write_file(config / "NorValis_local.toml",
                          "[options]\nkeyboard-shortcuts = '"
                          R"({"enabled":true,"pass_through":false,"bindings":[)"
                          R"({"action":"switch_sides","mods":["primary","alt","shift"],"key":"w"}]})"
                          "'\n");

  const auto socket = ui_home_.path() / "bus";
  ProcessOptions bo;
  bo.env["HOME"] = ui_home_.path().string();
  Child session_bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:path=" + socket.string()},
                    bo);
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(socket); }, 30s, 100ms));
  const std::string bus = "unix:path=" + socket.string();
  ASSERT_NO_FATAL_FAILURE(start_ui({{"DBUS_SESSION_BUS_ADDRESS", bus}}));
  ASSERT_TRUE(e2etest::wait_for_single_instance(bus, 60s)) << log();
  ProcessOptions o = e2etest::ui_process_options(ui_home_.path(), ui_x_.display());
  for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  const auto hand_over = [&](const std::string& peer) {
    Child second({testsupport::build_path("runner/norvalis").string(), "--connect", peer, "--password", kPassword}, o);
    const auto r = second.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  // The session window's tabs, by their names.
  const auto tabs = [&] {
    std::vector<std::string> out;
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "frame" || !all[i].showing || all[i].name.find("Remote Desktop") == std::string::npos)
        continue;
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j)
        if (all[j].role == "page tab" && all[j].showing) out.push_back(all[j].name);
    }
    return out;
  };
  const int before = screen_->count_near(kColour);
  hand_over(host_.address());
  ASSERT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kColour) > before + 2000; }, 90s, 300ms))
      << "the session by address did not open\n" << log();
  hand_over(id);
  ASSERT_TRUE(testsupport::wait_until([&] { return tabs().size() == 2; }, 90s, 300ms))
      << ::testing::PrintToString(tabs()) << log();
  // The ID's session in front, with its picture.
  std::string w;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        w = trim(xdo({"search", "--onlyvisible", "--name", "Remote Desktop"}));
        w = w.substr(0, w.find('\n'));
        return !w.empty() && screen_->count_near(kColour) > before + 2000;
      },
      90s, 300ms))
      << log();

  // Its key asks to share this desktop; OK.
  std::optional<AccessibleNode> ok;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    xdo({"windowactivate", "--sync", w});
    xdo({"mousemove", "640", "420"});
    xdo({"key", "ctrl+alt+shift+w"});
    testsupport::wait_until(
        [&] {
          const auto d = e2etest::shown_dialog(bus_.tree());
          if (!e2etest::find_node(d, "label", "Please confirm if you want to share your desktop?")) return false;
          if (const auto* b = e2etest::find_node(d, "push button", "OK")) ok = *b;
          return ok.has_value();
        },
        20s, 200ms);
  }
  ASSERT_TRUE(ok) << e2etest::describe(bus_.tree()) << log();
  bus_.do_action(*ok, "click");

  // The ID's tab goes; the address's stays, with nothing of the ended
  // session shown over it.
  ASSERT_TRUE(testsupport::wait_until([&] { return tabs().size() == 1; }, 60s, 200ms))
      << ::testing::PrintToString(tabs()) << log();
  const auto left = tabs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(std::to_string(host_.port())), std::string::npos) << left[0];
  for (const auto& n : bus_.tree())
    EXPECT_FALSE(n.showing && (n.name == "Reset by the peer" || n.name == "Connection Error"))
        << n.role << " '" << n.name << "'\n" << log();
  // The host ended the switched connection alone.
  const auto closed = [&] {
    const std::string l = host_.logs();
    int n = 0;
    for (auto at = l.find("Connection closed"); at != std::string::npos; at = l.find("Connection closed", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("Connection closed: switch sides") != std::string::npos; }, 30s, 200ms))
      << host_.logs();
  EXPECT_EQ(closed(), 1) << host_.logs();
}

// A host that asks for a second factor: its secret stored as the program
// stores it (sealed with this machine's key), and the code an authenticator
// shows for it now.
class UiConnectSecondFactor : public UiConnect {
 protected:
  UiConnectSecondFactor() {
    secret_.resize(20);
    randombytes_buf(secret_.data(), secret_.size());
    auto sealed = vexo_common::password_security::encrypt_vec_or_original(secret_, "00", 1024);
    std::string bytes;
    for (const auto b : sealed ? *sealed : vexo_common::password_security::Bytes{}) bytes += (bytes.empty() ? "" : ",") + std::to_string(b);
    host_options_.emplace_back("2fa", R"({"name":"host","secret":[)" + bytes + R"(],"digits":6,"created_at":0})");
  }
  // The code an authenticator shows `ahead` seconds from now.
  std::string code_now(int ahead = 0) const {
    char otp[7] = {};
    EXPECT_EQ(oath_totp_generate(reinterpret_cast<const char*>(secret_.data()), secret_.size(),
                                 time(nullptr) + ahead, 30, 0, 6, otp),
              OATH_OK);
    return otp;
  }
  vexo_common::password_security::Bytes secret_;
};

// In each look, from the keyboard: Escape in the wrong-password box gives
// up the session; the next try's right password brings the second-factor
// dialog with the keyboard on its code field, named, reachable and legible
// like every window; Escape there gives the session up too, and on the
// try after it the code with Return opens the session.
class UiConnectSecondFactorLooks : public UiConnectSecondFactor,
                                   public ::testing::WithParamInterface<e2etest::Look> {};

TEST_P(UiConnectSecondFactorLooks, EscapeGivesUpAtEachDialogAndTheCodeOpensTheSession) {
  ASSERT_EQ(oath_init(), OATH_OK);
  const e2etest::Look& look = GetParam();
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  constexpr std::uint32_t kColour = 0x3060A0;
  const std::uint32_t colours[4] = {kColour, kColour, kColour, kColour};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, colours));
  std::map<std::string, std::string> env;
  if (look.gtkTheme) env["GTK_THEME"] = look.gtkTheme;
  if (look.ownDark) {
    const auto local = ui_home_.path() / ".config/norvalis/NorValis_local.toml";
    std::filesystem::create_directories(local.parent_path());
    const std::string before = std::filesystem::exists(local) ? testsupport::read_file(local) : "[options]\n";
    testsupport::write_file(local, before + "theme = 'dark'\n");
  }
  ASSERT_NO_FATAL_FAILURE(start_ui(env));
  const int before = screen_->count_near(kColour);
  const auto dialog = [&] { return e2etest::shown_dialog(bus_.tree()); };
  const auto focus_on = [&](const std::string& role, const std::string& name) { return dialog_focus_on(role, name); };
  const std::string& shown = shown_;
  // The ID typed into the main window's field and Return: the session's window.
  const auto connect = [&] {
    xdo({"windowfocus", "--sync", window_});
    click(field_);
    xdo({"key", "ctrl+a"});
    xdo({"type", "--delay", "30", id});
    xdo({"key", "Return"});
    std::string w;
    EXPECT_TRUE(testsupport::wait_until([&] { return !(w = session_window(id)).empty(); }, 60s, 300ms)) << log();
    if (!w.empty()) xdo({"windowfocus", "--sync", w});
    return w;
  };

  ASSERT_FALSE(connect().empty());
  ASSERT_TRUE(focus_on("password text", "Password")) << shown << log();
  xdo({"type", "--delay", "30", "not-the-password"});
  xdo({"key", "Return"});
  ASSERT_TRUE(focus_on("push button", "Retry")) << shown << log();
  xdo({"key", "Escape"});
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window(id).empty(); }, 30s, 200ms))
      << "Escape left the session open\n" << e2etest::describe(dialog()) << log();

  // The right password: the code dialog.
  const auto to_the_code = [&] {
    ASSERT_FALSE(connect().empty());
    ASSERT_TRUE(focus_on("password text", "Password")) << shown << log();
    xdo({"type", "--delay", "30", kPassword});
    xdo({"key", "Return"});
    ASSERT_TRUE(focus_on("text", "Verification code")) << "the second-factor dialog has no focus on its field\n"
                                                       << shown << log();
  };
  ASSERT_NO_FATAL_FAILURE(to_the_code());
  const std::string where = std::string("the second-factor dialog in ") + look.name;
  EXPECT_EQ(e2etest::window_faults(bus_, ui_x_.display(), dialog, where), "");
  xdo({"mousemove", "0", "0"});
  EXPECT_EQ(e2etest::faint_texts(bus_, ui_x_.display(), dialog(), where), "");
  // The walk came round to the field again; a code typed, then Escape.
  ASSERT_TRUE(focus_on("text", "Verification code")) << shown;
  xdo({"type", "--delay", "30", code_now()});
  xdo({"key", "Escape"});
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window(id).empty(); }, 30s, 200ms))
      << "Escape left the second-factor dialog's session open\n" << e2etest::describe(dialog()) << log();
  EXPECT_LT(screen_->count_near(kColour), before + 2000) << "Escape let the session in";

  ASSERT_NO_FATAL_FAILURE(to_the_code());
  xdo({"type", "--delay", "30", code_now()});
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kColour) > before + 2000; }, 60s, 300ms))
      << "no picture of the host\n" << e2etest::describe(dialog()) << log();
  oath_done();
}

// The same host with trusted devices on: its code dialog offers "Trust this
// device".
class UiConnectTrustedSecondFactor : public UiConnectSecondFactor {
 protected:
  UiConnectTrustedSecondFactor() { host_options_.emplace_back("enable-trusted-devices", "Y"); }
};

// A wrong code brings the code dialog back saying so, with the "Trust this
// device" box the first ask had; the right code then opens the session.
TEST_F(UiConnectTrustedSecondFactor, AWrongCodeAsksAgainWithItsErrorAndTheTrustBox) {
  ASSERT_EQ(oath_init(), OATH_OK);
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());
  constexpr std::uint32_t kColour = 0x6030A0;
  const std::uint32_t colours[4] = {kColour, kColour, kColour, kColour};
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1024, 768, colours));
  ASSERT_NO_FATAL_FAILURE(start_ui());
  const int before = screen_->count_near(kColour);
  const auto dialog = [&] { return e2etest::shown_dialog(bus_.tree()); };
  const auto in_dialog = [&](const std::string& role, const std::string& name) {
    for (const auto& n : dialog())
      if (n.role == role && n.name == name && n.showing) return true;
    return false;
  };
  xdo({"windowfocus", "--sync", window_});
  click(field_);
  xdo({"type", "--delay", "30", id});
  xdo({"key", "Return"});
  std::string w;
  ASSERT_TRUE(testsupport::wait_until([&] { return !(w = session_window(id)).empty(); }, 60s, 300ms)) << log();
  xdo({"windowfocus", "--sync", w});
  ASSERT_TRUE(dialog_focus_on("password text", "Password")) << shown_ << log();
  xdo({"type", "--delay", "30", kPassword});
  xdo({"key", "Return"});
  ASSERT_TRUE(dialog_focus_on("text", "Verification code")) << shown_ << log();
  ASSERT_TRUE(in_dialog("check box", "Trust this device")) << e2etest::describe(dialog());
  EXPECT_FALSE(in_dialog("label", "Wrong 2FA Code"));

  // Ten minutes ahead: no code the host takes now.
  xdo({"type", "--delay", "30", code_now(600)});
  xdo({"key", "Return"});
  ASSERT_TRUE(testsupport::wait_until([&] { return in_dialog("label", "Wrong 2FA Code"); }, 60s, 200ms))
      << "the code dialog came back without its error\n" << e2etest::describe(dialog()) << log();
  EXPECT_TRUE(in_dialog("check box", "Trust this device")) << e2etest::describe(dialog());

  ASSERT_TRUE(dialog_focus_on("text", "Verification code")) << shown_;
  xdo({"type", "--delay", "30", code_now()});
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->count_near(kColour) > before + 2000; }, 60s, 300ms))
      << "no picture of the host\n" << e2etest::describe(dialog()) << log();
  oath_done();
}

INSTANTIATE_TEST_SUITE_P(Looks, UiConnectSecondFactorLooks, ::testing::ValuesIn(e2etest::kLooks),
                         [](const ::testing::TestParamInfo<e2etest::Look>& i) { return std::string(i.param.name); });

}  // namespace
