// The ID autocomplete: the merge of the sources and the online queries on a
// manual clock (300 ms debounce, 20 ids, same ids not again within 5 s).
#include <gtest/gtest.h>

#include "fake_peer_core.h"
#include "models/peer_autocomplete.h"

namespace app::models {
namespace {

using testing::FakePeerCore;

Peer mk(std::string id, std::string alias = "", bool online = false, std::string user = "", std::string host = "") {
  Peer p;
  p.id = std::move(id);
  p.alias = std::move(alias);
  p.online = online;
  p.username = std::move(user);
  p.hostname = std::move(host);
  return p;
}

TEST(AutocompleteMerge, FirstSourceDecidesOnlineFromAny) {
  const auto merged = mergeAutocompletePeers({mk("1", "ab-alias")}, {mk("2"), mk("")}, {mk("3")},
                                             {mk("1", "recent-alias", true), mk("3")}, {"4", "", "1"});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].alias, "ab-alias");
  EXPECT_TRUE(merged[0].online);
  EXPECT_EQ(merged[3].id, "4");  // id-only entry from the recent ids
  EXPECT_FALSE(merged[3].online);
  // Never lowered by a later source.
  EXPECT_TRUE(mergeAutocompletePeers({mk("1", "", true)}, {}, {}, {mk("1")}, {})[0].online);
}

TEST(AutocompleteOptions, SearchText) {
  const PeerList peers{mk("1234", "", false, "ab c"), mk("999"), mk("555", "Office")};
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {{"12 34", {"1234"}}, {"ab c", {"1234"}}, {"abc", {}}, {"OFF", {"555"}}, {"", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& p : autocompleteOptions(peers, c.text)) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
  PeerList many;
  for (int i = 0; i < 25; ++i) many.push_back(mk(std::to_string(i % 23)));
  EXPECT_EQ(autocompleteOnlineQueryIds(many).size(), 20u);
}

TEST(AutocompleteOptions, DropDownHeightByCount) {
  const std::pair<std::size_t, int> cases[] = {{0, 0}, {1, 52}, {2, 100}, {3, 146}, {4, 193}, {5, 200}, {40, 200}};
  for (const auto& [count, height] : cases) EXPECT_EQ(autocompleteDropdownHeight(count), height) << count;
}

TEST(AutocompleteOptions, TooltipNamesTheTagsInOrder) {
  Peer none, one, two;
  one.tags = {"work"};
  two.tags = {"work", "Zu Hause"};
  const std::pair<const Peer*, const char*> cases[] = {{&none, ""}, {&one, "Étiquettes: work"},
                                                       {&two, "Étiquettes: work, Zu Hause"}};
  for (const auto& [peer, tip] : cases) EXPECT_EQ(autocompleteTooltip(*peer, "Étiquettes"), tip);
}

// Account lists that nobody signed in to: they hold nothing and never change.
struct NoAccountPeers : AccountPeerSources {
  PeerList abAllPeers() const override { return {}; }
  PeerList groupPeers() const override { return {}; }
  Subscription onAbUpdate(std::function<void()>) override { return {}; }
  Subscription onGroupUpdate(std::function<void()>) override { return {}; }
};

struct Loader : ::testing::Test {
  ManualScheduler sched;
  FakePeerCore core{sched};
  LocalEventRegistry reg;
  Peers recent{reg, "recent peer", "load_recent_peers"};
  Peers lan{reg, "discovered peer", "load_lan_peers"};
  NoAccountPeers account;
  AllPeersLoader loader{core, sched, reg, recent, lan, account};
  int rebuilds = 0;

  void SetUp() override {
    loader.init([this](std::function<void()> change) {
      change();
      ++rebuilds;
    });
  }
  PeerList options(int n) {
    PeerList l;
    for (int i = 0; i < n; ++i) l.push_back(mk(std::to_string(i)));
    return l;
  }
};

TEST_F(Loader, LoadsOnceAndMergesLaterSourceChanges) {
  loader.getAllPeers();
  EXPECT_TRUE(loader.isPeersLoaded());
  EXPECT_EQ(core.callsOf("mainLoad").size(), 2u);  // recent and discovered asked for
  loader.getAllPeers();
  EXPECT_EQ(core.callsOf("mainLoad").size(), 2u);
  reg.tryHandle({{"name", "load_recent_peers"}, {"peers", R"([{"id":"42","hostname":"OFFICE-PC"}])"}});
  ASSERT_EQ(loader.peers().size(), 1u);
  EXPECT_EQ(loader.peers()[0].hostname, "OFFICE-PC");
}

TEST_F(Loader, DebouncesAndRepeatsSameIdsOnlyAfterFiveSeconds) {
  loader.queryOnlines(options(3));
  sched.advance(Millis(200));
  loader.queryOnlines(options(25));  // typed within 300 ms: the first is cancelled
  sched.advance(Millis(299));
  EXPECT_TRUE(core.callsOf("queryOnlines").empty());
  sched.advance(Millis(1));
  sched.run_pending();
  ASSERT_EQ(core.callsOf("queryOnlines").size(), 1u);
  EXPECT_EQ(core.callsOf("queryOnlines")[0], "queryOnlines 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
  loader.queryOnlines(options(20));  // same ids, under 5 s: nothing
  sched.advance(Millis(1000));
  EXPECT_EQ(core.callsOf("queryOnlines").size(), 1u);
  sched.advance(Millis(4000));
  loader.queryOnlines(options(20));
  sched.advance(Millis(300));
  EXPECT_EQ(core.callsOf("queryOnlines").size(), 2u);
}

TEST_F(Loader, FailedQueryIsAskedAgain) {
  core.failing.insert("queryOnlines");
  loader.queryOnlines(options(2));
  sched.advance(Millis(300));
  sched.run_pending();
  core.failing.clear();
  loader.queryOnlines(options(2));
  sched.advance(Millis(300));
  EXPECT_EQ(core.callsOf("queryOnlines").size(), 2u);
}

TEST_F(Loader, OnlineAnswersRedrawOnlyOnChangeAndNothingAfterClear) {
  loader.getAllPeers();
  reg.tryHandle({{"name", "load_recent_peers"}, {"peers", R"([{"id":"1"},{"id":"2"}])"}});
  // Options the lists do not hold, so only the loader itself redraws.
  loader.queryOnlines({mk("x1"), mk("x2")});
  const int before = rebuilds;
  reg.tryHandle({{"name", "callback_query_onlines"}, {"onlines", "9"}, {"offlines", "x1"}});
  EXPECT_EQ(rebuilds, before);
  reg.tryHandle({{"name", "callback_query_onlines"}, {"onlines", "x2"}, {"offlines", ""}});
  EXPECT_EQ(rebuilds, before + 1);
  EXPECT_TRUE(loader.lastOptions()[1].online);
  loader.queryOnlines(options(4));
  loader.clear();
  sched.advance(Millis(1000));
  reg.tryHandle({{"name", "callback_query_onlines"}, {"onlines", "1"}, {"offlines", ""}});
  reg.tryHandle({{"name", "load_recent_peers"}, {"peers", "[]"}});
  EXPECT_EQ(rebuilds, before + 1);
  EXPECT_EQ(core.callsOf("queryOnlines").size(), 0u);
}

}  // namespace
}  // namespace app::models

