// Peer lists, the peer tab model and the filter/sort of a peers view,
// headless: events go through a real handler registry, time through a
// manual scheduler, the core is a fake of the models' core interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "fake_peer_core.h"
#include "models/peer_model.h"
#include "models/peer_tab_model.h"

namespace app::models {
namespace {

using testing::FakePeerCore;

std::string peersJson(const std::vector<std::string>& ids) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& id : ids) a.push_back({{"id", id}, {"hostname", "h" + id}});
  return a.dump();
}

std::vector<std::string> idsOf(const PeerList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.id);
  return out;
}

struct Lists : ::testing::Test {
  LocalEventRegistry reg;
  Peers recent{reg, "recent peer", "load_recent_peers"};
  int notified = 0;
  Subscription sub = recent.addListener([this] { ++notified; });

  void load(const std::string& peers, const char* ids = nullptr) {
    PeerEvent e{{"name", "load_recent_peers"}, {"peers", peers}};
    if (ids) e["ids"] = ids;
    reg.tryHandle(e);
  }
  void onlines(const std::string& on, const std::string& off) {
    reg.tryHandle({{"name", "callback_query_onlines"}, {"onlines", on}, {"offlines", off}});
  }
  std::vector<bool> flags() const {
    std::vector<bool> out;
    for (const auto& p : recent.peers()) out.push_back(p.online);
    return out;
  }
};

TEST_F(Lists, LoadKeepsOnlineStateOfKnownIdsAndReadsIds) {
  load(peersJson({"1", "2"}), "1,9");
  EXPECT_EQ(idsOf(recent.peers()), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(recent.ids(), (std::vector<std::string>{"1", "9"}));
  onlines("1", "");
  EXPECT_EQ(recent.event(), UpdateEvent::online);
  load(peersJson({"1", "3"}));
  EXPECT_EQ(flags(), (std::vector<bool>{true, false}));  // 1 stays online, 3 is new
  EXPECT_TRUE(recent.ids().empty());                      // no "ids": emptied
  EXPECT_EQ(recent.event(), UpdateEvent::load);
  EXPECT_EQ(notified, 3);
  // The online flag is never part of the record's JSON form.
  EXPECT_FALSE(recent.peers()[0].toJson().contains("online"));
  EXPECT_TRUE(Peer::copy(recent.peers()[0]).online);
}

TEST_F(Lists, OnlineAnswers) {
  load(peersJson({"1", "2", "2"}));
  notified = 0;
  onlines("7", "1");  // unknown id / already offline: nothing to tell
  EXPECT_EQ(notified, 0);
  onlines("2,1", "1");  // in both lists: ends offline; duplicated ids all change
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(notified, 1);
  onlines("2", "");
  EXPECT_EQ(notified, 1);
}

TEST_F(Lists, BadPayloads) {
  load(peersJson({"1"}));
  notified = 0;
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  load("{not json");  // malformed: empty list, still notified
  EXPECT_TRUE(recent.peers().empty());
  EXPECT_EQ(notified, 1);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].rfind("peers(): ", 0), 0u);
  load(peersJson({"4"}));
  reg.tryHandle({{"name", "load_recent_peers"}});  // no "peers": rejected, nothing changes
  set_debug_print_sink(prev);
  EXPECT_EQ(idsOf(recent.peers()), (std::vector<std::string>{"4"}));
  EXPECT_EQ(notified, 2);
  load("");  // the empty text empties the list
  EXPECT_TRUE(recent.peers().empty());
  EXPECT_EQ(notified, 3);
}

