// The remote-desktop window of the real norvalis program under Xvfb with
// openbox, its widgets found by their accessible names (AT-SPI):
// - opened for a peer that never answers, it shows "Connecting..." over the
//   session's page, whose Cancel ends the session (and with it the window
//   and the program); its own top bar shows the session's tab and working
//   minimise/maximise/close buttons; it is resized from its edges; a window
//   reused for another peer is titled after that peer;
// - opened for a real host whose screen is larger than the window (original
//   scale, the picture following the pointer): the toolbar's full-screen
//   button puts the window itself into full screen and back, and after the
//   pointer jumps the host's pointer lands on the point of the picture under
//   the local one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_picture.h"
#include "x11_window.h"
#include "vexo_common/password_security.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include "test_window.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

using Geometry = e2etest::XGeometry;

// A TCP port that takes connections and never says a word: a peer that
// keeps the client connecting.
class SilentPeer {
 public:
  SilentPeer() { fd_ = testsupport::listen_on_loopback(port_); }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class SessionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(local_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // A session bus of the test's own, on which a later start of the
    // program finds the running one to hand its link to.
    {
      const auto socket = home_.path() / "session-bus";
      sessionBus_ = "unix:path=" + socket.string();
      ProcessOptions b;
      b.env["HOME"] = home_.path().string();
      dbus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                               "--nopidfile", "--address=" + sessionBus_},
                                      b);
      ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(socket); }, 20s, 50ms));
    }
    ProcessOptions o;
    o.env["DISPLAY"] = local_.display();
    o.env["HOME"] = home_.path().string();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, o);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
        20s, 100ms));
  }
  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
  }

  void start_app(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    ProcessOptions o = e2etest::ui_process_options(home_.path(), local_.display());
    see(o);
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = std::make_unique<Child>(argv, o);
  }
  std::string app_log() { return app_ ? app_->stderr_so_far() : ""; }

  // A program whose widgets the test finds on its accessibility bus.
  void see(ProcessOptions& o) const {
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus_;
  }
  // The first object on the screen of that role and name.
  std::optional<e2etest::AccessibleNode> find(const std::string& role, const std::string& name) const {
    for (const auto& n : bus_.tree()) {
      if (n.showing && n.role == role && n.name == name) return n;
    }
    return std::nullopt;
  }
  std::optional<e2etest::AccessibleNode> wait_for(const std::string& role, const std::string& name) const {
    std::optional<e2etest::AccessibleNode> got;
    testsupport::wait_until([&] { return (got = find(role, name)).has_value(); }, 60s, 300ms);
    return got;
  }

  // A later start of the program with `args` hands its link to the running
  // one (on this test's bus); the visible window whose title matches
  // `pattern` that it opens, empty when none does.
  std::string hand_over(const std::vector<std::string>& args, const std::string& pattern) {
    ProcessOptions o = e2etest::ui_process_options(home_.path(), local_.display());
    see(o);
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string win;
    testsupport::wait_until(
        [&] {
          // The main window's service may take a moment to own its name.
          if (testsupport::run_process(argv, o).exit_code != 0) return false;
          return !(win = window(pattern)).empty();
        },
        90s, 500ms);
    return win;
  }

  std::string x(const std::vector<std::string>& args) { return e2etest::run_x_tool(local_.display(), args).out; }
  void move(int px, int py) { x({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}); }

  // The one visible window whose title matches `pattern`; empty when none
  // shows within a minute.
  std::string window(const std::string& pattern) {
    std::string id;
    testsupport::wait_until(
        [&] {
          std::istringstream in(x({"xdotool", "search", "--onlyvisible", "--name", pattern}));
          std::getline(in, id);
          return !id.empty();
        },
        60s, 200ms);
    return id;
  }
  Geometry geometry(const std::string& win) { return e2etest::x_window_geometry(local_.display(), win); }
  std::string wm_state(const std::string& win) { return x({"xprop", "-id", win, "_NET_WM_STATE"}); }
  std::string title(const std::string& win) { return x({"xprop", "-id", win, "_NET_WM_NAME"}); }

  testsupport::Xvfb local_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-session-window"};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return local_.display(); }};
  std::string sessionBus_;
  std::unique_ptr<Child> dbus_, wm_, app_;
};

