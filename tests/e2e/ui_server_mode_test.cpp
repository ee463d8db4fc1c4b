// The main window alone: `norvalis` without arguments, with no host server
// running for its user, runs that user's host server in its own process.
// Its home page shows the one-time password, reveals and refreshes it, and
// a client logs in with the password read from the window; its status line
// names what fails when the rendezvous server does not answer. The program
// runs as a user of its own (its main channel in an IPC folder of its own,
// so no host server of the machine answers it); its widgets are found by
// accessible name on the test's own accessibility bus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "login_watch.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"
#include "x11_picture.h"
#include "x11_window.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;
namespace cfg = vexo_common::config;

constexpr const char* kBullet = "\u2022";

class UiServerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }

  void start(const e2etest::UserHost::OptionList& options) {
    auto st = ui_.start_main_window(options, bus_.program_env());
    ASSERT_TRUE(st) << st.error();
  }

  // The main window's accessibles (the connection manager, once a client
  // logged in, is a program of its own on the same bus).
  std::vector<AccessibleNode> window() const {
    auto all = bus_.tree();
    const AccessibleNode* desk = e2etest::find_node(all, "label", "Your Desktop");
    if (!desk) return {};
    std::vector<AccessibleNode> out;
    for (const auto& n : all)
      if (n.app == desk->app) out.push_back(n);
    return out;
  }

  // The password board's value: the label just before its reveal button
  // ("Show password" while masked, "Hide password" once revealed). A read
  // made while the page is built again may miss the value's node, and the
  // label before the button is then the board's heading: no value then.
  static std::optional<std::string> password_shown(const std::vector<AccessibleNode>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].role != "push button" || (nodes[i].name != "Show password" && nodes[i].name != "Hide password"))
        continue;
      for (std::size_t j = i; j-- > 0;)
        if (nodes[j].role == "label")
          return nodes[j].name == "ONE-TIME PASSWORD" ? std::nullopt : std::optional<std::string>(nodes[j].name);
    }
    return std::nullopt;
  }

  // Waits for the revealed password other than `old`: a value of six
  // characters or more, none of them masked, read the same twice in a row
  // (the page built again in between may show a value for a moment).
  std::optional<std::string> revealed_password(const std::string& old = {}) {
    std::optional<std::string> last;
    std::optional<std::string> taken;
    testsupport::wait_until(
        [&] {
          const auto nodes = window();
          std::optional<std::string> shown = password_shown(nodes);
          if (!e2etest::find_node(nodes, "push button", "Hide password") || !shown || shown->size() < 6 ||
              shown->find(kBullet) != std::string::npos || *shown == "-" || *shown == old)
            shown.reset();
          if (shown && shown == last) taken = shown;
          last = shown;
          return taken.has_value();
        },
        30s, 200ms);
    return taken;
  }

  // The status line's text: the label between the status dot and the
  // settings button at the foot of the sidebar.
  static std::optional<std::string> status_shown(const std::vector<AccessibleNode>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].role != "push button" || nodes[i].name != "Settings") continue;
      for (std::size_t j = i; j-- > 0;)
        if (nodes[j].role == "label") return nodes[j].name;
    }
    return std::nullopt;
  }

  // The first of the push buttons named `names` where it is on the screen,
  // once it shows with its centre inside the window. The page may be built
  // again at any time (the status line or a login rebuilds it), and a
  // button not yet shown has no place: the program answers anything for it.
  std::optional<AccessibleNode> placed_button(std::initializer_list<const char*> names) const {
    std::optional<AccessibleNode> found;
    testsupport::wait_until(
        [&] {
          const auto nodes = window();
          const AccessibleNode* frame = e2etest::find_node(nodes, "frame", "NorValis");
          if (!frame) return false;
          for (const char* name : names) {
            const AccessibleNode* b = e2etest::find_node(nodes, "push button", name);
            if (b && b->showing && b->width > 0 && b->height > 0 && b->centre_x() > frame->x &&
                b->centre_x() < frame->x + frame->width && b->centre_y() > frame->y &&
                b->centre_y() < frame->y + frame->height) {
              found = *b;
              return true;
            }
          }
          return false;
        },
        20s, 100ms);
    return found;
  }

  // The window's tree, then the program's state, then its logs: a report
  // cut short keeps its start.
  std::string failure_context() { return e2etest::describe(window()) + ui_.program_state() + ui_.logs(); }
  // A picture of the screen into $NORVALIS_TEST_SCREENSHOTS, when set.
  void screenshot(const std::string& name) {
    if (const char* dir = std::getenv("NORVALIS_TEST_SCREENSHOTS"))
      e2etest::run_x_tool(ui_.display(), {"import", "-window", "root", std::string(dir) + "/" + name + ".png"});
  }

  e2etest::AtspiBus bus_;
  e2etest::UserHost ui_{"1280x800x24"};
  e2etest::Clicker click{bus_, [this] { return ui_.display(); }};
};

