// The terminal model over a recording core and a recording view: opening
// (and its failures), input held until the shell is open, output held until
// the view is ready and cut to the newest 8192 characters, replayed output
// whose query answers must not reach the peer, the field readers' fallbacks,
// closing against a silent peer, OSC 52 writes through the output path, and
// the connections shared by the tabs of a peer.
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>

#include "models/terminal_model.h"
#include "terminal_rig.h"

namespace {

using namespace app;
using namespace app::models;
using app::testing::RecordingEmulator;
using app::testing::RecordingTerminalCore;

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

struct Rig {
  ManualScheduler sched;
  RecordingTerminalCore core{sched};
  std::shared_ptr<TerminalConnection> conn = std::make_shared<TerminalConnection>("peer1", "sid");
  std::shared_ptr<RecordingEmulator> emu = std::make_shared<RecordingEmulator>();
  std::unique_ptr<TerminalModel> model;
  int notified = 0;
  Subscription sub;

  // `laidOut`: the view has reported its first real size.
  explicit Rig(bool laidOut = true) {
    model = std::make_unique<TerminalModel>(conn, 1, emu, core, sched);
    conn->registerTerminalModel(1, model.get());
    sub = model->changes.listen([this](const std::uint64_t&) { ++notified; });
    if (laidOut) {
      emu->onResize(emu->cols, emu->rowCount, 9, 18);
      sched.run_pending();
    }
  }
  void event(Json e) {
    if (!e.contains("terminal_id")) e["terminal_id"] = 1;
    conn->routeTerminalResponse(e);
    sched.run_pending();
  }
  void opened(Json extra = Json::object()) {
    Json e = {{"type", "opened"}, {"success", true}, {"message", ""}};
    e.update(extra);
    event(e);
  }
  void data(const std::string& text) { event({{"type", "data"}, {"data", b64(text)}}); }
};

TEST(TerminalModel, OpenAnswersAndTheirFallbacks) {
  struct Case {
    const char* name;
    Json opened;
    bool open;
    std::string screen;
  } cases[] = {
      {"success as text in any case", {{"success", "TRUE"}}, true, ""},
      {"success absent", {{"message", "no shell"}}, false, "Failed to open terminal: no shell\r\n"},
      {"success of a wrong type", {{"success", 1}, {"message", "x"}}, false, "Failed to open terminal: x\r\n"},
      {"id as decimal text", {{"success", true}, {"terminal_id", "1"}}, true, ""},
      {"id of another terminal", {{"success", true}, {"terminal_id", 2}}, false, ""},
      {"id text that is no number", {{"success", true}, {"terminal_id", "one"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Json e = c.opened;
    e["type"] = "opened";
    if (!e.contains("terminal_id")) e["terminal_id"] = 1;
    r.model->handleTerminalResponse(e);
    r.sched.advance(Millis(10));
    EXPECT_EQ(r.model->isOpened(), c.open);
    EXPECT_EQ(r.emu->screen, c.screen);
  }
}

TEST(TerminalModel, InputTypedBeforeOpenGoesInOrderBeforeListenersHear) {
  Rig r;
  r.emu->type("l");
  r.emu->type("s\r");
  EXPECT_TRUE(r.core.calls_of("input").empty());
  EXPECT_EQ(r.model->inputBuffer().size(), 2u);
  r.model->openTerminal().detach();
  EXPECT_EQ(r.core.calls_of("open"), std::vector<std::string>{"open sid 1 24x80"});
  r.notified = 0;
  r.opened();
  r.sched.advance(Millis(10));
  EXPECT_EQ(r.core.calls_of("input"), (std::vector<std::string>{"input 1 l", "input 1 s\r"}));
  EXPECT_GE(r.notified, 1);
  r.emu->type("x");
  EXPECT_EQ(r.core.calls_of("input").back(), "input 1 x");
}

TEST(TerminalModel, OutputBeforeTheViewIsReadyKeepsTheNewest8192Characters) {
  Rig r(false);
  r.emu->cols = 0;
  r.data(std::string(10000, 'a') + "Z");
  EXPECT_EQ(r.model->bufferedChars(), 8192u);
  ASSERT_EQ(r.model->outputChunks().size(), 1u);
  EXPECT_EQ(r.model->outputChunks()[0].back(), 'Z');

  Rig three(false);
  three.emu->cols = 0;
  for (char c : {'a', 'b', 'c'}) three.data(std::string(5000, c));
  ASSERT_EQ(three.model->outputChunks().size(), 1u);
  EXPECT_EQ(three.model->outputChunks()[0], std::string(5000, 'c'));

  // Multi-byte characters count as one each and are never cut in half.
  Rig wide(false);
  wide.emu->cols = 0;
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "\xC3\xA9";  // é
  wide.data(text);
  EXPECT_EQ(wide.model->outputChunks()[0].size(), 2u * 8192u);

  // The first real size lets it through, in order, once.
  three.emu->cols = 100;
  three.emu->onResize(100, 30, 9, 18);
  three.sched.run_pending();
  EXPECT_TRUE(three.model->viewReady());
  EXPECT_EQ(three.emu->screen, std::string(5000, 'c'));
  three.data("more");
  EXPECT_EQ(three.emu->screen, std::string(5000, 'c') + "more");
}

TEST(TerminalModel, ReplayedOutputDrawsWithoutAnsweringThePeer) {
  Rig r;
  r.emu->answers["\x1b[c"] = "\x1b[?62c";
  r.opened({{"replay_terminal_output", true}});
  r.data("old screen\x1b[c");
  EXPECT_EQ(r.emu->screen, "old screen\x1b[c");
  EXPECT_TRUE(r.core.calls_of("input").empty());
  EXPECT_EQ(r.emu->suppressedWrites, 1);  // a view that answers later is told too
  r.data("\x1b[c");  // the next chunk is live: its answer goes out
  r.sched.run_pending();
  EXPECT_EQ(r.core.calls_of("input"), std::vector<std::string>{"input 1 \x1b[?62c"});

  Rig reconnected;
  reconnected.emu->answers["\x1b[c"] = "A";
  reconnected.opened({{"message", "Reconnected to existing terminal with pending output"}});
  reconnected.data("\x1b[c");
  EXPECT_TRUE(reconnected.core.calls_of("input").empty());
}

TEST(TerminalModel, OddEventFieldsShowWhatTheyCan) {
  Rig r;
  r.opened();
  r.event({{"type", "data"}, {"data", "not base64!"}});
  r.event({{"type", "data"}, {"data", Json::array({104, 105})}});
  r.event({{"type", "data"}, {"data", 42}});
  r.event({{"type", "data"}, {"data", b64("\xff")}});
  r.event({{"type", "error"}});
  EXPECT_EQ(r.emu->screen, "not base64!hi\xEF\xBF\xBD\r\nTerminal error: Unknown error\r\n");
  bool closedHook = false;
  r.model->onTerminalClosed = [&] { closedHook = true; };
  r.event({{"type", "closed"}, {"exit_code", "abc"}});
  EXPECT_NE(r.emu->screen.find("Terminal closed with exit code: 0\r\n"), std::string::npos);
  EXPECT_FALSE(r.model->isOpened());
  EXPECT_TRUE(closedHook);
  // Events without a registered model go nowhere.
  r.conn->routeTerminalResponse({{"type", "closed"}, {"terminal_id", 9}, {"exit_code", 1}});
}

TEST(TerminalModel, OpenAndCloseOfASilentPeerTimeOut) {
  Rig r;
  r.core.holdOpen = true;
  r.model->openTerminal().detach();
  r.sched.advance(Millis(4999));
  EXPECT_EQ(r.emu->screen, "");
  r.sched.advance(Millis(1));
  EXPECT_EQ(r.emu->screen, "Failed to open terminal: Connection timeout\r\n");

  Rig c;
  c.opened();
  c.core.holdClose = true;
  bool finished = false;
  c.model->closeTerminal().then([&](const Result<void>&) { finished = true; });
  c.sched.advance(Millis(2999));
  EXPECT_TRUE(c.model->isOpened());
  c.sched.advance(Millis(1));
  EXPECT_FALSE(c.model->isOpened());
  EXPECT_TRUE(finished);
}

TEST(TerminalModel, ResizeReachesThePeerOnlyWhenValidAndOpen) {
  Rig r;
  std::vector<int> seen;
  r.model->onViewResized = [&](int c, int rows, int, int) { seen = {c, rows}; };
  r.emu->onResize(120, 40, 8, 16);
  r.sched.run_pending();
  EXPECT_TRUE(r.core.calls_of("resize").empty());
  r.opened();
  r.emu->onResize(0, 40, 8, 16);
  r.emu->onResize(100, 30, 8, 16);
  r.sched.run_pending();
  EXPECT_EQ(r.core.calls_of("resize"), std::vector<std::string>{"resize 1 30x100"});
  EXPECT_EQ(seen, (std::vector<int>{100, 30}));
}

TEST(TerminalModel, Osc52WritesAreCutFromTheOutputAndFollowThePolicy) {
  const std::string write = "a\x1b]52;c;" + b64("copied") + "\x07" + "b";
  struct Case {
    const char* name;
    std::string option;
    bool canAsk;
    bool clipboardOk;
    std::vector<std::string> written, blocked;
  } cases[] = {
      {"allowed", "Y", true, true, {"copied"}, {}},
      {"unconfigured asks", "", true, true, {}, {"copied"}},
      {"unconfigured, nobody to ask", "", false, true, {}, {}},
      {"declined", "N", true, true, {}, {}},
      {"writer fails: asks", "Y", true, false, {}, {"copied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.core.localOptions["allow-terminal-clipboard-write"] = c.option;
    std::vector<std::string> written, blocked;
    r.model->clipboardWriter = [&](const std::string& t) {
      if (c.clipboardOk) written.push_back(t);
      return c.clipboardOk;
    };
    if (c.canAsk) r.model->onClipboardWriteBlocked = [&](const std::string& t) { blocked.push_back(t); };
    r.opened();
    // The command arrives in two chunks, split inside its Base64.
    r.data(write.substr(0, 9));
    r.data(write.substr(9));
    EXPECT_EQ(r.emu->screen, "ab");
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(blocked, c.blocked);
  }
}

TEST(TerminalModel, PersistentShellsWithoutATabAreOfferedToTheWindow) {
  Rig r;
  auto other = std::make_unique<TerminalModel>(r.conn, 2, std::make_shared<RecordingEmulator>(), r.core, r.sched);
  r.conn->registerTerminalModel(2, other.get());
  std::vector<std::string> calls;
  r.conn->callOwnWindow = [&](const std::string& m, const std::string& a) { calls.push_back(m + " " + a); };
  r.opened({{"persistent_sessions", Json::array({1, 2, 5, "x", 3})}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], R"(restore_terminal_sessions {"peer_id":"peer1","persistent_sessions":[5,3]})");
  // A login or reconnect opens every registered terminal again.
  r.core.calls.clear();
  r.conn->onPeerInfo();
  EXPECT_EQ(r.core.calls_of("open").size(), 2u);
  r.conn->unregisterTerminalModel(2);
}

TEST(TerminalConnectionManager, TabsOfAPeerShareOneConnection) {
  int made = 0;
  TerminalConnectionManager m([&](const std::string& peer, const TerminalConnectionManager::ConnectArgs&) {
    ++made;
    return std::make_shared<TerminalConnection>(peer, "sid" + std::to_string(made));
  });
  auto a = m.getConnection("p", {});
  auto b = m.getConnection("p", {});
  EXPECT_EQ(a, b);
  EXPECT_EQ(m.getTerminalCount("p"), 2);
  m.releaseConnection("p");
  EXPECT_FALSE(a->closed());
  EXPECT_TRUE(m.hasConnection("p"));
  m.releaseConnection("p");
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(m.hasConnection("p"));
  EXPECT_EQ(m.getTerminalCount("p"), 0);
  // A connection closed underneath is replaced and counted from 1.
  auto c = m.getConnection("p", {});
  c->close();
  auto d = m.getConnection("p", {});
  EXPECT_NE(c, d);
  EXPECT_EQ(m.getTerminalCount("p"), 1);
  EXPECT_EQ(made, 3);
}

}  // namespace
