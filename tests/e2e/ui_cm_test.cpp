// The connection-manager window end to end: the real host server with
// "approve-mode" "click", run by a user of its own on an X server with a
// window manager, and the core's client session in this process dialling the
// host by address. The client's login makes the host start its own
// `norvalis --cm` with the real UI application; the owner's click on the
// window's Accept button admits the client, which then gets its first
// picture; switching the keyboard/mouse permission off stops the client's
// pointer at the host's X server; a chat message from the client widens the
// window for the side page. The window's controls are found by their
// accessible names on the test's own accessibility bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "client_home.h"
#include "user_host.h"
#include "session_window.h"
#include "stand_in_host.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"
#include "x11_picture.h"
#include "ui_program.h"

// Last: Xlib defines macros (Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

namespace {

namespace cfg = vexo_common::config;
namespace fs = std::filesystem;
using client::Session;
using Window = e2etest::SessionWindow;

constexpr int kScreenW = 1280, kScreenH = 800;
constexpr std::uint32_t kUiCmColours[4] = {0x204060, 0x206040, 0x402060, 0x606020};

struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
};

// Pixels of a screen area, read through Xlib: the theme's canvas.
class Shot {
 public:
  Shot(const std::string& display, int x, int y, int w, int h) : x_(x), y_(y), w_(w), h_(h) {
    // A window that is moving may lie partly off the screen: read only what
    // is on it, and let a failed read count as nothing read.
    x_ = x = std::clamp(x, 0, kScreenW - 1);
    y_ = y = std::clamp(y, 0, kScreenH - 1);
    w_ = w = std::clamp(w, 1, kScreenW - x);
    h_ = h = std::clamp(h, 1, kScreenH - y);
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (img) {
      px_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) px_[static_cast<std::size_t>(j * w + i)] = XGetPixel(img, i, j) & 0xFFFFFF;
      XDestroyImage(img);
    }
    XCloseDisplay(dpy);
  }
  // How many pixels of the area show exactly `rgb`.
  long count(unsigned long rgb) const { return static_cast<long>(std::count(px_.begin(), px_.end(), rgb)); }

 private:
  int x_, y_, w_, h_;
  std::vector<unsigned long> px_;
};

class UiConnectionManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kScreenW, kScreenH, kUiCmColours));
    testsupport::ProcessOptions wm;
    wm.env["DISPLAY"] = host_.display();
    wm.env["HOME"] = wm_home_.path().string();
    openbox_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/openbox"}, wm);
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto st = host_.start({{"approve-mode", "click"}}, bus_.program_env());
    ASSERT_TRUE(st) << st.error();
    client_.emplace();
  }
  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    if (openbox_) {
      openbox_->signal(SIGTERM);
      openbox_->wait(std::chrono::seconds(5));
    }
    client_.reset();
  }

  Session connect(Window& w, client::ConnType type = client::DEFAULT_CONN) {
    Session s = Session::add(client::make_client_context(), {host_.address(), type, "", false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    return s;
  }

  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(host_.display(), args, std::chrono::seconds(20)).out;
  }

  // The visible window of the connection manager that the host started,
  // once there is one.
  std::string cm_window() {
    std::string id;
    testsupport::wait_until(
        [&] {
          const pid_t cm = host_.cm_pid();
          if (cm == 0) return false;
          std::istringstream in(x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(cm)}));
          std::getline(in, id);
          return !id.empty();
        },
        std::chrono::seconds(30));
    return id;
  }
  // Where the host's X server has its pointer.
  std::pair<int, int> host_pointer() {
    std::istringstream in(x({"xdotool", "getmouselocation", "--shell"}));
    int px = -1, py = -1;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) px = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) py = std::stoi(l.substr(2));
    }
    return {px, py};
  }
  Geometry geometry(const std::string& window) {
    Geometry g;
    std::istringstream in(x({"xwininfo", "-id", window}));
    for (std::string l; std::getline(in, l);) {
      auto num = [&](const char* key, int& out) {
        if (auto at = l.find(key); at != std::string::npos) out = std::atoi(l.c_str() + at + std::strlen(key));
      };
      num("Absolute upper-left X:", g.x);
      num("Absolute upper-left Y:", g.y);
      num("Width:", g.w);
      num("Height:", g.h);
    }
    return g;
  }
  // ---- controls by accessible name ----
  using Node = e2etest::AccessibleNode;
  // The first node on the screen of that role and name, below `below` (a
  // screen row) where given.
  std::optional<Node> find(const std::string& role, const std::string& name, int below = -1) const {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && n.name == name && n.y > below) return n;
    return std::nullopt;
  }
  std::optional<Node> wait_for(const std::string& role, const std::string& name,
                               std::chrono::seconds within = std::chrono::seconds(20), int below = -1) const {
    std::optional<Node> got;
    testsupport::wait_until([&] { return (got = find(role, name, below)).has_value(); }, within,
                            std::chrono::milliseconds(100));
    return got;
  }
  // The tab strip: each client's tab, left to right.
  std::vector<Node> tabs() const {
    std::vector<Node> out;
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == "page tab") out.push_back(n);
    std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) { return a.x < b.x; });
    return out;
  }
  // An unread badge on the strip (its count as the label); none when no
  // tab shows one.
  std::optional<Node> badge() const {
    const auto t = tabs();
    if (t.empty()) return std::nullopt;
    for (const auto& n : bus_.tree())
      if (n.showing && n.role == "label" && !n.name.empty() &&
          std::all_of(n.name.begin(), n.name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }) &&
          std::abs(n.centre_y() - t.front().centre_y()) <= 8)
        return n;
    return std::nullopt;
  }
  // Brings the window up and clicks the waiting card's Accept; false when
  // none showed. With `tab`, that tab of the strip is selected first.
  bool click_accept(const std::string& win, std::optional<std::size_t> tab = std::nullopt) {
    std::optional<Node> accept;
    testsupport::wait_until(
        [&] {
          x({"xdotool", "windowactivate", "--sync", win});
          // The window is mapped where the manager first puts it, then moved
          // to the top right: a button's place read before the move is not
          // where it is drawn.
          const Geometry g = geometry(win);
          if (g.y != 0 || g.x + g.w != kScreenW) return false;
          if (tab) {
            const auto t = tabs();
            if (t.size() <= *tab) return false;
            click(t[*tab]);
          }
          accept = find("push button", "Accept");
          return accept.has_value();
        },
        std::chrono::seconds(20));
    if (!accept) {
      screenshot("cm-no-accept");
      return false;
    }
    click(*accept);
    return true;
  }
  // The owner clicks Accept (on the given tab) until the client is logged in:
  // on a busy machine the tab may switch between the look and the click, or
  // the click be lost, and the owner would click again.
  bool admit(const std::string& win, Window& w, std::optional<std::size_t> tab) {
    const auto logged_in = [](const Window& w) { return w.has("peer_info"); };
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click_accept(win, tab)) {
        // No Accept any more: the last click's admission may still come.
        if (attempt == 0) return false;
        break;
      }
      if (w.wait(logged_in, std::chrono::seconds(15))) return true;
    }
    return w.wait(logged_in, std::chrono::seconds(15));
  }
  // The seconds the card has counted its session, read as a screen reader
  // reads it, whether or not the window is minimised; -1 without a card.
  int card_seconds() const {
    int most = -1;
    for (const auto& n : bus_.tree()) {
      int h = 0, m = 0, sec = 0;
      char rest = 0;
      if (n.role == "label" && std::sscanf(n.name.c_str(), "%d:%d:%d%c", &h, &m, &sec, &rest) == 3)
        most = std::max(most, h * 3600 + m * 60 + sec);
    }
    return most;
  }
  // A login the owner just admitted minimises the window 3 s later: the
  // card counts past that before the test brings the window back to work
  // in it.
  bool wait_past_self_minimise() {
    const int from = card_seconds();
    return testsupport::wait_until([&] { return card_seconds() >= from + 4; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(200));
  }
  void screenshot(const std::string& name) {
    if (const char* dir = std::getenv("NORVALIS_TEST_SCREENSHOTS"))
      x({"import", "-window", "root", (fs::path(dir) / (name + ".png")).string()});
  }

  e2etest::AtspiBus bus_;
  e2etest::UserHost host_{"1280x800x24"};
  e2etest::Clicker click{bus_, [this] { return host_.display(); }};
  testsupport::TempDir wm_home_{"nv-e2e-cm-wm"};
  std::optional<e2etest::ClientHome> client_;
  std::unique_ptr<testsupport::Child> openbox_;
  std::vector<Session> sessions_;
};

