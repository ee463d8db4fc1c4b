// The address-book and group tabs on the cached data: the core's caches read
// through the fake core, the tab lists posted through a real registry, the
// tag panel, tag filter and colours, the group filter, and the stored view
// type of the cards.
#include <gtest/gtest.h>

#include "account_doubles.h"
#include "fake_peer_core.h"
#include "scripted_http_service.h"
#include "models/ab_model.h"
#include "models/group_model.h"

namespace app::models {
namespace {

using testing::FakeAccount;
using testing::FakePeerCore;
using testsupport::ScriptedHttpService;

std::vector<std::string> idsOf(const PeerList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.id);
  return out;
}

struct Account : ::testing::Test {
  ManualScheduler sched;
  FakePeerCore core{sched};
  LocalEventRegistry reg;
  // No server answers: the tabs show what the caches hold.
  ScriptedHttpService http{sched};
  FakeAccount account;
  PeerList groupPeers;

  void SetUp() override {
    core.localOptions["access_token"] = "tok";
    core.abCache = nlohmann::json{
        {"access_token", "tok"},
        {"ab_entries",
         {{{"guid", "g1"},
           {"name", "My address book"},
           {"tags", {"work", "home", "Blue"}},
           {"tag_colors", R"({"work":4283215696})"},
           {"peers",
            {{{"id", "1"}, {"tags", {"work"}}},
             {{"id", "2"}, {"tags", {"work", "home"}}},
             {{"id", "3"}},
             {{"id", "4"}, {"tags", {"home"}}}}}},
          {{"guid", "g2"}, {"name", "Team"}, {"tags", {"ops"}}, {"peers", {{{"id", "2"}}, {{"id", "9"}}}}}}}}
                        .dump();
    core.groupCache = nlohmann::json{{"access_token", "tok"},
                                     {"device_groups", {{{"name", "Lab"}}, {{"name", "Office"}}}},
                                     {"users", {{{"name", "ann"}, {"display_name", "Ann Lee"}},
                                                {{"name", "bob"}, {"display_name", "  "}}}},
                                     {"peers",
                                      {{{"id", "10"}, {"login_name", "ann"}, {"device_group_name", "Lab"}},
                                       {{"id", "11"}, {"login_name", "bob"}},
                                       {{"id", "12"}, {"login_name", "ann"}}}}}
                          .dump();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) sched.run_pending();
  }
};

TEST_F(Account, AddressBookTabListsTheCurrentCachedBookAndFiltersByTags) {
  core.uiOptions["current-ab-name"] = "Team";
  AbModel ab(core, reg, http, account, sched, groupPeers, false);
  ab.loadCache().detach();
  settle();
  // The last used book is current, and the tab's list is that book's.
  EXPECT_EQ(ab.currentName, "Team");
  EXPECT_EQ(idsOf(ab.peersModel.peers()), (std::vector<std::string>{"2", "9"}));
  EXPECT_FALSE(ab.currentCanWrite());  // a shared book stays read-only until a pull says otherwise
  EXPECT_EQ(ab.idExistIn("2"), (std::vector<std::string>{"My address book", "Team"}));

  // Choosing a book that the cache restored pulls it first.
  const auto cached = nlohmann::json::parse(core.abCache)["ab_entries"][0];
  http.on("POST /api/ab/peers", nlohmann::json{{"total", 4}, {"data", cached["peers"]}});
  http.on("POST /api/ab/tags/g1", nlohmann::json{{{"name", "work"}, {"color", 4283215696}}, {{"name", "home"}, {"color", 1}},
                                                 {{"name", "Blue"}, {"color", 2}}});
  ab.setCurrentName("My address book").detach();
  settle();
  EXPECT_EQ(idsOf(ab.peersModel.peers()), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(ab.currentCanWrite());
  EXPECT_EQ(ab.tagPanel(), (std::vector<std::string>{"Untagged", "work", "home", "Blue"}));
  ab.sortTags = true;
  EXPECT_EQ(ab.tagPanel(), (std::vector<std::string>{"Untagged", "Blue", "home", "work"}));

  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& p : ab.peersModel.peers()) {
      if (ab.listed(p)) out.push_back(p.id);
    }
    return out;
  };
  ab.toggleTag("work");
  ab.toggleTag("home");
  EXPECT_EQ(listed(), (std::vector<std::string>{"1", "2", "4"}));
  ab.filterByIntersection = true;
  EXPECT_EQ(listed(), (std::vector<std::string>{"2"}));
  // The selection belongs to its book.
  ab.setCurrentName("Team").detach();
  EXPECT_TRUE(ab.selectedTags().empty());
  ab.setCurrentName("My address book").detach();
  ab.toggleTag("work");  // off again
  ab.unsetSelectedTags();
  EXPECT_EQ(listed().size(), 4u);
}

