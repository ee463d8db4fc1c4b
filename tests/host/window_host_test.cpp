// The window host under Xvfb: sub-windows with engines of their own, window
// calls between them, and the window operations a window manager is not
// needed for.
#include "host/window_host.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtk_fixture.h"
#include "host/engine.h"
#include "host/main_loop.h"

namespace {

using host::MethodCall;
using host::MethodResponse;
using host::Value;
using host::WindowHost;

struct EntryLog {
  static inline std::vector<std::pair<int64_t, std::vector<std::string>>> calls;
  static void entry(host::Engine& engine, const std::vector<std::string>& args) {
    calls.emplace_back(engine.window_id(), args);
  }
};

struct Tracked {
  static inline int alive = 0;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};

class WindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_GTK();
    EntryLog::calls.clear();
    host().set_app_entry(&EntryLog::entry);
    host().set_window_created_callback({});
  }
  void TearDown() override {
    host().shutdown();
    host::drain_main_context();
  }
  static WindowHost& host() { return WindowHost::instance(); }
};

TEST_F(WindowHostTest, SubWindowGetsItsOwnEngineAndItsEntryRunsLater) {
  std::vector<int64_t> created;
  host().set_window_created_callback([&](host::Engine& e) {
    created.push_back(e.window_id());
    EXPECT_TRUE(EntryLog::calls.empty()) << "the callback comes before the entry";
  });
  Gtk::Window main_window;
  host::Engine& main = host().adopt_main_window(main_window, {"--cm"});
  const int64_t one = host().create(R"({"type":1,"id":"123"})");
  const int64_t two = host().create("");
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);
  EXPECT_EQ(created, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(EntryLog::calls.empty()) << "entries run in a later iteration";

  host::drain_main_context();
  using Call = std::pair<int64_t, std::vector<std::string>>;
  EXPECT_EQ(EntryLog::calls, (std::vector<Call>{{0, {"--cm"}},
                                                {1, {"multi_window", "1", R"({"type":1,"id":"123"})"}},
                                                {2, {"multi_window", "2", ""}}}));
  host::Engine* e1 = host().engine(1);
  host::Engine* e2 = host().engine(2);
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(e1, e2);
  EXPECT_NE(&e1->window(), &e2->window());
  EXPECT_NE(&e1->window(), &main.window());
  EXPECT_EQ(e1->view().get_parent(), &e1->window());
  EXPECT_FALSE(host().is_visible(1)) << "sub-windows start hidden";
  EXPECT_EQ(host().window_ids(), (std::vector<int64_t>{0, 1, 2}));
  host().shutdown();  // the engines go before the window the test made
}

TEST_F(WindowHostTest, WindowCallReachesOnlyItsTargetWithTheCallerId) {
  host().create("");
  host().create("");
  host().create("");
  std::map<int64_t, std::vector<std::pair<int64_t, std::string>>> seen;
  for (int64_t id : {1, 2}) {
    host().set_window_call_handler(id, [&seen, id](int64_t caller, const MethodCall& call, host::ReplyFn reply) {
      seen[id].emplace_back(caller, call.method);
      reply(MethodResponse::success(Value(call.arguments.as_string() ? *call.arguments.as_string() + "!" : "?")));
    });
  }
  std::optional<MethodResponse> answer, missing, unhandled;
  host().invoke(1, 2, "active_session", Value("peer"), [&](MethodResponse r) { answer = std::move(r); });
  host().invoke(1, 42, "active_session", Value("peer"), [&](MethodResponse r) { missing = std::move(r); });
  host().invoke(2, 3, "hide", Value(), [&](MethodResponse r) { unhandled = std::move(r); });
  EXPECT_TRUE(seen.empty());
  host::drain_main_context();

  EXPECT_EQ(seen[2], (std::vector<std::pair<int64_t, std::string>>{{1, "active_session"}}));
  EXPECT_TRUE(seen[1].empty());
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->result, Value("peer!"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, MethodResponse::Kind::Error);
  EXPECT_EQ(missing->code, host::kWindowNotFound);
  ASSERT_TRUE(unhandled);
  EXPECT_EQ(unhandled->kind, MethodResponse::Kind::NotImplemented);
}

