// The address-book model against a scripted API server: the list pull with
// personal, shared and legacy books, paging, errors and the 401 log-out, the
// edits and what they send, the placeholder, the cache document, and the
// sync with recent sessions on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "account_doubles.h"
#include "fake_peer_core.h"
#include "models/ab_model.h"
#include "scripted_http_service.h"

namespace app::models {
namespace {

using nlohmann::json;
using testsupport::ScriptedHttpService;

std::vector<std::string> idsOf(const PeerList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.id);
  return out;
}

// The value of a query member ("current=2&pageSize=100" → "2" for "current").
std::string queryValue(const std::string& query, const std::string& key) {
  const std::string k = key + "=";
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, k.size(), k) == 0) return query.substr(at + k.size(), end - at - k.size());
    at = end + 1;
  }
  return "";
}

struct AbFixture : ::testing::Test {
  ManualScheduler sched;
  testing::FakePeerCore core{sched};
  LocalEventRegistry reg;
  ScriptedHttpService http{sched};
  testing::FakeAccount account;
  PeerList groupPeers;
  std::unique_ptr<AbModel> ab;
  // Peers and tags of the per-item books by guid.
  std::map<std::string, json> bookPeers, bookTags;

  void SetUp() override {
    core.localOptions["access_token"] = "tok";
    core.apiServer = "http://api.test";
    ab = std::make_unique<AbModel>(core, reg, http, account, sched, groupPeers, wantsSyncTimer());
    account.onReset = [this] { ab->reset().detach(); };
  }
  virtual bool wantsSyncTimer() const { return false; }
  void settle() {
    for (int i = 0; i < 30; ++i) sched.run_pending();
  }
  // A server of the per-item interface with a personal book "gp" and the
  // given shared profiles (all in one page).
  void perItemServer(const json& profiles, int maxPeers = 0) {
    http.on("POST /api/ab/personal", json{{"guid", "gp"}});
    http.on("POST /api/ab/settings", json{{"max_peer_one_ab", maxPeers}});
    http.on("POST /api/ab/shared/profiles", json{{"total", profiles.size()}, {"data", profiles}});
    http.routes["POST /api/ab/peers"] = [this](const ScriptedHttpService::Sent& s) -> Result<http::Response> {
      const auto guid = queryValue(s.query(), "ab");
      return ScriptedHttpService::reply(200, json{{"total", bookPeers[guid].size()}, {"data", bookPeers[guid]}}.dump());
    };
    for (const char* guid : {"gp", "g2", "g3"}) {
      http.routes[std::string("POST /api/ab/tags/") + guid] = [this, guid](const ScriptedHttpService::Sent&) -> Result<http::Response> {
        return ScriptedHttpService::reply(200, bookTags[guid].is_null() ? "[]" : bookTags[guid].dump());
      };
    }
    for (const char* route : {"POST /api/ab/peer/add/gp", "POST /api/ab/peer/add/g2", "PUT /api/ab/peer/update/gp",
                              "PUT /api/ab/peer/update/g2", "DELETE /api/ab/peer/gp", "POST /api/ab/tag/add/gp",
                              "PUT /api/ab/tag/rename/gp", "PUT /api/ab/tag/update/gp", "DELETE /api/ab/tag/gp"}) {
      http.on(route, 200, "");
    }
  }
  void pull(std::optional<ForcePullAb> force = ForcePullAb::listAndCurrent) {
    ab->pullAb(force).detach();
    settle();
  }
  json lastBody(const std::string& route) const {
    auto s = http.sentTo(route);
    return s.empty() ? json() : s.back()->json();
  }
};

