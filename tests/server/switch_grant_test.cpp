// The switch grant a host server registers with the account server of the
// user's own: the signed request, the retry with the server's time, and the
// answers that end it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config_test_fixture.h"
#include "http_test_server.h"
#include "server/switch_grant.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/password_security.h"

namespace {

namespace cfg = vexo_common::config;
namespace sg = server::switch_grant;
using testsupport::HttpTestServer;

constexpr const char* kUuid = "0f1e2d3c-4b5a-4968-8776-655443322110";

std::string b64_sha256(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return vexo_common::password_security::base64_encode(d, sizeof d);
}

class SwitchGrantTest : public cfgtest::ConfigTest {
 protected:
  void run(const std::string& api) {
    boost::asio::io_context io;
    vexo_common::async_util::block_on(io, sg::register_switch_grant_at(api, kUuid));
  }
  // Whether `body` is signed by this device over its id, verifier and time.
  static bool signed_by_device(const nlohmann::json& body) {
    const auto pk = cfg::Config::get_key_pair().public_key;
    std::string message = "switch-grant";
    for (const char* key : {"id", "switch_code_verifier", "timestamp"}) {
      message += '\0';
      message += body.at(key).get<std::string>();
    }
    auto sig = vexo_common::password_security::base64_decode(body.at("signature").get<std::string>());
    return sig && sig->size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), pk.data()) == 0;
  }
};

TEST_F(SwitchGrantTest, SignedRequestRetriedOnceWithTheServersTime) {
  std::vector<std::string> replies = {R"({"accepted":false,"server_time":1700000000})", R"({"accepted":true})"};
  HttpTestServer api([&](const HttpTestServer::Request&) {
    HttpTestServer::Reply r;
    r.body = replies.empty() ? "{}" : replies.front();
    if (!replies.empty()) replies.erase(replies.begin());
    return r;
  });
  ASSERT_TRUE(api.ok());
  run(api.url());
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string verifier = b64_sha256(std::string("switch-grant-verifier") + '\0' + b64_sha256(kUuid));
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/switch-grant");
    const auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body.at("id"), cfg::Config::get_id());
    EXPECT_EQ(body.at("switch_code_verifier"), verifier);
    EXPECT_TRUE(signed_by_device(body)) << req.body;
  }
  EXPECT_NE(nlohmann::json::parse(requests[0].body).at("timestamp"), "1700000000");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body).at("timestamp"), "1700000000");
  EXPECT_EQ(count_logs("Switch grant timestamp rejected, retrying with server time"), 1);
}

TEST_F(SwitchGrantTest, AnswersThatEndTheRegistration) {
  struct Case {
    std::vector<std::string> replies;
    std::size_t requests;
    const char* logged;
  };
  const Case cases[] = {
      {{R"({"accepted":true})"}, 1, nullptr},
      {{R"({"accepted":false})"}, 1, "Failed to register switch grant: rejected by server"},
      {{R"({"accepted":false,"server_time":"1700000000"})"}, 1, "Failed to register switch grant: rejected by server"},
      {{R"({"accepted":false,"server_time":5})", R"({"accepted":false,"server_time":6})"}, 2,
       "Failed to register switch grant after retrying with server time"},
      {{R"({"accepted":"yes"})"}, 1, "Failed to register switch grant: missing accepted response"},
      {{"not json"}, 1, "Failed to register switch grant: invalid response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies.front());
    clear_logs();
    auto replies = c.replies;
    HttpTestServer api([&](const HttpTestServer::Request&) {
      HttpTestServer::Reply r;
      r.body = replies.empty() ? "{}" : replies.front();
      if (!replies.empty()) replies.erase(replies.begin());
      return r;
    });
    ASSERT_TRUE(api.ok());
    run(api.url());
    EXPECT_EQ(api.requests().size(), c.requests);
    if (c.logged) EXPECT_EQ(count_logs_starting(c.logged), 1);
    else EXPECT_EQ(count_logs_starting("Failed to register switch grant"), 0);
  }
}

// Without an API server of the user's own nothing is sent.
TEST_F(SwitchGrantTest, NothingGoesToThePublicServer) {
  boost::asio::io_context io;
  vexo_common::async_util::block_on(io, sg::register_switch_grant(kUuid));
  EXPECT_EQ(count_logs_starting("Failed to register switch grant"), 0);
}

}  // namespace
