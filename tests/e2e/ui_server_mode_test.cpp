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

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "client/session.h"
#include "login_watch.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"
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
  // ("Show password" while masked, "Hide password" once revealed).
  static std::optional<std::string> password_shown(const std::vector<AccessibleNode>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].role != "push button" || (nodes[i].name != "Show password" && nodes[i].name != "Hide password"))
        continue;
      for (std::size_t j = i; j-- > 0;)
        if (nodes[j].role == "label") return nodes[j].name;
    }
    return std::nullopt;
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

  // Clicks the centre of the button named `name`.
  void press(const std::string& name) {
    const auto nodes = window();
    const AccessibleNode* b = e2etest::find_node(nodes, "push button", name);
    ASSERT_TRUE(b) << name << " not shown:\n" << e2etest::describe(nodes);
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", std::to_string(b->centre_x()),
                                        std::to_string(b->centre_y()), "click", "1"});
  }

  std::string failure_context() { return e2etest::describe(window()) + ui_.logs(); }

  e2etest::AtspiBus bus_;
  e2etest::UserHost ui_{"1280x800x24"};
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
  std::optional<std::string> masked = password_shown(window());
  ASSERT_TRUE(masked) << failure_context();
  ASSERT_NE(masked->find(kBullet), std::string::npos) << *masked;
  ASSERT_NO_FATAL_FAILURE(press("Show password"));
  std::string password;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto nodes = window();
        const auto shown = password_shown(nodes);
        if (!shown || !e2etest::find_node(nodes, "push button", "Hide password")) return false;
        password = *shown;
        return password.size() >= 6 && password.find(kBullet) == std::string::npos && password != "-";
      },
      30s, 200ms))
      << failure_context();

  // Refresh makes a new one, which the window shows.
  ASSERT_NO_FATAL_FAILURE(press("Refresh password"));
  std::string fresh;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto shown = password_shown(window());
        if (!shown || *shown == password || shown->find(kBullet) != std::string::npos) return false;
        fresh = *shown;
        return true;
      },
      30s, 200ms))
      << failure_context();
  EXPECT_EQ(fresh.size(), password.size());

  // A client logs in with the password read from the window.
  session_.emplace(client::Session::add({ui_.address(), client::DEFAULT_CONN, fresh, false, {}, {}, ""}));
  session_->ui_handler().add_window({1}, watch_.handler());
  session_->start();
  EXPECT_TRUE(watch_.logged_in()) << watch_.dump() << ui_.logs();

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
