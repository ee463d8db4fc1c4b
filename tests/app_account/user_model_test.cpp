// The user model against the stand-in API server over the real HTTP service
// (direct route): password and code logins, the current user with fresh,
// stale and refused tokens, the provider lists, the logout; and the records'
// readers and writers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account_api_routes.h"
#include "account_fixture.h"
#include "scripted_http_service.h"
#include "models/common/scheduler.h"
#include "models/user_model.h"
#include "test_api_server.h"
#include "models/http_service.h"

namespace {

using namespace account_test;
using app::models::LoginRequest;
using app::models::LoginResponse;
using app::models::UserModel;
using app::models::UserPayload;
using app::models::UserStatus;
using Json = nlohmann::json;
using testsupport::AccountApiRoutes;

template <class T>
app::Result<T> finished(const app::Task<T>& t) {
  if (!runUntil([&] { return t.done(); })) return app::Err("no answer");
  return *t.result();
}

struct Account : ::testing::Test {
  testsupport::TestApiServer api;
  AccountApiRoutes routes{api};
  AccountCore core;
  std::unique_ptr<app::http::HttpService> http = app::http::makeHttpService(core, app::glib_scheduler());
  CountingDependents others;
  std::vector<std::string> toasts;
  std::unique_ptr<UserModel> user;

  void SetUp() override {
    ASSERT_EQ(api.error(), "");
    core.answers.mainGetApiServer = api.url();
    core.answers.mainGetMyId = std::string("123456789");
    core.answers.mainGetUuid = std::string("dXVpZA==");
    core.answers.mainGetLoginDeviceInfo = std::string(R"({"os":"linux","type":"client","name":"box"})");
    user = std::make_unique<UserModel>(core, *http, others, app::glib_scheduler(),
                                       [this](const std::string& t) { toasts.push_back(t); });
    routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann", .email = "ann@example.org"});
    routes.addUser({.name = "eve", .password = "pw", .email = "eve@example.org", .code = "123456"});
    routes.addUser({.name = "tom", .password = "pw", .code = "654321", .tfaType = "tfa_check"});
    routes.addUser({.name = "odd", .password = "pw", .code = "111111", .tfaType = "sms"});
  }
  LoginRequest password(const std::string& name, const std::string& pw) {
    LoginRequest r;
    r.username = name;
    r.password = pw;
    r.id = "123456789";
    r.uuid = "dXVpZA==";
    r.type = "account";
    return r;
  }
};

TEST_F(Account, PasswordLoginsAndTheirCodeSteps) {
  auto ok = finished(user->login(password("ann", "pw")));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->type, "access_token");
  EXPECT_TRUE(ok->access_token && routes.tokenValid(*ok->access_token));
  EXPECT_EQ(user->userName.get(), "ann");
  EXPECT_EQ(user->displayName.get(), "Ann");
  EXPECT_EQ(Json::parse(core.local["user_info"]),
            (Json{{"name", "ann"}, {"display_name", "Ann"}, {"avatar", ""}, {"status", 1}}));
  EXPECT_EQ(core.local.count("access_token"), 0u) << "storing the token is the dialog's";
  const auto sent = api.requests("POST", "/api/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  EXPECT_EQ(Json::parse(sent[0].body)["deviceInfo"], (Json{{"os", "linux"}, {"type", "client"}, {"name", "box"}}));

  auto refused = finished(user->login(password("ann", "wrong")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.is(app::models::kRefusedByServer));
  EXPECT_EQ(refused.error(), "Wrong e-mail address or password.");

  // the code each user's record asks for
  struct Case {
    const char* name;
    std::optional<std::string> tfaType;
  };
  for (const Case& c : {Case{"eve", std::nullopt}, Case{"tom", "tfa_check"}, Case{"odd", "sms"}}) {
    auto step = finished(user->login(password(c.name, "pw")));
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(step->type, "email_check") << c.name;
    EXPECT_EQ(step->tfa_type, c.tfaType) << c.name;
    EXPECT_TRUE(step->secret.has_value());
    EXPECT_FALSE(step->access_token.has_value());
  }
  auto eve = finished(user->login(password("eve", "pw")));
  ASSERT_TRUE(eve);
  LoginRequest code;
  code.username = "eve";
  code.id = "123456789";
  code.uuid = "dXVpZA==";
  code.type = "email_code";
  code.verificationCode = "000000";
  code.secret = eve->secret;
  auto wrong = finished(user->login(code));
  EXPECT_EQ(wrong.error(), "Wrong verification code.");
  code.verificationCode = "123456";
  auto in = finished(user->login(code));
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->type, "access_token");
  EXPECT_EQ(user->userName.get(), "eve");
}

TEST_F(Account, LoginRepliesTheModelCannotUse) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    bool refused;
    bool toast;
  };
  const Case cases[] = {
      {500, "oops", "the reply is not a JSON object", false, true},
      {403, R"({"error":"This account is disabled."})", "This account is disabled.", true, false},
      {403, R"({})", "", true, false},
      {200, R"({"error":"Too many attempts. Please wait a few minutes and try again."})",
       "Too many attempts. Please wait a few minutes and try again.", true, false},
      {200, R"({"type":"access_token","access_token":5})", "\"access_token\" is not a text", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    toasts.clear();
    api.push("POST", "/api/login", {c.status, c.body});
    auto r = finished(user->login(password("ann", "pw")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.is(app::models::kRefusedByServer), c.refused);
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{"HTTP " + std::to_string(c.status)} : std::vector<std::string>{});
  }
  // signed in, but no user record: nothing stored
  api.push("POST", "/api/login", {200, R"({"type":"access_token","access_token":"t"})"});
  auto r = finished(user->login(password("ann", "pw")));
  ASSERT_TRUE(r);
  EXPECT_EQ(user->userName.get(), "");
  EXPECT_EQ(core.local.count("user_info"), 0u);
}