TEST_F(UiConnectionManager, TheOwnersClickOnAcceptAdmitsTheClient) {
  Window w;
  Session s = connect(w);
  // The login waits for the owner: the window shows the card at the top right.
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); }, std::chrono::seconds(60)))
      << w.dump() << host_.logs();
  const std::string win = cm_window();
  ASSERT_FALSE(win.empty()) << host_.logs();
  Geometry g;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        g = geometry(win);
        return g.w == 300 && g.h == 490 && g.x == kScreenW - 300 && g.y == 0;
      },
      std::chrono::seconds(20)))
      << g.x << "," << g.y << " " << g.w << "x" << g.h;
  EXPECT_FALSE(w.has("peer_info"));

  // Accept at the bottom of the card.
  auto accept = wait_for("push button", "Accept");
  screenshot("cm-waiting");
  ASSERT_TRUE(accept) << "no Accept button found\n" << e2etest::describe(bus_.tree());
  EXPECT_GT(accept->y, g.y + g.h - 70);
  // Clicked again should a loaded machine lose the click.
  ASSERT_TRUE(admit(win, w, std::nullopt)) << w.dump() << host_.logs();
  EXPECT_TRUE(e2etest::ask_until_picture(s, w, 20)) << "no decoded picture after the accept\n" << host_.logs();
  screenshot("cm-connected");
  // The Accept minimises the window; minimised, it still holds the card,
  // which counts the session's time for a screen reader.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return x({"xprop", "-id", win, "WM_STATE"}).find("Iconic") != std::string::npos; },
      std::chrono::seconds(20)))
      << x({"xprop", "-id", win, "WM_STATE"});
  screenshot("cm-minimised");
  EXPECT_TRUE(testsupport::wait_until([&] { return card_seconds() >= 5; }, std::chrono::seconds(60)))
      << e2etest::describe(bus_.tree());
  EXPECT_NE(x({"xprop", "-id", win, "WM_STATE"}).find("Iconic"), std::string::npos)
      << x({"xprop", "-id", win, "WM_STATE"});
  // The client's pointer reaches the host's X server.
  const auto move = [&](int px, int py) {
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), px, py, false, false, false, false, s);
  };
  move(31, 23);
  EXPECT_TRUE(testsupport::wait_until([&] { return host_pointer() == std::pair{31, 23}; }, std::chrono::seconds(10)))
      << host_pointer().first << "," << host_pointer().second;

  // The owner takes the keyboard and mouse away with its tile on the board.
  // A click that lands while the window is still being raised is lost: the
  // tile is pressed again until the permission reaches the client, but only
  // while it still reads granted (a click the window took late, pressed
  // again, gave the keyboard back). Each press again comes from outside the
  // tile, as a hand would: pressed again where the lost click was, the tile
  // took none of five clicks in one of five loaded runs (its window on top
  // and active, no client holding the pointer); the pointer's arrival over
  // it again takes the next one.
  const auto keyboardOff = [](const Window& w) {
    for (auto it = w.st->events.rbegin(); it != w.st->events.rend(); ++it)
      if (it->value("name", "") == "permission" && it->contains("keyboard")) return it->at("keyboard") == "false";
    return false;
  };
  bool tileFound = false;
  bool off = false;
  for (int attempt = 0; attempt < 5 && !off; ++attempt) {
    std::optional<Node> keyboard;
    testsupport::wait_until(
        [&] {
          x({"xdotool", "windowactivate", "--sync", win});
          return (keyboard = find("toggle button", "Enable keyboard/mouse")).has_value();
        },
        std::chrono::seconds(20));
    if (!keyboard) continue;
    tileFound = true;
    // A screen reader hears it granted before the click.
    if (attempt == 0) {
      EXPECT_TRUE(keyboard->checkable && keyboard->checked);
    }
    if (keyboard->checked) {
      if (attempt > 0) x({"xdotool", "mousemove", std::to_string(keyboard->x - 20), std::to_string(keyboard->y - 20)});
      click(*keyboard);
    }
    // Taken by the window, the tile reads off before the permission goes.
    testsupport::wait_until(
        [&] {
          const auto now = find("toggle button", "Enable keyboard/mouse");
          return keyboardOff(w) || (now && !now->checked);
        },
        std::chrono::seconds(5));
    off = w.wait(keyboardOff, std::chrono::seconds(5));
  }
  ASSERT_TRUE(tileFound) << "no keyboard tile found";
  ASSERT_TRUE(off) << w.dump() << host_.logs();

  // Now its pointer stops short of the host's X server. The chat message
  // below travels the same connection after it: once the window has widened
  // for the message, the move was handled (and dropped).
  move(37, 29);

  // A chat message from the client opens the side page: the window widens to
  // 700 at the same top-right corner, and the owner's reply reaches the client.
  jqb::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hello owner");
  s.send(client::cmd::SendMessage{chat});
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        g = geometry(win);
        return g.w == 700 && g.x == kScreenW - 700;
      },
      std::chrono::seconds(20)))
      << g.x << "," << g.y << " " << g.w << "x" << g.h;
  EXPECT_NE(host_pointer(), (std::pair{37, 29})) << "the client's pointer moved with the keyboard/mouse switched off";
  // The side page's message field.
  auto input = wait_for("text", "Write a message");
  ASSERT_TRUE(input) << e2etest::describe(bus_.tree());
  // The owner clicks into it until it has the keyboard.
  const auto inputFocused = [&] {
    for (const auto& n : bus_.tree())
      if (n.focused && n.role == "text" && n.name == "Write a message") return true;
    return false;
  };
  bool focused = false;
  for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
    x({"xdotool", "windowactivate", "--sync", win});
    if ((input = wait_for("text", "Write a message"))) click(*input);
    focused = testsupport::wait_until(inputFocused, std::chrono::seconds(5), std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(focused) << e2etest::describe(bus_.tree());
  x({"xdotool", "type", "--delay", "20", "hello peer"});
  x({"xdotool", "key", "Return"});
  EXPECT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "chat_client_mode" && e.value("text", "") == "hello peer") return true;
    return false;
  })) << w.dump() << host_.logs();
  screenshot("cm-chat");

  // Disconnect (under the card) ends the client's session. The card then
  // goes with its connection, or offers Close when the core keeps it
  // listed; either way the last card gone ends the connection manager.
  x({"xdotool", "windowactivate", win});
  auto disconnect = wait_for("push button", "Disconnect");
  ASSERT_TRUE(disconnect) << "no Disconnect button found\n" << e2etest::describe(bus_.tree());
  click(*disconnect);
  EXPECT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "msgbox" && e.value("text", "") == "Closed manually by the peer") return true;
    return false;
  })) << w.dump();
  std::optional<Node> close;
  testsupport::wait_until(
      [&] {
        if (host_.cm_pid() == 0) return true;
        g = geometry(win);
        // The card's Close, not the title strip's.
        close = find("push button", "Close", g.y + g.h / 2);
        return close.has_value();
      },
      std::chrono::seconds(20));
  screenshot("cm-closed");
  if (close && host_.cm_pid() != 0) click(*close);
  EXPECT_TRUE(testsupport::wait_until([&] { return host_.cm_pid() == 0; }, std::chrono::seconds(20)));
  s.close_and_join();
}