// ---- the online queries of a peers view ----------------------------------------------------

#include "models/peers_view_queries.h"

namespace app::models {
namespace {

struct ViewQueries : ::testing::Test {
  ManualScheduler sched;
  testing::FakePeerCore core{sched};
  std::size_t sent() const { return core.callsOf("queryOnlines").size(); }
};

TEST_F(ViewQueries, PublicServerAsksAtMostThreeTimesAfterEachReset) {
  PeersViewQueries q(core, sched);
  sched.run_pending();
  q.onLoad({"1", "2"});
  EXPECT_EQ(sent(), 1u);
  sched.advance(Millis(20000 * 5));
  EXPECT_EQ(sent(), 4u);  // the load plus three periodic ones
  q.onWindowBlur();
  q.onWindowFocus();  // focus resets the count
  sched.advance(Millis(20000));
  EXPECT_EQ(sent(), 5u);
}

TEST_F(ViewQueries, ScrollingAsksOnceStillAndNoPeriodicWithoutFocus) {
  core.publicServer = false;
  PeersViewQueries q(core, sched);
  sched.run_pending();
  EXPECT_EQ(q.queryIntervalMs(), 6000);
  q.onWindowBlur();
  q.setVisible({"3"});
  sched.advance(Millis(900));
  EXPECT_EQ(sent(), 0u);  // still moving
  sched.advance(Millis(600));
  ASSERT_EQ(sent(), 1u);  // a second of stillness
  EXPECT_EQ(core.callsOf("queryOnlines")[0], "queryOnlines 3");
  sched.advance(Millis(60000));
  EXPECT_EQ(sent(), 1u);  // no focus: no periodic queries
  q.onWindowFocus();
  sched.advance(Millis(6000));
  EXPECT_EQ(sent(), 2u);  // own server: every 6 s with focus
  q.setVisible({});
  sched.advance(Millis(20000));
  EXPECT_EQ(sent(), 2u);  // nothing on screen: nothing asked
}

}  // namespace
}  // namespace app::models