TEST_F(Lists, SuppliedListIsTheOwnersAndSecondListUnderATakenNameHearsNothing) {
  PeerList owner;
  Peers ab(reg, "address book peer", "load_address_book_peers", [&] { return &owner; });
  Peers twin(reg, "address book peer", "load_address_book_peers", [&] { return &owner; });
  int twinNotified = 0;
  auto s = twin.addListener([&] { ++twinNotified; });
  owner.push_back(Peer::fromJson({{"id", "5"}}));
  reg.tryHandle({{"name", "load_address_book_peers"}, {"peers", peersJson({"zzz"})}});  // payload ignored
  EXPECT_EQ(idsOf(ab.peers()), (std::vector<std::string>{"5"}));
  reg.tryHandle({{"name", "callback_query_onlines"}, {"onlines", "5"}, {"offlines", ""}});
  EXPECT_TRUE(owner[0].online);  // set on the owner's record
  EXPECT_EQ(twinNotified, 0);
}

// ---- tab model -------------------------------------------------------------------------

struct Tabs : ::testing::Test {
  ManualScheduler sched;
  FakePeerCore core{sched};
};

TEST_F(Tabs, StoredOptionsAreReadOnlyInTheirShape) {
  struct Case {
    const char* visible;
    const char* order;
    const char* index;
    std::array<bool, 5> expVisible;
    std::array<int, 5> expOrder;
    int expTab;
  } cases[] = {
      {"", "", "", {true, true, true, true, true}, {0, 1, 2, 3, 4}, 0},
      {"[false,1,true,true,true]", "[0,0,1,2,3]", "1", {false, true, true, true, true}, {0, 1, 2, 3, 4}, 1},
      {"[false,false]", "[1,0,2,3]", "7", {true, true, true, true, true}, {0, 1, 2, 3, 4}, 0},
      {"nope", "{}", "x", {true, true, true, true, true}, {0, 1, 2, 3, 4}, 0},
      {"", "[4,3,2,1,0]", "-1", {true, true, true, true, true}, {4, 3, 2, 1, 0}, 0},
      // The stored tab is hidden: the first shown tab in display order.
      {"[true,false,true,true,true]", "[2,1,0,3,4]", "1", {true, false, true, true, true}, {2, 1, 0, 3, 4}, 2},
  };
  for (const auto& c : cases) {
    core.uiOptions = {{"peer-tab-visible", c.visible}, {"peer-tab-order", c.order}, {"peer-tab-index", c.index}};
    PeerTabModel m(core, sched);
    EXPECT_EQ(m.tabVisible(), c.expVisible) << c.visible;
    EXPECT_EQ(m.tabOrder(), c.expOrder) << c.order;
    EXPECT_EQ(m.currentTab(), c.expTab) << c.index;
  }
}

TEST_F(Tabs, EnabledTabsFollowTheBuild) {
  core.localOptions["disable-discovery-panel"] = "Y";
  core.disableAccount = true;
  PeerTabModel m(core, sched);
  EXPECT_EQ(m.tabEnabled(), (std::array<bool, 5>{true, true, false, false, false}));
  EXPECT_EQ(m.visibleEnabledOrderedIndexs(), (std::vector<int>{0, 1}));
}

TEST_F(Tabs, HidingAndShowingTabs) {
  core.uiOptions["peer-tab-order"] = "[1,0,2,3,4]";
  PeerTabModel m(core, sched);
  int n = 0;
  auto s = m.addListener([&] { ++n; });
  m.setTabVisible(0, false);  // the current tab: moves to the first shown
  EXPECT_EQ(m.currentTab(), 1);
  EXPECT_EQ(core.uiOptions["peer-tab-visible"], "[false,true,true,true,true]");
  for (int i = 1; i < 5; ++i) m.setTabVisible(i, false);
  EXPECT_EQ(m.currentTab(), 4);  // the last hidden leaves the current tab alone
  EXPECT_TRUE(m.visibleEnabledOrderedIndexs().empty());
  m.setTabVisible(2, true);  // the only shown tab becomes current
  EXPECT_EQ(m.currentTab(), 2);
  const int before = n;
  m.setTabVisible(2, true);
  m.setTabVisible(9, false);
  EXPECT_EQ(n, before);
}