TEST_F(AbFixture, PullsThePersonalBookFirstThenSharedBooksInServerOrder) {
  bookPeers["gp"] = json::array({{{"id", "1"}, {"hash", "h1"}, {"tags", {"work"}}}});
  bookTags["gp"] = json::array({{{"name", "work"}, {"color", 4283215696}}});
  perItemServer(json::array({{{"guid", "g3"}, {"name", "Zeta"}, {"owner", "bob"}, {"rule", 1}},
                             {{"guid", "g2"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2},
                              {"info", {{"password", "shared-pw"}}}}}));
  pull();
  EXPECT_EQ(ab->addressBookNames(), (std::vector<std::string>{"My address book", "Zeta", "Team"}));
  EXPECT_FALSE(ab->legacyMode);
  EXPECT_EQ(ab->currentName, "My address book");
  EXPECT_TRUE(ab->current().initialized);
  EXPECT_EQ(idsOf(ab->peersModel.peers()), (std::vector<std::string>{"1"}));
  EXPECT_EQ(ab->current().tagColors.at("work"), 4283215696);
  EXPECT_EQ(ab->addressBooksCanWrite(), (std::vector<std::string>{"My address book", "Team"}));
  // The requests: bearer token, no body, and the paged query.
  const auto first = http.sentTo("POST /api/ab/personal");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(first[0]->headers.at("Content-Length"), "0");
  EXPECT_FALSE(first[0]->body);
  EXPECT_EQ(http.sentTo("POST /api/ab/peers")[0]->query(), "current=1&pageSize=100&ab=gp");
  EXPECT_EQ(http.sentTo("POST /api/ab/shared/profiles")[0]->query(), "current=1&pageSize=100");

  // The cache keeps the personal book (with hashes) and the current one only.
  auto doc = json::parse(core.abCache);
  EXPECT_EQ(doc["access_token"], "tok");
  ASSERT_EQ(doc["ab_entries"].size(), 1u);
  EXPECT_EQ(doc["ab_entries"][0]["guid"], "gp");
  EXPECT_EQ(doc["ab_entries"][0]["peers"][0]["hash"], "h1");
  EXPECT_EQ(json::parse(doc["ab_entries"][0]["tag_colors"].get<std::string>())["work"], 4283215696);

  // A shared book chosen: pulled, cached without hashes, its default password offered.
  bookPeers["g2"] = json::array({{{"id", "5"}, {"hash", "h5"}}});
  ab->setCurrentName("Team").detach();
  settle();
  EXPECT_EQ(idsOf(ab->peersModel.peers()), (std::vector<std::string>{"5"}));
  EXPECT_EQ(ab->getdefaultSharedPassword(), "shared-pw");
  doc = json::parse(core.abCache);
  ASSERT_EQ(doc["ab_entries"].size(), 2u);
  EXPECT_FALSE(doc["ab_entries"][1]["peers"][0].contains("hash"));
  EXPECT_EQ(ab->idExistIn("1"), (std::vector<std::string>{"My address book"}));

  // Without force a second pull does nothing; "current" pulls the current book only.
  http.sent.clear();
  pull(std::nullopt);
  EXPECT_TRUE(http.sent.empty());
  pull(ForcePullAb::current);
  EXPECT_EQ(http.routesSent(), (std::vector<std::string>{"POST /api/ab/peers", "POST /api/ab/tags/g2"}));
}

TEST_F(AbFixture, PagesEndAtTheFirstTotalAndLaterDuplicatesTakeTheFirstPlace) {
  http.on("POST /api/ab/personal", json{{"guid", "gp"}});
  http.on("POST /api/ab/settings", json::object());
  http.routes["POST /api/ab/shared/profiles"] = [](const ScriptedHttpService::Sent& s) -> Result<http::Response> {
    const int page = std::stoi(queryValue(s.query(), "current"));
    json data = json::array();
    if (page == 1) data = {{{"guid", "a"}, {"name", "Dup"}, {"rule", 1}}, {{"guid", "b"}, {"name", "Other"}}};
    if (page == 2) data = {{{"guid", "c"}, {"name", "Dup"}, {"rule", 3}}};
    // Later pages claim another total: the first one counts.
    return ScriptedHttpService::reply(200, json{{"total", page == 1 ? 250 : 900}, {"data", data}}.dump());
  };
  // A peer page without "total" ends the paging after page 1.
  http.on("POST /api/ab/peers", json{{"data", {{{"id", "1"}}}}});
  http.on("POST /api/ab/tags/gp", json::array());
  pull();
  const auto pages = http.sentTo("POST /api/ab/shared/profiles");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(queryValue(pages[2]->query(), "current"), "3");
  EXPECT_EQ(ab->addressBookNames(), (std::vector<std::string>{"My address book", "Dup", "Other"}));
  auto dup = std::dynamic_pointer_cast<Ab>(ab->book("Dup"));
  EXPECT_EQ(dup->profile.guid, "c");
  EXPECT_EQ(dup->profile.rule, 3);
  EXPECT_EQ(http.sentTo("POST /api/ab/peers").size(), 1u);
  EXPECT_TRUE(ab->current().peers.empty());  // "data" without "total" is not read
  EXPECT_EQ(ab->maxPeersPerBook, 0);
}

