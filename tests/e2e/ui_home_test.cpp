// The home page in the real program: the norvalis UI with the real core on
// the X server of a real host server (same user, same home), registered
// with the test rendezvous server. xdotool clicks, the X server's clipboard
// and screen pixels are read back. The last test drives this machine's
// pointer from a real client session over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session.h"
#include "login_watch.h"
#include "real_host.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "x11_window.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "ui_program.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessOptions;
using e2etest::LoginWatch;
using e2etest::XScreen;

// Colours of the dark sidebar (the same in both themes), as drawn.
constexpr std::uint32_t kPanel = 0x141113;
constexpr std::uint32_t kLink = 0xE48A99;

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  return s;
}

// An ID as the home page shows it: digits in groups of three from the end.
std::string grouped(const std::string& id) {
  std::string out;
  const std::size_t first = id.size() % 3 == 0 ? 3 : id.size() % 3;
  out = id.substr(0, first);
  for (std::size_t i = first; i < id.size(); i += 3) out += " " + id.substr(i, 3);
  return out;
}

double brightness(std::uint32_t rgb) { return ((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF); }

class UiHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword, {{"key", srv_.key()}, {"custom-rendezvous-server", srv_.address()}});
    ASSERT_TRUE(st) << st.error();
    x_ = std::make_unique<XScreen>(host_.display());
    ASSERT_TRUE(x_->ok());
  }

  void TearDown() override {
    // NORVALIS_UI_SHOTS names a folder for a screenshot of the end of each test.
    if (const char* dir = std::getenv("NORVALIS_UI_SHOTS"); dir && ui_)
      shot(std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    if (ui_) {
      ui_->signal(SIGTERM);
      auto r = ui_->wait(10s);
      if (std::getenv("NORVALIS_UI_SHOTS")) std::cerr << r.out << r.err;
    }
  }

  // The UI of the host's user on the host's screen.
  void start_ui() {
    testsupport::ProcessOptions o = e2etest::ui_process_options(host_.home(), host_.display());
    ui_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, o);
    std::string id = xdo({"search", "--sync", "--onlyvisible", "--name", "^norvalis$"});
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    std::istringstream in(xdo({"getwindowgeometry", "--shell", id}));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) wx_ = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) wy_ = std::stoi(l.substr(2));
      if (l.rfind("HEIGHT=", 0) == 0) wh_ = std::stoi(l.substr(7));
      if (l.rfind("WIDTH=", 0) == 0) ww_ = std::stoi(l.substr(6));
    }
    // The home page sits in the main window's tab page, below the tab bar:
    // the corner of its sidebar, once drawn, is the origin of the page's
    // coordinates below.
    int ox = -1, oy = -1;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          for (int y = 0; y < 120 && oy < 0; ++y)
            if (at(20, y) == kPanel) oy = y;
          if (oy < 0) return false;
          for (int x = 0; x < 20 && ox < 0; ++x)
            if (at(x, oy + 20) == kPanel) ox = x;
          return ox >= 0;
        },
        60s, 100ms))
        << "the home page's sidebar is not drawn";
    int bottom = wh_ - 1;  // the window's frame may leave a margin below
    while (bottom > oy && at(20, bottom) != kPanel) --bottom;
    wx_ += ox;
    wy_ += oy;
    ww_ -= 2 * ox;
    wh_ = bottom + 1 - oy;
    find_password_row();
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    o.timeout = 30s;
    return testsupport::run_process(argv, o).out;
  }
  void click(int x, int y, int times = 1) {
    xdo({"mousemove", std::to_string(wx_ + x), std::to_string(wy_ + y), "click", "--repeat", std::to_string(times),
         "--delay", "60", "1"});
  }
  std::uint32_t at(int x, int y) { return x_->pixel(wx_ + x, wy_ + y); }
  void shot(const std::string& path) {
    ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    o.timeout = 30s;
    testsupport::run_process({"/usr/bin/import", "-window", "root", path}, o);
  }

  // What the clipboard holds after `action`, once it changed from `before`.
  std::string copied_after(const std::function<void()>& action, const std::string& before = "") {
    std::string now;
    testsupport::wait_until(
        [&] {
          action();
          now = x_->clipboard();
          return !now.empty() && now != before;
        },
        20s, 500ms);
    return now;
  }

  // The fixed places of the sidebar (280 wide) in the window.
  static constexpr int kCopyX = 242, kCopyY = 203;  // the ID's copy button
  static constexpr int kPasswordX = 40;
  // The password's box sits below the ID, whose text takes one line or two
  // (a long ID wraps), so its place is found: its left border is the only
  // upright line in the sidebar's text column taller than a letter.
  int password_y_ = 347;
  void find_password_row() {
    for (int x = 20; x <= 30; ++x) {
      int run = 0;
      for (int y = kCopyY + 20; y < wh_ - 60; ++y) {
        run = is_panel(at(x, y)) ? 0 : run + 1;
        if (run == 30) {
          password_y_ = y - run + 1 + 18;
          return;
        }
      }
    }
  }
  static bool is_panel(std::uint32_t p) {
    return std::abs(int((p >> 16) & 0xFF) - 0x14) + std::abs(int((p >> 8) & 0xFF) - 0x11) +
               std::abs(int(p & 0xFF) - 0x13) < 12;
  }
  // The password's box is as wide as its text, and its buttons follow it:
  // its right end is found on its top border line.
  int password_box_right() {
    int top = -1;
    for (int y = password_y_ - 30; y < password_y_ && top < 0; ++y)
      if (!is_panel(at(60, y))) top = y;
    int right = -1;
    for (int x = 24; x < 276; ++x)
      if (!is_panel(at(x, top))) right = x;
    return right;
  }
  // The centre of the n-th button after the box (0 reveal, 1 refresh, 2 change).
  int password_button(int n) { return password_box_right() + 1 + 6 + 13 + 26 * n; }
  // The pixels of the password's text inside its box.
  std::vector<std::uint32_t> password_text() {
    std::vector<std::uint32_t> row;
    const int right = password_box_right();
    for (int x = 26; x < right - 1; ++x) row.push_back(at(x, password_y_));
    return row;
  }
  int footerY() const { return wh_ - 27; }

  static constexpr const char* kPassword = "Home-Pass-4";
  e2etest::RealHost host_{"1280x800x24"};
  testsupport::TestRendezvousServer srv_;
  std::unique_ptr<XScreen> x_;
  std::unique_ptr<Child> ui_;
  int wx_ = 0, wy_ = 0, ww_ = 0, wh_ = 0;
};

