// The group model against a scripted API server: paged users, device groups
// and peers, the signed-in user first, online marks kept, the errors that
// leave the lists alone, and the 401 that signs out and clears both caches.
#include <gtest/gtest.h>

#include "account_doubles.h"
#include "fake_peer_core.h"
#include "models/ab_model.h"
#include "models/group_model.h"
#include "scripted_http_service.h"

namespace app::models {
namespace {

using nlohmann::json;
using testsupport::ScriptedHttpService;

int pageOf(const ScriptedHttpService::Sent& s) {
  const auto q = s.query();
  const auto at = q.find("current=");
  return std::stoi(q.substr(at + 8));
}

struct Groups : ::testing::Test {
  ManualScheduler sched;
  testing::FakePeerCore core{sched};
  LocalEventRegistry reg;
  ScriptedHttpService http{sched};
  testing::FakeAccount account;
  GroupModel g{core, reg, http, account};

  void SetUp() override {
    core.localOptions["access_token"] = "tok";
    core.apiServer = "http://api.test";
    http.on("GET /api/device-group/accessible", json{{"total", 2}, {"data", {{{"name", "Office"}}, {{"name", "Lab"}}}}});
    http.on("GET /api/peers",
            json{{"total", 2},
                 {"data", {{{"id", "10"}, {"user_name", "ann"}, {"device_group_name", "Lab"},
                            {"info", {{"os", "Linux / Ubuntu 22.04"}, {"device_name", "box"}}}},
                           {{"id", "11"}, {"user_name", "bob"}}}}});
    // 250 users over three pages; "bob" comes again on page 3 with new data.
    http.routes["GET /api/users"] = [](const ScriptedHttpService::Sent& s) -> Result<http::Response> {
      const int page = pageOf(s);
      json data = json::array();
      for (int i = (page - 1) * 100; i < std::min(page * 100, 248); ++i) data.push_back({{"name", "u" + std::to_string(i)}});
      if (page == 1) data.push_back({{"name", "bob"}, {"display_name", "Bob"}});
      if (page == 3) data.push_back({{"name", "ann"}, {"display_name", "Ann"}}), data.push_back({{"name", "bob"}, {"display_name", "Robert"}});
      return ScriptedHttpService::reply(200, json{{"total", 250}, {"data", data}}.dump());
    };
  }
  void settle() {
    for (int i = 0; i < 40; ++i) sched.run_pending();
  }
  void pull(bool force = true) {
    g.pull(force).detach();
    settle();
  }
};

TEST_F(Groups, PullsEveryPageAndPutsTheSignedInUserFirst) {
  pull();
  const auto pages = http.sentTo("GET /api/users");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2]->query(), "current=3&pageSize=100&accessible=&status=1");
  EXPECT_EQ(pages[0]->headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(http.sentTo("GET /api/device-group/accessible")[0]->query(), "current=1&pageSize=100");
  ASSERT_EQ(g.users.size(), 250u);
  EXPECT_EQ(g.users[0].name, "ann");
  EXPECT_EQ(g.users[1].name, "u0");
  // Listed once, where it came first, with the later page's data.
  EXPECT_EQ(g.users[101].name, "bob");
  EXPECT_EQ(g.users[101].displayName, "Robert");
  EXPECT_EQ(g.deviceGroups, (std::vector<std::string>{"Lab", "Office"}));
  ASSERT_EQ(g.peers.size(), 2u);
  EXPECT_EQ(g.peers[0].platform, "Linux");
  EXPECT_EQ(g.peers[0].loginName, "ann");
  EXPECT_EQ(g.peersModel.peers().size(), 2u);
  EXPECT_TRUE(g.groupLoadError.empty());
  // The cache: the lists in the group cache's forms.
  const auto doc = json::parse(core.groupCache);
  EXPECT_EQ(doc["access_token"], "tok");
  EXPECT_EQ(doc["peers"][0]["login_name"], "ann");
  EXPECT_EQ(doc["device_groups"][0], (json{{"name", "Lab"}}));

  // Without force the tab's later visits pull nothing.
  http.sent.clear();
  pull(false);
  EXPECT_TRUE(http.sent.empty());

  // A refresh keeps online marks; a selection that is gone is cleared.
  g.peers[0].online = true;
  g.selectDeviceGroup("Office");
  http.on("GET /api/device-group/accessible", 500, "down");  // logged only: the rest goes on
  pull();
  EXPECT_TRUE(g.deviceGroups.empty());
  EXPECT_TRUE(g.peers[0].online);
  EXPECT_TRUE(g.selectedAccessibleItemName.empty());
  EXPECT_TRUE(g.groupLoadError.empty());
}

TEST_F(Groups, ServerErrorsKeepTheListsAndShowWhy) {
  pull();
  ASSERT_EQ(g.users.size(), 250u);
  struct Row {
    std::string reply;
    int status;
    std::string error;
  };
  const Row rows[] = {
      {R"({"error":"Admin required!"})", 200, std::string("pull_group_failed_tip: ") + kUpgradeServerTip},
      {R"({"error":"SQL: ambiguous column name: status"})", 200, std::string("pull_group_failed_tip: ") + kUpgradeServerTip},
      {R"({"error":"busy"})", 200, "pull_group_failed_tip: busy"},
      {"{}", 502, "pull_group_failed_tip: HTTP 502"},
      {"oops", 500, "pull_group_failed_tip: HTTP 500, oops"},
  };
  for (const auto& r : rows) {
    http.on("GET /api/users", r.status, r.reply);
    pull();
    EXPECT_EQ(g.groupLoadError, r.error) << r.reply;
    EXPECT_EQ(g.users.size(), 250u) << r.reply;
  }
  // A reply without "total" ends after its page and its data is not read.
  http.on("GET /api/users", json{{"data", {{{"name", "x"}}}}});
  http.sent.clear();
  pull();
  EXPECT_EQ(http.sentTo("GET /api/users").size(), 1u);
  EXPECT_TRUE(g.users.empty());
  // An account without the feature shows nothing.
  http.on("GET /api/peers", json{{"error", "Feature Disabled"}});
  pull();
  EXPECT_TRUE(g.peers.empty());
}

TEST_F(Groups, AStaleTokenSignsOutAndClearsBothCaches) {
  LocalEventRegistry abReg;
  PeerList none;
  AbModel ab(core, abReg, http, account, sched, none, false);
  account.onReset = [&] {
    ab.reset().detach();
    g.reset().detach();
  };
  core.abCache = R"({"access_token":"tok","ab_entries":[]})";
  pull();
  ASSERT_FALSE(g.users.empty());
  http.on("GET /api/users", 401, R"({"error":"Invalid token"})");
  pull();
  EXPECT_EQ(account.resets, 1);
  EXPECT_TRUE(g.users.empty());
  EXPECT_TRUE(core.groupCache.empty());
  EXPECT_TRUE(core.abCache.empty());
  EXPECT_EQ(core.callsOf("mainSaveGroup").size(), 1u);  // no save after the 401
}

}  // namespace
}  // namespace app::models

namespace app::models {
namespace {

TEST_F(Groups, ListLabelsSharedNamesAndMarksTheSignedInUser) {
  g.users = {{"ann1", "Ann"}, {"ann2", "Ann"}, {"bob", " "}, {"cy", "Cy"}, {"Dee", "Dee"}, {"dee2", "Dee"}};
  g.deviceGroups = {"Lab", "Annex"};
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& u : g.listedUsers("ann2")) out.push_back(u.label + (u.me ? " [Me]" : ""));
    return out;
  };
  // A display name equal to its own login name still says whose it is.
  EXPECT_EQ(labels(), (std::vector<std::string>{"Ann (@ann1)", "Ann (@ann2) [Me]", "bob", "Cy", "Dee (@Dee)",
                                                "Dee (@dee2)"}));
  // The search keeps what matches; a label no longer shared loses its suffix.
  g.setSearchText("ANN1");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Ann"}));
  g.setSearchText("ann");
  EXPECT_EQ(labels().size(), 2u);
  EXPECT_EQ(g.listedDeviceGroups(), (std::vector<std::string>{"Annex"}));
}

}  // namespace
}  // namespace app::models
