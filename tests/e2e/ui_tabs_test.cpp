// The main window's own chrome, on the real norvalis program with its core
// under Xvfb and a window manager (openbox): the Settings icon adds a
// closable Settings tab, the title strip moves the window when dragged and
// maximises it on a double click, and the three window buttons minimise,
// maximise or restore, and close. Its buttons and tabs are found by their
// accessible names on the test's own accessibility bus, driven with
// xdotool, and read back from the window manager's state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "test_support.h"
#include "ui_program.h"

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

using e2etest::AccessibleNode;

struct UiTabsGeometry {
  int x = -1, y = -1, width = 0, height = 0;
};

class UiTabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb did not start";
    if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
    ProcessOptions o;
    o.env["DISPLAY"] = xvfb_.display();
    o.env["HOME"] = home_.path().string();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, o);
    // The window manager owns the screen once it answers for the root window.
    ASSERT_TRUE(testsupport::wait_until([&] { return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                                        std::chrono::seconds(20), std::chrono::milliseconds(100)));
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    testsupport::ProcessOptions a = e2etest::ui_process_options(home_.path(), xvfb_.display());
    for (const auto& [k, v] : bus_.program_env()) a.env[k] = v;
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, a);
    ASSERT_TRUE(testsupport::wait_until([&] { return !window_id().empty(); }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(200)))
        << "the main window did not show";
    win_ = window_id();
    // Focused first: the window manager takes the first click on an
    // inactive window for itself.
    x({"xdotool", "windowactivate", "--sync", win_});
    // Shown: the home page and the title strip's buttons.
    ASSERT_TRUE(testsupport::wait_until([&] { return find("label", "Your Desktop") && strip_button("Close"); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << e2etest::describe(bus_.tree());
  }

  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(xvfb_.display(), args).out;
  }

  std::string window_id() {
    std::string id = x({"xdotool", "search", "--onlyvisible", "--name", "^norvalis$"});
    return id.substr(0, id.find('\n'));
  }

  UiTabsGeometry geometry() {
    UiTabsGeometry g;
    std::istringstream in(x({"xdotool", "getwindowgeometry", "--shell", win_}));
    for (std::string l; std::getline(in, l);) {
      auto value = [&](const char* k) { return std::stoi(l.substr(std::string(k).size())); };
      if (l.rfind("X=", 0) == 0) g.x = value("X=");
      if (l.rfind("Y=", 0) == 0) g.y = value("Y=");
      if (l.rfind("WIDTH=", 0) == 0) g.width = value("WIDTH=");
      if (l.rfind("HEIGHT=", 0) == 0) g.height = value("HEIGHT=");
    }
    return g;
  }

  std::string wm_state() { return x({"xprop", "-id", win_, "_NET_WM_STATE", "WM_STATE"}); }
  bool maximized() { return wm_state().find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }
  bool minimized() { return wm_state().find("Iconic") != std::string::npos; }

  std::string pixel(int px, int py) {
    std::string out = x({"import", "-window", "root", "-crop", "1x1+" + std::to_string(px) + "+" + std::to_string(py),
                         "-depth", "8", "txt:-"});
    auto at = out.rfind('#');
    return at == std::string::npos ? out : out.substr(at, 7);
  }


  // ---- widgets by accessible name ----
  std::vector<AccessibleNode> shown(const std::string& role, const std::string& name) const {
    std::vector<AccessibleNode> out;
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && n.name == name) out.push_back(n);
    return out;
  }
  std::optional<AccessibleNode> find(const std::string& role, const std::string& name) const {
    auto all = shown(role, name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // A button of the title strip (the topmost of that name: the home page
  // has a Settings button of its own).
  std::optional<AccessibleNode> strip_button(const std::string& name) const {
    std::optional<AccessibleNode> top;
    for (const auto& n : shown("push button", name))
      if (!top || n.y < top->y) top = n;
    return top;
  }
  // The strip's tabs: none while Home is the only one.
  std::size_t tabs() const {
    std::size_t n = 0;
    for (const auto& t : bus_.tree()) n += t.showing && t.width > 0 && t.role == "page tab";
    return n;
  }
  // The close control of the tab labelled `label`: the first after it.
  std::optional<AccessibleNode> close_of(const std::string& label) const {
    const auto all = bus_.tree();
    bool seen = false;
    for (const auto& n : all) {
      if (n.showing && n.role == "label" && n.name == label) seen = true;
      if (seen && n.showing && n.role == "push button" && n.name == "Close tab") return n;
    }
    return std::nullopt;
  }
  // The strip's "Maximize" or, on a maximised window, its "Restore".
  std::optional<AccessibleNode> maximize_button() const {
    auto b = strip_button("Maximize");
    return b ? b : strip_button("Restore");
  }

  bool wait(const std::function<bool()>& cond) {
    return testsupport::wait_until(cond, std::chrono::seconds(10), std::chrono::milliseconds(100));
  }

  testsupport::Xvfb xvfb_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-tabs"};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return xvfb_.display(); }};
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> app_;
  std::string win_;
};

TEST_F(UiTabsTest, SettingsIconAddsAClosableSettingsTab) {
  // Only Home: the strip shows no closable tab.
  EXPECT_EQ(tabs(), 0u);
  click(*strip_button("Settings"));
  // Home and Settings.
  ASSERT_TRUE(wait([&] { return tabs() == 2; })) << "no tabs in the strip\n" << e2etest::describe(bus_.tree());
  // A second press only selects the open tab: nothing new appears.
  click(*strip_button("Settings"));
  EXPECT_FALSE(testsupport::wait_until([&] { return tabs() != 2; }, std::chrono::seconds(2),
                                       std::chrono::milliseconds(100)));
  EXPECT_EQ(tabs(), 2u);

  // The close control of the selected Settings chip shows while the pointer
  // is over the chip.
  auto close = close_of("Settings");
  ASSERT_TRUE(close) << e2etest::describe(bus_.tree());
  const std::string fill = pixel(close->centre_x(), close->centre_y());
  x({"xdotool", "mousemove", std::to_string(close->x - 30), std::to_string(close->centre_y())});
  ASSERT_TRUE(wait([&] { return pixel(close->centre_x(), close->centre_y()) != fill; })) << "no close icon on hover";
  click(*close);
  EXPECT_TRUE(wait([&] { return tabs() == 0; })) << "the Settings tab did not close";
  EXPECT_TRUE(app_->running());
}

// A screen reader hears which tab, and which page of the settings' side
// list, is the current one: each says it can be selected, and only the
// current one says it is.
TEST_F(UiTabsTest, TheCurrentTabAndSettingsPageSayTheyAreSelected) {
  const auto selected = [&](const std::string& role, const std::string& name) -> std::optional<bool> {
    for (const auto& n : shown(role, name))
      if (n.selectable) return n.selected;
    return std::nullopt;
  };
  click(*strip_button("Settings"));
  ASSERT_TRUE(wait([&] { return tabs() == 2; })) << e2etest::describe(bus_.tree());
  EXPECT_TRUE(wait([&] { return selected("page tab", "Settings") == true && selected("page tab", "Home") == false; }))
      << e2etest::describe(bus_.tree());
  EXPECT_TRUE(wait([&] { return selected("push button", "General") == true; })) << e2etest::describe(bus_.tree());
  const auto display = find("push button", "Display");
  ASSERT_TRUE(display) << e2etest::describe(bus_.tree());
  click(*display);
  EXPECT_TRUE(wait([&] { return selected("push button", "Display") == true && selected("push button", "General") == false; }))
      << e2etest::describe(bus_.tree());

  click(*find("page tab", "Home"));
  EXPECT_TRUE(wait([&] { return selected("page tab", "Home") == true && selected("page tab", "Settings") == false; }))
      << e2etest::describe(bus_.tree());
}

// Back on Home from Settings, by a click on its tab or by closing the
// Settings tab, the keyboard is in the "Remote ID" field, ready for an ID,
// wherever it was in Settings.
TEST_F(UiTabsTest, BackOnHomeFromSettingsTheKeyboardIsInTheRemoteIdField) {
  const auto focused = [&]() -> std::optional<AccessibleNode> {
    const auto nodes = bus_.tree();
    const AccessibleNode* f = e2etest::focused_node(nodes);
    return f ? std::optional<AccessibleNode>(*f) : std::nullopt;
  };
  const auto on_remote_id = [&] {
    const auto f = focused();
    return f && f->role == "text" && f->name == "Remote ID";
  };
  const auto into_settings = [&] {
    click(*strip_button("Settings"));
    ASSERT_TRUE(wait([&] { return tabs() == 2; })) << e2etest::describe(bus_.tree());
    // The keyboard on a control of the Settings page.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          x({"xdotool", "key", "Tab"});
          const auto f = focused();
          return f && f->showing && f->role != "page tab" && f->name != "Remote ID" && f->y > 40;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(300)))
        << e2etest::describe(bus_.tree());
  };
  ASSERT_NO_FATAL_FAILURE(into_settings());
  click(*find("page tab", "Home"));
  EXPECT_TRUE(wait(on_remote_id)) << "the keyboard is not in the Remote ID field\n" << e2etest::describe(bus_.tree());

  ASSERT_NO_FATAL_FAILURE(into_settings());
  auto close = close_of("Settings");
  ASSERT_TRUE(close) << e2etest::describe(bus_.tree());
  click(*close);
  ASSERT_TRUE(wait([&] { return tabs() == 0; }));
  EXPECT_TRUE(wait(on_remote_id)) << "the keyboard is not in the Remote ID field\n" << e2etest::describe(bus_.tree());
}