TEST_F(UiHome, ShowsTheIdAndTheMaskedPasswordThatRevealAndRefreshChange) {
  ASSERT_NO_FATAL_FAILURE(start_ui());
  const std::string id = trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());

  // Copy puts the ID as shown (in groups of three) on the clipboard, with a toast.
  const std::uint32_t toastSpot = at(ww_ / 2, wh_ * 8 / 10 - 12);
  EXPECT_EQ(copied_after([&] { click(kCopyX, kCopyY); }), grouped(id));
  EXPECT_NE(at(ww_ / 2, wh_ * 8 / 10 - 12), toastSpot) << "no toast";

  // The one-time password is masked: bullets, never the password's letters.
  std::string password = copied_after([&] { click(kPasswordX, password_y_, 2); }, grouped(id));
  ASSERT_NE(password, "-");
  ASSERT_GE(password.size(), 6u);
  auto passwordRow = [&] { return password_text(); };
  const auto masked = passwordRow();
  click(password_button(0), password_y_);
  ASSERT_TRUE(testsupport::wait_until([&] { return passwordRow() != masked; }, 10s, 100ms));
  const auto revealed = passwordRow();

  // Refresh: the core makes a new password, which the page shows.
  click(password_button(1), password_y_);
  ASSERT_TRUE(testsupport::wait_until([&] { return passwordRow() != revealed; }, 20s, 200ms));
  const std::string fresh = copied_after([&] { click(kPasswordX, password_y_, 2); }, password);
  EXPECT_NE(fresh, password);
  EXPECT_EQ(fresh.size(), password.size());
}

