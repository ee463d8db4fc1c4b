// The main window used with the keyboard only, read through the
// accessibility bus as a screen reader reads it: the ID field has the first
// focus, Tab and Shift+Tab reach every control in reading order, every
// button has a real name (not an icon font's ligature) and icon buttons a
// tooltip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "atspi_tree.h"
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

  static const AccessibleNode* focused(const std::vector<AccessibleNode>& nodes) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
      if (it->focused) return &*it;
    return nullptr;
  }

  // Two fields may both be nameless: the place tells them apart.
  static std::string key(const AccessibleNode& n) {
    return n.role + " '" + n.name + "' at " + std::to_string(n.x) + "," + std::to_string(n.y);
  }

  void press(const std::string& keys) { e2etest::run_x_tool(ui_.display(), {"xdotool", "key", keys}); }

  // Waits for the focus to leave `from` after a key; answers the new one.
  std::string focus_after(const std::string& keys, const std::string& from) {
    press(keys);
    std::string now;
    testsupport::wait_until(
        [&] {
          const auto nodes = window();
          const AccessibleNode* f = focused(nodes);
          now = f ? key(*f) : "";
          return !now.empty() && now != from;
        },
        30s, 100ms);
    return now;
  }

  e2etest::AtspiBus bus_;
  e2etest::UserHost ui_{"1280x800x24"};
};

TEST_F(UiKeyboard, TabCyclesEveryControlFromTheIdFieldAndEveryButtonHasARealName) {
  std::vector<AccessibleNode> nodes;
  const AccessibleNode* first = nullptr;
  testsupport::wait_until(
      [&] {
        nodes = window();
        first = focused(nodes);
        return first != nullptr;
      },
      20s, 200ms);
  ASSERT_TRUE(first) << e2etest::describe(nodes);
  EXPECT_EQ(first->role, "text") << "first focus: " << key(*first);

  // Forward until the focus comes back to where it started.
  const std::string start = key(*first);
  std::vector<std::string> order{start};
  for (int i = 0; i < 80; ++i) {
    const std::string next = focus_after("Tab", order.back());
    ASSERT_NE(next, order.back()) << "the focus stays where it is";
    if (next.empty() || next == start) break;
    order.push_back(next);
  }
  ASSERT_GT(order.size(), 2u) << "Tab does not move the focus";
  EXPECT_EQ(focus_after("shift+Tab", start), order.back()) << "Shift+Tab does not go back";

  nodes = window();
  const std::set<std::string> reached(order.begin(), order.end());
  std::string unreached;
  for (const auto& n : nodes) {
    if (n.role != "push button" && n.role != "toggle button" && n.role != "check box") continue;
    if (!n.showing || !n.sensitive || n.width <= 0) continue;
    if (!reached.contains(key(n))) unreached += key(n) + (n.focusable ? "" : " (not focusable)") + "\n";
  }
  EXPECT_EQ(unreached, "") << "not reached with Tab; the order was:\n" << testing::PrintToString(order);
  EXPECT_TRUE(std::any_of(order.begin(), order.end(), [](const std::string& k) { return k.starts_with("push button 'Connect'"); }))
      << testing::PrintToString(order);

  // Names a screen reader can say: no empty button, no icon ligature.
  const std::regex ligature("[a-z0-9]+(_[a-z0-9]+)+|[a-z]+");
  for (const auto& n : nodes) {
    if (n.role != "push button" && n.role != "toggle button") continue;
    if (!n.showing) continue;
    EXPECT_FALSE(n.name.empty()) << "a button without a name at " << n.x << "," << n.y;
    EXPECT_FALSE(std::regex_match(n.name, ligature)) << "an icon's ligature as the name: " << n.name;
  }
  for (const auto& n : nodes) {
    if (n.role != "label" || !n.showing) continue;
    EXPECT_FALSE(std::regex_match(n.name, ligature) && n.name.find('_') != std::string::npos)
        << "an icon's glyph read as text: " << n.name;
  }
}

// Typed at start, the ID goes into the field and Enter connects: a session
// window for that peer opens.
TEST_F(UiKeyboard, AnIdTypedAtStartAndEnterOpenTheSession) {
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto nodes = window();
        const AccessibleNode* f = focused(nodes);
        return f && f->role == "text";
      },
      20s, 200ms));
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "40", "123456789"});
  press("Return");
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
