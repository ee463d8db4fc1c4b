// Signing in from the settings window on the real norvalis program against
// the stand-in API server, read through the accessibility bus: the Account
// tab's "Login" opens the login dialog, a wrong password shows the server's
// text, the right one turns the button into "Logout (Ann (@ann))", and Enter
// in the sign-out confirmation signs out on the server too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account_api_routes.h"
#include "atspi_tree.h"
#include "test_api_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

class UiAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_EQ(api_.error(), "");
    routes_.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // The program (another user) trusts the stand-in's certificate, from a
    // copy it may read.
    const auto cert = ui_.home() / "api-cert.pem";
    testsupport::write_file(cert, testsupport::read_file(api_.cert_file()));
    std::filesystem::permissions(cert, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    auto env = bus_.program_env();
    env["SSL_CERT_FILE"] = cert.string();
    auto st = ui_.start_main_window({{"api-server", api_.url()}}, env);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << ui_.logs();
    press("push button", "Settings");
    press("push button", "Account");
  }

  std::vector<AccessibleNode> window() const {
    auto all = bus_.tree();
    if (app_.empty()) {
      const AccessibleNode* desk = e2etest::find_node(all, "label", "Your Desktop");
      if (!desk) return {};
      app_ = desk->app;
    }
    std::vector<AccessibleNode> out;
    for (const auto& n : all)
      if (n.app == app_) out.push_back(n);
    return out;
  }
  std::optional<AccessibleNode> shown(const std::string& name) const {
    for (const auto& n : window())
      if (n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  void click(const AccessibleNode& n) {
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", std::to_string(n.centre_x()),
                                        std::to_string(n.centre_y()), "click", "1"});
  }
  void press(const std::string& role, const std::string& name) {
    std::optional<AccessibleNode> target;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == role && n.name == name && n.showing && n.width > 0) target = n;
          return target.has_value();
        },
        30s, 100ms);
    ASSERT_TRUE(target) << role << " '" << name << "' not shown:\n" << failure_context();
    click(*target);
  }
  // Clicks the field named `name` and types `text` into it.
  void type(const std::string& name, const std::string& text) {
    std::optional<AccessibleNode> field;
    ASSERT_TRUE(testsupport::wait_until([&] { return (field = shown(name)).has_value(); }, 30s, 100ms))
        << name << ":\n" << failure_context();
    click(*field);
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "ctrl+a", "BackSpace"});
    e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", text});
  }
  bool waitShown(const std::string& name) {
    return testsupport::wait_until([&] { return shown(name).has_value(); }, 30s, 100ms);
  }
  std::string failure_context() const { return e2etest::describe(window()) + ui_.logs(); }

  testsupport::TestApiServer api_{testsupport::TestApiServer::Scheme::Https};
  testsupport::AccountApiRoutes routes_{api_};
  e2etest::AtspiBus bus_;
  e2etest::UserHost ui_{"1280x800x24"};
  mutable std::string app_;
};

TEST_F(UiAccount, SignInAndOutFromTheAccountTab) {
  press("push button", "Login");
  ASSERT_TRUE(waitShown("login-username")) << failure_context();
  type("login-username", "ann");
  type("login-password", "nope");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});  // Enter signs in
  ASSERT_TRUE(waitShown("Wrong e-mail address or password.")) << failure_context();

  type("login-password", "pw");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitShown("Logout (Ann (@ann))")) << failure_context();
  EXPECT_FALSE(shown("login-username").has_value()) << "the dialog closed";
  ASSERT_EQ(api_.requests("POST", "/api/login").size(), 2u);

  press("push button", "Logout (Ann (@ann))");
  ASSERT_TRUE(waitShown("Logout")) << "the confirmation's button:\n" << failure_context();
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitShown("Login")) << failure_context();
  EXPECT_TRUE(api_.wait_for("POST", "/api/logout", 1)) << "the server was told";
}

}  // namespace