TEST_F(Account, RefreshingTheCurrentUser) {
  // a fresh token: the server's record replaces the stored one
  core.local["access_token"] = routes.issueToken("ann");
  core.local["user_info"] = R"({"name":"old","display_name":"Old"})";
  auto done = user->refreshCurrentUser();
  EXPECT_EQ(user->userName.get(), "old") << "the stored name shows at once";
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(user->userName.get(), "ann");
  EXPECT_EQ(user->displayName.get(), "Ann");
  EXPECT_EQ(others.reloads, 1);
  const auto sent = api.requests("POST", "/api/currentUser");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"id", "123456789"}, {"uuid", "dXVpZA=="}}));
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + core.local["access_token"]);

  // a refresh while one is under way sends nothing and reloads nothing
  auto first = user->refreshCurrentUser();
  auto second = user->refreshCurrentUser();
  ASSERT_TRUE(finished(second));
  ASSERT_TRUE(finished(first));
  EXPECT_EQ(api.requests("POST", "/api/currentUser").size(), 2u);
  EXPECT_EQ(others.reloads, 2);

  // a refusal in a 200 reply keeps the login
  api.push("POST", "/api/currentUser", {200, R"({"error":"Session expired. Please sign in again."})"});
  ASSERT_TRUE(finished(user->refreshCurrentUser()));
  EXPECT_TRUE(user->serverReportedError.get());
  EXPECT_EQ(user->networkError.get(), "Session expired. Please sign in again.");
  EXPECT_TRUE(user->isLogin());
  EXPECT_FALSE(core.local["access_token"].empty());

  // 400 signs out without emptying the books and groups; a stale token (401) empties them too
  for (const int status : {400, 401}) {
    SCOPED_TRACE(status);
    core.local["access_token"] = status == 400 ? routes.issueToken("ann") : "never-issued";
    if (status == 400) api.push("POST", "/api/currentUser", {400, "{}"});
    const int resets = others.resets;
    ASSERT_TRUE(finished(user->refreshCurrentUser()));
    ASSERT_TRUE(runUntil([&] { return !user->isLogin(); }));
    EXPECT_EQ(core.local.count("access_token"), 0u);
    EXPECT_EQ(core.local.count("user_info"), 0u);
    EXPECT_EQ(others.resets - resets, status == 401 ? 1 : 0);
    user->userName.set("ann");  // signed in again for the next round
  }

  // the server down: the login stays, the error shows
  core.local["access_token"] = routes.issueToken("ann");
  api.push("POST", "/api/currentUser", {200, "", {}, true});
  ASSERT_TRUE(finished(user->refreshCurrentUser()));
  EXPECT_FALSE(user->networkError.get().empty());
  EXPECT_FALSE(user->serverReportedError.get());
  EXPECT_FALSE(core.local["access_token"].empty());
  EXPECT_EQ(user->networkErrorKind, vexo_common::ErrorKind::Other);
}