TEST_F(WindowHostTest, ClosedWindowTakesItsEngineAndDropsAnswersToIt) {
  const int64_t caller = host().create("");
  const int64_t target = host().create("");
  host().engine(caller)->app_state<Tracked>();
  host::ReplyFn held;
  host().set_window_call_handler(target, [&](int64_t, const MethodCall&, host::ReplyFn reply) { held = reply; });
  bool answered = false;
  host().invoke(caller, target, "slow", Value(), [&](MethodResponse) { answered = true; });
  host::drain_main_context();
  ASSERT_TRUE(held);

  EXPECT_TRUE(host().close(caller));
  EXPECT_EQ(host().engine(caller), nullptr);
  EXPECT_FALSE(host().close(caller));
  host::drain_main_context();
  EXPECT_EQ(Tracked::alive, 0);
  held(MethodResponse::success());
  host::drain_main_context();
  EXPECT_FALSE(answered) << "the asking window is gone";
  // A new window does not take the closed one's id.
  EXPECT_EQ(host().create(""), 3);
}

TEST_F(WindowHostTest, FrameOpacityAndCloseButtonWithoutAWindowManager) {
  const int64_t id = host().create("");
  EXPECT_TRUE(host().set_frame(id, {40, 30, 320, 240}));
  EXPECT_TRUE(host().show(id));
  EXPECT_TRUE(hosttest::iterate_until([&] { return host().frame(id) == host::Rect{40, 30, 320, 240}; }));
  EXPECT_TRUE(host().is_visible(id));

  EXPECT_TRUE(host().set_opacity(id, 0));
  EXPECT_EQ(host().opacity(id), 0.0);
  EXPECT_TRUE(host().set_opacity(id, 1.5));
  EXPECT_EQ(host().opacity(id), 1.0);
  EXPECT_FALSE(host().set_opacity(99, 1));
  EXPECT_FALSE(host().opacity(99));

  // With prevent-close on, the close button asks the application.
  int requested = 0;
  host().set_prevent_close(id, true);
  host().set_close_requested_handler(id, [&] { ++requested; });
  host().engine(id)->window().close();
  host::drain_main_context();
  EXPECT_EQ(requested, 1);
  ASSERT_NE(host().engine(id), nullptr);

  host().set_prevent_close(id, false);
  host().engine(id)->window().close();
  host::drain_main_context();
  EXPECT_EQ(requested, 1);
  EXPECT_EQ(host().engine(id), nullptr);
}

// A hidden window's put-off set-up runs once: right before the window
// first shows, or at idle after a first picture, whichever comes first; a
// closed window's is dropped.
TEST_F(WindowHostTest, PutOffSetUpRunsBeforeTheFirstShowOrAfterTheFirstPicture) {
  Gtk::Window main_window;
  host().adopt_main_window(main_window, {});
  const int64_t sub = host().create("");
  const int64_t closed = host().create("");
  host::drain_main_context();
  std::vector<std::string> ran;
  host().defer_setup(0, [&] { ran.push_back(host().is_visible(0) ? "0 after its show" : "0 before its show"); });
  host().defer_setup(sub, [&] { ran.push_back("sub"); });
  host().defer_setup(closed, [&] { ran.push_back("closed"); });
  host().close(closed);
  host().show(0);
  EXPECT_EQ(ran, std::vector<std::string>{"0 before its show"});
  host().picture_painted();
  EXPECT_EQ(ran.size(), 1u) << "the rest waits for the main loop";
  host::drain_main_context();
  EXPECT_EQ(ran, (std::vector<std::string>{"0 before its show", "sub"}));
  host().show(sub);
  host().picture_painted();
  host::drain_main_context();
  EXPECT_EQ(ran.size(), 2u) << "each runs once";
  host().shutdown();  // the engines go before the window the test made
}

TEST_F(WindowHostTest, EntryThatThrowsLeavesTheOtherWindowsRunning) {
  host().set_app_entry([](host::Engine& engine, const std::vector<std::string>&) {
    if (engine.window_id() == 1) throw std::runtime_error("bad start argument");
    engine.app_state<Tracked>();
  });
  host().create("{");
  host().create("{}");
  host::drain_main_context();
  EXPECT_NE(host().engine(1), nullptr);
  EXPECT_EQ(Tracked::alive, 1);
  host().shutdown();
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_TRUE(host().window_ids().empty());
}

}  // namespace