// An object `n` lies in the top bar of the window `g`: within its top 40
// pixels.
bool in_top_bar(const e2etest::AccessibleNode& n, const Geometry& g) {
  return n.y >= g.y && n.y + n.height <= g.y + 40 && n.x >= g.x && n.x + n.width <= g.x + g.width;
}

TEST_F(SessionWindowTest, WhileConnectingItShowsSoAndItsOwnBarTabsButtonsAndEdgesWork) {
  SilentPeer peer;
  ASSERT_TRUE(peer.ok());
  start_app({"--connect", peer.address()});
  const std::string win = window("^" + peer.address() + " - Remote Desktop - NorValis$");
  ASSERT_FALSE(win.empty()) << app_log();

  // No picture yet: the page says what is going on.
  auto connecting = wait_for("label", "Connecting...");
  ASSERT_TRUE(connecting) << app_log();
  Geometry g = geometry(win);
  EXPECT_GT(connecting->y, g.y + 28);

  // The top bar: the session's tab and the three window buttons.
  auto tab = wait_for("label", peer.address());
  ASSERT_TRUE(tab);
  EXPECT_TRUE(in_top_bar(*tab, g)) << tab->x << "," << tab->y << " in " << g.x << "," << g.y;
  // Painted as such, not covered by the page's black.
  EXPECT_TRUE(e2etest::colour_near(e2etest::XScreen(local_.display()).pixel(g.x + g.width / 2, g.y + 16), 0xF6F3F1, 8));
  for (const char* name : {"Minimize", "Maximize", "Close"}) {
    auto b = find("push button", name);
    ASSERT_TRUE(b) << name;
    EXPECT_TRUE(in_top_bar(*b, g)) << name;
  }
  const Geometry normal = geometry(win);
  click(*find("push button", "Maximize"));
  ASSERT_TRUE(testsupport::wait_until([&] { return wm_state(win).find("MAXIMIZED_HORZ") != std::string::npos; }, 20s,
                                      100ms));
  auto restore = wait_for("push button", "Restore");
  ASSERT_TRUE(restore);
  click(*restore);
  ASSERT_TRUE(testsupport::wait_until([&] { return wm_state(win).find("MAXIMIZED_HORZ") == std::string::npos; },
                                      20s, 100ms));

  // Its right edge, dragged inwards, makes it narrower (the press is the
  // window's, not the peer's). The window state says restored before the
  // window has its size back: the edge is looked for once it has.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        g = geometry(win);
        return g.width == normal.width && g.height == normal.height;
      },
      20s, 100ms))
      << g.width << "x" << g.height << " after the restore, " << normal.width << "x" << normal.height << " before";
  const int ex = g.x + g.width - 2, ey = g.y + g.height / 2;
  move(ex, ey);
  x({"xdotool", "mousedown", "1"});
  // The window manager follows the pointer from when it takes the drag
  // over, which on a busy machine is some moves after the press: the
  // pointer goes on inwards until the window is narrower.
  int px = ex;
  const bool narrower = testsupport::wait_until(
      [&] {
        if (px > ex - 600) move(px -= 15, ey);
        return geometry(win).width <= g.width - 100;
      },
      20s, 100ms);
  x({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(narrower) << geometry(win).width << " after " << g.width;

  // Cancel gives up: the session's tab goes, with it the window and, as it
  // was the last one shown, the program.
  auto cancel = find("push button", "Cancel");
  ASSERT_TRUE(cancel);
  click(*cancel);
  auto ended = app_->wait(30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// A peer with a stored alias and host name: its session's tab shows them
// ("alias@host name"), not the address it was opened with.
TEST_F(SessionWindowTest, TheTabShowsThePeersAliasAndHostName) {
  SilentPeer peer;
  ASSERT_TRUE(peer.ok());
  // The peer's record as the program stores it after a session ("127.0.0.1:
  // port" names its file in Base64; a record without the peer's platform is
  // one the program drops).
  const std::string id = peer.address();
  std::string name = "base64_" + vexo_common::password_security::base64_encode(
                                     reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
  while (!name.empty() && name.back() == '/') name.pop_back();
  const auto record = home_.path() / ".config/norvalis/peers" / (name + ".toml");
  std::filesystem::create_directories(record.parent_path());
  std::ofstream(record) << "[options]\nalias = \"Office box\"\n\n[info]\nusername = \"ann\"\nhostname = \"office-pc\"\n"
                       << "platform = \"Linux\"\n";
  start_app({"--connect", id});
  ASSERT_FALSE(window("Remote Desktop - NorValis$").empty()) << app_log();
  auto tab = wait_for("label", "Office box@office-pc");
  ASSERT_TRUE(tab) << e2etest::describe(bus_.tree()) << app_log();
  const Geometry g = geometry(window("Remote Desktop - NorValis$"));
  EXPECT_TRUE(in_top_bar(*tab, g)) << tab->x << "," << tab->y << " in " << g.x << "," << g.y;
  EXPECT_FALSE(find("label", id)) << "the tab still shows the address";
}

// The Rename entry of a recent session's card opens on the peer's alias, in
// a field a screen reader names.
TEST_F(SessionWindowTest, RenamingARecentSessionStartsFromItsAlias) {
  const auto record = home_.path() / ".config/norvalis/peers/123456789.toml";
  std::filesystem::create_directories(record.parent_path());
  std::ofstream(record) << "[options]\nalias = \"Office box\"\n\n[info]\nusername = \"ann\"\nhostname = \"office-pc\"\n"
                       << "platform = \"Linux\"\n";
  start_app({});
  ASSERT_FALSE(window("^NorValis$").empty()) << app_log();
  auto recent = wait_for("toggle button", "Recent sessions");
  ASSERT_TRUE(recent) << e2etest::describe(bus_.tree()) << app_log();
  click(*recent);
  auto card = wait_for("label", "Office box");
  ASSERT_TRUE(card) << e2etest::describe(bus_.tree()) << app_log();
  // The card's own "More" (on its row, right of its title).
  std::optional<e2etest::AccessibleNode> more;
  for (const auto& n : bus_.tree())
    if (n.showing && n.role == "push button" && n.name == "More" && n.x > card->x &&
        std::abs(n.centre_y() - card->centre_y()) < 30)
      more = n;
  ASSERT_TRUE(more) << e2etest::describe(bus_.tree());
  std::optional<e2etest::AccessibleNode> rename;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if ((rename = find("menu item", "Rename"))) return true;
        click(*more);
        return testsupport::wait_until([&] { return (rename = find("menu item", "Rename")).has_value(); }, 5s,
                                       200ms);
      },
      30s, 200ms))
      << e2etest::describe(bus_.tree());
  click(*rename);
  auto field = wait_for("text", "Name");
  ASSERT_TRUE(field) << e2etest::describe(bus_.tree()) << app_log();
  EXPECT_EQ(bus_.text(*field).value_or("(none)"), "Office box");
}

// A session window whose last session ended stays (hidden) for the next
// one the main window hands it: it is then titled after the new peer.
TEST_F(SessionWindowTest, AReusedWindowIsTitledAfterItsNewPeer) {
  SilentPeer first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  start_app({});
  ASSERT_FALSE(window("^NorValis$").empty()) << app_log();
  const auto hand_over_connect = [&](const std::string& peer) {
    return hand_over({"--connect", peer}, "^" + peer + " - Remote Desktop - NorValis$");
  };
  const std::string win = hand_over_connect(first.address());
  ASSERT_FALSE(win.empty()) << app_log();

  // The tab's close button ends the session; the window hides.
  auto tab = wait_for("label", first.address());
  ASSERT_TRUE(tab);
  move(tab->centre_x(), tab->centre_y());
  auto closeTab = wait_for("push button", "Close tab");
  ASSERT_TRUE(closeTab);
  click(*closeTab);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return x({"xdotool", "search", "--onlyvisible", "--name", "Remote Desktop"}).empty(); }, 30s, 200ms));

  const std::string again = hand_over_connect(second.address());
  ASSERT_FALSE(again.empty()) << title(win);
  EXPECT_EQ(again, win);  // the same window, titled after its new peer
  EXPECT_NE(title(again).find(second.address()), std::string::npos) << title(again);
  EXPECT_EQ(title(again).find(first.address()), std::string::npos) << title(again);
}

