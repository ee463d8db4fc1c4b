// The real norvalis program with the real core and UI application under
// Xvfb: each window paints the canvas colour of its theme, read back from a
// screenshot of the screen (ImageMagick's import); the window follows the
// desktop's dark look however the desktop asks for it, and every text the
// accessibility bus locates stands out from its background by 4.5:1 at
// least in both looks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "installed_copy.h"
#include "legibility.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_picture.h"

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

  // The built program, or `program` in its place.
  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env = {},
                               const std::string& program = {}) {
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), xvfb_.display());
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv{program.empty() ? testsupport::build_path("runner/norvalis").string() : program};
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
    std::string id = x({"xdotool", "search", "--onlyvisible", "--name", "^norvalis$"});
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

// How a desktop asks for the dark look, and the light one that asks nothing.
struct Look {
  const char* name;
  const char* file;      // under the home folder, with `content`
  const char* content;
  const char* gtkTheme;  // GTK_THEME, where set
  bool dark;
};
const Look kLooks[] = {
    {"light", nullptr, nullptr, nullptr, false},
    {"the Adwaita-dark theme", ".config/gtk-3.0/settings.ini", "[Settings]\ngtk-theme-name=Adwaita-dark\n", nullptr,
     true},
    {"GTK_THEME=Adwaita:dark", nullptr, nullptr, "Adwaita:dark", true},
    {"the program's own dark theme", ".config/norvalis/NorValis_local.toml", "[options]\ntheme = 'dark'\n", nullptr,
     true},
    {"the colour scheme prefer-dark", ".config/glib-2.0/settings/keyfile",
     "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n", nullptr, true},
};

void PrintTo(const Look& look, std::ostream* os) { *os << look.name; }

// The windows' texts read through the accessibility bus and measured on
// the screen.
class UiThemeReading : public UiThemeTest {
 protected:
  // The texts of the program's window that are on the screen and lower
  // than they need against their background, one a line.
  std::string faint_texts(const std::string& app, const std::string& where) {
    std::vector<e2etest::AccessibleNode> mine;
    for (const auto& n : bus_.tree())
      if (n.app == app) mine.push_back(n);
    return e2etest::faint_texts(bus_, xvfb_.display(), mine, where);
  }
  std::optional<e2etest::AccessibleNode> wait_for(const std::string& role, const std::string& name) {
    std::optional<e2etest::AccessibleNode> got;
    testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.showing && n.width > 0 && n.role == role && n.name == name) return (got = n).has_value();
          return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
    return got;
  }
  // Opens the settings' page `page` of the program `app` with the pointer
  // off the navigation (no entry shows its hover), and waits until it
  // stands still: the same texts at the same places in two looks apart.
  // False when the page has no entry (a page this build or state hides).
  bool open_page(const std::string& app, const std::string& page) {
    const auto entry = wait_for("push button", page);
    if (!entry) return false;
    click(*entry);
    x({"xdotool", "mousemove", "0", "0"});
    std::string last;
    testsupport::wait_until(
        [&] {
          std::string now;
          for (const auto& n : bus_.tree())
            if (n.app == app && n.showing)
              now += n.role + n.name + std::to_string(n.x) + "," + std::to_string(n.y) + "\n";
          const bool still = now == last && now.find(page) != std::string::npos;
          last = now;
          return still;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(300));
    return true;
  }

  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return xvfb_.display(); }};
};

class UiThemeContrast : public UiThemeReading, public ::testing::WithParamInterface<Look> {};

TEST_P(UiThemeContrast, TheMainAndSettingsWindowsFollowTheDesktopAndEveryTextIsLegible) {
  const Look& look = GetParam();
  ASSERT_TRUE(bus_.ok()) << bus_.error();
  if (look.file) testsupport::write_file(home_.path() / look.file, look.content);
  auto env = bus_.program_env();
  if (look.gtkTheme) env["GTK_THEME"] = look.gtkTheme;
  if (look.file && std::string(look.file).find("glib-2.0") != std::string::npos) env["GSETTINGS_BACKEND"] = "keyfile";
  auto norvalis = start({}, env);
  const char* canvas = look.dark ? kDarkCanvas : kLightCanvas;
  ASSERT_EQ(wait_for_colour(canvas), canvas) << look.name;
  const auto desk = wait_for("label", "Your Desktop");
  ASSERT_TRUE(desk) << e2etest::describe(bus_.tree());
  EXPECT_EQ(faint_texts(desk->app, look.name), "") << "the main window in " << look.name;

  const auto settings = wait_for("push button", "Settings");
  ASSERT_TRUE(settings);
  click(*settings);
  ASSERT_TRUE(wait_for("push button", "About")) << e2etest::describe(bus_.tree());
  for (const char* page : {"General", "Security", "Network", "Display", "Account", "About"}) {
    if (!open_page(desk->app, page)) continue;
    EXPECT_EQ(faint_texts(desk->app, look.name), "") << "the settings page " << page << " in " << look.name;
  }
  EXPECT_TRUE(norvalis->running());
}

// An installed program's Security and Network pages, locked until an
// administrator unlocks them, in light and both dark looks: every text
// stands out as much as it needs, the insensitive ones too.
class UiLockedPagesContrast : public UiThemeReading, public ::testing::WithParamInterface<e2etest::Look> {};

TEST_P(UiLockedPagesContrast, TheLockedSecurityAndNetworkPagesAreLegible) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount under /usr needs root";
  ASSERT_TRUE(bus_.ok()) << bus_.error();
  const e2etest::Look& look = GetParam();
  e2etest::InstalledCopy installed;
  ASSERT_EQ(installed.error(), "");
  if (look.ownDark) testsupport::write_file(home_.path() / ".config/norvalis/NorValis_local.toml",
                                            "[options]\ntheme = 'dark'\n");
  auto env = bus_.program_env();
  if (look.gtkTheme) env["GTK_THEME"] = look.gtkTheme;
  auto norvalis = start({}, env, installed.program());
  const auto desk = wait_for("label", "Your Desktop");
  ASSERT_TRUE(desk) << e2etest::describe(bus_.tree()) << norvalis->stderr_so_far();
  // A click that lands while the window is still being placed goes
  // elsewhere: press again until the navigation shows.
  for (int i = 0; i < 5 && !wait_for("push button", "About"); ++i)
    if (const auto settings = wait_for("push button", "Settings")) click(*settings);
  for (const auto& [page, unlock] : {std::pair{"Security", "Unlock security settings"},
                                     std::pair{"Network", "Unlock network settings"}}) {
    ASSERT_TRUE(open_page(desk->app, page)) << e2etest::describe(bus_.tree());
    ASSERT_TRUE(wait_for("push button", unlock)) << page << " is not locked:\n" << e2etest::describe(bus_.tree());
    open_page(desk->app, page);
    EXPECT_EQ(faint_texts(desk->app, std::string("the locked page ") + page + " in " + look.name), "");
  }
  norvalis.reset();
}

INSTANTIATE_TEST_SUITE_P(Looks, UiLockedPagesContrast, ::testing::ValuesIn(e2etest::kLooks),
                         [](const ::testing::TestParamInfo<e2etest::Look>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Looks, UiThemeContrast, ::testing::ValuesIn(kLooks),
                         [](const ::testing::TestParamInfo<Look>& i) {
                           std::string n;
                           for (const char* c = i.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

}  // namespace
