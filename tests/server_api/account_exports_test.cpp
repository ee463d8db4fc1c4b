// Single sign-on through the exports of the built libnorvalis.so, as the UI
// calls them (dlopen-only test client), against the stand-in API server:
// the state before a start, a login that completes, and a late cancel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "test_api_server.h"
#include "test_support.h"

namespace {

using bridge_test::BridgeClient;
using nlohmann::json;
using testsupport::TestApiServer;

TEST(AccountExports, SignOnThroughTheExports) {
  TestApiServer api(TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", api.cert_file());
  auto& core = BridgeClient::in_private_home("nv-account-exports");
  // An answer is the message [0, value].
  auto result = [&] { return core.await("wire_main_account_auth_result").list().at(1).text(); };
  EXPECT_EQ(result(), R"({"state_msg":"Requesting account auth","failed_msg":"","url":null,"auth_body":null})");
  core.await("wire_main_set_option", core.text("api-server"), core.text(api.url()));
  core.await("wire_main_set_option", core.text("custom-rendezvous-server"),
             core.text("127.0.0.1:" + std::to_string(testsupport::free_tcp_port())));

  api.set("POST", "/api/oidc/auth", {200, R"({"code":"k","url":"https://idp.example/sso"})"});
  api.push("GET", "/api/oidc/auth-query", {200, R"({"error":"No authed oidc is found"})"});
  api.set("GET", "/api/oidc/auth-query",
          {200, R"({"access_token":"t","type":"access_token","user":{"name":"u","info":{}}})"});
  core.await("wire_main_account_auth", core.text("github"), true);
  json state;
  ASSERT_TRUE(testsupport::wait_until([&] {
    state = json::parse(result());
    return state["state_msg"] == "Login account auth";
  }, std::chrono::seconds(30)))
      << state.dump();
  EXPECT_EQ(state["url"], "https://idp.example/sso");
  EXPECT_EQ(state["auth_body"]["user"]["name"], "u");
  const auto start = api.requests("POST", "/api/oidc/auth");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(json::parse(start[0].body)["op"], "github");

  // A cancel after the end changes nothing the UI reads.
  core.await("wire_main_account_auth_cancel");
  EXPECT_EQ(json::parse(result()), state);
}

}  // namespace