// A real host whose screen (two monitors' worth, 3200 x 900, in quadrants
// of four colours) is larger than the local one.
class SessionWindowHostTest : public SessionWindowTest {
 protected:
  static constexpr std::uint32_t kQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
  static constexpr const char* kPassword = "Session-Window-7";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    SessionWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 3200, 900, kQuadrants));
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
  }

  // The host's pointer once it stopped moving.
  std::pair<int, int> host_pointer() {
    std::pair<int, int> last{-1, -1}, now{-2, -2};
    testsupport::wait_until(
        [&] {
          last = now;
          std::istringstream in(e2etest::run_x_tool(host_.display(), {"xdotool", "getmouselocation", "--shell"}).out);
          for (std::string l; std::getline(in, l);) {
            if (l.rfind("X=", 0) == 0) now.first = std::atoi(l.c_str() + 2);
            if (l.rfind("Y=", 0) == 0) now.second = std::atoi(l.c_str() + 2);
          }
          return now == last;
        },
        20s, 300ms);
    return now;
  }

  // The program connected to the host with the pointer off its window, once
  // the picture shows (the quadrant `colour` on the screen): the window's
  // place, or a failure of the test.
  Geometry connect_with_the_pointer_off(std::uint32_t colour) {
    move(2, 2);
    start_app({"--connect", host_.address(), "--password", kPassword});
    const std::string win = window("Remote Desktop - NorValis$");
    EXPECT_FALSE(win.empty()) << app_log();
    if (win.empty()) return {};
    const Geometry g = geometry(win);
    EXPECT_FALSE(g.x <= 2 && 2 < g.x + g.width && g.y <= 2 && 2 < g.y + g.height)
        << "the pointer rests on the window at " << g.x << "," << g.y;
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return e2etest::XScreen(local_.display()).count_near(colour) > 500; }, 60s, 100ms))
        << "no picture" << app_log() << host_.logs();
    return g;
  }

  // Where, along the local row `y` (or column `x`), the picture turns from
  // quadrant colour `a` to `b`; -1 when it does not.
  int boundary(bool alongRow, int at, std::uint32_t a, std::uint32_t b) {
    e2etest::XScreen screen(local_.display());
    const int n = alongRow ? 1280 : 800;
    int lastA = -1;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t px = alongRow ? screen.pixel(i, at) : screen.pixel(at, i);
      if (e2etest::colour_near(px, a, 40)) lastA = i;
      if (lastA >= 0 && i - lastA <= 3 && e2etest::colour_near(px, b, 40)) return i;
    }
    return -1;
  }

  e2etest::RealHost host_{"3200x900x24"};
};

