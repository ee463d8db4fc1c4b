// The host's sync with its API server end to end: a real `norvalis --server`
// (its timers shortened by the test time scale) pointed at the stand-in API
// server over HTTPS, and a view logged in through the exports of the built
// libnorvalis.so. The host uploads its record, then beats; with the view in
// session each beat names it; a disconnect list closes exactly the
// connections it names; a strategy stores what it may and refuses the rest.
// A switch of sides asked by the view registers a grant signed with the
// host's device key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_host_test.h"
#include "test_api_server.h"

using nlohmann::json;
using testsupport::TestApiServer;
using namespace std::chrono_literals;

namespace {

const std::vector<std::uint8_t> kView{0x5a, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88,
                                      0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x07};

class SyncE2e : public e2etest::BridgeHostTest {
 protected:
  SyncE2e() : BridgeHostTest("320x240x24", "nv-e2e-sync") {}
  void SetUp() override {
    ASSERT_EQ(api_.error(), "");
    start_host(kPassword, {{"api-server", api_.url()}});
  }
  void TearDown() override {
    if (core_) core_->await("wire_session_close", core_->bytes(kView));
  }
  // The first heartbeat at or after request `from` that names a connection.
  std::optional<json> beat_with_conns(std::size_t from) {
    std::optional<json> found;
    testsupport::wait_until(
        [&] {
          const auto beats = api_.requests("POST", "/api/heartbeat");
          for (std::size_t i = from; i < beats.size(); ++i) {
            auto j = json::parse(beats[i].body, nullptr, false);
            if (j.is_object() && j.contains("conns")) {
              found = j;
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  }

  static constexpr const char* kPassword = "Web-Console-7";
  // The host trusts the server's certificate and runs its timers ten times faster.
  TestApiServer api_{TestApiServer::Scheme::Https};
  testsupport::ScopedEnv trust_{"SSL_CERT_FILE", api_.cert_file()};
  testsupport::ScopedEnv scale_{"NORVALIS_TEST_TIME_SCALE", "10"};
};

TEST_F(SyncE2e, ReportsObeysDisconnectsAndStrategies) {
  if (!core_) return;
  ASSERT_TRUE(api_.wait_for("POST", "/api/heartbeat", 1, 60s)) << host_.logs();
  const auto all = api_.requests();
  const auto first_beat = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == "/api/heartbeat"; });
  const auto first_upload = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == "/api/sysinfo"; });
  ASSERT_NE(first_upload, all.end());
  EXPECT_LT(first_upload - all.begin(), first_beat - all.begin()) << "the record goes first";
  const auto record = json::parse(first_upload->body);
  EXPECT_EQ(record["version"], "1.5.3");
  const std::string beat = first_beat->body;
  EXPECT_EQ(beat, json::parse(beat).dump()) << "compact, keys in order";
  EXPECT_EQ(json::parse(beat)["ver"], 1005030);
  EXPECT_EQ(json::parse(beat)["id"], record["id"]);

  // In session, the beats name the connection.
  const auto port = bridge_test::start_view(*core_, kView, host_.address(), kPassword);
  ASSERT_NE(port, 0);
  std::string seen;
  ASSERT_EQ(next_login_event(port, seen).value("name", ""), "peer_info") << seen << host_.logs();
  auto named = beat_with_conns(0);
  ASSERT_TRUE(named) << host_.logs();
  ASSERT_EQ((*named)["conns"].size(), 1u);
  const int id = (*named)["conns"][0];

  // A list without it leaves it open; the next beat still names it.
  api_.push("POST", "/api/heartbeat", {200, json({{"disconnect", {id + 1}}}).dump()});
  const std::size_t after_other = api_.requests("POST", "/api/heartbeat").size() + 1;
  auto still = beat_with_conns(after_other);
  ASSERT_TRUE(still) << host_.logs();
  EXPECT_EQ((*still)["conns"], json({id}));

  // A strategy: the option a server may set is stored, the other refused.
  api_.push("POST", "/api/heartbeat",
            {200, R"({"strategy":{"config_options":{"enable-keyboard":"N","api-server":"x"}}})"});
  EXPECT_TRUE(testsupport::wait_until([&] { return host_.command({"--option", "enable-keyboard"}).out == "N\n"; }, 60s))
      << host_.logs();
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find(R"(Rejected heartbeat strategy options: ["api-server"])") != std::string::npos; },
      30s));
  EXPECT_EQ(host_.command({"--option", "api-server"}).out, api_.url() + "\n");

  // The list naming it ends the session, with the web console's reason.
  api_.push("POST", "/api/heartbeat", {200, json({{"disconnect", {id}}}).dump()});
  const auto told = [&] { return seen.find("Closed manually by web console") != std::string::npos; };
  for (int i = 0; i < 10 && !told(); ++i)
    if (next_login_event(port, seen).empty()) break;
  EXPECT_TRUE(told()) << seen << host_.logs();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto beats = api_.requests("POST", "/api/heartbeat");
        return !json::parse(beats.back().body).contains("conns");
      },
      60s))
      << host_.logs();
}

// The view asks its own host server (the same one here: this machine is both
// sides) for a switch of sides; that server registers the grant, and the
// stand-in API server accepts it only under the host's public key.
TEST_F(SyncE2e, SwitchOfSidesRegistersASignedGrant) {
  if (!core_) return;
  const auto port = bridge_test::start_view(*core_, kView, host_.address(), kPassword);
  ASSERT_NE(port, 0);
  std::string seen;
  ASSERT_EQ(next_login_event(port, seen).value("name", ""), "peer_info") << seen << host_.logs();
  // The host makes its key at its first connection (the probe of its port
  // may be answered after the start has returned); the view's login signed
  // with it, so it is on file now.
  const auto key = host_.signing_public_key();
  ASSERT_TRUE(key) << host_.logs();
  api_.set_device_key(*key);

  core_->call("wire_session_switch_sides", core_->new_port(), core_->bytes(kView));
  ASSERT_TRUE(api_.wait_for("POST", "/api/switch-grant", 1, 60s)) << host_.logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return api_.accepted_switch_grants().size() == 1; }, 30s))
      << api_.requests("POST", "/api/switch-grant")[0].body
      << (host_.signing_public_key() == key ? "\nthe host's key on file is the one read after the login"
                                            : "\nthe host's key on file changed after the login");
  const auto grant = json::parse(api_.requests("POST", "/api/switch-grant")[0].body);
  EXPECT_EQ(grant["id"], json::parse(api_.requests("POST", "/api/sysinfo").at(0).body)["id"]);
  EXPECT_EQ(host_.logs().find("Failed to register switch grant"), std::string::npos) << host_.logs();
  EXPECT_EQ(api_.requests("POST", "/api/switch-grant").size(), 1u);
}

}  // namespace