TEST(AbTags, HitTagTable) {
  const std::vector<std::string> none, work{"work"}, both{"work", "home"};
  struct Row {
    std::vector<std::string> selected;
    const std::vector<std::string>& tags;
    bool intersection, listed;
  };
  const Row rows[] = {
      {{}, none, false, true},
      {{"Untagged"}, none, false, true},
      {{"Untagged"}, work, false, false},
      {{"Untagged", "work"}, work, false, true},
      {{"Untagged", "home"}, work, false, false},
      {{"work", "home"}, work, false, true},
      {{"work", "home"}, work, true, false},
      {{"work", "home"}, both, true, true},
      {{"home"}, none, false, false},
  };
  for (const auto& r : rows) EXPECT_EQ(hitTag(r.selected, r.tags, r.intersection), r.listed);
}

TEST(AbTags, Colors) {
  // Named colours whatever the case; others by the sum of the units.
  EXPECT_EQ(str2color2("Red", {}), 0xFFF44336u);
  EXPECT_EQ(str2color2("yellow", {}), 0xFFFFEB3Bu);
  EXPECT_EQ(str2color2("pink", {}), 0xFFF48FB1u);
  // "a" = 97 -> index 1 (green); taken -> the first free one (red).
  EXPECT_EQ(str2color2("a", {}), 0xFF4CAF50u);
  EXPECT_EQ(str2color2("a", {0xFF4CAF50u}), 0xFFF44336u);
  EXPECT_EQ(str2color2("a", {0xFF4CAF50u, 0xFFF44336u}), 0xFF2196F3u);
  // "é" is one UTF-16 unit (233 -> 233 % 12 = 5, grey).
  EXPECT_EQ(str2color2("\xC3\xA9", {}), 0xFF9E9E9Eu);
  EXPECT_EQ(str2color("", 0xFF), 0xFF000000u);
  EXPECT_EQ(str2color("ab", 0x80), 0x80000000u | ((97u * 31 + 98) & 0xFF7FFF));

  ManualScheduler sched;
  FakePeerCore core{sched};
  LocalEventRegistry reg;
  ScriptedHttpService http{sched};
  FakeAccount account;
  PeerList groupPeers;
  AbModel ab(core, reg, http, account, sched, groupPeers, false);
  EXPECT_EQ(ab.getCurrentAbTagColor("Untagged"), kUntaggedColor);
  auto b = std::make_shared<Ab>(ab, AbProfile{"g", "My address book", "", nullptr, 1}, true);
  b->tagColors["work"] = 0xFF4CAF50;
  ab.books.emplace_back("My address book", b);
  ab.currentName = "My address book";
  EXPECT_EQ(ab.getCurrentAbTagColor("work"), 0xFF4CAF50u);
  EXPECT_EQ(ab.getCurrentAbTagColor("a"), 0xFFF44336u);  // green is in use by the book

  // A peer's dots: its first 25 tags in order, each in the book's colour.
  std::vector<std::string> tags{"work", "Untagged", "a", "blue"};
  for (int i = 0; i < 26; ++i) tags.push_back("t" + std::to_string(i));
  const auto dots = ab.tagDotColors(tags);
  ASSERT_EQ(dots.size(), 25u);
  EXPECT_EQ(std::vector<Argb>(dots.begin(), dots.begin() + 4),
            (std::vector<Argb>{0xFF4CAF50u, kUntaggedColor, 0xFFF44336u, 0xFF2196F3u}));
  EXPECT_EQ(dots[24], ab.getCurrentAbTagColor("t20"));
  EXPECT_TRUE(ab.tagDotColors({}).empty());
}