TEST_F(Tabs, ReorderMovesToTheTargetsPlace) {
  core.uiOptions["peer-tab-visible"] = "[true,true,true,false,false]";
  PeerTabModel m(core, sched);
  m.reorder(0, 2);  // recent to where favourites stood
  EXPECT_EQ(m.tabOrder(), (std::array<int, 5>{1, 0, 2, 3, 4}));
  EXPECT_EQ(core.uiOptions["peer-tab-order"], "[1,0,2,3,4]");
  m.reorder(2, 0);  // discovered to the front
  EXPECT_EQ(m.tabOrder(), (std::array<int, 5>{2, 1, 0, 3, 4}));
  m.reorder(5, 0);
  m.reorder(0, 4);  // 4 - 1 = 3: outside the three shown tabs
  EXPECT_EQ(m.tabOrder(), (std::array<int, 5>{2, 1, 0, 3, 4}));
  // Order and visibility survive a restart.
  PeerTabModel again(core, sched);
  EXPECT_EQ(again.tabOrder(), m.tabOrder());
  EXPECT_EQ(again.tabVisible(), m.tabVisible());
}

TEST_F(Tabs, ShiftRangeSelectionAndToggles) {
  PeerTabModel m(core, sched);
  PeerList cached;
  for (int i = 0; i < 8; ++i) cached.push_back(Peer::fromJson({{"id", std::to_string(i)}}));
  int n = 0;
  auto s = m.addListener([&] { ++n; });
  m.setCurrentTabCachedPeers(cached);
  EXPECT_EQ(n, 0);  // deferred
  sched.run_pending();
  EXPECT_EQ(n, 1);
  m.select(cached[2]);  // outside multi-selection: nothing
  EXPECT_TRUE(m.selectedPeers().empty());
  m.setShiftDown(true);  // recorded without notifying
  EXPECT_EQ(n, 1);
  m.setShiftDown(false);
  m.setMultiSelectionMode(true);
  m.select(cached[2]);
  m.setShiftDown(true);
  m.select(cached[5]);
  EXPECT_EQ(idsOf(m.selectedPeers()), (std::vector<std::string>{"2", "3", "4", "5"}));
  m.select(cached[2]);  // selected before the click: the range is cleared
  EXPECT_TRUE(m.selectedPeers().empty());
  // A Shift-click whose anchor is not in the list toggles only the clicked peer.
  m.setCurrentTabCachedPeers({cached[6], cached[7]});
  sched.run_pending();
  m.select(cached[7]);
  EXPECT_EQ(idsOf(m.selectedPeers()), (std::vector<std::string>{"7"}));
  m.selectAll();
  EXPECT_EQ(m.selectedPeers().size(), 2u);
  m.setMultiSelectionMode(false);
  EXPECT_TRUE(m.selectedPeers().empty());
  EXPECT_TRUE(m.lastId().empty());
}

// ---- filter and sort ------------------------------------------------------------------

Peer peer(std::string id, std::string alias = "", std::string host = "", std::string user = "", bool online = false,
          std::string note = "") {
  Peer p;
  p.id = std::move(id);
  p.alias = std::move(alias);
  p.hostname = std::move(host);
  p.username = std::move(user);
  p.online = online;
  p.note = std::move(note);
  return p;
}

