#include <gtest/gtest.h>

#include "fake_cm.h"
#include "models/chat_model.h"
#include "models/cm_file_model.h"
#include "models/server_model.h"

namespace {

using namespace app::models;
using app::ManualScheduler;
using app::Millis;
using cmtest::clientJson;
using cmtest::FakeCmCore;
using cmtest::FakeWindow;
using json = nlohmann::json;

// ---- the record ---------------------------------------------------------------------------------

TEST(CmClient, JsonKeysThatMayBeMissingAndThoseThatReject) {
  const json full = clientJson(7, "123456789", true);
  struct Case {
    const char* key;
    json value;  // null: the key is removed
    bool accepted;
  } cases[] = {
      {"avatar", nullptr, true},        {"is_terminal", nullptr, true}, {"privacy_mode", nullptr, true},
      {"peer_id", nullptr, false},      {"name", nullptr, false},       {"id", nullptr, false},
      {"keyboard", "yes", false},       {"id", "7", false},             {"disconnected", nullptr, false},
      {"incoming_voice_call", 1, false}, {"avatar", 5, true},
  };
  for (const auto& c : cases) {
    json j = full;
    if (c.value.is_null()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    auto r = Client::fromJson(j);
    EXPECT_EQ(r.ok(), c.accepted) << c.key << " " << c.value.dump();
    if (r && c.value.is_null()) {
      EXPECT_FALSE(r->isTerminal);
      EXPECT_EQ(r->avatar, "");
    }
  }
  // A missing "privacy_mode" keeps the earlier record's value.
  Client prev;
  prev.privacyMode = true;
  json j = full;
  j.erase("privacy_mode");
  EXPECT_TRUE(Client::fromJson(j, &prev)->privacyMode);
  EXPECT_FALSE(Client::fromJson(j)->privacyMode);
}

TEST(CmClient, WritesTheCoresKeysInOrderAndDerivesTheKind) {
  auto c = Client::fromJson(clientJson(3, "42", false));
  ASSERT_TRUE(c);
  const auto out = c->toJson();
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "authorized", "is_file_transfer", "is_view_camera", "is_terminal",
                                            "port_forward", "name", "avatar", "peer_id", "keyboard", "clipboard",
                                            "audio", "file", "restart", "recording", "block_input", "privacy_mode",
                                            "disconnected", "from_switch", "in_voice_call", "incoming_voice_call"}));
  EXPECT_EQ(json::parse(out.dump()), clientJson(3, "42", false));

  Client k;
  EXPECT_EQ(k.type(), ClientType::remote);
  k.portForward = "host:22";
  EXPECT_EQ(k.type(), ClientType::portForward);
  k.isTerminal = true;
  EXPECT_EQ(k.type(), ClientType::terminal);
  k.isViewCamera = true;
  EXPECT_EQ(k.type(), ClientType::camera);
  k.isFileTransfer = true;
  EXPECT_EQ(k.type(), ClientType::file);
}

TEST(CmRules, LayoutWidthsDurationsAndTags) {
  struct Case {
    int width, card, side;
    bool showSide;
  } cases[] = {{300, 300, 0, false}, {690, 290, 400, true}, {600, 300, 300, true},
               {700, 300, 400, true}, {280, 280, 0, false}, {200, 300, 0, false}};
  for (const auto& c : cases) {
    const CmLayout l = cmLayout(c.width);
    EXPECT_EQ(l.cardWidth, c.card) << c.width;
    EXPECT_EQ(l.sideWidth, c.side) << c.width;
    EXPECT_EQ(l.showSide, c.showSide) << c.width;
  }
  EXPECT_EQ(formatDurationToTime(0), "00:00:00");
  EXPECT_EQ(formatDurationToTime(3661), "01:01:01");
  EXPECT_EQ(formatDurationToTime(100 * 3600 + 59), "100:00:59");
}

