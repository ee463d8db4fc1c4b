// The announcements against a scripted API server and a fake core: what a
// reply makes of the list, the language asked for, the token sent, the
// dismissals kept in the local option, and the 30-minute refresh.
#include <gtest/gtest.h>

#include "account_doubles.h"
#include "fake_peer_core.h"
#include "models/announcement_model.h"
#include "scripted_http_service.h"

namespace app::models {
namespace {

using nlohmann::json;
using testsupport::ScriptedHttpService;

constexpr const char* kRoute = "GET /api/v1/announcements";

struct Announcements : ::testing::Test {
  ManualScheduler sched;
  testing::FakePeerCore core{sched};
  ScriptedHttpService http{sched};
  testing::FakeAccount account;
  AnnouncementModel model{core, http, sched, account};

  void SetUp() override {
    core.apiServer = "http://api.test";
    account.texts["vq-lang-code"] = "en";
  }
  void settle() {
    for (int i = 0; i < 20; ++i) sched.run_pending();
  }
  void serve(const json& list) { http.on(kRoute, json{{"announcements", list}}); }
  void refresh() {
    model.refresh().detach();
    settle();
  }
  std::vector<std::int64_t> shownIds() const {
    std::vector<std::int64_t> ids;
    for (const auto& a : model.announcements()) ids.push_back(a.id);
    return ids;
  }
};

TEST(VqAnnouncement, ReadsEveryFieldAsTextAndTheIdAsAnInteger) {
  struct Case {
    json in;
    std::int64_t id;
    std::string level, title;
  } cases[] = {
      {{{"id", 7}, {"title", "t"}}, 7, "info", "t"},
      {{{"id", "42"}, {"title", 5}}, 42, "info", "5"},
      {{{"id", "word"}, {"level", "critical"}}, 0, "critical", ""},
      {{{"id", 4.5}, {"level", "odd"}}, 0, "odd", ""},
      {{{"id", "4.5"}, {"title", true}}, 0, "info", "true"},
      {{{"title", nullptr}}, 0, "info", ""},
  };
  for (const auto& c : cases) {
    const auto a = VqAnnouncement::fromJson(c.in);
    EXPECT_EQ(a.id, c.id) << c.in;
    EXPECT_EQ(a.level, c.level) << c.in;
    EXPECT_EQ(a.title, c.title) << c.in;
  }
  EXPECT_TRUE(VqAnnouncement::fromJson({{"link", "https://x.test/a"}}).hasDetailsLink());
  EXPECT_FALSE(VqAnnouncement::fromJson({{"link", "http://x.test/a"}}).hasDetailsLink());
  EXPECT_FALSE(VqAnnouncement::fromJson({{"link", "HTTPS://x.test/a"}}).hasDetailsLink());
}

TEST_F(Announcements, ShowsTitledOnesInTheServersOrderWithTheLanguageAndToken) {
  core.localOptions["access_token"] = "tok";
  serve(json::array({{{"id", 3}, {"title", "three"}, {"body", "b"}},
                     {{"id", 1}, {"title", ""}},
                     "not an object",
                     {{"id", 2}, {"title", "two"}, {"level", "warning"}}}));
  refresh();
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(model.announcements()[0].body, "b");
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].uri, "http://api.test/api/v1/announcements?lang=en");
  EXPECT_EQ(http.sent[0].headers.at("Authorization"), "Bearer tok");

  // Signed out: no headers of ours (the service sends its default ones);
  // another language than English asks for "tr".
  core.localOptions["access_token"] = "";
  account.texts["vq-lang-code"] = "de";
  refresh();
  ASSERT_EQ(http.sent.size(), 2u);
  EXPECT_EQ(http.sent[1].query(), "lang=tr");
  EXPECT_TRUE(http.sent[1].headers.empty());
}