TEST(PeerSort, OrdersAndSearch) {
  const PeerList list{peer("123"), peer("9", "zeta", "b-host", "Carl", true), peer("5", "Bob", "A-HOST", "anna"),
                      peer("7", "alice", "OFFICE-PC", "bob", true, "office note")};
  struct Case {
    PeerTabIndex tab;
    const char* search;
    const char* sort;
    std::vector<std::string> expected;
  } cases[] = {
      {PeerTabIndex::fav, "", "Remote ID", {"123", "5", "7", "9"}},  // 123 < Bob < alice < zeta
      {PeerTabIndex::fav, "", "Remote Host", {"123", "5", "9", "7"}},
      {PeerTabIndex::fav, "", "Username", {"123", "5", "7", "9"}},
      {PeerTabIndex::fav, "", "Status", {"9", "7", "123", "5"}},
      {PeerTabIndex::fav, "", "Name", {"123", "5", "7", "9"}},  // unknown: Remote ID
      {PeerTabIndex::recent, "", "Status", {"123", "9", "5", "7"}},  // never sorted
      {PeerTabIndex::lan, "Office", "Remote ID", {"7"}},
      {PeerTabIndex::fav, "note", "Remote ID", {}},  // notes only on ab/group
      {PeerTabIndex::ab, "note", "Remote ID", {"7"}},
      {PeerTabIndex::recent, "   ", "", {"123", "9", "5", "7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idsOf(matchPeers(list, c.tab, c.search, c.sort)), c.expected) << c.search << "/" << c.sort;
  }
}

TEST(PeerSort, ShowsAtMostOneThousand) {
  PeerList many;
  for (int i = 0; i < 1500; ++i) many.push_back(peer(std::to_string(100000 + i)));
  const auto shown = matchPeers(many, PeerTabIndex::fav, "", "Remote ID");
  ASSERT_EQ(shown.size(), 1000u);
  EXPECT_EQ(shown.back().id, "100999");
}

}  // namespace
}  // namespace app::models

namespace app::models {
namespace {

std::vector<std::string> labels(const std::vector<MenuEntry>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.label + e.suffix);
  return out;
}

TEST(CardMenu, EntriesByPlatformAndTab) {
  Peer win = peer("123456789", "office");
  win.platform = "Windows";
  Peer android = peer("5");
  android.platform = "Android";
  Peer linux = peer("6");
  linux.platform = "Linux";
  const auto w = connectionMenuEntries(win);
  EXPECT_EQ(labels(w), (std::vector<std::string>{"Connect 123456789", "Transfer file", "View camera",
                                                 "Terminal (beta)", "Terminal (Run as administrator) (beta)",
                                                 "TCP tunneling", "", "Request approval", "Always connect via relay"}));
  EXPECT_EQ(w[7].submenu.front().label, "Connect");  // plain in the approval sub-menu
  EXPECT_EQ(w[7].submenu.front().loginMethod, "request-approval");
  auto a = labels(connectionMenuEntries(android));
  EXPECT_EQ(std::count(a.begin(), a.end(), "TCP tunneling"), 0);
  auto l = labels(connectionMenuEntries(linux));
  EXPECT_EQ(std::count(l.begin(), l.end(), "Terminal (Run as administrator) (beta)"), 0);
  EXPECT_EQ(std::count(l.begin(), l.end(), "TCP tunneling"), 1);

  const auto recent = labels(peerCardMenu(PeerTabIndex::recent, linux, {true, true, false}));
  EXPECT_EQ(std::vector<std::string>(recent.end() - 5, recent.end()),
            (std::vector<std::string>{"Rename", "Forget Password", "Remove from Favorites", "", "Delete"}));
  const auto lan = labels(peerCardMenu(PeerTabIndex::lan, linux, {false, false, true}));
  EXPECT_EQ(std::vector<std::string>(lan.end() - 5, lan.end()),
            (std::vector<std::string>{"WOL", "Add to Favorites", "Add to address book", "", "Delete"}));
}

TEST(CardMenu, AdministratorTerminalIsCarriedInTheRequest) {
  const auto admin = requestFor(MenuAction::terminalAdmin, "1", "request-approval");
  EXPECT_TRUE(admin.isTerminal);
  EXPECT_TRUE(admin.isTerminalRunAsAdmin);
  EXPECT_EQ(admin.loginMethod, "request-approval");
  // A later plain terminal request carries no trace of it.
  EXPECT_FALSE(requestFor(MenuAction::terminal, "1").isTerminalRunAsAdmin);
  EXPECT_EQ(trimID(" 123 456\t789 "), "123456789");
}

}  // namespace
}  // namespace app::models