TEST_F(UiHome, StatusLineFollowsTheService) {
  ASSERT_NO_FATAL_FAILURE(start_ui());
  // "Ready": the green dot, no link.
  auto dot = [&] { return at(27, footerY()); };
  auto link_shown = [&] {
    for (int x = 60; x < 240; ++x)
      if (at(x, footerY()) == kLink) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::wait_until([&] {
    const auto d = dot();
    return ((d >> 8) & 0xFF) > ((d >> 16) & 0xFF) + 40;
  }, 60s, 200ms)) << std::hex << dot() << host_.logs();
  EXPECT_FALSE(link_shown());

  // Stopping the service shows it within about a second, with "Start service".
  auto r = host_.command({"--option", "stop-service", "Y"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(testsupport::wait_until(link_shown, 5s, 100ms));
  const auto stopped = dot();
  EXPECT_GT((stopped >> 16) & 0xFF, (stopped >> 8) & 0xFF) << std::hex << stopped;

  // "Start service" turns it on again.
  int link = -1;
  for (int x = 60; x < 240 && link < 0; ++x)
    if (at(x, footerY()) == kLink) link = x;
  click(link + 4, footerY());
  EXPECT_TRUE(testsupport::wait_until([&] { return !link_shown(); }, 10s, 100ms));
}

}  // namespace

namespace {

namespace cfg = vexo_common::config;

class UiHomeRemote : public UiHome {
 protected:
  void SetUp() override {
    UiHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The client side lives in this process, with a home and a screen of its own.
    ASSERT_TRUE(local_x_.ok());
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", local_x_.display()));
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    if (session_) session_->close_and_join();
    session_.reset();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    UiHome::TearDown();
  }
  // Logs in with the one-time password the home page shows.
  void connect(const std::string& password) {
    session_.emplace(client::Session::add({host_.address(), client::DEFAULT_CONN, password, false, {}, {}, ""}));
    session_->ui_handler().add_window({1}, watch_.handler());
    session_->start();
    ASSERT_TRUE(watch_.logged_in()) << host_.logs();
  }
  // The remote user moves this machine's pointer along a line, in steps.
  void remote_move(int x0, int y0, int x1, int y1) {
    const int steps = 20;
    for (int i = 0; i <= steps; ++i) {
      client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), wx_ + x0 + (x1 - x0) * i / steps,
                         wy_ + y0 + (y1 - y0) * i / steps, false, false, false, false, *session_);
      std::this_thread::sleep_for(10ms);
    }
  }
  void remote_click(int x, int y) {
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), wx_ + x, wy_ + y, false, false, false, false,
                       *session_);
    client::send_mouse(client::mouse_mask(client::kMouseTypeDown, 1), wx_ + x, wy_ + y, false, false, false, false,
                       *session_);
    client::send_mouse(client::mouse_mask(client::kMouseTypeUp, 1), wx_ + x, wy_ + y, false, false, false, false,
                       *session_);
  }
  // The right pane's canvas, halved by the mask while the page is blocked.
  bool masked() { return brightness(at(600, 300)) < 0.7 * canvas_; }

  testsupport::Xvfb local_x_{{"320x240x24"}};
  testsupport::TempDir client_home_{"nv-e2e-ui-home"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  LoginWatch watch_;
  std::optional<client::Session> session_;
  double canvas_ = 0;
};

TEST_F(UiHomeRemote, RemotePointerBlocksTheHomePageUnlessAccessIsFull) {
  ASSERT_NO_FATAL_FAILURE(start_ui());
  canvas_ = brightness(at(600, 300));
  // The password the page shows is the one the host accepts.
  const std::string password = copied_after([&] { click(kPasswordX, password_y_, 2); });
  const int reveal = password_button(0);
  // The reveal button's icon (an open eye while the password is hidden).
  auto reveal_icon = [&] {
    std::vector<std::uint32_t> px;
    for (int y = password_y_ - 6; y <= password_y_ + 6; ++y)
      for (int x = reveal - 7; x <= reveal + 7; ++x) px.push_back(at(x, y));
    return px;
  };
  const auto eye = reveal_icon();
  // The local pointer leaves the window, and the "Copied" toast goes.
  xdo({"mousemove", std::to_string(wx_ + 400), std::to_string(wy_ + wh_ + 100)});
  ASSERT_TRUE(testsupport::wait_until([&] { return brightness(at(ww_ / 2, wh_ * 8 / 10 - 12)) == canvas_; }, 10s));
  ASSERT_NO_FATAL_FAILURE(connect(password));

  // Entering the page with the remote pointer blocks it under the mask.
  remote_move(400, wh_ + 100, 400, 300);
  ASSERT_TRUE(testsupport::wait_until([&] { return masked(); }, 10s, 50ms)) << std::hex << at(600, 300);
  // Its clicks are ignored: the reveal button does nothing.
  remote_click(reveal, password_y_);
  EXPECT_FALSE(testsupport::wait_until([&] { return !masked(); }, 1s, 50ms));
  // Leaving clears the block at once; the password is still hidden.
  remote_move(reveal, password_y_, 400, wh_ + 100);
  ASSERT_TRUE(testsupport::wait_until([&] { return !masked(); }, 10s, 50ms));
  EXPECT_EQ(reveal_icon(), eye);

  // With full access the remote user may change settings: no block, once
  // the UI has the new option (entering again until it does).
  auto r = host_.command({"--option", "access-mode", "full"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const bool unblocked = testsupport::wait_until(
      [&] {
        remote_move(400, wh_ + 100, 400, 300);
        const bool blocked = testsupport::wait_until([&] { return masked(); }, 1s, 50ms);
        remote_move(400, 300, 400, wh_ + 100);
        testsupport::wait_until([&] { return !masked(); }, 5s, 50ms);
        return !blocked;
      },
      20s, 10ms);
  EXPECT_TRUE(unblocked);
}

}  // namespace