TEST(CmRules, PermissionTilesAndPanelButtons) {
  ManualScheduler sched;
  FakeCmCore core(sched);
  ServerModel server(core, sched, nullptr, {.connectionManager = true, .poll = false});
  Client remote = *Client::fromJson(clientJson(1, "1", true));
  EXPECT_EQ(cmPermissionItems(remote, "[]").size(), 6u);
  EXPECT_EQ(cmPermissionItems(remote, R"(["x"])").back().name, "privacy_mode");
  Client camera = remote;
  camera.isViewCamera = true;
  ASSERT_EQ(cmPermissionItems(camera, R"(["x"])").size(), 2u);
  EXPECT_EQ(cmPermissionItems(camera, "[]")[1].name, "recording");
  Client file = remote;
  file.isFileTransfer = true;
  EXPECT_FALSE(cmShowsPermissionBoard(file));
  remote.disconnected = true;
  EXPECT_FALSE(cmShowsPermissionBoard(remote));
  EXPECT_TRUE(cmShowsPermissionBoard(camera));

  Client waiting = *Client::fromJson(clientJson(2, "2", false));
  EXPECT_EQ(cmPanelButtons(waiting, server), (std::vector<CmButton>{CmButton::accept, CmButton::cancel}));
  server.approveMode = "password";
  EXPECT_EQ(cmPanelButtons(waiting, server), (std::vector<CmButton>{CmButton::cancel}));
  Client admitted = *Client::fromJson(clientJson(3, "3", true));
  EXPECT_EQ(cmPanelButtons(admitted, server), (std::vector<CmButton>{CmButton::disconnect}));
  admitted.inVoiceCall = admitted.incomingVoiceCall = admitted.fromSwitch = true;
  EXPECT_EQ(cmPanelButtons(admitted, server),
            (std::vector<CmButton>{CmButton::audioInput, CmButton::stopVoiceCall, CmButton::acceptVoiceCall,
                                   CmButton::dismissVoiceCall, CmButton::switchSides, CmButton::disconnect}));
  admitted.disconnected = true;
  EXPECT_EQ(cmPanelButtons(admitted, server), (std::vector<CmButton>{CmButton::close}));
}

// ---- the model ----------------------------------------------------------------------------------

class ServerModelTest : public ::testing::Test {
 protected:
  json add(int id, const std::string& peer, bool authorized, bool disconnected = false) {
    return {{"name", "add_connection"}, {"client", clientJson(id, peer, authorized, disconnected).dump()}};
  }
  json remove(int id, bool close) {
    return {{"name", "on_client_remove"}, {"id", std::to_string(id)}, {"close", close ? "true" : "false"}};
  }
  std::vector<std::string> tabKeys() const {
    std::vector<std::string> out;
    for (const auto& t : server.tabController.state().tabs) out.push_back(t.key);
    return out;
  }

  ManualScheduler sched;
  FakeCmCore core{sched};
  FakeWindow window;
  ServerModel server{core, sched, &window, {.connectionManager = true, .poll = false}};
  ChatModel chat{server};
};

TEST_F(ServerModelTest, AddSequencesKeepOneTabPerConnection) {
  server.visibility()->showCmWindow(true).detach();
  // Waiting login, then the same id admitted: one tab, now authorised, and
  // the window minimises 3 s later.
  server.handleEvent(add(5, "111", false));
  EXPECT_FALSE(server.hasHiddenTimer());
  server.handleEvent(add(5, "111", true));
  ASSERT_EQ(server.clients.size(), 1u);
  EXPECT_TRUE(server.clients[0]->authorized);
  EXPECT_EQ(tabKeys(), std::vector<std::string>{"5"});
  EXPECT_TRUE(server.hasHiddenTimer());
  window.minimized = false;
  sched.advance(Millis(2999));
  EXPECT_FALSE(window.minimized);
  sched.advance(Millis(1));
  EXPECT_TRUE(window.minimized);
  EXPECT_FALSE(server.hasHiddenTimer());

  // The same admitted id again only updates privacy mode.
  json again = clientJson(5, "111", true);
  again["privacy_mode"] = true;
  server.handleEvent({{"name", "add_connection"}, {"client", again.dump()}});
  EXPECT_EQ(server.clients.size(), 1u);
  EXPECT_TRUE(server.clients[0]->privacyMode);
  EXPECT_FALSE(server.hasHiddenTimer());

  // A touch on the tab view keeps the window up.
  server.handleEvent(add(6, "222", true));
  server.cancelHiddenTimer();
  window.minimized = false;
  sched.advance(Millis(5000));
  EXPECT_FALSE(window.minimized);

  // A connection manager kept hidden is not touched when the timer ends.
  server.cmHidden = true;
  server.handleEvent(add(7, "333", true));
  sched.advance(Millis(5000));
  EXPECT_FALSE(window.minimized);
  server.cmHidden = false;

  // A bad event changes nothing.
  server.handleEvent({{"name", "add_connection"}, {"client", "{not json"}});
  json noPeer = clientJson(9, "9", true);
  noPeer.erase("peer_id");
  server.handleEvent({{"name", "add_connection"}, {"client", noPeer.dump()}});
  EXPECT_EQ(tabKeys(), (std::vector<std::string>{"5", "6", "7"}));
}

