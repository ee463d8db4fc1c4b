// The main window's core side against the real host server (`norvalis
// --server` from an installed copy): the status link following the host up
// and down, options set here reaching the host and the host's changes coming
// back, the trusted-device keys needing the host, and the change of ID
// against the test rendezvous server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "base/protos/messages.h"
#include "config_test_fixture.h"
#include "http_test_server.h"
#include "real_host.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "ui_interface/utilities.h"

namespace {

namespace ui = ui_interface;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;

class UiHost : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ConfigTest::SetUp();
    ASSERT_TRUE(host_.x_ok());
  }
  std::string host_option(const std::string& key) { return host_.command({"--option", key}).out; }
  static std::int32_t status_num() { return ui::UI_STATUS().get().status_num; }

  e2etest::RealHost host_{"320x240x24"};
};

TEST_F(UiHost, StatusLinkAndOptionsFollowTheHost) {
  ui::check_connect_status();
  ASSERT_TRUE(testsupport::wait_until([] { return status_num() == -1; }));

  auto st = host_.start("Ui-Status-Pass-1");
  ASSERT_TRUE(st) << st.error();
  // The host reports its state (no rendezvous server answers here: 0).
  ASSERT_TRUE(testsupport::wait_until([] { return status_num() != -1 && ui::is_option_synced(); },
                                      std::chrono::seconds(30)))
      << host_.logs();
  EXPECT_EQ(status_num(), 0);

  // A change here reaches the host; a change on the host comes back.
  ASSERT_TRUE(ui::set_option("ui-e2e-key", "from-ui"));
  EXPECT_EQ(host_option("ui-e2e-key"), "from-ui\n");
  ASSERT_EQ(host_.command({"--option", "preset-note", "from-host"}).exit_code, 0);
  EXPECT_TRUE(testsupport::wait_until([] { return ui::get_option("preset-note") == "from-host"; }));
  EXPECT_EQ(ui::get_option("ui-e2e-key"), "from-ui");

  // Trusted-device settings go through the host, which confirms them.
  ASSERT_TRUE(ui::set_option("trusted-device-expiration-days", "30"));
  EXPECT_EQ(host_option("trusted-device-expiration-days"), "30\n");
  EXPECT_EQ(ui::get_option("trusted-device-expiration-days"), "30");

  // The host goes away: the link reads down, and the trusted-device keys
  // are refused while the others still change the copy.
  host_.stop(SIGINT);
  ASSERT_TRUE(testsupport::wait_until([] { return status_num() == -1; }, std::chrono::seconds(15)));
  auto refused = ui::set_option("enable-trusted-devices", "Y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The host is unavailable; authentication settings were not changed");
  EXPECT_EQ(ui::get_option("enable-trusted-devices"), "");
  ASSERT_TRUE(ui::set_option("ui-e2e-key", "offline"));
  EXPECT_EQ(ui::get_option("ui-e2e-key"), "offline");
}

// Waits for the outcome of a change of ID started with ui::change_id.
std::string change_id(const std::string& id) {
  ui::change_id(id);
  std::string outcome = " ";
  testsupport::wait_until(
      [&] {
        outcome = ui::get_async_job_status();
        return outcome != " ";
      },
      std::chrono::seconds(60));
  return outcome;
}

TEST_F(UiHost, ChangeOfIdThroughTheHostsRendezvousServer) {
  Srv srv;
  auto st = host_.start("Ui-Id-Pass-1", {{"key", srv.key()}, {"disable-udp", "Y"},
                                         {"custom-rendezvous-server", srv.address()}});
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return !srv.seen(RM::kRegisterPk).empty(); }, std::chrono::seconds(60)))
      << host_.logs();

  struct Row {
    int answer;
    std::string want;
  };
  const std::vector<Row> rows = {
      {jqb::RegisterPkResponse::ID_EXISTS, "Not available"},
      {jqb::RegisterPkResponse::TOO_FREQUENT, "Too frequent"},
      {jqb::RegisterPkResponse::INVALID_ID_FORMAT, "Invalid format"},
      {jqb::RegisterPkResponse::NOT_SUPPORT, "server_not_support"},
      {jqb::RegisterPkResponse::SERVER_ERROR, "Server error"},
      {jqb::RegisterPkResponse::UUID_MISMATCH, "Unknown error"},
  };
  const std::string old_id = host_.command({"--get-id"}).out;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    srv.script([&](Srv::Script& s) { s.register_pk_results = {r.answer}; });
    EXPECT_EQ(change_id("ui-moved-id"), r.want);
    EXPECT_EQ(host_.command({"--get-id"}).out, old_id);
  }
  // A bad ID fails before any server is asked.
  const auto asked = srv.seen(RM::kRegisterPk).size();
  EXPECT_EQ(change_id("1bad-id"), "Invalid format");
  EXPECT_EQ(srv.seen(RM::kRegisterPk).size(), asked);

  EXPECT_EQ(change_id("ui-moved-id"), "");
  const auto sent = srv.seen(RM::kRegisterPk).back().msg.register_pk();
  EXPECT_EQ(sent.id(), "ui-moved-id");
  EXPECT_EQ(sent.old_id() + "\n", old_id);
  EXPECT_EQ(host_.command({"--get-id"}).out, "ui-moved-id\n");
}

// A deployment under a new ID: the host server keeps the ID once the API
// server took it, and only then.
TEST_F(UiHost, DeployedIdIsKeptByTheHost) {
  std::string answer = R"({"result":"ID_TAKEN"})";
  testsupport::HttpTestServer api([&](const auto&) { return testsupport::HttpTestServer::Reply{200, answer, {}}; });
  ASSERT_TRUE(api.ok());
  auto st = host_.start("Ui-Deploy-Pass-1");
  ASSERT_TRUE(st) << st.error();
  const std::string old_id = host_.command({"--get-id"}).out;
  EXPECT_EQ(ui::deploy_device_at(api.url(), "tok", "deployed-id1").kind, ui::DeployOutcome::IdTaken);
  EXPECT_EQ(host_.command({"--get-id"}).out, old_id);

  answer = R"({"result":"OK"})";
  EXPECT_EQ(ui::deploy_device_at(api.url(), "tok", "deployed-id1").kind, ui::DeployOutcome::DeviceDeployed);
  EXPECT_TRUE(testsupport::wait_until([&] { return host_.command({"--get-id"}).out == "deployed-id1\n"; }))
      << host_.logs();
  EXPECT_NE(api.received("/api/devices/deploy")->body.find(R"("id":"deployed-id1")"), std::string::npos);
}

}  // namespace