TEST_F(AbFixture, LegacyServerGetsTheWholeBookDoubleEncoded) {
  http.on("POST /api/ab/personal", 404, "not found");
  const json doc{{"tags", {"work", 7}},
                 {"peers", {{{"id", "1"}, {"tags", {"work"}}, {"hash", "h"}}}},
                 {"tag_colors", R"({"work":4283215696})"}};
  http.on("GET /api/ab", json{{"data", doc.dump()}});
  http.on("POST /api/ab", 200, "null");
  pull();
  EXPECT_TRUE(ab->legacyMode);
  EXPECT_EQ(ab->addressBookNames(), (std::vector<std::string>{"Legacy address book"}));
  EXPECT_EQ(http.sentTo("POST /api/ab/settings").size(), 0u);
  EXPECT_EQ(http.sentTo("POST /api/ab/shared/profiles").size(), 0u);
  EXPECT_EQ(http.sentTo("GET /api/ab")[0]->headers.at("Accept-Encoding"), "gzip");
  EXPECT_EQ(ab->current().tags, (std::vector<std::string>{"work", "7"}));  // numbers by their text
  // A tag without a colour gets one that the others do not use.
  EXPECT_NE(ab->current().tagColors.at("7"), ab->current().tagColors.at("work"));

  // Edits change the lists, then upload the whole book with a toast.
  ab->addTags({"Untagged", "home"}).detach();
  settle();
  auto sentDoc = json::parse(lastBody("POST /api/ab")["data"].get<std::string>());
  EXPECT_EQ(sentDoc["tags"], json({"work", "7", "home"}));
  EXPECT_EQ(sentDoc["peers"][0]["hash"], "h");
  EXPECT_TRUE(json::parse(sentDoc["tag_colors"].get<std::string>()).contains("home"));
  EXPECT_EQ(account.toasts.back(), std::make_pair(std::string("Successful"), false));
  EXPECT_TRUE(http.sentTo("POST /api/ab/peers").empty());  // no re-pull for the whole book

  const auto uploads = http.sentTo("POST /api/ab").size();
  ab->renameTag("work", "home").detach();  // onto an existing name
  ab->changeAlias("x", "404").detach();    // an id the book does not hold
  settle();
  EXPECT_EQ(http.sentTo("POST /api/ab").size(), uploads);
  EXPECT_EQ(account.toasts.back(), std::make_pair(std::string("Tag home already exists"), true));

  // Adding a known id merges: the stored alias stays, given values win.
  ab->changeAlias("office", "1").detach();
  settle();
  ab->addPeersTo({json{{"id", "1"}, {"alias", "new"}, {"hash", "h2"}, {"username", "u"}, {"password", "pw"}}},
                 "Legacy address book")
      .detach();
  settle();
  const Peer* p = ab->find("1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->alias, "office");
  EXPECT_EQ(p->hash, "h2");
  EXPECT_EQ(p->username, "u");
  EXPECT_EQ(p->password, "");

  // A failed upload keeps the change and says why.
  http.on("POST /api/ab", 500, R"({"error":"disk full"})");
  ab->deletePeers({"1"}).detach();
  settle();
  EXPECT_TRUE(ab->current().peers.empty());
  EXPECT_EQ(ab->current().pushError, "push_ab_failed_tip: disk full");
  EXPECT_EQ(account.toasts.back(), std::make_pair(std::string("push_ab_failed_tip: disk full"), true));

  // Nobody signed in: no upload at all.
  account.user.clear();
  http.sent.clear();
  auto legacy = std::dynamic_pointer_cast<LegacyAb>(ab->book("Legacy address book"));
  bool answered = true;
  legacy->pushAb().then([&](const Result<bool>& r) { answered = r.ok() && *r; });
  settle();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(http.sent.empty());
}

TEST_F(AbFixture, LegacyReadRepliesNullAndDataNull) {
  http.on("POST /api/ab/personal", 404, "");
  http.on("GET /api/ab", json{{"data", json{{"tags", {"a"}}, {"peers", {{{"id", "1"}}}}}.dump()}});
  pull();
  auto& book = ab->current();
  ASSERT_EQ(book.peers.size(), 1u);
  // {"data": "null"}: read, nothing changes.
  http.on("GET /api/ab", json{{"data", "null"}});
  pull(ForcePullAb::current);
  EXPECT_TRUE(book.initialized);
  EXPECT_EQ(book.peers.size(), 1u);
  // "NULL": the server holds no book; it empties and is not read.
  http.on("GET /api/ab", 200, "NULL");
  pull(ForcePullAb::current);
  EXPECT_FALSE(book.initialized);
  EXPECT_TRUE(book.peers.empty());
  EXPECT_TRUE(book.tags.empty());
}

TEST_F(AbFixture, ListErrorsKeepTheBooksAndA401LogsOut) {
  core.abCache = json{{"access_token", "tok"},
                      {"ab_entries", {{{"guid", "gp"}, {"name", "My address book"}, {"peers", {{{"id", "1"}}}}}}}}
                     .dump();
  ab->loadCache().detach();
  settle();
  ASSERT_EQ(idsOf(ab->peersModel.peers()), (std::vector<std::string>{"1"}));
  http.on("POST /api/ab/personal", 500, "oops");
  pull();
  EXPECT_EQ(ab->abPullError(), "pull_ab_failed_tip: HTTP 500, oops");
  EXPECT_EQ(idsOf(ab->peersModel.peers()), (std::vector<std::string>{"1"}));  // the cached book stays
  EXPECT_EQ(http.sent.size(), 1u);  // and nothing more is asked

  http.on("POST /api/ab/personal", 401, R"({"error":"Invalid token"})");
  pull();
  EXPECT_EQ(account.resets, 1);
  EXPECT_TRUE(ab->books.empty());
  EXPECT_TRUE(core.abCache.empty());
  EXPECT_EQ(ab->current().name(), "dummpy");
}

TEST_F(AbFixture, PerItemEditsSendOneRequestPerItem) {
  bookPeers["gp"] = json::array({{{"id", "1"}, {"tags", {"work"}}}});
  bookTags["gp"] = json::array({{{"name", "work"}, {"color", 1}}, {{"name", "home"}, {"color", 2}}});
  bookPeers["g2"] = json::array({{{"id", "9"}}});
  perItemServer(json::array({{{"guid", "g2"}, {"name", "Team"}, {"rule", 2}}}), 2);
  pull();
  ASSERT_EQ(ab->maxPeersPerBook, 2);

  ab->addTags({"Untagged", "x"}).detach();
  settle();
  const auto adds = http.sentTo("POST /api/ab/tag/add/gp");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]->json()["name"], "x");
  EXPECT_TRUE(adds[0]->json()["color"].is_number_integer());
  EXPECT_EQ(adds[0]->headers.count("Content-Length"), 0u);

  // Renaming onto a tag that exists sends nothing; a rename keeps the selection.
  ab->renameTag("work", "home").detach();
  settle();
  EXPECT_TRUE(http.sentTo("PUT /api/ab/tag/rename/gp").empty());
  EXPECT_EQ(account.toasts.back(), std::make_pair(std::string("Tag home already exists"), true));
  ab->toggleTag("work");
  ab->renameTag("work", "office").detach();
  settle();
  EXPECT_EQ(lastBody("PUT /api/ab/tag/rename/gp"), (json{{"old", "work"}, {"new", "office"}}));
  EXPECT_EQ(ab->selectedTags(), (std::vector<std::string>{"office"}));

  ab->deleteTag("home").detach();
  ab->changeTagForPeers({"1", "2"}, {"home"}).detach();
  settle();
  EXPECT_EQ(lastBody("DELETE /api/ab/tag/gp"), json({"home"}));
  EXPECT_EQ(http.sentTo("PUT /api/ab/peer/update/gp").size(), 2u);

  // Adding: a known id is skipped, the personal book drops passwords, the
  // tags are cut to the book's, and tags it does not know are dropped.
  ab->addPeersTo({json{{"id", "1"}}, json{{"id", "3"}, {"password", "pw"}, {"hash", "h"}, {"tags", {"home", "zz"}}}},
                 "My address book")
      .detach();
  settle();
  auto added = http.sentTo("POST /api/ab/peer/add/gp");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->json(), (json{{"id", "3"}, {"hash", "h"}, {"tags", {"home"}}}));
  // A shared book drops hashes instead.
  ab->addPeersTo({json{{"id", "4"}, {"password", "pw"}, {"hash", "h"}}}, "Team").detach();
  settle();
  EXPECT_EQ(lastBody("POST /api/ab/peer/add/g2"), (json{{"id", "4"}, {"password", "pw"}}));
  std::optional<std::string> missing;
  ab->addPeersTo({json{{"id", "4"}}}, "Gone").then([&](const auto& r) { missing = *r; });
  settle();
  EXPECT_EQ(missing, "no such addressbook: Gone");

  // The shared password goes to shared books only; the hash to the personal one.
  bool answer = true;
  ab->changeSharedPassword("My address book", "1", "pw").then([&](const Result<bool>& r) { answer = *r; });
  settle();
  EXPECT_FALSE(answer);
  auto team = ab->book("Team");
  team->changePersonalHashPassword("9", "h").then([&](const Result<bool>& r) { answer = *r; });
  settle();
  EXPECT_FALSE(answer);
  const auto updates = http.sentTo("PUT /api/ab/peer/update/gp").size();
  ab->changePersonalHashPassword("404", "h").then([&](const Result<bool>& r) { answer = *r; });
  settle();
  EXPECT_TRUE(answer);  // nothing to change
  EXPECT_EQ(http.sentTo("PUT /api/ab/peer/update/gp").size(), updates);

  // An edit refused with "{}" fails with "null".
  http.on("PUT /api/ab/peer/update/gp", 200, "{}");
  ab->changeAlias("a", "1").then([&](const Result<bool>& r) { answer = *r; });
  settle();
  EXPECT_FALSE(answer);
  EXPECT_EQ(account.toasts.back(), std::make_pair(std::string("null"), true));
}

