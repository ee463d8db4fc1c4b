// Opening session windows, the set of shown windows and the end of the
// process, connecting to a peer, and the main window's window calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/common_url.h"
#include "fixture.h"

namespace app::testing {
namespace {

using utils::ConnectOptions;
using utils::SessionRequest;
using utils::sessionStartArgument;

TEST(StartArgument, ExactTextsInKeyOrder) {
  struct Case {
    SessionRequest request;
    std::string text;
  };
  SessionRequest remote;
  remote.peerId = "123456789";
  SessionRequest remoteFull = remote;
  remoteFull.forceRelay = true;
  remoteFull.password = "pw";
  remoteFull.switchUuid = "uuid-1";
  remoteFull.isSharedPassword = false;
  remoteFull.connToken = "tok";  // a remote desktop is never given one, but the order holds
  remoteFull.loginMethod = "request-approval";
  SessionRequest rdp;
  rdp.type = WindowType::PortForward;
  rdp.peerId = "7";
  rdp.isRDP = true;
  SessionRequest tunnel = rdp;
  tunnel.isRDP.reset();
  tunnel.switchUuid = "ignored";  // only a remote desktop writes it
  SessionRequest terminal;
  terminal.type = WindowType::Terminal;
  terminal.peerId = "7";
  terminal.loginMethod = "";
  SessionRequest terminalAdmin = terminal;
  terminalAdmin.isTerminalAdmin = true;
  terminalAdmin.loginMethod = "request-approval";
  SessionRequest remoteAdmin = remote;
  remoteAdmin.isTerminalAdmin = true;  // only a terminal writes it
  SessionRequest fileTransfer;
  fileTransfer.type = WindowType::FileTransfer;
  fileTransfer.peerId = "7";
  fileTransfer.connToken = "t";
  const Case cases[] = {
      {remote, R"({"type":1,"id":"123456789","password":null,"forceRelay":false})"},
      {remoteFull,
       R"({"type":1,"id":"123456789","password":"pw","forceRelay":true,"switch_uuid":"uuid-1","isSharedPassword":false,"connToken":"tok","loginMethod":"request-approval"})"},
      {rdp, R"({"type":4,"id":"7","password":null,"forceRelay":false,"isRDP":true})"},
      {tunnel, R"({"type":4,"id":"7","password":null,"forceRelay":false,"isRDP":false})"},
      {terminal, R"({"type":5,"id":"7","password":null,"forceRelay":false,"isSharedPassword":null,"connToken":null})"},
      {terminalAdmin,
       R"({"type":5,"id":"7","password":null,"forceRelay":false,"isSharedPassword":null,"connToken":null,"isTerminalAdmin":true,"loginMethod":"request-approval"})"},
      {remoteAdmin, R"({"type":1,"id":"123456789","password":null,"forceRelay":false})"},
      {fileTransfer, R"({"type":2,"id":"7","password":null,"forceRelay":false,"connToken":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionStartArgument(c.request), c.text);
}

class SessionWindows : public WindowsTest {
 protected:
  // A remote window that exists already (shown or hidden).
  std::int64_t remoteWindow(bool shown) {
    auto id = manager.newSessionWindow(WindowType::RemoteDesktop, "old", "{}", false);
    settle();
    if (!shown) (void)run(manager.unregisterActiveWindow(id));
    platform.log.clear();
    return id;
  }
};

TEST_F(SessionWindows, NewWindowGetsItsGrowingFrameTitleAndCountsAsShown) {
  // Ids 1 and 2 are taken, so the new one is 3: 1280 + 60 by 720 + 60.
  platform.createWindow("");
  platform.createWindow("");
  platform.log.clear();
  ASSERT_TRUE(run(manager.newRemoteDesktop("123456789", false, "", std::nullopt)));
  EXPECT_EQ(platform.log,
            (std::vector<std::string>{
                R"(create 3 {"type":1,"id":"123456789","password":null,"forceRelay":false})", "frame 3 0,0 1340x780",
                "center 3", "title 3 123456789 - Remote Desktop - NorValis"}));
  EXPECT_EQ(manager.windowList(WindowType::RemoteDesktop), std::vector<std::int64_t>{3});
  EXPECT_EQ(manager.activeWindowIds(), std::vector<std::int64_t>{3});
}

// Each kind of window names itself after the peer's label; the terminal
// and the main window by the application's name alone.
TEST_F(WindowsTest, EveryKindOfWindowIsTitledByThePeerAndItsKind) {
  const std::pair<std::optional<WindowType>, const char*> cases[] = {
      {WindowType::RemoteDesktop, "7 - Remote Desktop - NorValis"}, {WindowType::FileTransfer, "7 - File Transfer - NorValis"},
      {WindowType::ViewCamera, "7 - View Camera - NorValis"},       {WindowType::PortForward, "7 - Port Forward - NorValis"},
      {WindowType::Terminal, "7 - NorValis"},                       {std::nullopt, "7 - NorValis"},
  };
  for (const auto& [type, title] : cases) EXPECT_EQ(manager.getWindowNameWithId("7", type), title);
}

TEST_F(SessionWindows, WithTabsOneWindowTakesTheSessionEvenWhenHidden) {
  const auto id = remoteWindow(/*shown=*/false);
  ASSERT_TRUE(run(manager.newRemoteDesktop("42", true, "", "pw")));
  EXPECT_EQ(platform.log, (std::vector<std::string>{"invoke " + std::to_string(id) +
                                                    R"( new_remote_desktop "{\"type\":1,\"id\":\"42\",\"password\":\"pw\",\"forceRelay\":true}")"}));
  // Likewise a file transfer with one window: no question first.
  manager.newSessionWindow(WindowType::FileTransfer, "old", "{}", false);
  platform.log.clear();
  ASSERT_TRUE(run(manager.newFileTransfer("42", false, "", std::nullopt)));
  ASSERT_EQ(platform.log.size(), 1u);
  EXPECT_EQ(platform.log[0].substr(0, 26), "invoke 2 new_file_transfer");
}

TEST_F(SessionWindows, WithoutTabsEveryWindowIsAskedThenTheFirstHiddenOneIsReused) {
  core.localOptions["enable-open-new-connections-in-tabs"] = "N";
  const auto first = remoteWindow(true);
  const auto second = remoteWindow(false);
  core.peerUiOptions[{"42", "wm_RemoteDesktop"}] =
      R"({"width":1000.0,"height":700.0,"offsetWidth":30.0,"offsetHeight":40.0,"isMaximized":false,"isFullscreen":false})";
  ASSERT_TRUE(run(manager.newRemoteDesktop("42", false, "", std::nullopt)));
  const std::string s1 = std::to_string(first), s2 = std::to_string(second);
  ASSERT_EQ(platform.log.size(), 4u) << ::testing::PrintToString(platform.log);
  EXPECT_EQ(platform.log[0], "invoke " + s1 + R"( active_session "42")");
  EXPECT_EQ(platform.log[1], "invoke " + s2 + R"( active_session "42")");
  // Placed for the peer, handed the session, not shown by the manager.
  EXPECT_EQ(platform.log[2], "frame " + s2 + " 30,40 1000x700");
  EXPECT_EQ(platform.log[3].substr(0, 27), "invoke " + s2 + " new_remote_desktop");
  EXPECT_EQ(manager.activeWindowIds(), (std::vector<std::int64_t>{first, second}));
  EXPECT_TRUE(manager.inactiveWindowIds().empty());

  // With no hidden window left, a new one opens; a window that has the peer
  // stops the walk.
  platform.log.clear();
  ASSERT_TRUE(run(manager.newRemoteDesktop("43", false, "", std::nullopt)));
  EXPECT_EQ(platform.logOf("create").size(), 1u);
  platform.answer = [&](std::int64_t target, const std::string& method, const Json&) -> std::optional<Json> {
    return method == "active_session" && target == second ? std::optional<Json>(true) : std::nullopt;
  };
  platform.log.clear();
  ASSERT_TRUE(run(manager.newRemoteDesktop("43", false, "", std::nullopt)));
  EXPECT_EQ(platform.log.size(), 2u) << ::testing::PrintToString(platform.log);
}

TEST_F(SessionWindows, TerminalsAskNewestFirstAndOpenANewWindowUnlessOneHasThePeerSelected) {
  manager.newSessionWindow(WindowType::Terminal, "x", "{}", false);
  manager.newSessionWindow(WindowType::Terminal, "x", "{}", false);
  platform.log.clear();
  ASSERT_TRUE(run(manager.newTerminal("9", false, "", std::nullopt, std::nullopt, "tok")));
  ASSERT_EQ(platform.log.size(), 6u) << ::testing::PrintToString(platform.log);
  EXPECT_EQ(platform.log[0], R"(invoke 2 active_session "9")");
  EXPECT_EQ(platform.log[1], R"(invoke 1 active_session "9")");
  EXPECT_EQ(platform.log[2],
            R"(create 3 {"type":5,"id":"9","password":null,"forceRelay":false,"isSharedPassword":null,"connToken":"tok"})");
  EXPECT_EQ(platform.log[5], "title 3 9 - NorValis");
}

TEST_F(SessionWindows, DisplayInItsOwnWindowListsTheDisplaysAndAsksNoOneWithASingleWindow) {
  remoteWindow(true);
  ASSERT_TRUE(run(manager.openMonitorSession(1, "42", -1, 3, std::nullopt, 1)));
  EXPECT_TRUE(platform.logOf("invoke").empty());
  ASSERT_EQ(platform.logOf("create").size(), 1u);
  EXPECT_EQ(platform.logOf("create")[0],
            R"(create 2 {"type":1,"id":"42","tab_window_id":1,"display":-1,"displays":[0,1,2]})");
  // A tab moved out of a file-transfer window goes nowhere.
  platform.log.clear();
  ASSERT_TRUE(run(manager.moveTabToNewWindow(1, "42", "sid", WindowType::FileTransfer)));
  EXPECT_TRUE(platform.log.empty());
}

// ---- shown windows and the end of the process ----

class ActiveWindows : public WindowsTest {
 protected:
  void SetUp() override {
    manager.registerActiveWindowListener([this] { return manager.onActiveWindowChanged(); });
    ASSERT_TRUE(run(manager.registerActiveWindow(0)));
  }
};

TEST_F(ActiveWindows, HidingTheLastShownWindowClosesEverySubWindowThenTheMainWindow) {
  const auto remote = manager.newSessionWindow(WindowType::RemoteDesktop, "a", "{}", false);
  const auto t1 = manager.newSessionWindow(WindowType::Terminal, "b", "{}", false);
  const auto t2 = manager.newSessionWindow(WindowType::Terminal, "c", "{}", false);
  settle();
  for (auto id : {remote, t1, t2}) platform.windows[id].visible = true;
  platform.windows[t1].frame = {10, 10, 500, 400};
  platform.windows[t2].frame = {20, 20, 600, 500};
  // The main window and two windows hidden: the process goes on.
  for (auto id : {std::int64_t{0}, remote, t1}) ASSERT_TRUE(run(manager.unregisterActiveWindow(id)));
  EXPECT_TRUE(platform.logOf("close").empty());
  EXPECT_EQ(manager.inactiveWindowIds(), (std::vector<std::int64_t>{remote, t1}));  // 0 never enters it

  platform.log.clear();
  ASSERT_TRUE(run(manager.unregisterActiveWindow(t2)));
  // The types close side by side; the main window goes last.
  auto closed = platform.logOf("close");
  ASSERT_EQ(closed.size(), 4u);
  EXPECT_EQ(closed.back(), "close 0");
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"close 0", "close 1", "close 2", "close 3"}));
  EXPECT_EQ(platform.log.back(), "close 0");
  EXPECT_EQ(platform.logOf("preventClose 0"), std::vector<std::string>{"preventClose 0 false"});
  // Only the newest terminal's geometry is kept.
  std::vector<std::string> terminalWrites;
  for (const auto& w : core.writes)
    if (w.rfind("local wm_Terminal=", 0) == 0) terminalWrites.push_back(w);
  EXPECT_EQ(terminalWrites,
            std::vector<std::string>{
                R"(local wm_Terminal={"width":600.0,"height":500.0,"offsetWidth":20.0,"offsetHeight":20.0,"isMaximized":false,"isFullscreen":false})"});
  EXPECT_TRUE(manager.windowList(WindowType::Terminal).empty());
  // The main window's geometry was written before it closed, not left to
  // the debouncer.
  EXPECT_EQ(std::count(core.writes.begin(), core.writes.end(),
                       "local wm_Main=" + utils::LastWindowPosition{800.0, 600.0, 0.0, 0.0, false, false}.toString()),
            1);
}

TEST_F(ActiveWindows, ClosingTheMainWindowWritesItsLastGeometryBeforeTheProcessEnds) {
  // The window moved a moment ago: that write waits in the debouncer.
  platform.windows[0].frame = {200, 150, 900, 650};
  ASSERT_TRUE(run(manager.saveWindowPosition(WindowType::Main)));
  EXPECT_TRUE(core.writes.empty());
  // The close button: no time passes before the process ends.
  ASSERT_TRUE(run(manager.onWindowCloseRequested()));
  EXPECT_EQ(core.writes,
            std::vector<std::string>{
                R"(local wm_Main={"width":900.0,"height":650.0,"offsetWidth":200.0,"offsetHeight":150.0,"isMaximized":false,"isFullscreen":false})"});
  EXPECT_EQ(platform.logOf("close"), std::vector<std::string>{"close 0"});
  EXPECT_FALSE(manager.saveIsPending());
}

// A sub-window's close (its close button or the window manager's) saves its
// geometry, then asks the window's close check: one that lets it go hides
// the window and tells the main window; one that keeps it (a question the
// user declined) leaves the window shown.
TEST_F(ActiveWindows, SubWindowCloseAsksItsCheckThenHidesItAndTellsTheMainWindow) {
  struct Check final : models::WindowCloseCheck {
    bool answer = true;
    int asked = 0;
    Task<bool> mayClose() override {
      ++asked;
      return Task<bool>::ready(answer);
    }
  };
  for (const bool may : {true, false}) {
    SCOPED_TRACE(may ? "may close" : "kept");
    platform.log.clear();
    core.writes.clear();
    NorValisMultiWindowManager sub{platform, core, sched, nullptr};
    sub.setCurrentWindow(4, WindowType::FileTransfer);
    platform.windows[4].frame = {1, 2, 300, 400};
    platform.windows[4].visible = true;
    auto check = std::make_shared<Check>();
    check->answer = may;
    ASSERT_TRUE(run(sub.onWindowCloseRequested(check)));
    EXPECT_EQ(check->asked, 1);
    EXPECT_EQ(core.writes.size(), 1u);
    EXPECT_EQ(platform.logOf("hide"), may ? std::vector<std::string>{"hide 4"} : std::vector<std::string>{});
    EXPECT_EQ(platform.logOf("invoke"), may ? std::vector<std::string>{R"(invoke 0 hide {"id":4})"}
                                            : std::vector<std::string>{});
  }
}

TEST_F(ActiveWindows, CloseEventClosesSubWindowsBeforeTheMainWindow) {
  manager.newSessionWindow(WindowType::PortForward, "a", "{}", false);
  settle();
  platform.log.clear();
  Json event = {{"name", "on_url_scheme_received"}, {"url", " close "}};
  onUrlSchemeReceived(manager, core, sched, platform, event);
  settle();
  EXPECT_EQ(platform.logOf("close"), (std::vector<std::string>{"close 1", "close 0"}));
}

// ---- connecting ----

TEST_F(WindowsTest, ConnectCleansTheIdAndARelayMarkerForcesRelay) {
  std::string shown;
  manager.showIdInFields = [&](const std::string& id) { shown = id; };
  ASSERT_TRUE(run(manager.connect("123 456 789/r")));
  EXPECT_EQ(shown, "123 456 789/r");
  ASSERT_EQ(platform.logOf("create").size(), 1u);
  EXPECT_EQ(platform.logOf("create")[0],
            R"(create 1 {"type":1,"id":"123456789","password":null,"forceRelay":true})");

  // File transfer wins over camera; RDP alone opens a port forward in RDP mode.
  ConnectOptions both;
  both.isFileTransfer = both.isViewCamera = true;
  ASSERT_TRUE(run(manager.connect("5", both)));
  ConnectOptions rdp;
  rdp.isRDP = true;
  ASSERT_TRUE(run(manager.connect("6", rdp)));
  const auto created = platform.logOf("create");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[1].substr(0, 18), R"(create 2 {"type":2)");
  EXPECT_EQ(created[2], R"(create 3 {"type":4,"id":"6","password":null,"forceRelay":false,"isRDP":true})");

  // An empty ID does nothing.
  platform.log.clear();
  ASSERT_TRUE(run(manager.connect("")));
  EXPECT_TRUE(platform.log.empty());
}

TEST_F(WindowsTest, ConnectFromASubWindowAsksTheMainWindowWhichOpensTheSession) {
  NorValisMultiWindowManager sub{platform, core, sched, nullptr};
  sub.setCurrentWindow(2, WindowType::RemoteDesktop);
  ConnectOptions o;
  o.isTerminal = true;
  o.isTerminalAdmin = true;
  o.connToken = "tok";
  ASSERT_TRUE(run(sub.connect("42", o)));
  ASSERT_EQ(platform.log.size(), 1u);
  const std::string call = platform.log[0];
  EXPECT_EQ(call.substr(0, 17), "invoke 0 connect ");
  const Json sent = Json::parse(call.substr(17));
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(sent["connToken"], "tok");
  EXPECT_TRUE(sent["password"].is_null());
  EXPECT_EQ(sent["isTerminalAdmin"], true);
  EXPECT_EQ(keys.size(), 12u);

  // The main window's handler opens the administrator terminal with the token.
  ASSERT_TRUE(run(manager.handleMainWindowCall("connect", sent, 2)));
  ASSERT_EQ(platform.logOf("create").size(), 1u);
  EXPECT_NE(platform.logOf("create")[0].find(R"("connToken":"tok","isTerminalAdmin":true)"), std::string::npos);
  EXPECT_TRUE(core.envs.empty());
}

TEST_F(WindowsTest, SessionWindowLearnsTheOtherWindowsOffsetsFromItsOwnFrame) {
  NorValisMultiWindowManager sub{platform, core, sched, nullptr};
  sub.setCurrentWindow(1, WindowType::RemoteDesktop);
  platform.windows[1].frame = {100, 50, 800, 600};
  platform.windows[1].visible = true;
  // What two other windows told the main window.
  std::vector<models::RemoteWindowCoords> told(2);
  told[0].windowRect = models::rectLTWH(900, 50, 640, 480);
  told[0].canvas.scale = 0.5;
  told[0].cursor.offset = {1920, 0};
  told[0].remoteRect = models::rectLTWH(1920, 0, 1920, 1080);
  told[1].windowRect = models::rectLTWH(60, 700, 400, 300);
  Json answer = Json::array();
  for (const auto& c : told) answer.push_back(c.toJson().dump());
  std::string mainAnswer = answer.dump();
  platform.answer = [&](std::int64_t target, const std::string& method, const Json&) -> std::optional<Json> {
    if (target == 0 && method == "remote_window_coords") return Json(mainAnswer);
    return std::nullopt;
  };

  auto got = run(sub.fillRemoteCoordsAndGetCurFrame());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(platform.logOf("invoke"), std::vector<std::string>{R"(invoke 0 remote_window_coords "1")"});
  EXPECT_EQ((*got)->frame, models::rectLTWH(100, 50, 800, 600));
  ASSERT_EQ((*got)->others.size(), 2u);
  EXPECT_EQ((*got)->others[0].relativeOffset, (models::Point{800, 0}));
  EXPECT_EQ((*got)->others[0].cursor.offset, (models::Point{1920, 0}));
  EXPECT_EQ((*got)->others[0].canvas.scale, 0.5);
  EXPECT_EQ((*got)->others[1].relativeOffset, (models::Point{-40, 650}));

  // An answer of another shape: this window's frame, no other window.
  for (const std::string bad : {"[1]", R"(["{\"canvas\":1}"])", "not json"}) {
    mainAnswer = bad;
    got = run(sub.fillRemoteCoordsAndGetCurFrame());
    ASSERT_TRUE(got && *got) << bad;
    EXPECT_TRUE((*got)->others.empty()) << bad;
  }
  EXPECT_TRUE(printedLine("Failed to read the other windows' coordinates"));

  // A hidden window knows no frame: nothing to cross into.
  mainAnswer = answer.dump();
  platform.windows[1].visible = false;
  got = run(sub.fillRemoteCoordsAndGetCurFrame());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(printedLine("Failed to get frame of window 1, it may be hidden"));
}

// ---- the main window's window calls ----

TEST_F(WindowsTest, MainWindowCalls) {
  manager.registerActiveWindowListener([this] { return manager.onActiveWindowChanged(); });
  ASSERT_TRUE(run(manager.registerActiveWindow(0)));
  const auto remote = manager.newSessionWindow(WindowType::RemoteDesktop, "a", "{}", false);
  settle();

  // "hide" and "show" move a window between the two sets.
  ASSERT_TRUE(run(manager.handleMainWindowCall("hide", Json{{"id", remote}}, remote)));
  EXPECT_EQ(manager.inactiveWindowIds(), std::vector<std::int64_t>{remote});
  ASSERT_TRUE(run(manager.handleMainWindowCall("show", Json{{"id", remote}}, remote)));
  EXPECT_EQ(manager.activeWindowIds(), (std::vector<std::int64_t>{0, remote}));
  // A wrong shape fails the call and changes nothing.
  EXPECT_FALSE(run(manager.handleMainWindowCall("show", Json{{"id", 3.0}}, remote)));
  EXPECT_FALSE(run(manager.handleMainWindowCall("hide", Json("3"), remote)));
  EXPECT_EQ(manager.activeWindowIds(), (std::vector<std::int64_t>{0, remote}));

  // "remote_window_coords" from the only remote window: an empty list; not
  // a number: no answer.
  auto coords = run(manager.handleMainWindowCall("remote_window_coords", Json(std::to_string(remote)), remote));
  ASSERT_TRUE(coords);
  EXPECT_EQ(*coords, Json("[]"));
  coords = run(manager.handleMainWindowCall("remote_window_coords", Json("x"), remote));
  ASSERT_TRUE(coords);
  EXPECT_TRUE(coords->is_null());

  // "get_screen_list": a JSON text of the screens' edges as reals.
  platform.screenList = {{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1.5}};
  auto screens = run(manager.handleMainWindowCall("get_screen_list", Json(""), remote));
  ASSERT_TRUE(screens);
  EXPECT_EQ(*screens, Json(R"([{"frame":{"b":1080.0,"l":0.0,"r":1920.0,"t":0.0},)"
                           R"("scaleFactor":1.5,"visibleFrame":{"b":1080.0,"l":0.0,"r":1920.0,"t":30.0}}])"));

  // "refresh_current_user": the window's account reads the user again, and
  // the caller hears back once it has.
  Completer<void> refreshed;
  int refreshes = 0;
  manager.refreshCurrentUser = [&] {
    ++refreshes;
    return refreshed.task();
  };
  auto refresh = manager.handleMainWindowCall("refresh_current_user", Json(""), remote);
  settle();
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(refresh.done());
  refreshed.complete(Status());
  auto answer = run(std::move(refresh));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(printedLine("[Main] call refresh_current_user with args  from window " + std::to_string(remote)));

  // "bump_mouse" without an answer from the runner: false.
  auto bumped = run(manager.handleMainWindowCall("bump_mouse", Json{{"dx", 1}, {"dy", 2}}, remote));
  ASSERT_TRUE(bumped);
  EXPECT_EQ(*bumped, Json(false));
  EXPECT_FALSE(printedLine("[Main] call bump_mouse"));

  // "move_tab_to_new_window": a bad id is reported and nothing moves; a
  // moved remote tab lands in a new window.
  platform.log.clear();
  ASSERT_TRUE(run(manager.handleMainWindowCall("move_tab_to_new_window", Json("x,42,sid,RemoteDesktop"), remote)));
  EXPECT_TRUE(printedLine("Failed to parse window id 'x,42,sid,RemoteDesktop': "));
  ASSERT_TRUE(run(manager.handleMainWindowCall("move_tab_to_new_window", Json("1,42,sid,Terminal"), remote)));
  EXPECT_TRUE(platform.log.empty());
  ASSERT_TRUE(run(manager.handleMainWindowCall("move_tab_to_new_window", Json("1,42,sid,RemoteDesktop"), remote)));
  EXPECT_EQ(platform.logOf("create"),
            std::vector<std::string>{R"(create 2 {"type":1,"id":"42","tab_window_id":1,"session_id":"sid"})"});

  // "connect" with a null login method: no "loginMethod" in the argument;
  // the password is not printed.
  platform.log.clear();
  ASSERT_TRUE(run(manager.handleMainWindowCall(
      "connect", Json{{"id", "77"}, {"password", "secret"}, {"loginMethod", nullptr}, {"forceRelay", nullptr}}, remote)));
  // Two remote windows now: each is asked first, then the first shown one
  // gets the tab.
  EXPECT_EQ(platform.logOf("invoke").size(), 3u);
  EXPECT_EQ(platform.logOf("invoke").back(),
            "invoke 1 new_remote_desktop " +
                Json(R"({"type":1,"id":"77","password":"secret","forceRelay":false})").dump());
  for (const auto& l : printed) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(WindowsTest, LanguageChangeRebuildsThisWindowAndAsksEveryOtherSubWindow) {
  platform.windows[1];
  platform.windows[2];
  NorValisMultiWindowManager sub{platform, core, sched, nullptr};
  sub.setCurrentWindow(2, WindowType::RemoteDesktop);
  int rebuilt = 0;
  sub.reloadCurrentWindow = [&] { ++rebuilt; };
  sub.reloadAllWindows();
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(platform.logOf("invoke"), std::vector<std::string>{"invoke 1 rebuild null"});
}

}  // namespace
}  // namespace app::testing
