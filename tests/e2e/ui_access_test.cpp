// Every window as a screen-reader user meets it: walked with Tab and read
// through the accessibility bus, with no control left without a name a
// person would say, no internal key read out in place of its text and no
// control that Tab cannot reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "account_window.h"
#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"
#include "x11_picture.h"
#include "x11_window.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

class UiAccess : public e2etest::MainWindowTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto st = ui_.start_main_window({}, bus_.program_env());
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

  // Tab round the shown window from its current focus; every fault found.
  std::string walk_and_read(const std::string& where) {
    return e2etest::window_faults(bus_, ui_.display(), [this] { return window(); }, where);
  }
};

// The main window, then every page of its settings.
TEST_F(UiAccess, MainWindowAndSettingsPagesAreNamedAndReachable) {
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
  press("push button", "Copy");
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
    press("push button", page);
    if (HasFatalFailure()) return;
    EXPECT_EQ(walk_and_read(std::string("settings page ") + page), "");
  }

  // The account page's Login: a dialog said by its title, its fields by
  // their titles, the first one with the keyboard; Escape closes it.
  press("push button", "Account");
  press("push button", "Login");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testsupport::wait_until([&] { return shown_as("dialog", "Login").has_value(); }, 30s, 100ms))
      << e2etest::describe(window());
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto nodes = window();
        const AccessibleNode* f = e2etest::focused_node(nodes);
        return f && f->role == "text" && f->name == "E-mail";
      },
      30s, 100ms))
      << "the e-mail field has no focus:\n" << e2etest::describe(window());
  EXPECT_EQ(e2etest::accessibility_faults(window()), "");
  EXPECT_TRUE(shown_as("password text", "Password").has_value()) << e2etest::describe(window());
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
  EXPECT_TRUE(testsupport::wait_until([&] { return !shown_as("dialog", "Login").has_value(); }, 30s, 100ms))
      << "Escape left the Login dialog open";
}

}  // namespace
