// The switch grant a host server registers with the account server of the
// user's own: the signed request (checked by the stand-in API server with the
// device's public key), the retry with the server's time, and the answers
// that end it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config_test_fixture.h"
#include "server/account/switch_grant.h"
#include "test_api_server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"

namespace {

namespace cfg = vexo_common::config;
namespace sg = server::switch_grant;
using testsupport::TestApiServer;

constexpr const char* kUuid = "0f1e2d3c-4b5a-4968-8776-655443322110";
constexpr const char* kPath = "/api/switch-grant";

class SwitchGrantTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    cfgtest::ConfigTest::SetUp();
    ASSERT_EQ(api_.error(), "");
    api_.set_device_key(cfg::Config::get_key_pair().public_key);
  }
  void run() {
    boost::asio::io_context io;
    vexo_common::async_util::block_on(io, sg::register_switch_grant_at(api_.url(), kUuid));
  }
  TestApiServer api_;
};

TEST_F(SwitchGrantTest, DerivedTextsHaveTheirLengths) {
  const std::string code = sg::switch_code(kUuid);
  const std::string verifier = sg::switch_code_verifier(code);
  for (const auto& t : {code, verifier}) {
    EXPECT_EQ(t.size(), 44u);
    EXPECT_EQ(t.back(), '=');
  }
  run();
  ASSERT_EQ(api_.accepted_switch_grants().size(), 1u);
  const auto body = nlohmann::json::parse(api_.accepted_switch_grants()[0]);
  EXPECT_EQ(body.at("signature").get<std::string>().size(), 88u);
  EXPECT_TRUE(body.at("signature").get<std::string>().ends_with("=="));
  EXPECT_EQ(body.at("switch_code_verifier"), verifier);
  EXPECT_EQ(body.at("id"), cfg::Config::get_id());
  // Compact, keys in order, every value a text.
  EXPECT_EQ(api_.accepted_switch_grants()[0],
            nlohmann::ordered_json({{"id", body["id"]},
                                    {"signature", body["signature"]},
                                    {"switch_code_verifier", verifier},
                                    {"timestamp", body["timestamp"]}})
                .dump());
  const auto now = std::to_string(std::time(nullptr));
  EXPECT_EQ(body.at("timestamp").get<std::string>().size(), now.size());
}

TEST_F(SwitchGrantTest, SignedRequestRetriedOnceWithTheServersTime) {
  api_.push("POST", kPath, {200, R"({"accepted":false,"server_time":1700000000})"});
  run();
  const auto requests = api_.requests("POST", kPath);
  ASSERT_EQ(requests.size(), 2u);
  const auto first = nlohmann::json::parse(requests[0].body);
  const auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_NE(first.at("timestamp"), "1700000000");
  EXPECT_EQ(second.at("timestamp"), "1700000000");
  EXPECT_EQ(second.at("switch_code_verifier"), first.at("switch_code_verifier"));
  // The second one is signed anew, over the server's time.
  ASSERT_EQ(api_.accepted_switch_grants(), std::vector<std::string>{requests[1].body});
  EXPECT_EQ(count_logs("Switch grant timestamp rejected, retrying with server time"), 1);
  EXPECT_EQ(count_logs_starting("Failed to register switch grant"), 0);
}

TEST_F(SwitchGrantTest, AnswersThatEndTheRegistration) {
  struct Case {
    std::vector<TestApiServer::Reply> replies;
    std::size_t requests;
    const char* logged;
  };
  const Case cases[] = {
      {{{200, R"({"accepted":false})"}}, 1, "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":false,"server_time":"1700000000"})"}}, 1,
       "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":false,"server_time":1700000000.5})"}}, 1,
       "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":false,"server_time":18446744073709551615})"}}, 1,
       "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":false,"server_time":5})"}, {200, R"({"accepted":false,"server_time":6})"}}, 2,
       "Failed to register switch grant after retrying with server time"},
      // Whatever the second answer is, there is no third request.
      {{{200, R"({"accepted":false,"server_time":5})"}, {200, R"({"accepted":false})"}}, 2,
       "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":"true"})"}}, 1, "Failed to register switch grant: missing accepted response"},
      {{{200, R"([true])"}}, 1, "Failed to register switch grant: missing accepted response"},
      {{{200, "not json"}}, 1, "Failed to register switch grant: invalid response: "},
      {{{500, "<html>down</html>"}}, 1, "Failed to register switch grant: invalid response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies.front().body);
    clear_logs();
    api_.clear_requests();
    for (const auto& r : c.replies) api_.push("POST", kPath, r);
    run();
    EXPECT_EQ(api_.requests("POST", kPath).size(), c.requests);
    EXPECT_EQ(count_logs_starting(c.logged), 1);
  }
  EXPECT_TRUE(api_.accepted_switch_grants().empty());
}

// Without an API server of the user's own nothing is sent.
TEST_F(SwitchGrantTest, NothingGoesToThePublicServer) {
  boost::asio::io_context io;
  vexo_common::async_util::block_on(io, sg::register_switch_grant(kUuid));
  EXPECT_EQ(count_logs_starting("Failed to register switch grant"), 0);
}

}  // namespace
