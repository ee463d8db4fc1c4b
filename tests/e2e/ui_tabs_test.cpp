// The main window's own chrome, on the real norvalis program with its core
// under Xvfb and a window manager (openbox): the Settings icon adds a
// closable Settings tab, the title strip moves the window when dragged and
// maximises it on a double click, and the three window buttons minimise,
// maximise or restore, and close. Driven with xdotool, read back from the
// window manager's state and from screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "ui_program.h"

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kCanvas = "#F6F3F1";  // the light theme's page background
constexpr int kEdge = 5;                    // resize band of a normal window
constexpr int kBox = 27;                    // a window button's square

struct Geometry {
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
    testsupport::ProcessOptions a = e2etest::ui_process_options(home_.path(), xvfb_.display());
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, a);
    ASSERT_TRUE(testsupport::wait_until([&] { return !window_id().empty(); }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(200)))
        << "the main window did not show";
    win_ = window_id();
    // Focused first: the window manager takes the first click on an
    // inactive window for itself.
    x({"xdotool", "windowactivate", "--sync", win_});
    // Painted: the page background shows inside the window, right of the
    // home page's sidebar.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          Geometry g = geometry();
          return g.width > 0 && pixel(g.x + g.width - 40, g.y + 200) == kCanvas;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)));
  }

  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(xvfb_.display(), args).out;
  }

  std::string window_id() {
    std::string id = x({"xdotool", "search", "--onlyvisible", "--name", "^norvalis$"});
    return id.substr(0, id.find('\n'));
  }

  Geometry geometry() {
    Geometry g;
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

  // The centre of the n-th square from the right end of the title strip
  // (0: close, 1: maximise/restore, 2: minimise, 3: Settings).
  std::pair<int, int> button(int n) {
    Geometry g = geometry();
    const int edge = maximized() ? 0 : kEdge;
    return {g.x + g.width - edge - n * kBox - kBox / 2, g.y + edge + 14};
  }

  void click(std::pair<int, int> at, int times = 1) {
    x({"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second)});
    x({"xdotool", "click", "--repeat", std::to_string(times), "--delay", "80", "1"});
  }

  // Count of pixels in a strip row that differ from the page background: a
  // tab chip, its label and icon draw over it.
  int inked(int y, int fromX, int toX) {
    std::string out = x({"import", "-window", "root", "-crop",
                         std::to_string(toX - fromX) + "x1+" + std::to_string(fromX) + "+" + std::to_string(y),
                         "-depth", "8", "txt:-"});
    int n = 0;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == '#') continue;
      if (l.find(kCanvas) == std::string::npos) ++n;
    }
    return n;
  }

  bool wait(const std::function<bool()>& cond) {
    return testsupport::wait_until(cond, std::chrono::seconds(10), std::chrono::milliseconds(100));
  }

  testsupport::Xvfb xvfb_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-tabs"};
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> app_;
  std::string win_;
};

TEST_F(UiTabsTest, SettingsIconAddsAClosableSettingsTab) {
  Geometry g = geometry();
  const int stripY = g.y + kEdge + 20;
  // Only Home: the strip shows no chip beside the logo.
  const int fromX = g.x + kEdge + 40, toX = g.x + kEdge + 300;
  EXPECT_EQ(inked(stripY, fromX, toX), 0);
  click(button(3));
  ASSERT_TRUE(wait([&] { return inked(stripY, fromX, toX) > 20; })) << "no tabs in the strip";
  // A second press only selects the open tab: nothing new appears.
  const int withTwo = inked(stripY, fromX, toX);
  click(button(3));
  EXPECT_TRUE(wait([&] { return std::abs(inked(stripY, fromX, toX) - withTwo) < 20; }));

  // The close control of the selected Settings chip shows while the pointer
  // is over the chip, 15 wide at the chip's right end (6 in from it).
  int right = toX;
  while (right > fromX && pixel(right, stripY) == kCanvas) --right;
  const int iconX = right - 6 - 8, iconY = g.y + kEdge + 16;
  const std::string fill = pixel(iconX, iconY);
  x({"xdotool", "mousemove", std::to_string(right - 40), std::to_string(stripY)});
  ASSERT_TRUE(wait([&] { return pixel(iconX, iconY) != fill; })) << "no close icon on hover";
  x({"xdotool", "mousemove", std::to_string(iconX), std::to_string(iconY)});
  x({"xdotool", "click", "1"});
  EXPECT_TRUE(wait([&] { return inked(stripY, fromX, toX) == 0; })) << "the Settings tab did not close";
  EXPECT_TRUE(app_->running());
}

TEST_F(UiTabsTest, DraggingTheTitleStripMovesTheWindowAndADoubleClickMaximizes) {
  Geometry before = geometry();
  const int sx = before.x + before.width / 2, sy = before.y + kEdge + 14;
  x({"xdotool", "mousemove", std::to_string(sx), std::to_string(sy)});
  x({"xdotool", "mousedown", "1"});
  // In steps: the first ones start the move, the window manager then
  // follows the pointer.
  for (int i = 1; i <= 10; ++i) x({"xdotool", "mousemove", std::to_string(sx + 11 * i), std::to_string(sy + 7 * i)});
  x({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(wait([&] {
    Geometry g = geometry();
    return g.x >= before.x + 80 && g.y >= before.y + 40;
  })) << "the window did not follow the pointer";
  EXPECT_FALSE(maximized());

  Geometry moved = geometry();
  click({moved.x + moved.width / 2, moved.y + kEdge + 14}, 2);
  ASSERT_TRUE(wait([&] { return maximized(); }));
  Geometry g = geometry();
  EXPECT_EQ(g.width, 1280);
  // A double click again restores it.
  click({g.x + g.width / 2, g.y + 14}, 2);
  EXPECT_TRUE(wait([&] { return !maximized(); }));
}

TEST_F(UiTabsTest, WindowButtonsMaximizeRestoreMinimizeAndClose) {
  click(button(1));
  ASSERT_TRUE(wait([&] { return maximized(); }));
  click(button(1));  // now "Restore", at the maximised window's edge
  ASSERT_TRUE(wait([&] { return !maximized(); }));
  click(button(2));
  ASSERT_TRUE(wait([&] { return minimized(); }));
  x({"xdotool", "windowactivate", "--sync", win_});
  ASSERT_TRUE(wait([&] { return !minimized(); }));

  // Close: the main window without prevent-close ends the program.
  click(button(0));
  auto r = app_->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
