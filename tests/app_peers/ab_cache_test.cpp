// The address books restored from the cache: kinds of books, provisional
// read-only shared books, a bad entry, and the stored copy kept while it is
// read (an offline start keeps the address book).
#include <gtest/gtest.h>

#include "account_doubles.h"
#include "models/common/debug_print.h"
#include "fake_peer_core.h"
#include "models/ab_model.h"
#include "scripted_http_service.h"

namespace app::models {
namespace {

std::string cacheText(const std::string& token, const nlohmann::json& entries) {
  return nlohmann::json{{"access_token", token}, {"ab_entries", entries}}.dump();
}

struct AbCache : ::testing::Test {
  ManualScheduler sched;
  testing::FakePeerCore core{sched};
  LocalEventRegistry reg;
  testsupport::ScriptedHttpService http{sched};
  testing::FakeAccount account;
  PeerList groupPeers;
  AbModel ab{core, reg, http, account, sched, groupPeers, false};

  void SetUp() override { core.localOptions["access_token"] = "tok"; }
  void load(const std::string& text) {
    core.abCache = text;
    ab.loadCache().detach();
    for (int i = 0; i < 5; ++i) sched.run_pending();
  }
};

TEST_F(AbCache, RestoresBooksReadOnlyUntilThePullAndKeepsTheStoredCopy) {
  int updates = 0;
  ab.addPeerUpdateListener([&] { ++updates; });
  load(cacheText("tok", nlohmann::json::array({
                            {{"guid", "g1"}, {"name", "My address book"}, {"tags", {"work"}},
                             {"peers", {{{"id", "1"}, {"alias", "office"}, {"forceAlwaysRelay", "true"}}}},
                             {"tag_colors", R"({"work":4283215696})"}},
                            {{"guid", "g2"}, {"name", "Team"}, {"peers", {{{"id", "2"}}}}},
                            {{"name", "no guid: skipped"}},
                            {{"name", "Legacy address book"}, {"peers", nlohmann::json::array()}},
                        })));
  EXPECT_TRUE(core.callsOf("mainClearAb").empty());  // reading the cache never drops the stored copy
  EXPECT_FALSE(core.abCache.empty());
  EXPECT_EQ(updates, 1);
  ASSERT_EQ(ab.addressBookNames(), (std::vector<std::string>{"My address book", "Team", "Legacy address book"}));
  auto mine = std::dynamic_pointer_cast<Ab>(ab.book("My address book"));
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->personal);
  EXPECT_TRUE(mine->peers[0].forceAlwaysRelay);
  EXPECT_EQ(mine->tagColors["work"], 4283215696);
  EXPECT_EQ(std::dynamic_pointer_cast<Ab>(ab.book("Team"))->profile.rule, 1);
  EXPECT_TRUE(ab.legacyMode);
  // The shared book is not a write target until the server says otherwise.
  EXPECT_EQ(ab.addressBooksCanWrite(), (std::vector<std::string>{"My address book", "Legacy address book"}));
  EXPECT_EQ(ab.allPeers().size(), 2u);

  // A log-out drops both.
  ab.reset().detach();
  sched.run_pending();
  EXPECT_TRUE(ab.books.empty());
  EXPECT_EQ(core.callsOf("mainClearAb").size(), 1u);
  EXPECT_TRUE(core.abCache.empty());
  EXPECT_EQ(ab.current().name(), "dummpy");
  EXPECT_TRUE(ab.currentAbEmpty());
}

TEST_F(AbCache, RefusedOrBrokenCaches) {
  load(cacheText("old", nlohmann::json::array({{{"guid", "g"}, {"name", "A"}}})));
  EXPECT_TRUE(ab.books.empty());
}

TEST_F(AbCache, APeerThatIsNotAnObjectEndsTheLoadKeepingTheBooksBefore) {
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  load(cacheText("tok", nlohmann::json::array({{{"guid", "g"}, {"name", "A"}},
                                               {{"guid", "h"}, {"name", "B"}, {"peers", {5}}}})));
  set_debug_print_sink(prev);
  EXPECT_TRUE(ab.book("A"));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("load ab cache: ", 0) == 0; }));
}

}  // namespace
}  // namespace app::models