TEST_F(AbFixture, AddIdChecksTheCurrentBookAndTheLimit) {
  bookPeers["gp"] = json::array({{{"id", "1"}}, {{"id", "2"}}});
  perItemServer(json::array(), 2);
  pull();
  std::optional<std::string> r;
  ab->addIdToCurrent("1", "", "", {}, "").then([&](const auto& x) { r = *x; });
  settle();
  EXPECT_EQ(r, "1 already exists in address book My address book");
  EXPECT_TRUE(http.sentTo("POST /api/ab/peer/add/gp").empty());

  EXPECT_TRUE(ab->isCurrentAbFull());
  EXPECT_EQ(account.toasts.back(), std::make_pair(std::string("exceed_max_devices"), true));
  ab->addIdToCurrent("3", "al", "pw", {}, "note").then([&](const auto& x) { r = *x; });
  settle();
  EXPECT_EQ(r, "exceed_max_devices");
  ab->maxPeersPerBook = 0;
  EXPECT_FALSE(ab->isCurrentAbFull());
}

TEST_F(AbFixture, CurrentNameFallsBackAndThePlaceholderDoesNothing) {
  EXPECT_EQ(ab->current().name(), "dummpy");
  std::optional<std::string> r;
  ab->current().addPeers({json{{"id", "1"}}}).then([&](const auto& x) { r = *x; });
  settle();
  EXPECT_EQ(r, "dummpy");
  EXPECT_FALSE(ab->currentCanWrite());

  perItemServer(json::array({{{"guid", "g2"}, {"name", "Team"}, {"rule", 1}}}));
  core.uiOptions["current-ab-name"] = "Team";
  pull();
  EXPECT_EQ(ab->currentName, "Team");  // the last chosen book
  ab->setCurrentName("Nope").detach();
  settle();
  EXPECT_EQ(ab->currentName, "My address book");
  EXPECT_TRUE(ab->syncAllFromRecent);
}

