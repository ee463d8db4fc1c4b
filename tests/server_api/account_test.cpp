// Single sign-on attempts against the stand-in API server over HTTPS, on a
// manual clock: every row of the state table, the texts the UI reads, what
// a remembered login stores, cancel and restart overtaking an attempt, the
// 180 s limit, and the TLS probe made once per server without blocking the
// readers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config_test_fixture.h"
#include "server_api/account.h"
#include "server_api/replies.h"
#include "test_api_server.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/tls.h"

namespace {

namespace ac = server_api::account;
namespace cfg = vexo_common::config;
using nlohmann::json;
using testsupport::TestApiServer;
using Reply = TestApiServer::Reply;

const char* kUser = R"({"name":"ann","display_name":"Ann","status":0,"info":{},"extra":1})";
std::string login_reply(const std::string& type = "access_token", const std::string& user = kUser) {
  return R"({"access_token":"tok-1","type":")" + type + R"(","user":)" + user + "}";
}

// A gate a handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, reached = false;
  void wait() {
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class AccountTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(api_.error(), "");
    trust_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", api_.cert_file());
    vexo_common::tls::reset_tls_cache();
    // The tunnel fallback of a failed request meets a closed port at once.
    cfg::Config::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
    clock_ = std::make_shared<vexo_common::ManualClock>();
    session_ = std::make_unique<ac::OidcSession>(clock_);
    target_.api_server = api_.url();
    target_.id = "123456789";
    target_.uuid = "dXVpZA==";
    target_.device_name = "box";
  }
  void TearDown() override {
    session_.reset();
    trust_.reset();
    vexo_common::tls::reset_tls_cache();
    ConfigTest::TearDown();
  }
  json finish() {
    EXPECT_TRUE(testsupport::wait_until([&] { return !session_->running(); }, std::chrono::seconds(60)));
    return json::parse(session_->get_result());
  }

  TestApiServer api_{TestApiServer::Scheme::Https};
  std::unique_ptr<testsupport::ScopedEnv> trust_;
  std::shared_ptr<vexo_common::ManualClock> clock_;
  std::unique_ptr<ac::OidcSession> session_;
  ac::AuthTarget target_;
};

TEST_F(AccountTest, ResultBeforeAnyStart) {
  EXPECT_EQ(session_->get_result(),
            R"({"state_msg":"Requesting account auth","failed_msg":"","url":null,"auth_body":null})");
}