// The window may close while the model's work is still scheduled and one of
// its calls waits on the core (that call holds the model's liveness flag):
// none of it touches the model afterwards.
TEST(ServerModelTeardown, WorkScheduledBeforeTheWindowClosesNeverReachesTheModel) {
  ManualScheduler sched;
  FakeCmCore core{sched};
  FakeWindow window;
  auto server = std::make_unique<ServerModel>(core, sched, &window,
                                              ServerModel::Options{.connectionManager = true, .poll = true});
  server->handleEvent({{"name", "add_connection"}, {"client", clientJson(5, "111", true).dump()}});
  server->poll().detach();
  server->updateClientState().detach();
  window.ops.clear();
  server.reset();
  sched.advance(Millis(2000));
  EXPECT_EQ(window.ops, std::vector<std::string>{});
}

TEST_F(ServerModelTest, RemovalAndReconnection) {
  server.visibility()->showCmWindow(true).detach();
  sched.run_pending();
  std::vector<std::string> removedKeys;
  server.tabController.onRemoved = [&](int, const std::string& key) { removedKeys.push_back(key); };
  server.handleEvent(add(1, "111", true));
  server.handleEvent(add(2, "222", true));
  // Without close the card stays, marked disconnected.
  server.handleEvent(remove(1, false));
  ASSERT_EQ(server.clients.size(), 2u);
  EXPECT_TRUE(server.clients[0]->disconnected);
  // The same peer reconnects: its old card goes, the new one stays.
  server.handleEvent(add(3, "111", true));
  EXPECT_EQ(tabKeys(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(removedKeys, std::vector<std::string>{"1"});
  // With close the card and its tab go; an unknown id changes nothing.
  server.handleEvent(remove(2, true));
  server.handleEvent(remove(99, true));
  EXPECT_EQ(tabKeys(), std::vector<std::string>{"3"});
  EXPECT_EQ(window.opacityValue, 1.0);
  server.handleEvent(remove(3, true));
  EXPECT_TRUE(server.clients.empty());
  sched.run_pending();
  EXPECT_EQ(window.opacityValue, 0.0);  // hidden once the list is empty
}

TEST_F(ServerModelTest, ThirteenEmptyPollsCloseTheWindowAndAClientResetsTheCount) {
  server.visibility()->showCmWindow(true).detach();
  for (int i = 0; i < 12; ++i) {
    server.poll().detach();
    sched.run_pending();
  }
  EXPECT_FALSE(window.closed);
  EXPECT_EQ(window.opacityValue, 0.0);
  // A client appears for one poll: the run starts again.
  core.clientList.push_back(clientJson(1, "1", true));
  server.poll().detach();
  sched.run_pending();  // the counts differ: a full refresh
  ASSERT_EQ(server.clients.size(), 1u);
  server.poll().detach();
  sched.run_pending();
  EXPECT_EQ(server.emptyClientTicks, 0);
  EXPECT_EQ(window.opacityValue, 1.0);
  core.clientList = json::array();
  server.poll().detach();
  sched.run_pending();  // refresh to the empty list
  for (int i = 0; i < 12; ++i) {
    server.poll().detach();
    sched.run_pending();
  }
  EXPECT_FALSE(window.closed);
  server.poll().detach();
  sched.run_pending();
  EXPECT_TRUE(window.closed);
}

TEST_F(ServerModelTest, PollTimerReadsStatusAndApprovalMode) {
  ServerModel polling(core, sched, &window, {.connectionManager = true});
  core.options["approve-mode"] = "password";
  core.connectStatus = R"({"status_num":-1})";
  sched.advance(Millis(500));
  EXPECT_EQ(polling.connectStatus, -1);
  EXPECT_EQ(polling.approveMode, "password");
  const auto before = core.calls_of("mainGetConnectStatus").size();
  sched.advance(Millis(1000));
  EXPECT_EQ(core.calls_of("mainGetConnectStatus").size(), before + 2);
}

TEST_F(ServerModelTest, RefreshSkipsBadElementsAndKeepsTheListOnBadText) {
  json bad = clientJson(2, "2", true);
  bad.erase("peer_id");
  core.clientList = json::array({clientJson(1, "1", true), bad, clientJson(3, "3", false)});
  server.updateClientState().detach();
  sched.run_pending();
  EXPECT_EQ(tabKeys(), (std::vector<std::string>{"1", "3"}));
  core.clientList = json::object();
  server.updateClientState().detach();
  sched.run_pending();
  EXPECT_EQ(server.clients.size(), 2u);
}

TEST_F(ServerModelTest, LoginAnswerAndCloseAll) {
  server.handleEvent(add(1, "1", false));
  server.handleEvent(add(2, "2", true));
  server.sendLoginResponse(server.clients[0], true).detach();
  EXPECT_TRUE(server.clients[0]->authorized);
  sched.run_pending();
  EXPECT_EQ(core.calls_of("cmLoginRes"), std::vector<std::string>{"cmLoginRes 1 true"});
  server.closeAll(false).detach();
  sched.run_pending();
  EXPECT_EQ(core.calls_of("cmCloseConnectionWindow").size(), 2u);
  EXPECT_TRUE(core.calls_of("cmCloseConnection ").empty());
  EXPECT_TRUE(server.clients.empty());
  EXPECT_EQ(server.tabController.length(), 0);
}

// The click guard on the injected clock: a press within 120 ms after a remote
// click is dropped, one later runs; the option turns the guard off.
TEST_F(ServerModelTest, ClickGuard) {
  server.handleEvent(add(1, "111", false));
  struct Case {
    std::int64_t sinceRemoteClick;
    const char* allowOption;
    bool runs;
    bool runsAtOnce;
  } cases[] = {{100, "", false, false}, {120, "", false, false}, {200, "", true, false}, {100, "Y", true, true}};
  for (const auto& c : cases) {
    core.localOptions["allow-remote-cm-modification"] = c.allowOption;
    sched.set_unix_ms(1'000'000);
    core.clickTime = 1'000'000.0 - static_cast<double>(c.sinceRemoteClick);
    bool ran = false;
    server.checkClickTime(1, [&] { ran = true; }).detach();
    EXPECT_EQ(ran, c.runsAtOnce) << c.sinceRemoteClick;
    sched.advance(Millis(119));
    EXPECT_EQ(ran, c.runsAtOnce) << c.sinceRemoteClick;
    sched.advance(Millis(1));
    sched.run_pending();
    EXPECT_EQ(ran, c.runs) << c.sinceRemoteClick << " " << c.allowOption;
  }
}

// Another connected peer's remote mouse must not press a card: every
// connected peer is asked for its last remote click, not only the card's own.
TEST_F(ServerModelTest, ClickGuardAsksEveryConnectedPeer) {
  server.handleEvent(add(1, "111", false));
  server.handleEvent(add(2, "222", true));
  server.handleEvent(add(3, "333", true, true));
  server.clients[2]->disconnected = true;
  bool ran = false;
  server.checkClickTime(1, [&] { ran = true; }).detach();
  sched.advance(Millis(200));
  EXPECT_EQ(core.calls_of("cmCheckClickTime"),
            (std::vector<std::string>{"cmCheckClickTime 1", "cmCheckClickTime 2"}));
  EXPECT_TRUE(ran);
}

// ---- window visibility --------------------------------------------------------------------------

TEST(CmWindowVisibility, ShowAndHideStates) {
  ManualScheduler sched;
  FakeWindow w;
  CmWindowVisibility v(w);
  // Before the start-up call later calls do nothing.
  w.opacityValue = 0;
  v.showCmWindow().detach();
  EXPECT_TRUE(w.ops.empty());

  // Hidden from the start: transparent before anything shows it.
  v.hideCmWindow(true).detach();
  ASSERT_FALSE(w.ops.empty());
  EXPECT_EQ(w.ops.front(), "opacity0");
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(v.cmWindowReady());

  // A later show: opaque, at 300x490, brought to the front; a second does nothing.
  w.ops.clear();
  v.showCmWindow().detach();
  EXPECT_EQ(w.ops, (std::vector<std::string>{"opacity1", "focus", "minimize", "size 300x490", "toFront"}));
  w.ops.clear();
  v.showCmWindow().detach();
  EXPECT_TRUE(w.ops.empty());

  // Minimised by the user still counts as shown; hide hides it, twice is once.
  w.minimized = true;
  v.showCmWindow().detach();
  EXPECT_TRUE(w.ops.empty());
  v.hideCmWindow().detach();
  v.hideCmWindow().detach();
  EXPECT_EQ(w.ops, (std::vector<std::string>{"opacity0", "minimize", "hide"}));

  FakeWindow s;
  CmWindowVisibility shown(s);
  shown.showCmWindow(true).detach();
  EXPECT_TRUE(s.onTop);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.opacityValue, 1.0);
  EXPECT_EQ(s.width, 300);
  EXPECT_EQ(s.height, 490);
}

// ---- file log -------------------------------------------------------------------------------------

TEST(CmFileLog, FolderRule) {
  struct Case {
    const char* dir;
    const char* path;
    bool inside;
  } cases[] = {{"/a/b", "/a/b/c", true},   {"/a/b", "/a/bc", false}, {"/a/b", "/a/b", false},
               {"\\a\\b", "\\a\\b\\c", true}, {"/a/b", "/a", false},   {"/a/b", "/a/b\\c", true}};
  for (const auto& c : cases) EXPECT_EQ(isPathInside(c.dir, c.path), c.inside) << c.dir << " " << c.path;
  CmFileLog l;
  l.state = JobState::done;
  EXPECT_EQ(l.display(), "Finished");
  l.err = "skipped";
  EXPECT_EQ(l.display(), "Skipped");
  l.state = JobState::inProgress;
  EXPECT_EQ(l.display(), "Transfer file");
}

TEST_F(ServerModelTest, DeletedFolderTakesItsFilesLinesAndTheirBadgeCount) {
  json ft = clientJson(4, "444", true);
  ft["is_file_transfer"] = true;
  server.handleEvent({{"name", "add_connection"}, {"client", ft.dump()}});
  CmFileModel files(server, &chat);
  server.files = &files;
  auto removal = [](const std::string& path, bool dir) {
    return json{{"name", "cm_file_transfer_log"},
                {"remove", json{{"connId", 4}, {"id", 1}, {"path", path}, {"dir", dir}}.dump()}};
  };
  // Before the client's tab was ever selected: the report makes its list.
  server.handleEvent(removal("/a/b/x", false));
  EXPECT_EQ(server.clients[0]->unreadChatCount->get(), 1);
  files.updateCurrentClientId(4);
  for (const char* p : {"/a/b/1", "/a/b/2", "/a/bc"}) server.handleEvent(removal(p, false));
  server.handleEvent(removal("\\a\\b\\3", false));
  EXPECT_EQ(server.clients[0]->unreadChatCount->get(), 5);
  server.handleEvent(removal("/a/b", true));
  std::vector<std::string> names;
  for (const auto& l : files.log(4)->lines) names.push_back(l.fileName);
  EXPECT_EQ(names, (std::vector<std::string>{"/a/bc", "\\a\\b\\3", "/a/b"}));
  EXPECT_EQ(server.clients[0]->unreadChatCount->get(), 3);  // 5 - 3 + 1
}

}  // namespace
