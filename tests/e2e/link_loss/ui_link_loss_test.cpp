// A link cut in the middle of a session by address, in the real norvalis
// program. The host server runs in a network namespace of its own, the
// client's session window in another, joined by a veth pair. Taking the
// host's end of the pair down tells neither side anything: no reset, no
// close, the picture only stops. The session window then shows the
// reconnect box ("Connection Error", "Timeout", a counting "Reconnect")
// once the session's keep-alive time has passed, goes on retrying while the
// link stays down, and shows the host's picture again soon after the link
// returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "veth_pair.h"
#include "x11_picture.h"

using namespace std::chrono_literals;

namespace {

using e2etest::AccessibleNode;
using testsupport::Child;
using testsupport::InNetns;

constexpr const char* kPassword = "Ui-Link-Loss-4";
constexpr int kHostW = 640, kHostH = 480;
constexpr std::uint32_t kBefore[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
// Painted while the link is down: only a picture sent after the reconnect
// shows them.
constexpr std::uint32_t kAfter[4] = {0xE070D0, 0x30D0D0, 0xF09030, 0x8080F0};
// How long the session waits for a word from a silent host.
constexpr auto kKeepAlive = 30s;

class UiLinkLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces and the host's settings commands need root";
    const std::string err = net_.set_up();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // Every X server in this program's own network, where no two can take
    // one display number: one in another network would replace the other's
    // socket file, which the namespaces' programs reach it by.
    host_ = std::make_unique<e2etest::RealHost>("640x480x24");
    InNetns in_host(net_.host());
    ASSERT_TRUE(in_host.ok());
    auto st = host_->start(kPassword);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(e2etest::paint_quadrants(host_->display(), kHostW, kHostH, kBefore));
  }
  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
  }

  std::string log() { return app_ ? app_->stderr_so_far() : std::string(); }
  std::string host_logs() { return host_ ? host_->logs() : std::string(); }

  // The reconnect box as the session window shows it: the message's text
  // (the label `text`, or one beginning with it) beside a counting
  // "Reconnect (Ns)" button.
  bool reconnect_box(const std::string& text, bool prefix = false) {
    const auto all = bus_.tree();
    const AccessibleNode* button = e2etest::find_node(all, "push button", "Reconnect (", true);
    const AccessibleNode* label = e2etest::find_node(all, "label", text, prefix);
    return button && button->showing && label && label->showing;
  }

  testsupport::VethPair net_{"nvk", "10.232.0."};
  std::unique_ptr<e2etest::RealHost> host_;
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  e2etest::AtspiBus bus_;
  testsupport::TempDir home_{"nv-ui-link-loss"};
  std::unique_ptr<Child> app_;
};

TEST_F(UiLinkLossTest, ACutLinkShowsTheReconnectBoxAndTheSessionComesBackWithTheLink) {
  const std::string address = net_.host_ip() + ":" + std::to_string(host_->port());
  {
    InNetns in_client(net_.other());
    ASSERT_TRUE(in_client.ok());
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                            "--connect", address, "--password", kPassword},
                                   o);
  }
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return e2etest::shows_quadrant_colours(local_x_.display(), kBefore); }, 60s, 200ms))
      << "local " << local_x_.display() << " host " << host_->display() << "\n" << log() << host_logs();

  ASSERT_EQ(net_.set_host_link(false), "");
  ASSERT_TRUE(e2etest::paint_quadrants(host_->display(), kHostW, kHostH, kAfter));
  // Nothing reaches the session any more: once the keep-alive time has
  // passed it says so, and counts down to its reconnect.
  ASSERT_TRUE(testsupport::wait_until([&] { return reconnect_box("Timeout"); }, kKeepAlive + 15s, 100ms))
      << log() << e2etest::describe(bus_.tree());
  // Its reconnect finds no way to the host; that box counts down to the
  // next one.
  ASSERT_TRUE(testsupport::wait_until([&] { return reconnect_box("Failed to connect to " + address, true); }, 60s,
                                      100ms))
      << log() << e2etest::describe(bus_.tree());

  ASSERT_EQ(net_.set_host_link(true), "");
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return e2etest::shows_quadrant_colours(local_x_.display(), kAfter); }, 10s, 200ms))
      << log() << host_logs() << e2etest::describe(bus_.tree());
}

}  // namespace