// Each way an attempt ends, as the UI reads it.
TEST_F(AccountTest, StateTable) {
  const std::string address = R"({"code":"c-1","url":"https://idp.example"})";
  const std::string not_yet = R"({"error":"No authed oidc is found"})";
  struct Case {
    const char* name;
    Reply auth;
    std::vector<Reply> queries;  // the last one stands
    const char* state;
    const char* failed;  // "*": any non-empty text
    bool url;
    bool logged_in;
  };
  const std::vector<Case> cases = {
      {"server refuses the start", {200, R"({"error":"unknown provider"})"}, {}, ac::kRequesting, "unknown provider",
       false, false},
      {"error that is no text", {200, R"({"error":5})"}, {}, ac::kRequesting, ac::kInvalidAuthResponse, false, false},
      {"address without its url", {200, R"({"code":"c"})"}, {}, ac::kRequesting, ac::kInvalidAuthResponse, false,
       false},
      {"url that is not absolute", {200, R"({"code":"c","url":"idp/x"})"}, {}, ac::kRequesting,
       ac::kInvalidAuthResponse, false, false},
      {"start request fails", {200, "", {}, true}, {}, ac::kRequesting, "*", false, false},
      {"other error while waiting", {200, address}, {{200, not_yet}, {200, R"({"error":"denied"})"}}, ac::kWaiting,
       "denied", true, false},
      {"not yet, a failure, an invalid reply, then the login", {200, address},
       {{200, not_yet}, {200, "", {}, true}, {200, login_reply("access_token", R"({"name":"x","status":2,"info":{}})")},
        {200, R"({"error":7})"}, {200, login_reply()}},
       ac::kLogin, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.push("POST", "/api/oidc/auth", c.auth);
    for (std::size_t i = 0; i + 1 < c.queries.size(); ++i) api_.push("GET", "/api/oidc/auth-query", c.queries[i]);
    if (!c.queries.empty()) api_.set("GET", "/api/oidc/auth-query", c.queries.back());
    session_->account_auth(target_, "oidc/test", true);
    const json r = finish();
    EXPECT_EQ(r["state_msg"], c.state);
    if (std::string(c.failed) == "*")
      EXPECT_FALSE(r["failed_msg"].get<std::string>().empty());
    else
      EXPECT_EQ(r["failed_msg"], c.failed);
    EXPECT_EQ(r["url"].is_null(), !c.url);
    if (c.url) {
      EXPECT_EQ(r["url"], "https://idp.example/");
    }
    EXPECT_EQ(r["auth_body"].is_null(), !c.logged_in);
    EXPECT_FALSE(r.contains("failed_kind")) << "no time-out and a connection";
  }
  // The start request as the server saw it; the polls carry the code.
  const auto start = api_.requests("POST", "/api/oidc/auth").back();
  EXPECT_EQ(start.body, R"({"apiDomain":")" + api_.url() +
                            R"(","deviceInfo":{"name":"box","os":"linux","type":"client"},"id":"123456789","op":"oidc/test","uuid":"dXVpZA=="})");
  EXPECT_EQ(api_.requests("GET", "/api/oidc/auth-query").back().path,
            "/api/oidc/auth-query?code=c-1&id=123456789&uuid=dXVpZA==");

  // A server that takes no connection: the failure says its kind, so that the
  // window can word it.
  target_.api_server = "http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
  session_->account_auth(target_, "oidc/test", true);
  const json r = finish();
  EXPECT_EQ(r["state_msg"], ac::kRequesting);
  EXPECT_FALSE(r["failed_msg"].get<std::string>().empty());
  EXPECT_EQ(r.value("failed_kind", ""), "unreachable");
}