// The tabs from the keyboard: Enter on a focused tab selects it and the
// focus stays on it; Tab goes on to the next tab and then to its close
// control, where Enter closes the tab.
TEST_F(UiTabsTest, EnterSelectsTheFocusedTabAndClosesItFromItsCloseControl) {
  click(*strip_button("Settings"));
  ASSERT_TRUE(wait([&] { return tabs() == 2; })) << e2etest::describe(bus_.tree());
  const auto shown_named = [&](const std::string& role, const std::string& name) {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && n.name == name) return std::optional<AccessibleNode>(n);
    return std::optional<AccessibleNode>();
  };
  const e2etest::TabWalker walk(xvfb_.display(), [&] { return bus_.tree(); });
  const auto home = shown_named("page tab", "Home");
  ASSERT_TRUE(home && bus_.grab_focus(*home)) << e2etest::describe(bus_.tree());
  ASSERT_TRUE(wait([&] { return walk.current().starts_with("page tab 'Home'"); })) << walk.current();
  x({"xdotool", "key", "Return"});
  EXPECT_TRUE(wait([&] { return shown_named("label", "Your Desktop").has_value(); })) << "Home is not shown";
  EXPECT_TRUE(wait([&] { return walk.current().starts_with("page tab 'Home'"); })) << walk.current();

  const std::string settings = walk.after("Tab", walk.current());
  EXPECT_TRUE(settings.starts_with("page tab 'Settings'")) << settings;
  const std::string close = walk.after("Tab", settings);
  ASSERT_TRUE(close.starts_with("push button 'Close tab'")) << close;
  x({"xdotool", "key", "Return"});
  EXPECT_TRUE(wait([&] { return tabs() == 0; })) << "the Settings tab did not close";
}