TEST_F(SessionWindowHostTest, FullScreenIsTheWindowsOwnAndAJumpLandsOnThePointUnderThePointer) {
  move(2, 2);  // off the window until it shows the picture
  start_app({"--connect", host_.address(), "--password", kPassword});
  const std::string win = window("Remote Desktop - NorValis$");
  ASSERT_FALSE(win.empty()) << app_log();
  ASSERT_TRUE(testsupport::wait_until([&] { return boundary(true, 300, kQuadrants[0], kQuadrants[1]) >= 0 ||
                                                   boundary(true, 500, kQuadrants[2], kQuadrants[3]) >= 0 ||
                                                   e2etest::XScreen(local_.display()).count_near(kQuadrants[0]) > 500; },
                                      60s, 300ms))
      << "no picture" << app_log() << host_.logs();

  // The toolbar's full-screen button: the window manager makes the window
  // full screen (and the window covers the screen).
  auto full = wait_for("push button", "Fullscreen");
  ASSERT_TRUE(full) << app_log();
  click(*full);
  ASSERT_TRUE(testsupport::wait_until([&] { return wm_state(win).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; },
                                      20s, 100ms))
      << wm_state(win);
  Geometry g;
  EXPECT_TRUE(testsupport::wait_until([&] { g = geometry(win); return g.width == 1280 && g.height == 800; }, 20s, 100ms))
      << g.width << "x" << g.height;

  // Original scale, the picture following the pointer: after a jump of the
  // pointer the host's pointer is at the point of the picture under it.
  move(100, 400);
  host_pointer();
  const int px = 700, py = 420;
  move(px, py);  // one motion: a jump
  const auto [hx, hy] = host_pointer();
  // The picture at rest: where the host's monitors meet (x 1600) on a row
  // and where its top and bottom halves meet (y 450) on a column.
  const int bx = boundary(true, py + 40, kQuadrants[2], kQuadrants[3]);
  const int by = boundary(false, px + 40, kQuadrants[1], kQuadrants[3]);
  ASSERT_GE(bx, 0);
  ASSERT_GE(by, 0);
  EXPECT_NEAR(hx, 1600 + (px - bx), 3) << "the monitors meet at local x " << bx;
  EXPECT_NEAR(hy, 450 + (py - by), 3) << "the halves meet at local y " << by;

  // And back: the button now leaves full screen.
  auto leave = wait_for("push button", "Exit fullscreen");
  ASSERT_TRUE(leave);
  click(*leave);
  EXPECT_TRUE(testsupport::wait_until([&] { return wm_state(win).find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; },
                                      20s, 100ms))
      << wm_state(win);
}

