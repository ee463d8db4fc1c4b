// The settings' Account tab on the real norvalis program, beside a host
// server run from an installed copy (whose settings commands need root):
// an API server that cannot be reached is said in words, and a change of
// the "api-server" option by the program's command is followed live.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "legibility.h"
#include "real_host.h"
#include "test_api_server.h"
#include "test_support.h"
#include "ui_program.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

class UiAccountServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_EQ(api_.error(), "");
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }
  void TearDown() override {
    if (ui_) {
      ui_->signal(SIGTERM);
      (void)ui_->wait(10s);
    }
  }

  void startUi() {
    testsupport::ProcessOptions o = e2etest::ui_process_options(host_.home(), host_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    o.env["SSL_CERT_FILE"] = api_.cert_file();
    ui_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, o);
  }
  std::optional<AccessibleNode> find(const std::string& role, const std::string& name) const {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && (role.empty() || n.role == role) && n.name == name) return n;
    return std::nullopt;
  }
  bool waitShown(const std::string& role, const std::string& name, std::chrono::seconds within = 30s) const {
    return testsupport::wait_until([&] { return find(role, name).has_value(); }, within, 100ms);
  }
  // The shown node, once it shows; nothing, a fatal failure of the test,
  // when it does not within a minute.
  std::optional<AccessibleNode> shown_node(const std::string& role, const std::string& name) const {
    std::optional<AccessibleNode> n;
    if (!testsupport::wait_until([&] { return (n = find(role, name)).has_value(); }, 60s, 100ms))
      [&] { FAIL() << role << " '" << name << "' not shown\n" << e2etest::describe(bus_.tree()); }();
    return n;
  }
  // The settings' Account tab; "Settings" is pressed again until the tab's
  // navigation shows (a click while the window is still placed goes elsewhere).
  void openAccountTab() {
    for (int i = 0; i < 5 && !find("push button", "About"); ++i) {
      click(shown_node("push button", "Settings"));
      if (HasFatalFailure()) return;
      waitShown("push button", "About", 6s);
    }
    click(shown_node("push button", "Account"));
  }
  std::string context() const { return e2etest::describe(bus_.tree()) + host_.logs(); }

  testsupport::TestApiServer api_{testsupport::TestApiServer::Scheme::Https};
  e2etest::RealHost host_{"1280x800x24"};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return host_.display(); }};
  std::unique_ptr<testsupport::Child> ui_;
};

// An API server on a port where nothing listens: the tab says in words that
// it cannot be reached, with the address and the library's text below,
// within the request's time-out (a refused connection answers at once).
// `norvalis --option api-server` is followed without opening the settings
// again, and the reason goes once the new server answers.
TEST_F(UiAccountServer, AnUnreachableServerIsSaidAndTheOptionIsFollowedLive) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
  auto st = host_.start("Acct-Pass-5", {{"api-server", closed}});
  ASSERT_TRUE(st) << st.error();
  startUi();
  openAccountTab();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitShown("label", "API server: " + closed)) << context();
  const std::string said = "Cannot connect to the API server. Please check the server address and your network.";
  ASSERT_TRUE(waitShown("label", said, 30s)) << context();
  bool detail = false;
  for (const auto& n : bus_.tree()) detail = detail || (n.showing && n.name.rfind(closed + ": ", 0) == 0);
  EXPECT_TRUE(detail) << "the address and the library's text below:\n" << context();

  // A live switch to the dark theme: the line takes the dark page's error
  // colour, as in a window started dark.
  click(shown_node("push button", "General"));
  click(shown_node("toggle button", "Dark"));
  click(shown_node("push button", "Account"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitShown("label", said, 30s)) << context();
  e2etest::run_x_tool(host_.display(), {"xdotool", "mousemove", "0", "0"});
  std::string faint;
  testsupport::wait_until(
      [&] {
        const auto line = find("label", said);
        faint = line ? e2etest::faint_texts(bus_, host_.display(), {*line}, "the Account tab switched to dark")
                     : std::string("the line is gone");
        return faint.empty();
      },
      20s, 500ms);
  EXPECT_EQ(faint, "");

  const auto r = host_.command({"--option", "api-server", api_.url()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(waitShown("label", "API server: " + api_.url(), 30s)) << context();
  EXPECT_TRUE(api_.wait_for("GET", "/api/login-options", 1)) << "the tab asked the new server";
  EXPECT_TRUE(testsupport::wait_until([&] { return !find("label", said); }, 30s, 100ms)) << context();
}

}  // namespace