class UiServerModeLogin : public UiServerMode {
 protected:
  void SetUp() override {
    UiServerMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The client side lives in this process, with a home and a screen of its own.
    ASSERT_TRUE(client_x_.ok());
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", client_x_.display()));
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    if (session_) session_->close_and_join();
    session_.reset();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  // Reveals the one-time password and reads it from the window. The button
  // is pressed by its accessible action, not by a click at its place: on a
  // busy machine the window is placed after it first shows, and a click at
  // where the button was then misses it.
  // The page may be built again between the read and the press (the status
  // line coming in rebuilds it): the press on the old button fails, and the
  // new button is read again.
  void reveal_password(std::string& password) {
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto nodes = window();
          const AccessibleNode* b = e2etest::find_node(nodes, "push button", "Show password");
          return b && bus_.do_action(*b, "click");
        },
        60s, 200ms))
        << failure_context();
    const auto shown = revealed_password();
    ASSERT_TRUE(shown) << failure_context();
    password = *shown;
  }
  // Logs the client in with `password` read from the window.
  void log_in(const std::string& password) {
    session_.emplace(client::Session::add(client::make_client_context(), {ui_.address(), client::DEFAULT_CONN, password, false, {}, {}, ""}));
    session_->ui_handler().add_window({1}, watch_.handler());
    session_->start();
    ASSERT_TRUE(watch_.logged_in()) << watch_.dump() << ui_.logs();
  }

  testsupport::Xvfb client_x_{{"320x240x24"}};
  testsupport::TempDir client_home_{"nv-e2e-ui-server-mode"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  e2etest::LoginWatch watch_;
  std::optional<client::Session> session_;
  testsupport::TestRendezvousServer srv_;
};

TEST_F(UiServerModeLogin, TheMainWindowRunsItsHostServerAndAClientLogsInWithThePasswordItShows) {
  ASSERT_NO_FATAL_FAILURE(start({{"key", srv_.key()}, {"custom-rendezvous-server", srv_.address()}}));
  // No host server answered the window, so it runs one itself: its direct
  // listener is up (start_main_window waited for it) and it registers with
  // the rendezvous server, which the status line reports.
  EXPECT_NE(ui_.logs().find("try start server"), std::string::npos) << ui_.logs();
  ASSERT_TRUE(testsupport::wait_until([&] { return status_shown(window()) == "Ready"; }, 60s, 500ms))
      << failure_context();

  // The one-time password is masked until revealed.
  std::optional<std::string> masked;
  ASSERT_TRUE(testsupport::wait_until([&] { return (masked = password_shown(window())).has_value(); }, 30s, 200ms))
      << failure_context();
  ASSERT_NE(masked->find(kBullet), std::string::npos) << *masked;
  std::string password;
  ASSERT_NO_FATAL_FAILURE(reveal_password(password));

  // Refresh makes a new one, which the window shows.
  const auto refresh = placed_button({"Refresh password"});
  ASSERT_TRUE(refresh) << "Refresh password not shown:\n" << e2etest::describe(window());
  click(*refresh);
  const auto shown = revealed_password(password);
  ASSERT_TRUE(shown) << "no new password shown\n" << failure_context();
  const std::string fresh = *shown;
  EXPECT_EQ(fresh.size(), password.size());

  // A client logs in with the password read from the window.
  ASSERT_NO_FATAL_FAILURE(log_in(fresh));

  // Closing the window ends the program, host server and all, without a crash.
  const std::string id = [&] {
    auto r = e2etest::run_x_tool(ui_.display(), {"xdotool", "search", "--onlyvisible", "--name", "^NorValis$"});
    return r.out.substr(0, r.out.find('\n'));
  }();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(e2etest::request_close(ui_.display(), id));
  const auto ended = ui_.wait(30s);
  EXPECT_EQ(ended.exit_code, 0) << "signal " << ended.signal << "\n" << ended.err << ui_.logs();
}