// Closing a session window through the window manager (Alt+F4, a taskbar's
// close; here the request "wmctrl -c" sends) does what its close button
// does: the session ends on both sides (the host too says it closed), and
// the program goes on with its main window. For each kind of session
// window that connects as it opens.
TEST_F(SessionWindowHostTest, TheWindowManagersCloseEndsTheSessionOnBothSides) {
  start_app({});
  ASSERT_FALSE(window("^NorValis$").empty()) << app_log();
  const std::uint16_t port = host_.port();
  // How often the host logged `line` so far.
  const auto host_logged = [&](const std::string& line) {
    const std::string logs = host_.logs();
    int n = 0;
    for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
    return n;
  };
  struct Kind {
    const char* flag;
    const char* title;
  };
  // (A file-transfer session needs the host's connection manager, which
  // this host has none of: it closes such sessions itself.)
  for (const Kind& kind : {Kind{"--connect", "Remote Desktop"}, Kind{"--terminal", "^[^ ]+ - NorValis$"}}) {
    SCOPED_TRACE(kind.flag);
    const int logins = host_logged("Start cm"), closed = host_logged("Connection closed");
    const std::string win = hand_over({kind.flag, host_.address(), "--password", kPassword}, kind.title);
    ASSERT_FALSE(win.empty()) << app_log();
    // Logged in: both ends of the connection are up and the host has sent
    // for its connection manager.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto ends = testsupport::established_tcp(port);
          return ends.local >= 1 && ends.remote >= 1 && host_logged("Start cm") > logins;
        },
        60s, 200ms))
        << app_log() << host_.logs();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2etest::ask_window_manager_to_close(local_.display(), win));
    testsupport::TcpEnds ends;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          ends = testsupport::established_tcp(port);
          return ends.local == 0 && ends.remote == 0;
        },
        30s, 50ms))
        << "host side " << ends.local << ", client side " << ends.remote << "\n"
        << app_log();
    std::printf("%s: both ends closed %lld ms after the close request\n", kind.flag,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    EXPECT_TRUE(testsupport::wait_until([&] { return host_logged("Connection closed") > closed; }, 30s, 200ms));
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return x({"xdotool", "search", "--onlyvisible", "--name", kind.title}).empty(); }, 20s, 100ms));
    ASSERT_TRUE(app_->running()) << app_log();
    EXPECT_FALSE(x({"xdotool", "search", "--onlyvisible", "--name", "^NorValis$"}).empty());
  }
}