// A refresh that finds the server silent or out of reach keeps the kind of
// the failure beside its text, whichever route the request took: for the
// window to say it in words.
TEST_F(Account, ARefreshThatCannotReachTheServerKeepsTheKindOfTheFailure) {
  core.local["access_token"] = routes.issueToken("ann");
  std::string closed;
  {
    testsupport::TestApiServer gone;
    closed = gone.url();
  }
  struct Case {
    const char* what;
    std::optional<std::string> coreReply;  // none: the direct route to the closed port
    vexo_common::ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"direct, closed port", std::nullopt, vexo_common::ErrorKind::ConnectionRefused, ""},
      {"core, timeout", R"({"error":"Timeout was reached","failed_kind":"timeout"})", vexo_common::ErrorKind::Timeout,
       "Timeout was reached"},
      {"core, unreachable", R"({"error":"Could not connect","failed_kind":"unreachable"})",
       vexo_common::ErrorKind::ConnectionRefused, "Could not connect"},
      {"core, another failure", std::string("Some other failure"), vexo_common::ErrorKind::Other,
       "Failed to parse response.\nSome other failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core.answers.mainGetApiServer = c.coreReply ? api.url() : closed;
    core.answers.mainGetProxyStatus = c.coreReply.has_value();
    core.answers.mainHttpRequest = app::Status();
    core.answers.mainGetHttpStatus = c.coreReply;
    ASSERT_TRUE(finished(user->refreshCurrentUser()));
    EXPECT_EQ(user->networkErrorKind, c.kind);
    if (!c.error.empty()) {
      EXPECT_EQ(user->networkError.get(), c.error);
    }
    EXPECT_FALSE(user->networkError.get().empty());
  }
}

TEST_F(Account, NoTokenNoRequestButTheOtherModelsReload) {
  ASSERT_TRUE(finished(user->refreshCurrentUser()));
  EXPECT_TRUE(api.requests("POST", "/api/currentUser").empty());
  EXPECT_EQ(others.reloads, 1);
}

TEST_F(Account, TheProvidersInBothForms) {
  struct Case {
    std::vector<std::string> options;
    Json providers;
  };
  const Case cases[] = {
      {{"oidc/github", "account", "oidc/azure"}, Json::array({{{"name", "github"}}, {{"name", "azure"}}})},
      {{"oidc/github", R"(common-oidc/[{"name":"okta","icon":"<svg/>"},{"name":"google"}])", "oidc/azure"},
       Json::array({{{"name", "okta"}, {"icon", "<svg/>"}}, {{"name", "google"}}})},
      {{}, Json::array()},
  };
  for (const auto& c : cases) {
    routes.setLoginOptions(c.options);
    auto r = finished(user->queryOidcLoginOptions());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Json(*r), c.providers);
  }
  EXPECT_EQ(api.requests("GET", "/api/login-options").back().headers.count("authorization"), 0u);
  api.push("GET", "/api/login-options", {503, "down"});
  auto failed = finished(user->queryOidcLoginOptions());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.is(app::models::kRefusedByServer));
  EXPECT_EQ(failed.error().rfind("RequestException, statusCode: 503, error: ", 0), 0u) << failed.error();
  // no server: no providers and no request
  const auto asked = api.requests("GET", "/api/login-options").size();
  core.answers.mainGetApiServer = std::string("  ");
  auto none = finished(user->queryOidcLoginOptions());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(api.requests("GET", "/api/login-options").size(), asked);
}

TEST_F(Account, LogOutEndsTheTokenOnTheServerAndHere) {
  const std::string token = routes.issueToken("ann");
  core.local["access_token"] = token;
  core.local["user_info"] = R"({"name":"ann"})";
  user->userName.set("ann");
  ASSERT_TRUE(finished(user->logOut()));
  EXPECT_FALSE(routes.tokenValid(token));
  EXPECT_TRUE(core.local.empty());
  EXPECT_FALSE(user->isLogin());
  EXPECT_EQ(others.resets, 1);
}

// A service whose answers never come.
struct SilentHttp final : app::http::HttpService {
  std::vector<app::Completer<app::http::Response>> pending;
  std::vector<std::string> uris;
  app::Task<app::http::Response> sendRequest(std::string uri, app::http::HttpMethod, std::optional<app::http::Headers>,
                                             std::optional<std::string>) override {
    uris.push_back(uri);
    pending.emplace_back();
    return pending.back().task();
  }
};