// The connection manager that the host starts follows the owner's desktop
// preference for a dark theme: its window paints the dark canvas.
// The window from the keyboard: Tab and Shift+Tab go round every control
// of the waiting client's card and the window's strip, each named as a
// screen reader can say it, and Enter on the focused Accept admits the
// client.
TEST_F(UiConnectionManager, TabReachesEveryControlAndEnterOnAcceptAdmitsTheClient) {
  Window w;
  Session s = connect(w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); }, std::chrono::seconds(60)))
      << w.dump() << host_.logs();
  const std::string win = cm_window();
  ASSERT_FALSE(win.empty()) << host_.logs();
  const auto accept = wait_for("push button", "Accept");
  ASSERT_TRUE(accept) << e2etest::describe(bus_.tree());
  x({"xdotool", "windowactivate", "--sync", win});
  const auto window = [&] {
    std::vector<Node> out;
    for (const auto& n : bus_.tree())
      if (n.app == accept->app) out.push_back(n);
    return out;
  };
  const e2etest::TabWalker walk(host_.display(), window);
  // The window opens with the keyboard on its first control.
  const std::string start = walk.current(std::chrono::seconds(20));
  ASSERT_FALSE(start.empty()) << "nothing focused in the new window\n" << e2etest::describe(bus_.tree());
  ASSERT_FALSE(start.empty()) << e2etest::describe(window());

  std::vector<std::string> order = walk.forward();
  ASSERT_GT(order.size(), 2u) << "Tab does not move the focus";
  EXPECT_TRUE(e2etest::came_round(order)) << "Tab does not come round: " << ::testing::PrintToString(order);
  // Shift+Tab takes the last Tab back.
  EXPECT_EQ(walk.after("shift+Tab", order.back()), order[order.size() - 2]) << "Shift+Tab does not go back";
  const auto nodes = window();
  EXPECT_EQ(e2etest::unreached_controls(nodes, order), "") << ::testing::PrintToString(order);
  EXPECT_EQ(e2etest::unspeakable_names(nodes), "");

  // Tab to Accept, then Enter.
  std::string at = walk.current();
  for (int i = 0; i < 40 && !at.starts_with("push button 'Accept'"); ++i) at = walk.after("Tab", at);
  ASSERT_TRUE(at.starts_with("push button 'Accept'")) << at;
  x({"xdotool", "key", "Return"});
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_.logs();
  ASSERT_TRUE(wait_past_self_minimise()) << e2etest::describe(bus_.tree());

  // The admitted client's card, and its chat page opened by a message: the
  // same round, every control reached and named.
  jqb::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hello owner");
  s.send(client::cmd::SendMessage{chat});
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        x({"xdotool", "windowactivate", "--sync", win});
        return geometry(win).w == 700 && find("push button", "Disconnect").has_value();
      },
      std::chrono::seconds(30)))
      << e2etest::describe(window());
  const std::string from = walk.current();
  ASSERT_FALSE(from.empty());
  std::vector<std::string> connected = walk.forward();
  EXPECT_TRUE(e2etest::came_round(connected)) << "Tab does not come round: " << ::testing::PrintToString(connected);
  const auto now = window();
  EXPECT_EQ(e2etest::unreached_controls(now, connected), "") << ::testing::PrintToString(connected);
  EXPECT_EQ(e2etest::unspeakable_names(now), "");
}