// The picture reaches the window both ways the core can hand it over:
// straight from the decoder into the window's texture (the default), and,
// with texture rendering turned off, through the core's frame store that the
// window copies from. The host's screen is still, so a first picture lost
// on the way would never be replaced.
TEST_F(SessionWindowHostTest, ThePictureArrivesThroughTheTextureAndWithTextureRenderingOff) {
  const auto cfg = home_.path() / ".config/norvalis";
  std::filesystem::create_directories(cfg);
  for (const auto& [value, texture] : std::vector<std::pair<std::string, bool>>{{"", true}, {"N", false}}) {
    SCOPED_TRACE("use-texture-render \"" + value + "\"");
    std::ofstream(cfg / "NorValis_local.toml") << "[options]\nuse-texture-render = \"" << value << "\"\n";
    std::error_code ec;
    std::filesystem::remove_all(home_.path() / ".local/share/logs", ec);
    start_app({"--connect", host_.address(), "--password", kPassword});
    ASSERT_FALSE(window("Remote Desktop - NorValis$").empty()) << app_log();
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return e2etest::XScreen(local_.display()).count_near(kQuadrants[0]) > 500; }, 60s, 300ms))
        << "no picture" << app_log() << host_.logs();
    std::string logs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path() / ".local/share/logs", ec))
      if (e.is_regular_file()) logs += testsupport::read_file(e.path());
    EXPECT_NE(logs.find(std::string("use texture render: ") + (texture ? "true" : "false")), std::string::npos)
        << logs;
    app_->signal(SIGTERM);
    app_->wait(10s);
  }
}

// The first picture does not wait for the keyboard grab: with the pointer
// off the window the picture shows while the keyboard stays free, and the
// grab follows once the pointer enters the picture.
TEST_F(SessionWindowHostTest, TheFirstPictureShowsWithoutTheKeyboardGrabThatFollowsThePointerIn) {
  const Geometry g = connect_with_the_pointer_off(kQuadrants[0]);
  if (HasFailure()) return;
  EXPECT_FALSE(e2etest::keyboard_taken(local_.display())) << "the keyboard was taken before the pointer came in";
  move(g.x + g.width / 2, g.y + g.height / 2);
  move(g.x + g.width / 2 + 1, g.y + g.height / 2);
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::keyboard_taken(local_.display()); }, 20s, 50ms))
      << "no keyboard grab once the pointer is over the picture" << app_log();
}

// The remote view types into the peer while it has the keyboard focus,
// wherever the pointer rests: the keyboard grab that follows the pointer in
// gives the keys back as the pointer leaves, and the view sends them itself.
TEST_F(SessionWindowHostTest, KeysReachThePeerWhileTheViewHasTheFocusWithThePointerOutside) {
  testsupport::TestWindow target(host_.display());
  ASSERT_TRUE(target.ok());
  const Geometry g = connect_with_the_pointer_off(kQuadrants[1]);
  if (HasFailure()) return;
  // In, so the view takes the keyboard focus, and out again.
  move(g.x + g.width / 2, g.y + g.height / 2);
  move(g.x + g.width / 2 + 1, g.y + g.height / 2);
  ASSERT_TRUE(testsupport::wait_until([&] { return e2etest::keyboard_taken(local_.display()); }, 20s, 50ms))
      << app_log();
  move(2, 2);
  ASSERT_TRUE(testsupport::wait_until([&] { return !e2etest::keyboard_taken(local_.display()); }, 20s, 50ms))
      << app_log();
  target.focus();
  target.drain(50ms);
  x({"xdotool", "type", "--delay", "40", "abc"});
  std::string got;
  testsupport::wait_until([&] { return (got += target.drain(50ms)).size() >= 3; }, 20s, 10ms);
  EXPECT_EQ(got, "abc") << app_log() << host_.logs();
}