TEST_F(Announcements, FailuresKeepTheListAndAReadableBodyWithoutAnArrayEmptiesIt) {
  serve(json::array({{{"id", 1}, {"title", "one"}}}));
  refresh();
  ASSERT_EQ(shownIds().size(), 1u);
  const std::pair<int, std::string> keep[] = {{500, R"({"announcements":[]})"}, {200, "not json"}, {204, "{}"}};
  for (const auto& [status, body] : keep) {
    http.on(kRoute, status, body);
    refresh();
    EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{1})) << status << " " << body;
  }
  // A network error.
  http.routes[kRoute] = [](const ScriptedHttpService::Sent&) -> Result<http::Response> { return Err("refused"); };
  refresh();
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{1}));
  // No API server: nothing is asked.
  const auto asked = http.sent.size();
  core.apiServer = "  ";
  refresh();
  EXPECT_EQ(http.sent.size(), asked);
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{1}));

  core.apiServer = "http://api.test";
  http.on(kRoute, json{{"announcements", "none"}});
  refresh();
  EXPECT_TRUE(model.announcements().empty());
}

TEST_F(Announcements, DismissalsAreStoredSortedKeepTheLargestHundredAndApplyToLaterFetches) {
  serve(json::array({{{"id", "0x"}, {"title", "a"}}, {{"id", 5}, {"title", "b"}}, {{"title", "c"}}}));
  refresh();
  ASSERT_EQ(shownIds(), (std::vector<std::int64_t>{0, 5, 0}));
  // Dismissing one id-0 card dismisses every one.
  model.dismiss(model.announcements()[0]).detach();
  settle();
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(core.localOptions[kDismissedAnnouncementsOption], "[0]");
  refresh();
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{5}));

  // A damaged option counts as none and is overwritten by the next dismissal.
  core.localOptions[kDismissedAnnouncementsOption] = "[1, \"2\", 3.5, {}";
  EXPECT_TRUE(model.dismissed().empty());
  core.localOptions[kDismissedAnnouncementsOption] = "[9, \"2\", 3.5, 4]";
  EXPECT_EQ(model.dismissed(), (std::set<std::int64_t>{4, 9}));

  // 100 stored; the 101st drops the smallest, even when that is the new one.
  json hundred = json::array();
  for (int i = 10; i < 110; ++i) hundred.push_back(i);
  core.localOptions[kDismissedAnnouncementsOption] = hundred.dump();
  VqAnnouncement a;
  a.id = 200;
  model.dismiss(a).detach();
  settle();
  auto stored = json::parse(core.localOptions[kDismissedAnnouncementsOption]);
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored.front(), 11);
  EXPECT_EQ(stored.back(), 200);
  a.id = 5;
  model.dismiss(a).detach();
  settle();
  stored = json::parse(core.localOptions[kDismissedAnnouncementsOption]);
  EXPECT_EQ(stored.front(), 11);
  EXPECT_EQ(model.dismissed().count(5), 0u);
  EXPECT_TRUE(model.announcements().empty());
}

TEST_F(Announcements, ADismissalStoredWhileARequestRunsAppliesToItsReply) {
  // The dismissal is stored after the request went and before its reply.
  http.routes[kRoute] = [this](const ScriptedHttpService::Sent&) -> Result<http::Response> {
    core.localOptions[kDismissedAnnouncementsOption] = "[8]";
    return ScriptedHttpService::reply(
        200, json{{"announcements", {{{"id", 8}, {"title", "eight"}}, {{"id", 9}, {"title", "nine"}}}}}.dump());
  };
  refresh();
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{9}));
}

TEST_F(Announcements, StartFetchesAtOnceAndEveryHalfHourOnlyOnce) {
  serve(json::array());
  model.start();
  model.start();
  settle();
  EXPECT_EQ(http.sent.size(), 1u);
  sched.advance(kAnnouncementRefreshPeriod - Millis(1));
  EXPECT_EQ(http.sent.size(), 1u);
  sched.advance(Millis(1));
  settle();
  EXPECT_EQ(http.sent.size(), 2u);
  sched.advance(kAnnouncementRefreshPeriod);
  settle();
  EXPECT_EQ(http.sent.size(), 3u);
}

}  // namespace
}  // namespace app::models
