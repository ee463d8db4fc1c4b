// What the real norvalis program makes of the text typed for a peer, read
// through the accessibility bus: a host name with its port reaches a host
// listening there directly (no rendezvous server is asked: none is set up);
// a host name the resolver does not know ends in a "Connection Error" box
// that names it and offers no reconnect that would try the same typo again;
// a text taken as an ID whose rendezvous server cannot be reached names what
// was typed and the server; and the main window says, over its ID field,
// that an address works too.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "lang/lang.h"
#include "machine_apart.h"
#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "x11_picture.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;
using testsupport::Child;
namespace cfg = vexo_common::config;

constexpr const char* kTypedAddressPassword = "Typed-Address-6";
constexpr std::uint32_t kTypedAddressColours[4] = {0xC03020, 0x20B060, 0x3040C0, 0xD0C040};

class UiTypedAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    ASSERT_TRUE(ui_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }
  void TearDown() override { stop_ui(); }

  // The program with `args`, on the test's X server and accessibility bus.
  void start_ui(std::vector<std::string> args) {
    stop_ui();
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), ui_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    args.insert(args.begin(), testsupport::build_path("runner/norvalis").string());
    ui_ = std::make_unique<Child>(args, o);
  }
  void stop_ui() {
    if (!ui_) return;
    ui_->signal(SIGTERM);
    ui_->wait(10s);
    ui_.reset();
  }
  std::string log() const { return ui_ ? ui_->stderr_so_far() : std::string(); }

  // Sets an option in the program's own settings, as its settings page does.
  void set_ui_option(const std::string& key, const std::string& value) {
    {
      testsupport::ScopedEnv env_home("HOME", home_.path().string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      cfg::Config::set_option(key, value);
    }
    cfg::reset_for_tests();
  }

  // The message box a session window shows, once its text holds `part`:
  // everything inside it; empty when none comes.
  std::vector<AccessibleNode> box_saying(const std::string& part) {
    std::vector<AccessibleNode> box;
    testsupport::wait_until(
        [&] {
          box = e2etest::shown_dialog(bus_.tree());
          for (const auto& n : box)
            if (n.role == "label" && n.name.find(part) != std::string::npos) return true;
          return false;
        },
        60s, 200ms);
    for (const auto& n : box)
      if (n.role == "label" && n.name.find(part) != std::string::npos) return box;
    return {};
  }

  testsupport::Xvfb ui_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-e2e-typed"};
  e2etest::AtspiBus bus_;
  std::unique_ptr<Child> ui_;
};

TEST_F(UiTypedAddress, AHostNameWithItsPortIsDialledDirectly) {
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start(kTypedAddressPassword);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(e2etest::paint_quadrants(host.display(), 640, 480, kTypedAddressColours));
  // "localhost" is no dotted name: with its port it is an address all the
  // same, and the host's picture comes over the direct connection.
  start_ui({"--connect", "localhost:" + std::to_string(host.port()), "--password", kTypedAddressPassword});
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return e2etest::shows_quadrant_colours(ui_x_.display(), kTypedAddressColours); }, 60s, 200ms))
      << "no picture of the host\n"
      << log() << host.logs();
}

TEST_F(UiTypedAddress, TextsThatReachNobodySayWhatWasTypedAndCountNoReconnectDown) {
  // A rendezvous server that refuses: a port bound and never listening.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  set_ui_option("custom-rendezvous-server", server);

  // The resolver of this program's own /etc answers at once that it knows
  // no such name, asking only loopback.
  if (testsupport::machine_apart_failure().empty()) std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";

  struct Case {
    const char* typed;
    std::vector<std::string> said;  // what the box's text holds
  } cases[] = {
      // A mistyped host: the same name would fail the same way again.
      {"nv-mistyped-host.invalid:21118", {"Cannot find the host \"nv-mistyped-host.invalid\""}},
      // A host name without its port is an ID.
      {"localhost", {"\"localhost\" was taken as an ID", server}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    start_ui({"--connect", c.typed});
    const auto box = box_saying(c.said.front());
    ASSERT_FALSE(box.empty()) << log() << e2etest::describe(bus_.tree());
    std::string text;
    for (const auto& n : box)
      if (n.role == "label" && n.name.find(c.said.front()) != std::string::npos) text = n.name;
    for (const auto& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << text;
    // The box's buttons are there with it: OK, and no "Reconnect (1s)".
    EXPECT_TRUE(e2etest::find_node(box, "push button", "OK")) << e2etest::describe(box);
    EXPECT_FALSE(e2etest::find_node(box, "push button", lang::translate_with_lang("Reconnect", "", "en"), true))
        << e2etest::describe(box);
  }
  ::close(closed);
}

TEST_F(UiTypedAddress, TheMainWindowSaysItsIdFieldTakesAnAddressToo) {
  start_ui({});
  const std::string said = lang::translate_with_lang("vq-connect-subtitle", "", "en");
  const AccessibleNode* line = nullptr;
  std::vector<AccessibleNode> nodes;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        nodes = bus_.tree();
        line = e2etest::find_node(nodes, "label", said);
        return line && line->showing;
      },
      60s, 200ms))
      << log() << e2etest::describe(nodes);
  EXPECT_NE(said.find("IP address"), std::string::npos) << said;
  EXPECT_NE(said.find("<host>:<port>"), std::string::npos) << said;
  // Over the ID field, under the panel's title.
  const AccessibleNode* title =
      e2etest::find_node(nodes, "label", lang::translate_with_lang("Control Remote Desktop", "", "en"));
  const AccessibleNode* field = e2etest::find_node(nodes, "text", lang::translate_with_lang("Remote ID", "", "en"));
  ASSERT_TRUE(title && field) << e2etest::describe(nodes);
  EXPECT_GT(line->y, title->y);
  EXPECT_LT(line->y, field->y);
  EXPECT_FALSE(line->truncated);
}

}  // namespace
