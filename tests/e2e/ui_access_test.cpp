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

  // Tab round the shown window from its current focus; every fault found.
  std::string walk_and_read(const std::string& where) {
    return e2etest::window_faults(bus_, ui_.display(), [this] { return window(); }, where);
  }
};

// The main window, then every page of its settings.
TEST_F(UiAccess, MainWindowAndSettingsPagesAreNamedAndReachable) {
  EXPECT_EQ(walk_and_read("the main window"), "");

  // The settings open in a tab of the window; each page is read in turn.
  open_settings();
  if (HasFatalFailure()) return;
  // Pointer away: no tooltip stays from the press.
  e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "1", "1"});
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "tool tip" && n.showing) return false;
        return true;
      },
      10s, 200ms))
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