struct AbSync : AbFixture {
  bool wantsSyncTimer() const override { return true; }
};

TEST_F(AbSync, TicksSyncChangedPeersOfTheCurrentBook) {
  core.localOptions["sync-ab-with-recent-sessions"] = "Y";
  bookPeers["gp"] = json::array({{{"id", "1"}, {"hostname", "old"}},
                                 {{"id", "2"}, {"hostname", "same"}, {"same_server", true}},
                                 {{"id", "3"}, {"hostname", "x"}}});
  perItemServer(json::array());
  pull();
  ASSERT_TRUE(ab->current().initialized);
  core.recentPeers = {json{{"id", "1"}, {"hostname", "new"}, {"hash", "h1"}},
                      json{{"id", "2"}, {"hostname", "other"}, {"hash", "h2"}},
                      json{{"id", "3"}, {"hostname", "x"}},  // unchanged
                      json{{"id", "8"}, {"hostname", "not in the book"}}};
  ab->syncTick = 0;
  http.sent.clear();
  sched.advance(Millis(500));
  settle();
  // All recent peers at first; only changed ones are sent; a peer the server
  // describes itself changes only its hash.
  EXPECT_EQ(core.callsOf("mainLoadRecentPeersForAb").at(0), "mainLoadRecentPeersForAb []");
  const auto sent = http.sentTo("PUT /api/ab/peer/update/gp");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->json(), (json{{"id", "1"}, {"hostname", "new"}, {"hash", "h1"}}));
  EXPECT_EQ(sent[1]->json(), (json{{"id", "2"}, {"hash", "h2"}}));
  EXPECT_TRUE(http.sentTo("POST /api/ab/peer/add/gp").empty());  // this kind never adds
  EXPECT_EQ(ab->find("1")->hostname, "new");

  // Later ticks ask for peers stored since; the next attempt is 3 s later.
  core.calls.clear();
  sched.advance(Millis(500));
  settle();
  EXPECT_TRUE(core.callsOf("mainGetNewStoredPeers").empty());
  sched.advance(Millis(2500));
  settle();
  EXPECT_EQ(core.callsOf("mainGetNewStoredPeers").size(), 1u);
  EXPECT_TRUE(core.callsOf("mainLoadRecentPeersForAb").empty());  // nothing new

  // Switching the option on asks for everything at the next tick.
  core.calls.clear();
  ab->setShouldAsync(true);
  sched.advance(Millis(500));
  settle();
  EXPECT_EQ(core.callsOf("mainLoadRecentPeersForAb").size(), 1u);
  EXPECT_EQ(core.localOptions["sync-ab-with-recent-sessions"], "Y");
  ab->setShouldAsync(false);
  EXPECT_EQ(core.localOptions["sync-ab-with-recent-sessions"], "");
}