// The sockets a process holds, by inode ("socket:[N]" of its descriptors).
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

// The connection manager that the host starts for a waiting client holds
// none of the host's sockets: not the client's connection, not a listener,
// not the host's side of an IPC channel.
TEST_F(UiConnectionManager, TheConnectionManagerInheritsNoSocketOfTheHost) {
  Window w;
  Session s = connect(w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); }, std::chrono::seconds(60)))
      << w.dump() << host_.logs();
  ASSERT_FALSE(cm_window().empty()) << host_.logs();
  const pid_t cm = host_.cm_pid();
  ASSERT_GT(cm, 0);
  // The client still waits for the owner: its connection is open at the host.
  const std::set<std::string> host = socket_inodes(host_.pid());
  const std::set<std::string> child = socket_inodes(cm);
  ASSERT_FALSE(host.empty());
  ASSERT_FALSE(child.empty()) << "the connection manager has no socket: no window, no channel to the host";
  std::vector<std::string> shared;
  std::set_intersection(host.begin(), host.end(), child.begin(), child.end(), std::back_inserter(shared));
  EXPECT_EQ(shared, std::vector<std::string>{}) << "held by the host server and its connection manager";
}

TEST_F(UiConnectionManager, TheWindowFollowsADarkDesktop) {
  testsupport::write_file(host_.home() / ".config/gtk-3.0/settings.ini",
                          "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  Window w;
  Session s = connect(w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); }, std::chrono::seconds(60))) << host_.logs();
  const std::string win = cm_window();
  ASSERT_FALSE(win.empty()) << host_.logs();
  constexpr unsigned long kDarkCanvas = 0x131315;
  long dark = 0;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const Geometry g = geometry(win);
        dark = Shot(host_.display(), g.x, g.y, g.w, g.h).count(kDarkCanvas);
        return dark > 5000;
      },
      std::chrono::seconds(20)))
      << dark << " pixels of the dark canvas";
  screenshot("cm-dark");
}