// A remembered login stores the token and the user's summary; the reply is
// shown in its written form.
TEST_F(AccountTest, RememberedLoginStoresTokenAndUser) {
  struct Case {
    const char* type;
    bool remember;
    bool stored;
  };
  for (const Case c : {Case{"access_token", true, true}, Case{"access_token", false, false},
                       Case{"email_check", true, false}}) {
    SCOPED_TRACE(std::string(c.type) + (c.remember ? " remembered" : ""));
    cfg::LocalConfig::set_option("access_token", "");
    cfg::LocalConfig::set_option("user_info", "");
    api_.push("POST", "/api/oidc/auth", {200, R"({"code":"c","url":"https://idp.example?b=1"})"});
    api_.set("GET", "/api/oidc/auth-query", {200, login_reply(c.type)});
    session_->account_auth(target_, "github", c.remember);
    const json r = finish();
    EXPECT_EQ(r["state_msg"], ac::kLogin);
    EXPECT_EQ(r["url"], "https://idp.example/?b=1");
    const std::string raw = session_->get_result();
    EXPECT_EQ(raw.substr(raw.find(R"("auth_body":)") + 12),
              R"({"access_token":"tok-1","type":")" + std::string(c.type) +
                  R"(","tfa_type":"","secret":"","user":{"name":"ann","display_name":"Ann","avatar":null,"email":null,)"
                  R"("note":null,"status":0,"info":{"email_verification":false,"email_alarm_notification":false,)"
                  R"("login_device_whitelist":[],"other":{}},"is_admin":false,"third_auth_type":null}}})");
    EXPECT_EQ(cfg::LocalConfig::get_option("access_token").empty(), !c.stored);
    EXPECT_EQ(cfg::LocalConfig::get_option("user_info"),
              c.stored ? R"({"avatar":null,"display_name":"Ann","name":"ann","status":0})" : "");
  }
}

// Polling stops 180 s after the address came, on the clock.
TEST_F(AccountTest, PollingTimesOutAfter180Seconds) {
  // Plain HTTP keeps the 180 polls quick.
  TestApiServer http(TestApiServer::Scheme::Http);
  http.push("POST", "/api/oidc/auth", {200, R"({"code":"c","url":"https://idp.example"})"});
  http.set("GET", "/api/oidc/auth-query", {200, R"({"error":"No authed oidc is found"})"});
  target_.api_server = http.url();
  session_->account_auth(target_, "github", true);
  EXPECT_TRUE(testsupport::wait_until([&] { return !session_->running(); }, std::chrono::seconds(240)));
  const json r = json::parse(session_->get_result());
  EXPECT_EQ(r["state_msg"], ac::kWaiting);
  EXPECT_EQ(r["failed_msg"], "timeout");
  const auto polls = http.requests("GET", "/api/oidc/auth-query").size();
  EXPECT_GE(polls, 179u);
  EXPECT_LE(polls, 181u);
}

// A cancel during the first request discards its reply; a new start
// overtakes a waiting attempt, which ends and changes nothing more.
TEST_F(AccountTest, CancelAndRestartOvertake) {
  Gate gate;
  api_.handle("POST", "/api/oidc/auth", [&](const TestApiServer::Request&) {
    gate.wait();
    return Reply{200, R"({"code":"c","url":"https://idp.example"})"};
  });
  session_->account_auth(target_, "github", true);
  gate.wait_reached();
  session_->cancel();
  gate.release();
  json r = finish();
  EXPECT_EQ(r["state_msg"], ac::kRequesting);
  EXPECT_EQ(r["failed_msg"], "");
  EXPECT_TRUE(r["url"].is_null());

  api_.set("POST", "/api/oidc/auth", {200, R"({"code":"first","url":"https://idp.example/1"})"});
  api_.set("GET", "/api/oidc/auth-query", {200, R"({"error":"No authed oidc is found"})"});
  session_->account_auth(target_, "github", true);
  ASSERT_TRUE(testsupport::wait_until([&] { return json::parse(session_->get_result())["state_msg"] == ac::kWaiting; }));
  api_.set("POST", "/api/oidc/auth", {200, R"({"code":"second","url":"https://idp.example/2"})"});
  api_.set("GET", "/api/oidc/auth-query", {200, R"({"error":"gone"})"});
  session_->account_auth(target_, "github", true);  // returns once the first thread has ended
  r = finish();
  EXPECT_EQ(r["url"], "https://idp.example/2");
  EXPECT_EQ(r["failed_msg"], "gone");
}

// The TLS mode of a server is probed once per address, and the state stays
// readable while a probe is under way.
TEST_F(AccountTest, ProbeOncePerServerOutsideTheLock) {
  Gate gate;
  api_.handle("HEAD", "/api/login-options", [&](const TestApiServer::Request&) {
    gate.wait();
    return Reply{200, ""};
  });
  api_.set("POST", "/api/oidc/auth", {200, R"({"error":"no"})"});
  session_->account_auth(target_, "github", true);
  gate.wait_reached();
  auto read = std::async(std::launch::async, [&] { return session_->get_result(); });
  EXPECT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "get_result waits for the probe";
  gate.release();
  finish();
  EXPECT_EQ(api_.requests("HEAD", "/api/login-options").size(), 1u);
  // The same address again: no probe, even with the TLS cache emptied.
  vexo_common::tls::reset_tls_cache();
  session_->account_auth(target_, "github", true);
  finish();
  EXPECT_EQ(api_.requests("HEAD", "/api/login-options").size(), 1u);
}

// The login answer's keys are matched exactly: an unknown key is skipped
// wherever it stands, keys may come in any order, and a key that differs
// only in letter case is not the key.
TEST(AccountAnswerKeys, ExactNamesInAnyOrder) {
  namespace rp = server_api::replies;
  const auto read = [](const char* text) { return rp::read_auth_body(json::parse(text)); };
  const auto plain = read(R"({"access_token":"t","type":"access_token","user":{"name":"ann","info":{}}})");
  ASSERT_TRUE(plain);
  const auto shuffled = read(
      R"({"extra":[1],"user":{"info":{"email_alarm_notification":true,"Extra":1},"is_admin":true,"name":"ann",)"
      R"("Display_Name":"x"},"type":"access_token","access_token":"t"})");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ((*shuffled)["access_token"], "t");
  EXPECT_EQ((*shuffled)["user"]["name"], "ann");
  EXPECT_EQ((*shuffled)["user"]["display_name"], nullptr);  // "Display_Name" is not the key
  EXPECT_EQ((*shuffled)["user"]["is_admin"], true);
  EXPECT_EQ((*shuffled)["user"]["info"]["email_alarm_notification"], true);
  EXPECT_FALSE(shuffled->contains("extra"));
  // Without the exact token key there is no login.
  EXPECT_FALSE(read(R"({"Access_Token":"t","type":"access_token","user":{"name":"ann","info":{}}})"));
}

// The user information of a login answer: what reads and, when it does not,
// the reader's reason, which names the record or the value it expected.
TEST(AccountAnswerKeys, UserInfoReadsBothFormsAndNamesWhatWasExpected) {
  namespace rp = server_api::replies;
  const auto read = [](const std::string& info) {
    return rp::read_auth_body(
        json::parse(R"({"access_token":"t","type":"access_token","user":{"name":"ann","info":)" + info + "}}"));
  };
  const auto empty = read(R"({"unknown":[{}]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["user"]["info"].dump(),
            R"({"email_verification":false,"email_alarm_notification":false,"login_device_whitelist":[],"other":{}})");
  // An item as an array, its device as a short array or an object with keys
  // missing: the absent texts are empty.
  const auto items = read(R"({"login_device_whitelist":[["d",["linux"],7],{"exp":8,"info":{"name":"pc"},"data":"e"}]})");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ((*items)["user"]["info"]["login_device_whitelist"].dump(),
            R"([{"data":"d","info":{"os":"linux","type":"","name":""},"exp":7},)"
            R"({"data":"e","info":{"os":"","type":"","name":"pc"},"exp":8}])");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", "invalid type: sequence, expected struct UserInfo"},
      {R"({"email_verification":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"email_alarm_notification":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"email_verification":null})", "invalid type: unit value, expected a boolean"},
      {R"({"login_device_whitelist":{}})", "invalid type: map, expected a sequence"},
      {R"({"login_device_whitelist":["x"]})", R"(invalid type: string "x", expected struct WhitelistItem)"},
      {R"({"login_device_whitelist":[{"data":"d","info":{}}]})", "missing field `exp`"},
      {R"({"login_device_whitelist":[{"info":{},"exp":1}]})", "missing field `data`"},
      {R"({"login_device_whitelist":[{"data":"d","info":{},"exp":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"login_device_whitelist":[{"data":"d","info":{},"exp":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"login_device_whitelist":[{"data":1,"info":{},"exp":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"login_device_whitelist":[["d",{}]]})", "invalid length 2, expected struct WhitelistItem with 3 elements"},
      {R"({"login_device_whitelist":[["d",{},1,2]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"login_device_whitelist":[["d",[],1],["d","pc",1]]})", R"(invalid type: string "pc", expected struct DeviceInfo)"},
      {R"({"login_device_whitelist":[["d",["a","b","c","d"],1]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"login_device_whitelist":[["d",{"os":3},1]]})", "invalid type: integer `3`, expected a string"},
      {R"({"other":{"a":"x","b":2}})", "invalid type: integer `2`, expected a string"},
      {R"({"other":[]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& [info, error] : refused) {
    const auto r = read(info);
    ASSERT_FALSE(r) << info;
    EXPECT_EQ(r.error(), error) << info;
  }
}

// The envelope the request helper wraps a reply in: its "body" text, from an
// object or a one-element array, or the reason it is not one.
TEST(AccountAnswerKeys, ReplyEnvelopeGivesItsBodyOrWhatWasExpected) {
  namespace rp = server_api::replies;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"status_code":200,"body":"{}"})", "{}"},
      {R"(["x"])", "x"},
      {"[]", "invalid length 0, expected struct HttpResponseBody with 1 element"},
      {R"({"status_code":200})", "missing field `body`"},
      {R"({"body":null})", "invalid type: unit value, expected a string"},
      {R"(["x","y"])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct HttpResponseBody"},
  };
  for (const auto& [text, want] : cases) {
    const auto r = rp::read_response_body(json::parse(text));
    EXPECT_EQ(r ? *r : r.error(), want) << text;
  }
}

}  // namespace