TEST_F(AbSync, ATickWhileASyncRunsDoesNothing) {
  core.localOptions["sync-ab-with-recent-sessions"] = "Y";
  bookPeers["gp"] = json::array({{{"id", "1"}}});
  perItemServer(json::array());
  pull();
  core.recentPeers = {json{{"id", "1"}, {"hostname", "new"}}};
  http.routes.erase("PUT /api/ab/peer/update/gp");  // the update hangs
  ab->syncTick = 0;
  sched.advance(Millis(500));
  settle();
  ASSERT_TRUE(ab->syncRunning);
  core.calls.clear();
  ab->syncTick = 6;
  sched.advance(Millis(500));
  settle();
  EXPECT_TRUE(core.callsOf("mainGetNewStoredPeers").empty());
  EXPECT_EQ(ab->syncTick, 7);
}

TEST_F(AbSync, LegacyBookGrowsWithRecentPeersAndUploadsOnlyChanges) {
  core.localOptions["sync-ab-with-recent-sessions"] = "Y";
  http.on("POST /api/ab/personal", 404, "");
  http.on("GET /api/ab", json{{"data", json{{"peers", {{{"id", "1"}, {"alias", "a"}}}}}.dump()}});
  http.on("POST /api/ab", 200, "");
  pull();
  core.recentPeers = {json{{"id", "1"}, {"alias", "other"}}};  // the stored alias stays: no change
  ab->syncTick = 0;
  http.sent.clear();
  sched.advance(Millis(500));
  settle();
  EXPECT_TRUE(http.sentTo("POST /api/ab").empty());
  core.newStored = {"2"};
  core.recentPeers.push_back(json{{"id", "2"}, {"hostname", "box"}});
  sched.advance(Millis(3000));
  settle();
  ASSERT_EQ(http.sentTo("POST /api/ab").size(), 1u);
  EXPECT_EQ(idsOf(ab->current().peers), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(account.toasts.empty());  // the sync uploads silently
}

}  // namespace
}  // namespace app::models

