// The main window, its settings and its Login dialog as a screen-reader
// user meets them, in light and both dark looks: walked with Tab and read
// through the accessibility bus, with no control left without a name a
// person would say, no internal key read out in place of its text, no
// control that Tab cannot reach and no text too faint to read; tooltips
// read where they show, on the X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "account_window.h"
#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"
#include "x11_picture.h"
#include "x11_window.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

class UiAccess : public e2etest::MainWindowTest, public ::testing::WithParamInterface<e2etest::Look> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto env = bus_.program_env();
    if (GetParam().gtkTheme) env["GTK_THEME"] = GetParam().gtkTheme;
    if (GetParam().ownDark) {
      std::filesystem::create_directories(ui_.home() / ".config/norvalis");
      testsupport::write_file(ui_.home() / ".config/norvalis/NorValis_local.toml", "[options]\ntheme = 'dark'\n");
    }
    auto st = ui_.start_main_window({}, env);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << ui_.logs();
  }

  std::optional<AccessibleNode> shown_as(const std::string& role, const std::string& name) const {
    for (const auto& n : window())
      if (n.role == role && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }

  // Takes the pointer off the window until no tooltip bubble is up, then
  // rests it on `n` (moved twice: a tooltip follows motion inside the
  // control, not a pointer that lands there).
  void rest_on(const AccessibleNode& n) {
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "1", "1"});
    EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::shown_tooltips(ui_.display()).empty(); }, 10s, 100ms))
        << "a tooltip stays with the pointer off the window";
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", std::to_string(n.centre_x() - 1),
                                        std::to_string(n.centre_y()), "mousemove", std::to_string(n.centre_x()),
                                        std::to_string(n.centre_y())});
  }
  // Whether a tooltip bubble shows something: a pixel inside its edge that
  // stands out from its background.
  bool bubble_shows_text(const e2etest::XTooltip& t) const {
    const auto pic = e2etest::grab_screen(ui_.display());
    const int inset = std::min({4, t.width / 4, t.height / 4});
    const auto c = e2etest::text_colours(pic, t.x + inset, t.y + inset, t.width - 2 * inset, t.height - 2 * inset);
    return c.found && c.ratio >= 2;
  }

  // Tab round the shown window (or its shown dialog) from its current focus,
  // then, with the pointer off it, read where every text stands out; every
  // fault found, a place read without a name among them.
  std::string walk_and_read(const std::string& where, bool dialog = false) {
    const auto nodes = [this, dialog] { return dialog ? e2etest::shown_dialog(window()) : window(); };
    std::string faults = e2etest::window_faults(bus_, ui_.display(), nodes, where);
    const std::string unnamed = e2etest::unnamed_places(nodes());
    if (!unnamed.empty()) faults += where + ":\n" + unnamed;
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "1", "1"});
    return faults + e2etest::faint_texts(bus_, ui_.display(), nodes(), where + " in " + GetParam().name);
  }
};