// A start for a session puts the session's picture first: its window,
// coming back maximised as the user left it, shows before its placing is
// done (the maximised state, applied again later on the shown window, is
// not waited for), and the hidden main window builds its pages only after
// the first picture is painted. The pointer rests where the window opens,
// so the keyboard grab comes as the window maps. The order is read from
// the program's start timeline (on with the core's trace records).
TEST_F(SessionWindowHostTest, AStartForASessionPaintsThePictureBeforeTheRestOfItsSetUp) {
  const auto cfg = home_.path() / ".config/norvalis";
  std::filesystem::create_directories(cfg);
  std::ofstream(cfg / "NorValis_local.toml")
      << "[ui_options]\nwm_RemoteDesktop = '{\"width\":900.0,\"height\":600.0,\"offsetWidth\":40.0,"
         "\"offsetHeight\":40.0,\"isMaximized\":true,\"isFullscreen\":false}'\n";
  move(640, 400);
  start_app({"--connect", host_.address(), "--password", kPassword}, {{"SPDLOG_LEVEL", "info,libnorvalis::client=trace"}});
  const std::string win = window("Remote Desktop - NorValis$");
  ASSERT_FALSE(win.empty()) << app_log();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return e2etest::XScreen(local_.display()).count_near(kQuadrants[0]) > 500; }, 60s, 50ms))
      << "no picture" << app_log() << host_.logs();
  EXPECT_NE(wm_state(win).find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << wm_state(win);
  // Where the timeline first has `what`.
  const auto at = [&](const std::string& log, const std::string& what) { return log.find("start timeline: " + what + " "); };
  std::string log;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        log = app_log();
        return at(log, "window 1 placed") != std::string::npos && at(log, "window 0 built") != std::string::npos;
      },
      30s, 50ms))
      << log;
  ASSERT_NE(at(log, "window 1 shown"), std::string::npos) << log;
  ASSERT_NE(at(log, "first picture painted"), std::string::npos) << log;
  EXPECT_LT(at(log, "window 1 shown"), at(log, "window 1 placed")) << "the window waited for its placing to end" << log;
  EXPECT_LT(at(log, "first picture painted"), at(log, "window 0 built"))
      << "the hidden main window's pages came ahead of the picture" << log;
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::keyboard_taken(local_.display()); }, 20s, 50ms))
      << "no keyboard grab with the pointer over the picture" << app_log();
}

// A viewer started with the host's first start logs in while the host may
// still time its encoders at its screen's size: the session's picture does
// not wait for that timing, and the timing uses no encoder while the
// session encodes: the speeds are in before the session's encoder is made,
// or not for as long as the session lasts.
TEST_F(SessionWindowHostTest, TheFirstPictureDoesNotWaitForTheStartUpSpeedTest) {
  move(2, 2);
  start_app({"--connect", host_.address(), "--password", kPassword});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return e2etest::XScreen(local_.display()).count_near(kQuadrants[0]) > 500; }, 60s, 100ms))
      << "no picture" << app_log() << host_.logs();
  const std::string logs = host_.logs();
  const auto timed = logs.find("encode speeds at 3200x900 on ");
  const auto made = logs.find("new encoder: ");
  const bool during = logs.find("the encode speed test is under way: it waits while this run encodes") != std::string::npos;
  ASSERT_NE(made, std::string::npos) << logs;
  if (during) {
    EXPECT_EQ(timed, std::string::npos) << "the speed test timed its encoders beside the session" << logs;
  } else {
    EXPECT_LT(timed, made) << logs;
  }
}

}  // namespace