namespace app::models {
namespace {

TEST(AbTab, SelectorTagInputAndMenus) {
  EXPECT_EQ(bookSelectorItems({"zeta", "My address book", "Alpha", "beta"}),
            (std::vector<std::string>{"My address book", "", "Alpha", "beta", "zeta"}));
  EXPECT_EQ(bookSelectorItems({"My address book"}), (std::vector<std::string>{"My address book"}));
  EXPECT_EQ(bookSelectorItems({"b", "A"}), (std::vector<std::string>{"A", "b"}));

  EXPECT_EQ(splitTagInput("a, b;c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitTagInput("  x\n\ty ;; ,z  "), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(splitTagInput(" ,; ").empty());
  EXPECT_EQ(refusedTagName({"a", "Untagged"}, "Sans tag"), "Tag name cannot be \"Untagged\"");
  EXPECT_EQ(refusedTagName({"Sans tag"}, "Sans tag"), "Tag name cannot be \"Sans tag\"");
  EXPECT_EQ(refusedTagName({"a", "untagged"}, "Untagged"), std::nullopt);

  const std::vector<std::string> tags{"work", "home"};
  struct Rename {
    std::string text, name;
    std::optional<std::string> error;
  } renames[] = {
      {"", "", "Can not be empty"}, {" \t", "", "Can not be empty"}, {"home", "home", "Already exists"},
      {" work ", "work", std::nullopt},  // its own name is no clash
      {"Home", "Home", std::nullopt},    {" office", "office", std::nullopt},
  };
  for (const auto& r : renames) {
    const auto got = checkTagRename(tags, "work", r.text);
    EXPECT_EQ(got.error, r.error) << r.text;
    if (!r.error) {
      EXPECT_EQ(got.name, r.name) << r.text;
    }
  }
}

TEST_F(AbFixture, TagMenuFollowsTheBookAndItsRule) {
  using M = AbMenuItem;
  perItemServer(json::array({{{"guid", "g2"}, {"name", "Team"}, {"rule", 1}}}));
  pull();
  EXPECT_EQ(abTagMenu(*ab), (std::vector<M>{M::addId, M::addTag, M::unselectAllTags, M::syncWithRecent,
                                            M::filterByIntersection, M::divider, M::webConsole}));
  EXPECT_TRUE(tagChipHasMenu(*ab, "work"));
  EXPECT_FALSE(tagChipHasMenu(*ab, kUntagged));
  ab->setCurrentName("Team").detach();
  settle();
  EXPECT_EQ(abTagMenu(*ab), (std::vector<M>{M::unselectAllTags, M::filterByIntersection}));
  EXPECT_FALSE(tagChipHasMenu(*ab, "work"));  // a read-only book's chips only filter
  ab->legacyMode = true;  // as a legacy server makes it
  ab->setCurrentName("My address book").detach();
  settle();
  EXPECT_EQ(abTagMenu(*ab), (std::vector<M>{M::addId, M::addTag, M::unselectAllTags, M::sortTags, M::syncWithRecent,
                                            M::filterByIntersection}));
}

}  // namespace
}  // namespace app::models