// The main window, then every page of its settings and the Login dialog,
// in each look.
TEST_P(UiAccess, MainWindowAndSettingsPagesAreNamedReachableAndLegible) {
  EXPECT_EQ(walk_and_read("the main window"), "");

  // Live status is announced: the connection's state is the window's status
  // line, a toast a notice that says its text.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "statusbar" && n.showing && !n.name.empty()) return true;
        return false;
      },
      30s, 200ms))
      << "no status line:\n" << e2etest::describe(window());
  click(shown_node("push button", "Copy"));
  if (HasFatalFailure()) return;
  EXPECT_TRUE(testsupport::wait_until([&] { return shown_as("notification", "Copied").has_value(); }, 20s, 100ms))
      << "the toast is not announced:\n" << e2etest::describe(window());

  // The controls under the ID field, each hovered as a mouse user rests on
  // it: a bubble that comes up shows a text (a tooltip left empty by its
  // markup is no node's description, so only the screen tells).
  for (const char* name : {"Connect", "More", "Transfer file", "View camera", "Terminal", "TCP tunneling"}) {
    const auto control = shown_as("push button", name);
    if (!control) continue;  // not in this build or state
    rest_on(*control);
    std::vector<e2etest::XTooltip> up;
    testsupport::wait_until([&] { return !(up = e2etest::shown_tooltips(ui_.display())).empty(); }, 3s, 100ms);
    for (const auto& t : up)
      EXPECT_TRUE(bubble_shows_text(t)) << "an empty tooltip bubble (" << t.width << "x" << t.height << ") over "
                                        << name;
  }

  // The Settings button's tooltip is up when it is clicked; the settings
  // open in a tab of the window, over the button, and the bubble goes.
  const auto settings = shown_as("push button", "Settings");
  ASSERT_TRUE(settings) << e2etest::describe(window());
  rest_on(*settings);
  std::vector<e2etest::XTooltip> up;
  ASSERT_TRUE(testsupport::wait_until([&] { return !(up = e2etest::shown_tooltips(ui_.display())).empty(); }, 30s,
                                      100ms))
      << "resting on Settings shows no tooltip";
  EXPECT_TRUE(bubble_shows_text(up.front())) << "the Settings tooltip is an empty bubble";
  open_settings();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::shown_tooltips(ui_.display()).empty(); }, 10s, 100ms))
      << "the Settings tooltip stays after the click";
  for (const char* page : {"General", "Security", "Network", "Display", "Account", "About"}) {
    if (!shown_as("push button", page)) continue;  // a page this build or state hides
    click(shown_node("push button", page));
    if (HasFatalFailure()) return;
    EXPECT_EQ(walk_and_read(std::string("settings page ") + page), "");
  }

  // The account page's Login: a dialog said by its title, its fields by
  // their titles, the first one with the keyboard; Escape closes it.
  click(shown_node("push button", "Account"));
  click(shown_node("push button", "Login"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testsupport::wait_until([&] { return shown_as("dialog", "Login").has_value(); }, 30s, 100ms))
      << e2etest::describe(window());
  ASSERT_TRUE(testsupport::wait_until([&] { return e2etest::focus_on(window(), "text", "E-mail"); }, 30s, 100ms))
      << "the e-mail field has no focus:\n" << e2etest::describe(window());
  EXPECT_TRUE(shown_as("password text", "Password").has_value()) << e2etest::describe(window());
  EXPECT_EQ(walk_and_read("the Login dialog", true), "");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
  EXPECT_TRUE(testsupport::wait_until([&] { return !shown_as("dialog", "Login").has_value(); }, 30s, 100ms))
      << "Escape left the Login dialog open";
}

// The Security page's dialogs in each look: Set password and the one that
// turns the second factor on, read and walked as every window is, every
// text legible; Escape cancels each, and the IP whitelist's, and stores
// nothing. In the whitelist's field Return starts a new line (one entry a
// line); with the keyboard on OK it saves the list.
TEST_P(UiAccess, SecurityDialogsAreLegibleAndEscapeStoresNothing) {
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  const auto dialog = [&] { return e2etest::shown_dialog(window()); };
  const auto key = [&](const std::string& k) { e2etest::run_x_tool(ui_.display(), {"xdotool", "key", k}); };
  const auto typed = [&](const std::string& text) {
    e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", text});
  };
  const auto escaped = [&](const std::string& which) {
    key("Escape");
    EXPECT_TRUE(testsupport::wait_until([&] { return dialog().empty(); }, 20s, 100ms))
        << "Escape left " << which << " open:\n" << e2etest::describe(dialog());
  };
  const auto opened = [&](const std::string& role, const std::string& name) {
    click(shown_node(role, name));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testsupport::wait_until([&] { return !dialog().empty(); }, 30s, 100ms))
        << name << " opened no dialog:\n" << failure_context();
  };
  // The whitelist's dialog, the keyboard in its list.
  const auto open_whitelist = [&] {
    ASSERT_NO_FATAL_FAILURE(reveal("check box", "Use IP whitelisting"));
    ASSERT_NO_FATAL_FAILURE(opened("check box", "Use IP whitelisting"));
    ASSERT_TRUE(testsupport::wait_until([&] { return e2etest::focus_on(dialog(), "text", "IP Whitelisting"); }, 20s,
                                        100ms))
        << e2etest::describe(dialog());
  };
  open_settings();
  if (HasFatalFailure()) return;
  click(shown_node("push button", "Security"));
  ASSERT_NO_FATAL_FAILURE(reveal("radio button", "Use permanent password"));
  ASSERT_NO_FATAL_FAILURE(opened("radio button", "Use permanent password"));
  EXPECT_EQ(walk_and_read("the Set password dialog", true), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return e2etest::focus_on(dialog(), "password text", "Password"); }, 20s,
                                      100ms))
      << e2etest::describe(dialog());
  typed("Abcdefg1");
  escaped("the Set password dialog");
  EXPECT_EQ(device_file().find("verification-method"), std::string::npos) << device_file();

  ASSERT_NO_FATAL_FAILURE(reveal("check box", "Use IP whitelisting"));
  ASSERT_NO_FATAL_FAILURE(opened("check box", "Enable two-factor authentication"));
  EXPECT_EQ(walk_and_read("the dialog that turns the second factor on", true), "");
  escaped("the dialog that turns the second factor on");
  EXPECT_EQ(device_file().find("2fa = "), std::string::npos) << device_file();

  ASSERT_NO_FATAL_FAILURE(open_whitelist());
  typed("10.1.2.3");
  escaped("the IP whitelist dialog");
  EXPECT_EQ(device_file().find("whitelist = "), std::string::npos) << device_file();

  ASSERT_NO_FATAL_FAILURE(open_whitelist());
  typed("127.0.0.1");
  key("Return");
  typed("10.0.0.0/8");
  EXPECT_FALSE(dialog().empty()) << "Return in the list's field closed the dialog";
  const e2etest::TabWalker walk(ui_.display(), dialog);
  const auto on_ok = walk.forward([](const AccessibleNode& n) { return n.role == "push button" && n.name == "OK"; });
  ASSERT_FALSE(on_ok.empty());
  ASSERT_TRUE(on_ok.back().starts_with("push button 'OK'")) << ::testing::PrintToString(on_ok);
  key("Return");
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("whitelist = '127.0.0.1,10.0.0.0/8'") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  EXPECT_TRUE(testsupport::wait_until([&] { return dialog().empty(); }, 20s, 100ms)) << "OK left the dialog open";
}

