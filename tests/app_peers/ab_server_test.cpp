// The address-book model with the real HTTP service against the loopback API
// server: a per-item server with paged books and edits that reach it, a
// legacy server's gzip-compressed, double-encoded book, and a stale token.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_doubles.h"
#include "account_fixture.h"
#include "account_api_routes.h"
#include "models/account_links.h"
#include "book_api_routes.h"
#include "fake_core_api.h"
#include "fake_peer_core.h"
#include "models/ab_model.h"
#include "test_api_server.h"
#include "models/http_service.h"

namespace app::models {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BookApiRoutes;

struct AbOverLoopback : ::testing::Test {
  testsupport::TestApiServer api;
  app_test::FakeCoreApi coreApi;
  std::unique_ptr<http::HttpService> http = http::makeHttpService(coreApi, glib_scheduler());
  testing::FakePeerCore core{glib_scheduler()};
  LocalEventRegistry reg;
  testing::FakeAccount account;
  PeerList groupPeers;
  std::unique_ptr<AbModel> ab;

  void start(bool legacy = false, bool mainWindow = false) {
    ASSERT_EQ(api.error(), "");
    // no proxy, no routing option: the direct route
    coreApi.answers.mainGetLocalOption = std::string();
    coreApi.answers.mainGetProxyStatus = false;
    books = std::make_unique<BookApiRoutes>(api, "tok", legacy);
    core.apiServer = api.url();
    core.localOptions["access_token"] = "tok";
    ab = std::make_unique<AbModel>(core, reg, *http, account, glib_scheduler(), groupPeers, mainWindow);
    account.onReset = [this] { ab->reset().detach(); };
  }
  // Runs the loop until the task is done.
  template <class T>
  Result<T> run(Task<T> t) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!t.done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    if (!t.done()) return Err("not done");
    return *t.result();
  }
  // Runs the loop until `done` (the first book is pulled by the book choice
  // that the list pull starts and does not wait for).
  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  bool pulled() {
    return waitFor([this] { return ab->current().initialized && !ab->current().pulling; });
  }
  std::unique_ptr<BookApiRoutes> books;
};

TEST_F(AbOverLoopback, PerItemBooksArePagedAndEditsReachTheServer) {
  start();
  for (int i = 0; i < 150; ++i) books->addPeer(BookApiRoutes::kPersonalGuid, {{"id", std::to_string(1000 + i)}});
  books->addTag(BookApiRoutes::kPersonalGuid, "work", 0xFF2196F3);
  books->addShared({"g2", "Team", "bob", 2, {{"password", "team-pw"}}});
  books->addPeer("g2", {{"id", "1000"}, {"alias", "shared copy"}});
  ASSERT_TRUE(run(ab->pullAb(ForcePullAb::listAndCurrent)));
  ASSERT_TRUE(pulled());
  EXPECT_EQ(ab->addressBookNames(), (std::vector<std::string>{"My address book", "Team"}));
  EXPECT_EQ(ab->current().peers.size(), 150u);
  EXPECT_EQ(api.requests("POST", "/api/ab/peers").size(), 2u);
  EXPECT_EQ(ab->current().tags, (std::vector<std::string>{"work"}));

  auto added = run(ab->addIdToCurrent("42", "desk", "", {"work", "nope"}, "a note"));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, std::nullopt);
  const json server = books->peers(BookApiRoutes::kPersonalGuid);
  EXPECT_EQ(server.back(), (json{{"id", "42"}, {"alias", "desk"}, {"tags", {"work"}}, {"note", "a note"}}));
  EXPECT_TRUE(waitFor([&] { return ab->idContainByCurrent("42"); }));  // re-pulled after the change
  // Another book is read when chosen.
  EXPECT_EQ(ab->idExistIn("1000"), (std::vector<std::string>{"My address book"}));
  ASSERT_TRUE(run(ab->setCurrentName("Team")));
  EXPECT_EQ(ab->idExistIn("1000"), (std::vector<std::string>{"My address book", "Team"}));
  EXPECT_EQ(ab->getdefaultSharedPassword(), "team-pw");
  ASSERT_TRUE(run(ab->setCurrentName("My address book")));

  ASSERT_TRUE(run(ab->renameTag("work", "office")));
  EXPECT_EQ(books->tags(BookApiRoutes::kPersonalGuid)[0]["name"], "office");
  EXPECT_EQ(ab->getPeerTags("42"), (std::vector<std::string>{"office"}));

  // A stale token logs out and empties the books and the core's copy.
  books->setToken("newer");
  ASSERT_TRUE(run(ab->pullAb(ForcePullAb::listAndCurrent)));
  EXPECT_EQ(account.resets, 1);
  EXPECT_TRUE(ab->books.empty());
}

TEST_F(AbOverLoopback, LegacyServerSendsTheBookCompressedAndGetsItBackDoubleEncoded) {
  start(true);
  books->setLegacyDocument({{"tags", {"home"}},
                            {"peers", {{{"id", "7"}, {"tags", {"home"}}, {"hash", "h7"}}}},
                            {"tag_colors", R"({"home":4294198070})"}});
  ASSERT_TRUE(run(ab->pullAb(ForcePullAb::listAndCurrent)));
  ASSERT_TRUE(pulled());
  ASSERT_TRUE(ab->legacyMode);
  EXPECT_EQ(ab->current().name(), "Legacy address book");
  ASSERT_EQ(ab->current().peers.size(), 1u);
  EXPECT_EQ(ab->current().tagColors.at("home"), 4294198070);
  EXPECT_EQ(api.requests("GET", "/api/ab")[0].headers["accept-encoding"].find("gzip") != std::string::npos, true);

  ASSERT_TRUE(run(ab->addTags({"work"})));
  const json doc = books->legacyDocument();
  EXPECT_EQ(doc["tags"], json({"home", "work"}));
  EXPECT_EQ(doc["peers"][0], (json{{"id", "7"}, {"username", ""}, {"hostname", ""}, {"platform", ""}, {"alias", ""},
                                   {"tags", {"home"}}, {"hash", "h7"}}));
  EXPECT_TRUE(json::parse(doc["tag_colors"].get<std::string>()).contains("work"));
}