TEST_F(Account, GroupTabFromTheCacheAndItsFilter) {
  GroupModel g(core, reg, http, account);
  g.loadCache().detach();
  settle();
  EXPECT_EQ(idsOf(g.peersModel.peers()), (std::vector<std::string>{"10", "11", "12"}));
  ASSERT_EQ(g.users.size(), 2u);
  EXPECT_EQ(g.users[1].displayNameOrName(), "bob");  // a blank display name
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& p : g.peersModel.peers()) {
      if (g.filter(p)) out.push_back(p.id);
    }
    return out;
  };
  EXPECT_EQ(listed().size(), 3u);
  g.selectUser("ann");
  EXPECT_EQ(listed(), (std::vector<std::string>{"10", "12"}));
  g.selectDeviceGroup("Lab");
  EXPECT_EQ(listed(), (std::vector<std::string>{"10"}));
  g.selectDeviceGroup("Lab");  // the same again clears it
  EXPECT_EQ(listed().size(), 3u);
  g.selectUser("bob");
  g.setSearchText("lee");  // typing clears the selection; the display name matches
  EXPECT_TRUE(g.selectedAccessibleItemName.empty());
  EXPECT_EQ(listed(), (std::vector<std::string>{"10", "12"}));
  g.setSearchText("lab");  // a device group by name
  EXPECT_EQ(listed(), (std::vector<std::string>{"10"}));
}

TEST_F(Account, CachesOfAnotherLoginOrUnreadableAreLeftAlone) {
  core.localOptions["access_token"] = "other";
  AbModel ab(core, reg, http, account, sched, groupPeers, false);
  GroupModel g(core, reg, http, account);
  ab.loadCache().detach();
  g.loadCache().detach();
  settle();
  EXPECT_TRUE(ab.books.empty());
  EXPECT_TRUE(ab.peersModel.peers().empty());
  EXPECT_TRUE(g.peers.empty());

  // Logged out: the core is not even asked.
  core.localOptions["access_token"] = "";
  core.calls.clear();
  LocalEventRegistry regAb2;
  AbModel ab2(core, regAb2, http, account, sched, groupPeers, false);
  ab2.loadCache().detach();
  settle();
  EXPECT_TRUE(core.callsOf("mainLoadAb").empty());

  core.localOptions["access_token"] = "tok";
  core.groupCache = "not json";
  LocalEventRegistry reg2;
  GroupModel g2(core, reg2, http, account);
  g2.loadCache().detach();
  settle();
  EXPECT_TRUE(g2.peers.empty());
}

TEST(AbConnect, SharedBooksHandOverTheirPassword) {
  ManualScheduler sched;
  FakePeerCore core{sched};
  LocalEventRegistry reg;
  ScriptedHttpService http{sched};
  FakeAccount account;
  PeerList groupPeers;
  AbModel ab(core, reg, http, account, sched, groupPeers, false);
  auto shared = std::make_shared<Ab>(ab, AbProfile{"g2", "Team", "bob", {{"password", "team-default"}}, 2}, false);
  ab.books.emplace_back("My address book", std::make_shared<Ab>(ab, AbProfile{"g1", "My address book", "", nullptr, 1}, true));
  ab.books.emplace_back("Team", shared);
  Peer withOwn, without;
  withOwn.id = "1";
  withOwn.password = "entry-pw";
  without.id = "2";
  struct Row {
    const char* book;
    const Peer& peer;
    const char* password;
    bool shared;
  };
  const Row rows[] = {{"My address book", withOwn, "", false},
                      {"Team", withOwn, "entry-pw", true},
                      {"Team", without, "team-default", true}};
  for (const auto& r : rows) {
    ab.currentName = r.book;
    ConnectRequest req;
    ab.applySharedPassword(r.peer, req);
    EXPECT_EQ(req.password, r.password) << r.book << " " << r.peer.id;
    EXPECT_EQ(req.isSharedPassword, r.shared) << r.book << " " << r.peer.id;
  }
  // No default in the book (a malformed one counts as none).
  shared->profile.info = {{"password", 5}};
  ab.currentName = "Team";
  ConnectRequest req;
  ab.applySharedPassword(without, req);
  EXPECT_EQ(req.password, "");
  EXPECT_FALSE(req.isSharedPassword);
}

