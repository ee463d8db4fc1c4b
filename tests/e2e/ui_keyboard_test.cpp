// The main window used with the keyboard only, read through the
// accessibility bus as a screen reader reads it: the ID field has the first
// focus, Tab and Shift+Tab reach every control in reading order, every
// button has a real name (not an icon font's ligature) and icon buttons a
// tooltip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "ui_program.h"
#include "test_support.h"
#include "user_host.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

class UiKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto st = ui_.start_main_window({}, bus_.program_env());
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << ui_.logs();
  }

  std::vector<AccessibleNode> window() const {
    auto all = bus_.tree();
    const AccessibleNode* desk = e2etest::find_node(all, "label", "Your Desktop");
    if (!desk) return {};
    std::vector<AccessibleNode> out;
    for (const auto& n : all)
      if (n.app == desk->app) out.push_back(n);
    return out;
  }

  e2etest::AtspiBus bus_;
  e2etest::UserHost ui_{"1280x800x24"};
};

TEST_F(UiKeyboard, TabCyclesEveryControlFromTheIdFieldAndEveryButtonHasARealName) {
  const e2etest::TabWalker walk(ui_.display(), [this] { return window(); });
  const std::string start = walk.current();
  ASSERT_FALSE(start.empty()) << e2etest::describe(window());
  EXPECT_EQ(start.rfind("text ", 0), 0u) << "first focus: " << start;

  // Forward until the focus comes back to a control it was on.
  std::vector<std::string> order = walk.forward();
  ASSERT_GT(order.size(), 2u) << "Tab does not move the focus";
  EXPECT_TRUE(e2etest::came_round(order)) << "Tab does not come round: " << testing::PrintToString(order);
  // Shift+Tab takes the last Tab back.
  EXPECT_EQ(walk.after("shift+Tab", order.back()), order[order.size() - 2]) << "Shift+Tab does not go back";

  const auto nodes = window();
  EXPECT_EQ(e2etest::unreached_controls(nodes, order), "")
      << "not reached with Tab; the order was:\n" << testing::PrintToString(order);
  EXPECT_TRUE(std::any_of(order.begin(), order.end(), [](const std::string& k) { return k.starts_with("push button 'Connect'"); }))
      << testing::PrintToString(order);
  // Names a screen reader can say: no empty button, no icon ligature.
  EXPECT_EQ(e2etest::unspeakable_names(nodes), "");
}

// Typed at start, the ID goes into the field and Enter connects: a session
// window for that peer opens.
TEST_F(UiKeyboard, AnIdTypedAtStartAndEnterOpenTheSession) {
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto nodes = window();
        const AccessibleNode* f = e2etest::focused_node(nodes);
        return f && f->role == "text";
      },
      20s, 200ms));
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "40", "123456789"});
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  std::string found;
  const bool opened = testsupport::wait_until(
      [&] {
        found = e2etest::run_x_tool(ui_.display(), {"xdotool", "search", "--onlyvisible", "--name", "123 456 789|123456789"})
                    .out;
        return !found.empty();
      },
      60s, 300ms);
  EXPECT_TRUE(opened) << ui_.logs();
}

}  // namespace