// Two clients: while the owner types to the first one in its chat, a message
// from the second raises the unread badge on the second tab of the tab bar.
// One peer's session and file transfer show the same name on their tabs: a
// screen reader hears each with its kind.
TEST_F(UiConnectionManager, OnePeersTabsAreNamedWithTheirKind) {
  Window w1, w2;
  Session s1 = connect(w1);
  Session s2 = connect(w2, client::FILE_TRANSFER);
  std::vector<Node> t;
  ASSERT_TRUE(testsupport::wait_until([&] { return (t = tabs()).size() == 2; }, std::chrono::seconds(90)))
      << e2etest::describe(bus_.tree()) << host_.logs();
  std::vector<std::string> names;
  for (const auto& n : t) names.push_back(n.name);
  std::sort(names.begin(), names.end());
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(names[1], names[0] + ", Transfer file");
  s2.close_and_join();
  s1.close_and_join();
}

TEST_F(UiConnectionManager, ASecondClientsMessageRaisesItsBadgeWhileTheOwnerTypesToTheFirst) {
  Window w1, w2;
  Session s1 = connect(w1);
  ASSERT_TRUE(w1.wait([](const Window& w) { return w.has("msgbox"); }, std::chrono::seconds(60))) << host_.logs();
  const std::string win = cm_window();
  ASSERT_FALSE(win.empty()) << host_.logs();
  ASSERT_TRUE(admit(win, w1, std::nullopt)) << w1.dump() << host_.logs();
  ASSERT_TRUE(wait_past_self_minimise()) << e2etest::describe(bus_.tree());
  // The first client writes: the side page opens with its conversation.
  jqb::Message hello;
  hello.mutable_misc()->mutable_chat_message()->set_text("hello from one");
  s1.send(client::cmd::SendMessage{hello});
  Geometry g;
  ASSERT_TRUE(testsupport::wait_until([&] { return (g = geometry(win)).w == 700; }, std::chrono::seconds(20)))
      << g.w;

  Session s2 = connect(w2);
  ASSERT_TRUE(w2.wait([](const Window& w) { return w.has("msgbox"); }, std::chrono::seconds(60))) << host_.logs();
  // The first message's arrival selects its sender's tab once the side page
  // is open, which may come after the second client's tab was added: the
  // owner picks the second tab to answer it. A click that does not admit the
  // login (on a busy machine the tab may switch between the look and the
  // click, or the click be lost) is made again, as the owner would.
  ASSERT_TRUE(admit(win, w2, 1)) << w2.dump() << host_.logs();
  ASSERT_TRUE(wait_past_self_minimise()) << e2etest::describe(bus_.tree());

  // The owner selects the first tab and types into its chat input.
  x({"xdotool", "windowactivate", "--sync", win});
  auto t = tabs();
  ASSERT_EQ(t.size(), 2u) << e2etest::describe(bus_.tree());
  click(t[0]);
  auto input = wait_for("text", "Write a message");
  ASSERT_TRUE(input) << e2etest::describe(bus_.tree());
  click(*input);
  x({"xdotool", "type", "--delay", "20", "typing to one"});
  screenshot("cm-two-before");
  EXPECT_FALSE(badge()) << "a badge before any unread message";

  jqb::Message second;
  second.mutable_misc()->mutable_chat_message()->set_text("hello from two");
  s2.send(client::cmd::SendMessage{second});
  std::optional<Node> b;
  EXPECT_TRUE(testsupport::wait_until([&] { return (b = badge()).has_value(); }, std::chrono::seconds(20)))
      << host_.logs() << e2etest::describe(bus_.tree());
  screenshot("cm-two-badge");
  // On the second tab, right of the first one.
  t = tabs();
  if (b && t.size() == 2) {
    EXPECT_GT(b->x, t[0].x + t[0].width);
    EXPECT_EQ(b->name, "1");
  }
  s2.close_and_join();
  s1.close_and_join();
}

