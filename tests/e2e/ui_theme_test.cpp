// The real norvalis program with the real core and UI application under
// Xvfb: each window paints the canvas colour of its theme, read back from a
// screenshot of the screen (ImageMagick's import).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "ui_program.h"

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kLightCanvas = "#F6F3F1";
constexpr const char* kDarkCanvas = "#131315";

class UiThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb did not start";
  }

  // The desktop's light or dark preference, as GTK reads it at start.
  void desktop_prefers_dark() {
    testsupport::write_file(home_.path() / ".config/gtk-3.0/settings.ini",
                            "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), xvfb_.display());
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, o);
  }

  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(xvfb_.display(), args).out;
  }

  // The program's visible window: the screen position of a point near its
  // top-right corner (the main window's home page has its dark sidebar on
  // the left, the page's canvas on the right).
  std::pair<int, int> window_origin() {
    std::string id = x({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^norvalis$"});
    id = id.substr(0, id.find('\n'));
    std::istringstream in(x({"xdotool", "getwindowgeometry", "--shell", id}));
    int wx = -1, wy = -1, ww = 80;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) wx = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) wy = std::stoi(l.substr(2));
      if (l.rfind("WIDTH=", 0) == 0) ww = std::stoi(l.substr(6));
    }
    return {wx < 0 ? wx : wx + ww - 80, wy};
  }

  // "#RRGGBB" of a screen pixel, from a screenshot of the root window.
  std::string pixel(int px, int py) {
    std::string out = x({"import", "-window", "root", "-crop", "1x1+" + std::to_string(px) + "+" + std::to_string(py),
                         "-depth", "8", "txt:-"});
    // "0,0: (246,243,241)  #F6F3F1  srgb(...)" after a "# ImageMagick" header.
    auto at = out.rfind('#');
    return at == std::string::npos ? out : out.substr(at, 7);
  }

  // Waits until the window's inside shows `colour`; answers the last seen.
  // The window is placed (centred) after it first shows, later on a busy
  // machine: where it is is asked again at each look.
  std::string wait_for_colour(const std::string& colour) {
    int wx = -1;
    std::string seen;
    testsupport::wait_until([&] {
      const auto origin = window_origin();
      wx = origin.first;
      seen = pixel(origin.first + 40, origin.second + 40);
      return seen == colour;
    }, std::chrono::seconds(60), std::chrono::milliseconds(200));
    EXPECT_GE(wx, 0);
    return seen;
  }

  testsupport::Xvfb xvfb_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-theme"};
};

TEST_F(UiThemeTest, MainWindowShowsTheLightCanvas) {
  auto norvalis = start({});
  EXPECT_EQ(wait_for_colour(kLightCanvas), kLightCanvas);
  EXPECT_TRUE(norvalis->running());
}

TEST_F(UiThemeTest, MainWindowFollowsADarkDesktop) {
  desktop_prefers_dark();
  auto norvalis = start({});
  EXPECT_EQ(wait_for_colour(kDarkCanvas), kDarkCanvas);
}

}  // namespace