// A signed-in user whose core names `http://api` and whose HTTP service
// never answers.
struct AccountLogOut : ::testing::Test {
  AccountLogOut() {
    core.answers.mainGetApiServer = std::string("http://api");
    core.answers.mainGetMyId = std::string("123456789");
    core.answers.mainGetUuid = std::string("dXVpZA==");
    core.local["access_token"] = "t";
    user.userName.set("ann");
  }
  AccountCore core;
  SilentHttp http;
  CountingDependents others;
  app::ManualScheduler sched;
  UserModel user{core, http, others, sched, {}};
};

TEST_F(AccountLogOut, ASilentServerDelaysTheLogoutTwoSecondsAtMost) {
  auto out = user.logOut();
  ASSERT_EQ(http.pending.size(), 1u);
  sched.advance(app::Millis(1999));
  EXPECT_TRUE(user.isLogin());
  sched.advance(app::Millis(1));
  ASSERT_TRUE(out.done());
  EXPECT_FALSE(user.isLogin());
  EXPECT_EQ(core.local.count("access_token"), 0u);
}

// The server settings changed the API server: the logout goes to the old
// one, which issued the login, not to the core's new one.
TEST_F(AccountLogOut, GoesToTheServerItIsGiven) {
  auto out = user.logOut("http://old");
  EXPECT_EQ(http.uris, std::vector<std::string>{"http://old/api/logout"});
  EXPECT_TRUE(core.callsOf("mainGetApiServer").empty());
  sched.advance(app::Millis(2000));
  ASSERT_TRUE(out.done());
  EXPECT_FALSE(user.isLogin());
}

TEST(AccountRecords, ReadersAndWriters) {
  struct StatusCase {
    Json status;
    UserStatus expected;
  };
  for (const auto& c : {StatusCase{1, UserStatus::kNormal}, StatusCase{Json(), UserStatus::kNormal},
                        StatusCase{5, UserStatus::kNormal}, StatusCase{0, UserStatus::kDisabled},
                        StatusCase{-1, UserStatus::kUnverified}}) {
    Json j = {{"name", "ann"}};
    if (!c.status.is_null()) j["status"] = c.status;
    auto p = UserPayload::fromJson(j);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, c.expected) << c.status;
  }
  EXPECT_FALSE(UserPayload::fromJson({{"name", "a"}, {"note", 3}}));
  EXPECT_FALSE(UserPayload::fromJson({{"name", 3}}));
  EXPECT_FALSE((*UserPayload::fromJson({{"is_admin", "true"}})).isAdmin) << "only the JSON value true";
  EXPECT_TRUE((*UserPayload::fromJson({{"is_admin", true}})).isAdmin);

  LoginRequest r;
  r.username = "ann";
  r.id = "1";
  r.uuid = "u";
  r.type = "email_code";
  r.verificationCode = "123456";
  r.secret = "s";
  const Json j = r.toJson("not json");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // nlohmann orders keys; what matters is which are there and their values
  EXPECT_EQ(keys, (std::vector<std::string>{"autoLogin", "deviceInfo", "id", "secret", "type", "username", "uuid",
                                            "verificationCode"}));
  EXPECT_EQ(j["deviceInfo"], Json::object());
  EXPECT_EQ(j["autoLogin"], true);

  EXPECT_FALSE(LoginResponse::fromJson({{"type", 1}}));
  auto noUser = LoginResponse::fromJson({{"type", "email_check"}, {"secret", "s"}});
  ASSERT_TRUE(noUser);
  EXPECT_FALSE(noUser->user.has_value());
}

}  // namespace

namespace {

TEST(AccountLabels, DisplayNameAndHandle) {
  account_test::AccountCore core;
  testsupport::ScriptedHttpService http;
  account_test::CountingDependents others;
  app::ManualScheduler sched;
  UserModel user(core, http, others, sched, {});
  struct Case {
    std::string name, display, label, shown;
  };
  const Case cases[] = {
      {"ann", "Ann", "Ann (@ann)", "Ann"},
      {" ann ", "ann", "ann", "ann"},
      {"ann", "  ", "ann", "ann"},
      {"", "Ann", "", "Ann"},
  };
  for (const auto& c : cases) {
    user.userName.set(c.name);
    user.displayName.set(c.display);
    EXPECT_EQ(user.accountLabelWithHandle(), c.label) << c.name << "/" << c.display;
    EXPECT_EQ(user.displayNameOrUserName(), c.shown) << c.name << "/" << c.display;
  }
}

}  // namespace