// The insecure-connection question in the real program: the UI on its own X
// server connects by address to a stand-in host that does not prove its
// identity, where this user pinned a key for that address before. The session
// window asks; Escape answers "Disconnect" and the window goes (and with it
// the program, its only window); Continue goes on to the host's password
// question.
class UiInsecureConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // The key this user saw at the last connection to the address (with the
    // peer's details, without which the list of recent peers drops a record).
    {
      testsupport::ScopedEnv home("HOME", home_.path().string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      cfg::PeerConfig peer = cfg::PeerConfig::load(host_.address());
      peer.info.platform = "Linux";
      peer.info.hostname = "stand-in";
      peer.options["direct-host-key"] = vexo_common::password_security::base64_encode(std::vector<std::uint8_t>(32, 7));
      peer.store(host_.address());
    }
    cfg::reset_for_tests();
  }
  void TearDown() override {
    if (ui_ && ui_->running()) {
      ui_->signal(SIGTERM);
      ui_->wait(std::chrono::seconds(10));
    }
  }

  void start_ui() {
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    ui_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string(), "--connect", host_.address()},
        o);
  }
  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(x_.display(), args, std::chrono::seconds(20)).out;
  }
  std::string session_window() {
    std::istringstream in(x({"xdotool", "search", "--onlyvisible", "--name", "127\\.0\\.0\\.1"}));
    std::string id;
    std::getline(in, id);
    return id;
  }
  std::string log() const { return ui_ ? ui_->stderr_so_far() : std::string(); }
  int asked() const {
    const std::string l = log(), needle = "[Session dialogs] insecure-connection-nocancel-hasclose";
    int n = 0;
    for (auto at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
    return n;
  }
  // The session window once it asks, with the pointer over it (no window
  // manager: the keyboard goes to the window under the pointer).
  Geometry wait_for_question() {
    EXPECT_TRUE(testsupport::wait_until([&] { return asked() == 1; }, std::chrono::seconds(60))) << log();
    std::string win;
    EXPECT_TRUE(testsupport::wait_until([&] { return !(win = session_window()).empty(); }, std::chrono::seconds(30)))
        << log();
    Geometry g;
    if (win.empty()) return g;
    std::istringstream in(x({"xwininfo", "-id", win}));
    for (std::string l; std::getline(in, l);) {
      auto num = [&](const char* key, int& out) {
        if (auto at = l.find(key); at != std::string::npos) out = std::atoi(l.c_str() + at + std::strlen(key));
      };
      num("Absolute upper-left X:", g.x);
      num("Absolute upper-left Y:", g.y);
      num("Width:", g.w);
      num("Height:", g.h);
    }
    x({"xdotool", "mousemove", std::to_string(g.x + 20), std::to_string(g.y + 60)});
    return g;
  }

  testsupport::Xvfb x_{{"1280x800x24"}};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return x_.display(); }};
  testsupport::TempDir home_{"nv-e2e-insecure"};
  testsupport::StandInHost host_;
  std::unique_ptr<testsupport::Child> ui_;
};

TEST_F(UiInsecureConnection, EscapeDisconnectsAndClosesTheTabContinueGoesOn) {
  // 1. Escape: "Disconnect". The client leaves the host, the session window
  // goes, and the program with its last window.
  start_ui();
  ASSERT_GT(wait_for_question().w, 0);
  x({"xdotool", "key", "Escape"});
  EXPECT_TRUE(testsupport::wait_until([&] { return session_window().empty(); }, std::chrono::seconds(20))) << log();
  EXPECT_TRUE(testsupport::wait_until([&] { return host_.ended() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(testsupport::wait_until([&] { return !ui_->running(); }, std::chrono::seconds(20))) << log();
  EXPECT_EQ(host_.logins(), 0);
  EXPECT_EQ(log().find("[Session dialogs] input-password"), std::string::npos) << log();

  // 2. Continue (left of "Disconnect"): the session goes on
  // to the host's password question in the same window.
  start_ui();
  const Geometry g = wait_for_question();
  ASSERT_GT(g.w, 0);
  // Its two answers, Continue left of Disconnect.
  std::optional<e2etest::AccessibleNode> go, disconnect;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto all = bus_.tree();
        go.reset();
        disconnect.reset();
        for (const auto& n : all) {
          if (!n.showing || n.width <= 0) continue;
          if (n.name == "Continue") go = n;
          if (n.name == "Disconnect") disconnect = n;
        }
        return go && disconnect;
      },
      std::chrono::seconds(20)))
      << "no Continue and Disconnect found\n" << e2etest::describe(bus_.tree());
  EXPECT_LT(go->x, disconnect->x);
  if (const char* dir = std::getenv("NORVALIS_TEST_SCREENSHOTS"))
    x({"import", "-window", "root", (fs::path(dir) / "insecure-question.png").string()});
  click(*go);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return log().find("[Session dialogs] input-password") != std::string::npos; }, std::chrono::seconds(30)))
      << log();
  EXPECT_FALSE(session_window().empty());
  EXPECT_EQ(host_.exchanges(), 2);
  EXPECT_EQ(host_.ended(), 1);
}

}  // namespace