// The core offers the hash of a password the user asked to remember: the
// main window stores it in the personal book though the book does not follow
// the recent sessions; a peer the book lacks is not sent, and other windows
// leave the offer alone.
TEST_F(AbOverLoopback, TheMainWindowStoresAnOfferedHashInThePersonalBook) {
  struct Case {
    bool mainWindow;
    std::string id;
    bool sent;
  };
  for (const Case& c : {Case{true, "1000", true}, Case{true, "4040", false}, Case{false, "1000", false}}) {
    SCOPED_TRACE(::testing::Message() << "main window " << c.mainWindow << ", peer " << c.id);
    ab.reset();
    api.clear_requests();
    start(false, c.mainWindow);
    ASSERT_FALSE(core.localOptions.contains("sync-ab-with-recent-sessions"));
    books->addPeer(BookApiRoutes::kPersonalGuid, {{"id", "1000"}, {"alias", "desk"}});
    ASSERT_TRUE(run(ab->pullAb(ForcePullAb::listAndCurrent)));
    ASSERT_TRUE(pulled());
    const json offer = {{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", c.id}, {"hash", "aGFzaA=="}};
    reg.tryHandle(offer);
    const auto updates = [&] { return api.requests("PUT", "/api/ab/peer/update/gp"); };
    if (c.sent) {
      ASSERT_TRUE(waitFor([&] { return !updates().empty(); }));
      EXPECT_EQ(json::parse(updates()[0].body), (json{{"id", "1000"}, {"hash", "aGFzaA=="}}));
      EXPECT_EQ(books->peers(BookApiRoutes::kPersonalGuid)[0]["hash"], "aGFzaA==");
      // The book is read again and keeps the hash in its cache.
      EXPECT_TRUE(waitFor([&] { return ab->find("1000") && ab->find("1000")->hash == "aGFzaA=="; }));
      EXPECT_NE(core.abCache.find("aGFzaA=="), std::string::npos);
    } else {
      // A later marker request on the same thread: the offer had its chance.
      ASSERT_TRUE(run(ab->pullAb(ForcePullAb::listAndCurrent)));
      EXPECT_TRUE(updates().empty());
    }
  }
}

// The core as both sides see it: the user model's calls and the peer
// models' read the same local options.
struct SharedOptionsPeerCore : testing::FakePeerCore {
  SharedOptionsPeerCore(Scheduler& s, std::map<std::string, std::string>& local) : FakePeerCore(s), local_(local) {}
  Result<std::string> mainGetLocalOption(const std::string& k) override {
    auto it = local_.find(k);
    return it == local_.end() ? "" : it->second;
  }
  std::map<std::string, std::string>& local_;
};

// A window's account models, tied as the program ties them.
struct LinkedModels {
  LinkedModels(CoreApi& userCore, CoreApi& core, EventRegistry& reg, http::HttpService& http)
      : reload(ab, group),
        user(userCore, http, reload, glib_scheduler(), {}),
        context(user, {}, {}),
        group(core, reg, http, context),
        ab(core, reg, http, context, glib_scheduler(), group.peers, false) {}
  BookAndGroupReload reload;
  UserModel user;
  UserAccountContext context;
  GroupModel group;
  AbModel ab;
};

TEST(AccountLinks, SigningInPullsBooksAndGroupsAndSigningOutEmptiesThem) {
  testsupport::TestApiServer api;
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes accounts(api);
  accounts.addUser({.name = "ann", .password = "pw"});
  account_test::AccountCore userCore;
  userCore.answers.mainGetApiServer = api.url();
  userCore.answers.mainGetMyId = std::string("123456789");
  userCore.answers.mainGetUuid = std::string("dXVpZA==");
  SharedOptionsPeerCore core(glib_scheduler(), userCore.local);
  core.apiServer = api.url();
  auto http = http::makeHttpService(userCore, glib_scheduler());
  LocalEventRegistry reg;
  LinkedModels m(userCore, core, reg, *http);

  // Signed in at an earlier run: the stored token, then the start's refresh.
  const std::string token = accounts.issueToken("ann");
  userCore.local["access_token"] = token;
  BookApiRoutes books(api, token);
  books.addPeer(BookApiRoutes::kPersonalGuid, {{"id", "123"}});
  books.addUser({{"name", "ann"}});
  books.addGroupPeer({{"id", "77"}, {"user_name", "ann"}});
  auto refresh = m.user.refreshCurrentUser();
  ASSERT_TRUE(account_test::runUntil([&] { return refresh.done(); }));
  EXPECT_EQ(m.user.userName.get(), "ann");
  ASSERT_TRUE(account_test::runUntil([&] { return m.ab.idContainByCurrent("123") && m.group.peers.size() == 1; }));

  auto out = m.user.logOut();
  ASSERT_TRUE(account_test::runUntil([&] { return out.done(); }));
  EXPECT_TRUE(m.ab.books.empty());
  EXPECT_TRUE(m.group.peers.empty());
  EXPECT_FALSE(core.callsOf("mainClearAb").empty());
  EXPECT_FALSE(core.callsOf("mainClearGroup").empty());
}

}  // namespace
}  // namespace app::models