TEST(PeerView, StoredViewTypeAndAccountCardMenus) {
  struct Row {
    const char* stored;
    PeerUiType type;
  };
  const Row rows[] = {{"", PeerUiType::grid},   {"0", PeerUiType::grid}, {"1", PeerUiType::tile},
                      {"2", PeerUiType::list},  {"7", PeerUiType::list}, {"-1", PeerUiType::list},
                      {"tile", PeerUiType::grid}, {"1.5", PeerUiType::grid}, {"-", PeerUiType::grid}};
  for (const auto& r : rows) EXPECT_EQ(peerUiTypeFromOption(r.stored), r.type) << r.stored;

  Peer p;
  p.id = "1";
  p.platform = "Linux";
  const auto ab = peerCardMenu(PeerTabIndex::ab, p, {});
  EXPECT_EQ(ab.back().action, MenuAction::existIn);
  EXPECT_EQ(ab.size(), connectionMenuEntries(p).size() + 2);
  EXPECT_EQ(peerCardMenu(PeerTabIndex::group, p, {}).size(), connectionMenuEntries(p).size());
}

}  // namespace
}  // namespace app::models

namespace app::models {
namespace {

// The entries after the connection block of an address-book card.
std::vector<MenuAction> abEntries(const Peer& p, const CardMenuContext& ctx) {
  const auto all = peerCardMenu(PeerTabIndex::ab, p, ctx);
  std::vector<MenuAction> out;
  for (auto it = all.begin() + static_cast<long>(connectionMenuEntries(p).size()); it != all.end(); ++it) {
    out.push_back(it->action);
  }
  return out;
}

TEST(PeerView, AddressBookCardMenusFollowTheBook) {
  using A = MenuAction;
  Peer plain, hashed, shared;
  plain.id = hashed.id = shared.id = "1";
  hashed.hash = "h";
  shared.password = "pw";
  CardMenuContext personal;
  personal.bookCanWrite = personal.bookPersonal = personal.bookHasTags = true;
  CardMenuContext team;
  team.bookCanWrite = true;
  CardMenuContext readOnly;
  readOnly.otherBookWritable = true;
  EXPECT_EQ(abEntries(plain, personal),
            (std::vector<A>{A::divider, A::rename, A::editTag, A::editNote, A::existIn, A::divider, A::remove}));
  EXPECT_EQ(abEntries(hashed, personal), (std::vector<A>{A::divider, A::rename, A::forgetPassword, A::editTag,
                                                         A::editNote, A::existIn, A::divider, A::remove}));
  EXPECT_EQ(abEntries(hashed, team),
            (std::vector<A>{A::divider, A::rename, A::sharedPassword, A::editNote, A::existIn, A::divider, A::remove}));
  EXPECT_EQ(abEntries(hashed, readOnly), (std::vector<A>{A::divider, A::addToAb, A::existIn}));
  // A shared peer with a password offers a change, one without a first password.
  auto label = [&](const Peer& p) {
    for (const auto& e : peerCardMenu(PeerTabIndex::ab, p, team)) {
      if (e.action == A::sharedPassword) return e.label;
    }
    return std::string();
  };
  EXPECT_EQ(label(shared), "Change Password");
  EXPECT_EQ(label(plain), "Set shared password");
  // Group cards: "Add to address book" for a signed-in user only.
  CardMenuContext signedIn;
  signedIn.loggedIn = true;
  EXPECT_EQ(peerCardMenu(PeerTabIndex::group, plain, signedIn).back().action, A::addToAb);
}

}  // namespace
}  // namespace app::models
