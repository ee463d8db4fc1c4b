// The real norvalis program with the real core opens its GTK window under
// Xvfb and connects the UI to the runner: the window's size and decorations,
// the side buttons clicked with xdotool, and the pointer bump. The UI is the
// stand-in application of ui_runner_app.cpp, preloaded into the program.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "test_support.h"
#include "clicks.h"
#include "ui_program.h"
#include "vexo_common/async_util.h"

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// A stand-in of the host server on the user's main channel that waits for
// the status link's question about control permissions (only that link
// asks it) and then closes that link.
class StatusAsker {
 public:
  StatusAsker() {
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    testsupport::wait_until([&] { return state_.load() != 0; });
  }
  ~StatusAsker() {
    io_.stop();
    thread_.join();
  }
  bool listening() const { return state_.load() != 2; }
  bool wait_asked(std::chrono::seconds timeout) const {
    return testsupport::wait_until([&] { return state_.load() == 3; }, timeout);
  }

 private:
  vexo_common::Task<void> serve() {
    auto listener = co_await ipc::new_listener("");
    state_ = listener ? 1 : 2;
    if (!listener) co_return;
    auto held = std::make_shared<ipc::Listener>(std::move(*listener));
    for (;;) {
      auto conn = co_await held->accept();
      if (!conn) co_return;
      boost::asio::co_spawn(io_, read(std::move(*conn)), boost::asio::detached);
    }
  }
  vexo_common::Task<void> read(ipc::IpcConnection conn) {
    for (;;) {
      auto m = co_await conn.next();
      if (!m) co_return;
      if (*m && std::holds_alternative<ipc::data::ControlPermissionsRemoteModify>(**m)) {
        state_ = 3;
        co_return;
      }
    }
  }
  std::atomic<int> state_{0};  // 1 listening, 2 no listener, 3 asked by the status link
  boost::asio::io_context io_;
  std::thread thread_;
};

class UiRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb did not start";
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    o.env["DISPLAY"] = xvfb_.display();
    o.env["GDK_BACKEND"] = "x11";
    // No session bus: the application then runs as a plain non-unique one,
    // and nothing starts a bus that would outlive the test.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
    o.env["NO_AT_BRIDGE"] = "1";
    for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                              "NORVALIS_FORCED_DISPLAY_SERVER", "NORVALIS_TEST_APP_BUMP"})
      o.env[unset] = std::nullopt;
    o.cwd = home_.path();
    return o;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, bool bump) {
    ProcessOptions o = options();
    o.env["LD_PRELOAD"] = testsupport::build_path("tests/e2e/libnorvalis_test_ui_app.so").string();
    // A sanitizer build's runtime is then not the first library; it works all the same.
    o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    if (bump) o.env["NORVALIS_TEST_APP_BUMP"] = "1";
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, o);
  }

  // Waits until the program has printed `needle`; answers all it printed.
  std::string wait_for(Child& child, const std::string& needle) {
    testsupport::wait_until([&] {
      out_ = child.stdout_so_far();
      return out_.find(needle) != std::string::npos || !child.running();
    }, std::chrono::seconds(60));
    out_ = child.stdout_so_far();
    return out_;
  }

  std::string x(const std::vector<std::string>& args) {
    auto r = e2etest::run_x_tool(xvfb_.display(), args, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    return r.out;
  }

  // The program's one visible top-level window (checked to be one).
  std::string the_window() {
    std::string found = x({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^norvalis$"});
    std::vector<std::string> ids = lines_starting(found, "");
    EXPECT_EQ(ids.size(), 1u) << found;
    return ids.empty() ? "" : ids[0];
  }

  std::pair<int, int> size_of(const std::string& window) {
    std::string info = x({"xwininfo", "-id", window});
    int w = -1, h = -1;
    std::istringstream in(info);
    for (std::string l; std::getline(in, l);) {
      if (auto at = l.find("Width: "); at != std::string::npos) w = std::stoi(l.substr(at + 7));
      if (auto at = l.find("Height: "); at != std::string::npos) h = std::stoi(l.substr(at + 8));
    }
    return {w, h};
  }

  testsupport::Xvfb xvfb_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-runner"};
  std::string out_;
};

TEST_F(UiRunnerTest, NoArgumentsOpenOneUndecoratedMainWindowWithTheChannelsWorking) {
  x({"xdotool", "mousemove", "100", "100"});
  auto norvalis = start({}, true);
  std::string out = wait_for(*norvalis, "READY\n");
  ASSERT_NE(out.find("READY\n"), std::string::npos) << out << norvalis->wait(std::chrono::seconds(1)).err;

  // The UI got the command line without the program name: nothing.
  EXPECT_EQ(lines_starting(out, "ARGS "), std::vector<std::string>{"ARGS 0 "});
  // "bumpMouse" [5] moves by (5, 0); {"dx": 3.0, "dy": 2} by (0, 2): a real
  // number is no integer. An unknown method is answered, not left waiting.
  EXPECT_EQ(lines_starting(out, "BUMP "), (std::vector<std::string>{"BUMP success true", "BUMP success true"}));
  EXPECT_EQ(lines_starting(out, "UNKNOWN "), std::vector<std::string>{"UNKNOWN notimpl"});
  // The answer comes once the warp is sent, not once the X server has made
  // it: a query on another connection may come before the last warp.
  std::string at;
  testsupport::wait_until([&] {
    at = x({"xdotool", "getmouselocation", "--shell"}).substr(0, 12);
    return at == "X=105\nY=102\n";
  });
  EXPECT_EQ(at, "X=105\nY=102\n");

  const std::string window = the_window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(size_of(window), std::make_pair(800, 600));
  // Undecorated: the hints ask for no decorations at all.
  std::string hints = x({"xprop", "-id", window, "_MOTIF_WM_HINTS"});
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
  // The launcher's StartupWMClass names this window's class.
  std::string wm_class = x({"xprop", "-id", window, "WM_CLASS"});
  EXPECT_NE(wm_class.find("\"norvalis\""), std::string::npos) << wm_class;

  // Button 8 once, button 1 (not reported), a double click of button 9 (its
  // single presses and releases only), and button 8 again to mark the end.
  x({"xdotool", "mousemove", "--window", window, "200", "200"});
  for (const e2etest::Press& p : {e2etest::Press{.button = 8}, e2etest::Press{.button = 1},
                                  e2etest::Press{.button = 9, .times = 2, .delay_ms = 40}, e2etest::Press{.button = 8}})
    EXPECT_TRUE(e2etest::press_here(xvfb_.display(), p)) << p.button;
  testsupport::wait_until([&] {
    wait_for(*norvalis, "");
    return lines_starting(out_, "SIDE ").size() >= 8;
  }, std::chrono::seconds(30));
  EXPECT_EQ(lines_starting(out_, "SIDE "),
            (std::vector<std::string>{"SIDE back down", "SIDE back up", "SIDE forward down", "SIDE forward up",
                                      "SIDE forward down", "SIDE forward up", "SIDE back down", "SIDE back up"}))
      << out_;
}

TEST_F(UiRunnerTest, ConnectionManagerGetsTheSmallWindow) {
  auto norvalis = start({"--cm"}, false);
  std::string out = wait_for(*norvalis, "ARGS ");
  ASSERT_NE(out.find("ARGS 0 --cm\n"), std::string::npos) << out << norvalis->wait(std::chrono::seconds(1)).err;
  const std::string window = the_window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(size_of(window), std::make_pair(300, 490));

  // Closing the main window ends the program, with status 0.
  norvalis->signal(SIGUSR1);
  auto ended = norvalis->wait(std::chrono::seconds(30));
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// The connection manager lives by its link to the host server's main
// channel: once that link breaks, the process ends by itself, with status 0.
// A stand-in of the host server here takes the link and closes it after the
// first request.
TEST_F(UiRunnerTest, ConnectionManagerEndsWhenItsLinkToTheHostServerBreaks) {
  StatusAsker host;
  ASSERT_TRUE(host.listening());
  auto norvalis = start({"--cm"}, false);
  const bool linked = host.wait_asked(std::chrono::seconds(60));
  auto ended = norvalis->wait(std::chrono::seconds(linked ? 30 : 1));
  ASSERT_TRUE(linked) << "the connection manager never linked to the host server";
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// No window draws with OpenGL: the program's start does not load a GL
// driver (GDK's look for an OpenGL visual did, about 100 ms before the first
// window), and the window still opens.
TEST_F(UiRunnerTest, TheWindowOpensWithoutLoadingAGlDriver) {
  auto norvalis = start({}, false);
  std::string out = wait_for(*norvalis, "ARGS ");
  ASSERT_NE(out.find("ARGS 0 \n"), std::string::npos) << out << norvalis->wait(std::chrono::seconds(1)).err;
  ASSERT_FALSE(the_window().empty());
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(norvalis->pid()) + "/maps"));
  const std::vector<std::string> gl = testsupport::gl_driver_mappings(norvalis->pid());
  EXPECT_TRUE(gl.empty()) << gl.front();
  norvalis->signal(SIGUSR1);
  EXPECT_EQ(norvalis->wait(std::chrono::seconds(30)).exit_code, 0);
}

}  // namespace
