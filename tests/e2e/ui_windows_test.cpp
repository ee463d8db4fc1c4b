// The real norvalis program with the real core and UI application under
// Xvfb: launch arguments open a session window (the main window staying
// hidden), the process ends with status 0 once its last shown window is
// closed, and the main window comes back where it was closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "x11_window.h"
#include "ui_program.h"

// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

struct UiWindowsGeometry {
  int x = -1, y = -1, width = -1, height = -1;
  friend bool operator==(const UiWindowsGeometry&, const UiWindowsGeometry&) = default;
};

class UiWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb did not start";
  }

  // `bus`: the session bus to use; without one a launch switch starts the UI
  // here rather than handing the link to a running main window.
  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& bus = "") {
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), xvfb_.display());
    if (!bus.empty()) o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    o.env["DISABLE_NORVALIS_RESTORE_WINDOW_POSITION"] = std::nullopt;
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, o);
  }

  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(xvfb_.display(), args).out;
  }

  // The visible windows whose title matches `pattern` (xdotool's regex).
  std::vector<std::string> visible(const std::string& pattern) {
    std::istringstream in(x({"xdotool", "search", "--onlyvisible", "--name", pattern}));
    std::vector<std::string> ids;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) ids.push_back(l);
    return ids;
  }

  // Waits for exactly one visible window matching `pattern`.
  std::string wait_for_window(const std::string& pattern) {
    std::vector<std::string> ids;
    testsupport::wait_until([&] {
      ids = visible(pattern);
      return ids.size() == 1;
    }, std::chrono::seconds(60), std::chrono::milliseconds(100));
    return ids.size() == 1 ? ids[0] : "";
  }

  // The runner maps its window fully transparent and the UI makes it opaque
  // once its frame is restored (GDK drops the opacity property at 1): moves
  // made before that are the restore's to undo.
  bool wait_until_ready(const std::string& window) {
    return testsupport::wait_until(
        [&] { return x({"xprop", "-id", window, "_NET_WM_WINDOW_OPACITY"}).find("not found") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
  }

  UiWindowsGeometry geometry(const std::string& window) {
    std::istringstream in(x({"xdotool", "getwindowgeometry", "--shell", window}));
    UiWindowsGeometry g;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) g.x = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) g.y = std::stoi(l.substr(2));
      if (l.rfind("WIDTH=", 0) == 0) g.width = std::stoi(l.substr(6));
      if (l.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(l.substr(7));
    }
    return g;
  }

  // What a window manager sends when the user closes a window.
  void request_close(const std::string& window) {
    ASSERT_TRUE(e2etest::request_close(xvfb_.display(), window));
  }

  // The program's stored configuration, all files together.
  std::string stored_config() {
    std::string all;
    const auto dir = home_.path() / ".config/norvalis";
    if (!std::filesystem::exists(dir)) return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // A session bus of this test's own; its address, empty when it did not
  // start.
  std::string start_bus() {
    const auto socket = home_.path() / "bus";
    ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                            "--nopidfile", "--address=unix:path=" + socket.string()},
                                   o);
    const bool up = testsupport::wait_until([&] { return std::filesystem::exists(socket); });
    return up ? "unix:path=" + socket.string() : "";
  }

  // A window manager on the display, for maximising; false when openbox
  // did not come up.
  bool start_window_manager() {
    ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    o.env["DISPLAY"] = xvfb_.display();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, o);
    return testsupport::wait_until(
        [&] { return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
  }

  // Asks the window manager to maximise `window`, as a desktop's maximise
  // button does.
  void request_maximize(const std::string& window) {
    Display* d = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(window);
    e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    XCloseDisplay(d);
  }

  bool maximized(const std::string& window) {
    return x({"xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }

  testsupport::Xvfb xvfb_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-windows"};
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> wm_;
};

TEST_F(UiWindowsTest, ConnectArgumentOpensASessionWindowAndClosingItEndsTheProgram) {
  auto norvalis = start({"--connect", "123456789"});
  const std::string session = wait_for_window("^123456789 - Remote Desktop - NorValis$");
  ASSERT_FALSE(session.empty()) << norvalis->wait(std::chrono::seconds(1)).err;
  // The main window stays hidden: the session window is the only one shown.
  EXPECT_TRUE(visible("^NorValis$").empty());
  EXPECT_TRUE(norvalis->running());

  request_close(session);
  auto ended = norvalis->wait(std::chrono::seconds(30));
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // Its geometry was written before the process ended.
  EXPECT_NE(stored_config().find("wm_RemoteDesktop"), std::string::npos) << stored_config();
}

TEST_F(UiWindowsTest, BareLinkOfTheProgramShowsTheMainWindow) {
  auto norvalis = start({"norvalis://"});
  EXPECT_FALSE(wait_for_window("^NorValis$").empty()) << norvalis->wait(std::chrono::seconds(1)).err;
}

TEST_F(UiWindowsTest, MainWindowComesBackWhereItWasClosed) {
  auto first = start({});
  const std::string window = wait_for_window("^NorValis$");
  ASSERT_FALSE(window.empty()) << first->wait(std::chrono::seconds(1)).err;
  ASSERT_TRUE(wait_until_ready(window));
  const UiWindowsGeometry placed{150, 120, 900, 640};
  // Asked again until it holds: the window may still centre itself once
  // after it first shows.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (geometry(window) == placed) return true;
        x({"xdotool", "windowsize", window, "900", "640"});
        x({"xdotool", "windowmove", window, "150", "120"});
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(300)));

  // The main window is the last shown one: closing it ends the program.
  request_close(window);
  auto ended = first->wait(std::chrono::seconds(30));
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  const std::string config = stored_config();
  EXPECT_NE(config.find(R"("width":900.0,"height":640.0,"offsetWidth":150.0,"offsetHeight":120.0)"),
            std::string::npos)
      << config;

  auto second = start({});
  const std::string again = wait_for_window("^NorValis$");
  ASSERT_FALSE(again.empty()) << second->wait(std::chrono::seconds(1)).err;
  UiWindowsGeometry seen;
  EXPECT_TRUE(testsupport::wait_until([&] {
    seen = geometry(again);
    return seen == placed;
  }, std::chrono::seconds(20)))
      << seen.x << "," << seen.y << " " << seen.width << "x" << seen.height;
}

TEST_F(UiWindowsTest, MaximisedMainWindowComesBackMaximisedOverItsEarlierFrame) {
  if (!start_window_manager()) GTEST_SKIP() << "openbox did not start";
  // A stored frame from an earlier run.
  const std::string frame = R"({"width":900.0,"height":640.0,"offsetWidth":150.0,"offsetHeight":120.0,)";
  testsupport::write_file(home_.path() / ".config/norvalis/NorValis_local.toml",
                          "[ui_options]\nwm_Main = '" + frame + R"("isMaximized":false,"isFullscreen":false}')" + "\n");

  auto first = start({});
  const std::string window = wait_for_window("^NorValis$");
  ASSERT_FALSE(window.empty()) << first->wait(std::chrono::seconds(1)).err;
  request_maximize(window);
  ASSERT_TRUE(testsupport::wait_until([&] { return maximized(window); }, std::chrono::seconds(20)));
  request_close(window);
  auto ended = first->wait(std::chrono::seconds(30));
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  // Maximised: the frame it had before is kept with the flag.
  EXPECT_NE(stored_config().find(frame + R"("isMaximized":true,"isFullscreen":false})"), std::string::npos)
      << stored_config();

  auto second = start({});
  const std::string again = wait_for_window("^NorValis$");
  ASSERT_FALSE(again.empty()) << second->wait(std::chrono::seconds(1)).err;
  EXPECT_TRUE(testsupport::wait_until([&] { return maximized(again); }, std::chrono::seconds(20)));
}

// A second start of the main window (the desktop's launcher while the first
// one is minimised) brings the running window back and ends: one main
// process, its window shown again.
TEST_F(UiWindowsTest, ASecondStartOfTheMainWindowRaisesTheRunningOne) {
  if (!start_window_manager()) GTEST_SKIP() << "openbox did not start";
  const std::string bus = start_bus();
  if (bus.empty()) GTEST_SKIP() << "dbus-daemon did not start";
  auto main = start({}, bus);
  const std::string window = wait_for_window("^NorValis$");
  ASSERT_FALSE(window.empty()) << main->wait(std::chrono::seconds(1)).err;
  ASSERT_TRUE(wait_until_ready(window));
  // Its single-instance service is up once it owns its name on the bus.
  ASSERT_TRUE(e2etest::wait_for_single_instance(bus));
  // A request the window manager gets before it manages the window (a loaded
  // machine) is dropped: it is made again until the window is gone.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (visible("^NorValis$").empty()) return true;
        x({"xdotool", "windowminimize", window});
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(500)));

  auto second = start({}, bus);
  auto r = second->wait(std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out) << "the second start runs a main window of its own";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(testsupport::wait_until([&] { return visible("^NorValis$") == std::vector<std::string>{window}; },
                                      std::chrono::seconds(20)));
  EXPECT_EQ(x({"xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  EXPECT_TRUE(main->running());
}

TEST_F(UiWindowsTest, ASecondStartHandsItsSessionToTheRunningMainWindow) {
  const std::string bus = start_bus();
  if (bus.empty()) GTEST_SKIP() << "dbus-daemon did not start";
  auto main = start({}, bus);
  const std::string window = wait_for_window("^NorValis$");
  ASSERT_FALSE(window.empty()) << main->wait(std::chrono::seconds(1)).err;

  // The second start hands the link over and ends; the running UI opens the
  // session window.
  std::unique_ptr<Child> second;
  std::string session;
  testsupport::wait_until([&] {
    // The main window's service may take a moment to own its name.
    second = start({"--connect", "987654321", "--relay"}, bus);
    auto r = second->wait(std::chrono::seconds(30));
    if (r.exit_code != 0) return false;
    return !(session = wait_for_window("^987654321 - Remote Desktop - NorValis$")).empty();
  }, std::chrono::seconds(60), std::chrono::milliseconds(500));
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(visible("^NorValis$").size(), 1u);

  // Closing the session window leaves the main window running; closing the
  // main window then ends the program.
  request_close(session);
  ASSERT_TRUE(testsupport::wait_until([&] { return visible("Remote Desktop").empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(main->running());
  request_close(window);
  auto ended = main->wait(std::chrono::seconds(30));
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
