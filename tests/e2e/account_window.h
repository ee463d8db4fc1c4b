// The real norvalis main window, run by a user of its own, read and driven
// through the accessibility bus (MainWindowTest), and the same against the
// stand-in API server over HTTPS, whose certificate the program trusts
// (AccountWindowTest): the fixtures of the settings' and the account's
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account_api_routes.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "book_api_routes.h"
#include "test_api_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

namespace e2etest {

class MainWindowTest : public ::testing::Test {
 protected:
  // The nodes of this program's window.
  std::vector<AccessibleNode> window() const {
    auto all = bus_.tree();
    if (app_.empty()) {
      const AccessibleNode* desk = find_node(all, "label", desk_label_);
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
  // The shown node of that role and name (any role when empty), waited for
  // 30 seconds; nothing, a fatal failure of the test, when none shows.
  std::optional<AccessibleNode> shown_node(const std::string& role, const std::string& name) const {
    std::optional<AccessibleNode> target;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if ((role.empty() || n.role == role) && n.name == name && n.showing && n.width > 0) target = n;
          return target.has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    if (!target) [&] { FAIL() << role << " '" << name << "' not shown:\n" << failure_context(); }();
    return target;
  }
  // The settings' navigation entry `name` while it is on screen.
  std::optional<AccessibleNode> nav_entry(const std::string& name) const {
    for (const auto& n : window())
      if (n.role == "push button" && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  // Presses "Settings" until the settings' navigation shows: a click that
  // lands while the window manager is still placing the window goes elsewhere.
  void open_settings() {
    const auto nav_shown = [&] { return nav_entry("About").has_value(); };
    for (int i = 0; i < 5 && !nav_shown(); ++i) {
      click(shown_node("push button", "Settings"));
      if (HasFatalFailure()) return;
      testsupport::wait_until(nav_shown, std::chrono::seconds(6), std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(nav_shown()) << "the settings did not open:\n" << failure_context();
  }
  // Turns the wheel over the page until `name` is on the 800-high screen.
  void reveal(const std::string& role, const std::string& name) {
    // Over the page's right margin, where no combo box or field takes the wheel.
    std::optional<AccessibleNode> frame;
    for (const auto& n : window())
      if (n.role == "frame" && n.width > 0) frame = n;
    ASSERT_TRUE(frame) << failure_context();
    const int wheel_x = frame->x + frame->width - 24;
    const int wheel_y = frame->y + frame->height / 2;
    const bool shown = testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == role && n.name == name && n.showing && n.width > 0 && n.y > 0 && n.y + n.height < 780)
              return true;
          click(wheel_x, wheel_y, {.button = 5, .times = 2});
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(300));
    // Where it is, with the views and the controls that do show (which way
    // the page went, if it moved at all).
    std::string where;
    const auto place = [](const AccessibleNode& n) {
      return " at " + std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" +
             std::to_string(n.height) + (n.showing ? " showing" : "");
    };
    std::string views;
    for (const auto& n : window()) {
      if (n.role == role && n.name == name) where += place(n);
      if (n.role == "scroll pane" || n.role == "scroll bar" || (n.showing && n.role == "check box"))
        views += "\n  " + n.role + " '" + n.name + "'" + place(n);
    }
    ASSERT_TRUE(shown) << role << " '" << name << "' not reached" << where << "; wheel at " << wheel_x << ","
                       << wheel_y << views << "\n" << failure_context();
  }

  // The shown text field named `name` (its title's text).
  std::optional<AccessibleNode> shown_field(const std::string& name) const {
    for (const auto& n : window())
      if ((n.role == "text" || n.role == "password text") && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  // Clicks the field named `name` and types `text` into it.
  void type(const std::string& name, const std::string& text) {
    std::optional<AccessibleNode> field;
    ASSERT_TRUE(testsupport::wait_until([&] { return (field = shown_field(name)).has_value(); },
                                        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << name << ":\n"
        << failure_context();
    click(*field);
    run_x_tool(ui_.display(), {"xdotool", "key", "ctrl+a", "BackSpace"});
    run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", text});
  }
  bool waitShown(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return testsupport::wait_until([&] { return shown(name).has_value(); }, timeout, std::chrono::milliseconds(100));
  }
  // The window's tree, then the program's state, then its logs: a report
  // cut short keeps its start.
  std::string failure_context() const { return describe(window()) + ui_.program_state() + ui_.logs(); }

  AtspiBus bus_;
  UserHost ui_{"1280x800x24"};
  Clicker click{bus_, [this] { return ui_.display(); }};
  mutable std::string app_;
  // The home page's label that tells the program's window from others, in
  // the language the window shows.
  std::string desk_label_ = "Your Desktop";
};

class AccountWindowTest : public MainWindowTest {
 protected:
  // Skips without root; adds the user "ann" (password "pw", "Ann").
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_EQ(api_.error(), "");
    routes_.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // A copy of the certificate that the program's user may read.
    const auto cert = ui_.home() / "api-cert.pem";
    testsupport::write_file(cert, testsupport::read_file(api_.cert_file()));
    std::filesystem::permissions(cert, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }

  // Starts the main window on the API server (with `more` in its
  // environment) and waits until it shows.
  void startProgram(const UserHost::Environment& more = {}) {
    auto env = bus_.program_env();
    for (const auto& [k, v] : more) env[k] = v;
    env["SSL_CERT_FILE"] = (ui_.home() / "api-cert.pem").string();
    app_.clear();
    auto st = ui_.start_main_window({{"api-server", api_.url()}}, env);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(200)))
        << ui_.logs();
  }
  // Quits the program; what it stored stays for the next start.
  void stopProgram() {
    auto st = ui_.stop();
    ASSERT_TRUE(st) << st.error();
  }
  // Signs in as "ann" from the settings' Account tab.
  void signIn() {
    open_settings();
    click(shown_node("push button", "Account"));
    click(shown_node("push button", "Login"));
    ASSERT_TRUE(waitShown("E-mail")) << failure_context();
    type("E-mail", "ann");
    type("Password", "pw");
    run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
    ASSERT_TRUE(waitShown("Logout (Ann (@ann))")) << failure_context();
  }

  // The signed-in user's personal address book with the tag "work" and one
  // peer, "Office PC", tagged with it.
  void fillWorkBook(testsupport::BookApiRoutes& books) {
    books.setTokenCheck([this](const std::string& token) { return routes_.tokenValid(token); });
    books.addTag(testsupport::BookApiRoutes::kPersonalGuid, "work", 0xFF4CAF50);
    books.addPeer(testsupport::BookApiRoutes::kPersonalGuid,
                  {{"id", "123456789"}, {"alias", "Office PC"}, {"tags", {"work"}}});
  }

  testsupport::TestApiServer api_{testsupport::TestApiServer::Scheme::Https};
  testsupport::AccountApiRoutes routes_{api_};
};

}  // namespace e2etest