TEST_F(UiTabsTest, DraggingTheTitleStripMovesTheWindowAndADoubleClickMaximizes) {
  UiTabsGeometry before = geometry();
  // The strip's empty middle, on the row of its buttons.
  const int sx = before.x + before.width / 2, sy = strip_button("Settings")->centre_y();
  x({"xdotool", "mousemove", std::to_string(sx), std::to_string(sy)});
  x({"xdotool", "mousedown", "1"});
  // In steps: the first ones start the move, the window manager then
  // follows the pointer.
  for (int i = 1; i <= 10; ++i) x({"xdotool", "mousemove", std::to_string(sx + 11 * i), std::to_string(sy + 7 * i)});
  x({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(wait([&] {
    UiTabsGeometry g = geometry();
    return g.x >= before.x + 80 && g.y >= before.y + 40;
  })) << "the window did not follow the pointer";
  EXPECT_FALSE(maximized());

  UiTabsGeometry moved = geometry();
  ASSERT_TRUE(wait([&] { return strip_button("Settings") && strip_button("Settings")->y > moved.y; }));
  click(moved.x + moved.width / 2, strip_button("Settings")->centre_y(), {.times = 2, .delay_ms = 80});
  ASSERT_TRUE(wait([&] { return maximized(); }));
  UiTabsGeometry g = geometry();
  EXPECT_EQ(g.width, 1280);
  // A double click again restores it.
  std::optional<AccessibleNode> settings;
  ASSERT_TRUE(wait([&] { return (settings = strip_button("Settings")) && settings->y < 30; }));
  click(g.x + g.width / 2, settings->centre_y(), {.times = 2, .delay_ms = 80});
  EXPECT_TRUE(wait([&] { return !maximized(); }));
}

TEST_F(UiTabsTest, WindowButtonsMaximizeRestoreMinimizeAndClose) {
  click(*maximize_button());
  ASSERT_TRUE(wait([&] { return maximized(); }));
  // Now "Restore", at the maximised window's edge.
  std::optional<AccessibleNode> restore;
  ASSERT_TRUE(wait([&] { return (restore = strip_button("Restore")).has_value(); })) << e2etest::describe(bus_.tree());
  click(*restore);
  ASSERT_TRUE(wait([&] { return !maximized(); }));
  ASSERT_TRUE(wait([&] { return strip_button("Minimize").has_value(); }));
  click(*strip_button("Minimize"));
  ASSERT_TRUE(wait([&] { return minimized(); }));
  x({"xdotool", "windowactivate", "--sync", win_});
  ASSERT_TRUE(wait([&] { return !minimized(); }));

  // Close: the main window without prevent-close ends the program.
  ASSERT_TRUE(wait([&] { return strip_button("Close").has_value(); }));
  click(*strip_button("Close"));
  auto r = app_->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