// The mean brightness (0 to 255) of a screen area, read from the X server;
// a negative value when it cannot be read.
double ui_server_mode_brightness(const std::string& display, const e2etest::XGeometry& area) {
  const auto pic = e2etest::grab_screen(display);
  if (pic.empty()) return -1;
  double sum = 0;
  long n = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, pic.height); ++y)
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, pic.width); ++x, ++n) {
      const std::uint32_t p = pic.at(x, y);
      sum += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
    }
  return n ? sum / (3.0 * static_cast<double>(n)) : -1;
}

// While a client is logged in, the home page works for the owner's own
// pointer as long as the client's pointer keeps still: the owner's pointer
// comes in, clicks the password's reveal button and the password shows and
// hides. When the client's pointer comes in, the page dims under its mask
// and refuses the owner's click made there; once the pointer has left, the
// owner's pointer coming back in finds the page usable again.
TEST_F(UiServerModeLogin, TheHomePageTakesTheOwnersClicksAndRefusesThemRightAfterTheClientsPointerCameIn) {
  ASSERT_NO_FATAL_FAILURE(start({{"key", srv_.key()}, {"custom-rendezvous-server", srv_.address()}}));
  std::string password;
  ASSERT_NO_FATAL_FAILURE(reveal_password(password));
  screenshot("home-before-login");
  ASSERT_NO_FATAL_FAILURE(log_in(password));
  // A one-time password is renewed once used. The board is built again when
  // the new one comes in, a while after the login on a busy machine: a click
  // whose press and release fall on either side of that is lost.
  ASSERT_TRUE(revealed_password(password)) << "the one-time password was not renewed\n" << failure_context();
  screenshot("home-logged-in");

  // Where the main window is on the screen, as it tells its accessibles.
  const e2etest::XGeometry main = [&] {
    const auto nodes = window();
    const AccessibleNode* frame = e2etest::find_node(nodes, "frame", "NorValis");
    return frame ? e2etest::XGeometry{frame->x, frame->y, frame->width, frame->height} : e2etest::XGeometry{};
  }();
  ASSERT_GT(main.width, 0);
  // A place of the screen outside the main window (the screen is 1280x800).
  const int outside_x = main.x + main.width + 10 < 1280 ? main.x + main.width + 10 : main.x - 10;
  const int outside_y = std::min(main.y + main.height / 2, 799);
  ASSERT_TRUE(outside_x >= 0 && outside_x < 1280) << main.x << "+" << main.width;
  const auto owner_moves = [&](int px, int py) {
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", std::to_string(px), std::to_string(py)});
  };
  const auto button = [&](const std::string& name) { return e2etest::find_node(window(), "push button", name); };
  const auto reveal_button = [&] { return placed_button({"Show password", "Hide password"}); };
  // The window's look: the mask halves it.
  const auto page = [&] { return ui_server_mode_brightness(ui_.display(), main); };
  const double lit = page();
  ASSERT_GT(lit, 40) << "the page is dark already";

  std::optional<AccessibleNode> reveal;
  // Whether the password shows: the owner revealed it before the login.
  bool revealed = true;
  const auto state_shown = [&] { return button(revealed ? "Hide password" : "Show password") != nullptr; };
  // The owner's pointer comes in onto the button and clicks it, again and
  // again until well after the page's check of that entry (its answer comes
  // 120 ms after the entry): each click shows or hides the password.
  const auto owner_uses_page = [&](const char* when) {
    SCOPED_TRACE(when);
    reveal = reveal_button();
    if (!reveal) {
      ADD_FAILURE() << "no reveal button shown\n" << failure_context();
      return;
    }
    owner_moves(outside_x, outside_y);
    owner_moves(reveal->centre_x(), reveal->centre_y());
    const auto entered = std::chrono::steady_clock::now();
    for (int clicks = 0; clicks < 2 || std::chrono::steady_clock::now() - entered < 1500ms; ++clicks) {
      e2etest::press_here(ui_.display());
      revealed = !revealed;
      if (!testsupport::wait_until(state_shown, 20s, 100ms)) {
        ADD_FAILURE() << "the owner's click " << clicks + 1 << " was refused\n" << failure_context();
        return;
      }
    }
    EXPECT_GT(page(), lit * 0.8) << "the page is dimmed for the owner";
  };

  // The client's pointer has not moved.
  owner_uses_page("before any move of the client");
  if (HasFailure()) return;

  // The client's pointer comes onto the button: the page dims and refuses
  // the owner's click there. Each entry is checked once, against the time
  // of the entry: on a loaded machine the page may see the movement too
  // late, so the pointer comes in again until the page sees it in time.
  const auto peer_moves = [&](int px, int py) {
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), px, py, false, false, false, false, *session_);
  };
  reveal = reveal_button();
  ASSERT_TRUE(reveal) << "no reveal button shown\n" << failure_context();
  owner_moves(outside_x, outside_y);
  bool dimmed = false;
  for (int attempt = 0; attempt < 10 && !dimmed; ++attempt) {
    peer_moves(outside_x, outside_y);
    peer_moves(reveal->centre_x(), reveal->centre_y());
    dimmed = testsupport::wait_until([&] { return page() < lit * 0.7; }, 3s, 100ms);
  }
  ASSERT_TRUE(dimmed) << "no mask after the client's pointer came in: " << page() << " of " << lit;
  e2etest::press_here(ui_.display());
  // Leaving clears the block; the click came before, so it has been
  // handled once the mask is gone.
  owner_moves(outside_x, outside_y);
  ASSERT_TRUE(testsupport::wait_until([&] { return page() > lit * 0.9; }, 20s, 100ms))
      << "the mask stays after the pointer left";
  EXPECT_TRUE(state_shown()) << "the click under the mask went through\n" << failure_context();

  // The client's movement is old now: the owner's pointer coming back in
  // finds the page usable.
  owner_uses_page("after the client's pointer came in and left");
}

// A rendezvous server that never answers (a UDP socket that reads nothing):
// the line says that the rendezvous server fails, and which one, instead of
// a cut-off "Not ready. Please check your connection".
TEST_F(UiServerMode, TheStatusLineNamesTheRendezvousServerThatDoesNotAnswer) {
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ASSERT_NO_FATAL_FAILURE(start({{"custom-rendezvous-server", server}}));
  std::optional<std::string> status;
  const bool named = testsupport::wait_until(
      [&] {
        status = status_shown(window());
        return status && status->rfind("Failed to connect to rendezvous server", 0) == 0;
      },
      90s, 500ms);
  ::close(silent);
  ASSERT_TRUE(named) << status.value_or("(no status line)") << "\n" << failure_context();
  EXPECT_EQ(*status, "Failed to connect to rendezvous server " + server);
}

}  // namespace
