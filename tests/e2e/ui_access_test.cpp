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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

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
    const e2etest::TabWalker walk(ui_.display(), [this] { return window(); });
    // The walk starts on the window's focus, or on the first control.
    if (walk.current(3s).empty()) e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Tab"});
    const std::vector<std::string> order = walk.forward({}, 200, "Tab", true);
    const auto nodes = window();
    std::string faults = e2etest::accessibility_faults(nodes);
    // Reached by role and name: a page that scrolls under the focus moves
    // its controls. A settings row is a check box for the pointer that the
    // keyboard reaches through the switch inside it, which has its name.
    std::set<std::string> reached, reached_names;
    for (const auto& k : order) {
      const std::string what = k.substr(0, k.rfind(" at "));
      reached.insert(what);
      const auto quote = what.find(" '");
      if (quote == std::string::npos) continue;
      const std::string role = what.substr(0, quote), name = what.substr(quote + 2, what.size() - quote - 3);
      reached_names.insert(name);
      AccessibleNode as;
      as.role = role;
      if (name.empty() && e2etest::is_named_control(as))
        faults += "a " + role + " without a name took the focus: " + k + "\n";
    }
    std::string unreached;
    for (const auto& n : nodes) {
      if (!e2etest::is_control(n) || !n.showing || !n.sensitive || n.width <= 0) continue;
      if (reached.contains(n.role + " '" + n.name + "'") || (!n.focusable && reached_names.contains(n.name))) continue;
      unreached += e2etest::focus_key(n) + (n.focusable ? "" : " (not focusable)") + "\n";
    }
    if (!unreached.empty()) faults += "not reached with Tab:\n" + unreached;
    if (!faults.empty()) faults = where + ":\n" + faults + "the Tab order was:\n" + joined(order);
    return faults;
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