// The check fails on what the main window, the settings and the install
// page showed before they were mended: each row a control as one of them
// put it on the accessibility tree then. The same controls as they are now
// pass.
TEST(WindowCheck, FailsOnWhatTheWindowsShowedBefore) {
  struct Case {
    const char* what;
    const char* role;
    const char* before;  // name, or a tooltip's text where `tooltip`
    const char* now;
    bool tooltip = false;
  };
  const Case cases[] = {
      {"the ID field", "text", "", "Remote ID"},
      {"the search field", "text", "", "Search ID"},
      {"an on/off switch", "check box", "", "Enable direct IP access"},
      {"a Display menu entry", "check menu item", "", "Show remote cursor"},
      {"a Network row said by its key", "check box", "allow-websocket", "Use WebSocket"},
      {"the Login dialog's field said by its key", "text", "login-username", "E-mail"},
      {"a link said by its key", "push button", "login-link-vq-forgot-password", "Forgot password"},
      {"a raw key in Settings -> Display", "radio button", "ScrollAuto", "Scroll auto"},
      {"an empty tooltip bubble under the ID field", "push button", " ", "Transfer file", true},
      {"the place of the empty list's notice", "list item", "", "No recent sessions"},
      {"the place of a Home notice's button", "list item", "", "Help"},
  };
  for (const Case& c : cases) {
    AccessibleNode n;
    n.role = c.role;
    n.showing = true;
    n.width = 120;
    n.height = 24;
    n.name = c.tooltip ? c.now : c.before;
    if (c.tooltip) n.description = c.before;
    EXPECT_NE(e2etest::accessibility_faults({n}) + e2etest::unnamed_places({n}), "") << c.what;
    n.name = c.now;
    n.description.clear();
    EXPECT_EQ(e2etest::accessibility_faults({n}) + e2etest::unnamed_places({n}), "") << c.what;
  }

  // "Recent sess..." cut short on the main window, no tooltip with its
  // whole text; with it, it passes.
  e2etest::AtspiBus bus;
  AccessibleNode cut;
  cut.role = "label";
  cut.name = "Recent sessions";
  cut.showing = true;
  cut.width = 60;
  cut.height = 20;
  cut.truncated = true;
  EXPECT_NE(e2etest::cut_labels(bus, {cut}), "");
  cut.description = cut.name;
  EXPECT_EQ(e2etest::cut_labels(bus, {cut}), "");

  // The install page's title in the dark theme (1.01:1) is measured too
  // faint; white on the same ground is not.
  for (const std::uint32_t text : {0x1F1F21u, 0xFFFFFFu}) {
    e2etest::ScreenPicture pic;
    pic.width = 40;
    pic.height = 20;
    pic.px.assign(800, 0x1E1E1E);
    for (int x = 10; x < 30; ++x) pic.px[10 * 40 + x] = text;
    const auto c = e2etest::text_colours(pic, 0, 0, 40, 20);
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.ratio < 4.5, text != 0xFFFFFFu) << std::hex << text << ": " << c.ratio;
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, UiAccess, ::testing::ValuesIn(e2etest::kLooks),
                         [](const ::testing::TestParamInfo<e2etest::Look>& i) { return std::string(i.param.name); });

}  // namespace
