// The clipboard change listener: the XFIXES source on Xvfb with real copies
// by xclip, and the listener's own rules with scripted sources.
#include <gtest/gtest.h>

#include <latch>

#include "clipboard/listener.h"
#include "data_control_compositor.h"
#include "log_capture.h"
#include "x11_env.h"

using namespace clipboard::clipboard_listener;
using namespace std::chrono_literals;

namespace {

// Every event that arrives within `limit` (the source reports within about
// half a second of a change).
std::vector<ClipboardListenerEvent> drain(EventChannel& ch, std::chrono::milliseconds limit) {
  std::vector<ClipboardListenerEvent> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = ch.receive_for(*vexo_common::system_clock(), 20ms)) out.push_back(std::move(*e));
  }
  return out;
}
std::size_t count_changed(const std::vector<ClipboardListenerEvent>& v) {
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [](const auto& e) { return std::holds_alternative<Changed>(e); }));
}

class ListenerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cliptest::XEnv::ok()) GTEST_SKIP() << "no Xvfb";
    set_source_for_tests({});
  }
};

}  // namespace

TEST_F(ListenerX11, ClipboardCopiesAreReportedToEverySubscriberButPrimaryIsNot) {
  auto a = std::make_shared<EventChannel>(), b = std::make_shared<EventChannel>();
  ASSERT_TRUE(subscribe("a", a));
  ASSERT_TRUE(subscribe("b", b));
  auto ready = ready_receiver();
  ASSERT_TRUE(ready);
  ASSERT_TRUE((*ready)->ready_for(*vexo_common::system_clock(), 5000ms));
  EXPECT_TRUE(is_ready());

  const auto count = clipboard_event_count().load();
  cliptest::xclip_copy("UTF8_STRING", "one");
  auto ea = drain(*a, 1500ms);
  EXPECT_EQ(count_changed(ea), 1u);
  EXPECT_EQ(count_changed(drain(*b, 100ms)), 1u) << "both subscribers hear of it";
  EXPECT_GT(clipboard_event_count().load(), count);

  cliptest::xclip_copy("UTF8_STRING", "selected", /*primary=*/true);
  EXPECT_EQ(count_changed(drain(*a, 1200ms)), 0u) << "selecting text is no copy";

  // A burst of copies within the pause is one change, reported after the
  // last of them.
  cliptest::xclip_copy("UTF8_STRING", "two");
  cliptest::xclip_copy("UTF8_STRING", "three");
  EXPECT_EQ(count_changed(drain(*a, 2000ms)), 1u);
  // Copies 2 s apart are two.
  cliptest::xclip_copy("UTF8_STRING", "four");
  EXPECT_EQ(count_changed(drain(*a, 2000ms)), 1u);
  cliptest::xclip_copy("UTF8_STRING", "five");
  EXPECT_EQ(count_changed(drain(*a, 2000ms)), 1u);
  drain(*b, 10ms);

  unsubscribe("a");
  auto stopped = drain(*a, 50ms);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Stopped>(stopped[0]));
  EXPECT_TRUE(is_ready()) << "b still listens";
  unsubscribe("b");
  EXPECT_FALSE(is_ready()) << "the thread was joined";
  EXPECT_TRUE((*ready)->closed());
}

// A Wayland session whose compositor has no data-control (GNOME, say): the
// listener watches the X11 clipboard of its XWayland instead.
TEST_F(ListenerX11, AWaylandCompositorWithoutDataControlFallsBackToX11) {
  testsupport::TempDir runtime("nv-wl-fallback");
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  cliptest::ScriptedCompositor comp({.ext = false, .wlr = false});
  testsupport::ScopedEnv wd("WAYLAND_DISPLAY", comp.socket_name());
  auto a = std::make_shared<EventChannel>();
  ASSERT_TRUE(subscribe("fallback", a));
  auto ready = ready_receiver();
  ASSERT_TRUE(ready);
  ASSERT_TRUE((*ready)->ready_for(*vexo_common::system_clock(), 10000ms)) << "the X11 source armed";
  cliptest::xclip_copy("UTF8_STRING", "seen through X11");
  std::optional<ClipboardListenerEvent> e;
  do e = a->receive_for(*vexo_common::system_clock(), 10000ms);
  while (e && !std::holds_alternative<Changed>(*e));
  EXPECT_TRUE(e) << "the copy was reported";
  unsubscribe("fallback");
}

TEST_F(ListenerX11, OwnerExitIsAChangeToo) {
  auto a = std::make_shared<EventChannel>();
  ASSERT_TRUE(subscribe("a", a));
  ASSERT_TRUE((*ready_receiver())->ready_for(*vexo_common::system_clock(), 5000ms));
  testsupport::TempDir dir("nv-clip-exit");
  testsupport::write_file(dir.path() / "t", "x");
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = cliptest::XEnv::display();
  auto owner = std::make_unique<testsupport::Child>(
      std::vector<std::string>{cliptest::clip_owner_path(), "UTF8_STRING=" + (dir.path() / "t").string()}, o);
  ASSERT_TRUE(testsupport::wait_until([&] { return owner->stdout_so_far().find("owned") != std::string::npos; }));
  EXPECT_EQ(count_changed(drain(*a, 1500ms)), 1u);
  owner.reset();  // killed: its client closes
  EXPECT_EQ(count_changed(drain(*a, 1500ms)), 1u);
  unsubscribe("a");
}

TEST(ListenerRules, SourceErrorsBeforeAndAfterReadiness) {
  // Scripted sources: the X server cannot be made to fail on cue.
  struct Case {
    const char* name;
    bool ready_first;
    bool thread_ends;
  };
  for (const Case c : {Case{"before readiness", false, true}, Case{"after readiness", true, false}}) {
    SCOPED_TRACE(c.name);
    // The source starts once both subscribers are in: one that errored
    // before the second came would be started again by it and tell the
    // first its error twice.
    auto both_in = std::make_shared<std::latch>(1);
    set_source_for_tests([c, both_in](ClipboardListenerHandler& h, StopSignal& stop) -> vexo_common::Status {
      both_in->wait();
      if (c.ready_first) h.report_ready();
      auto verdict = h.notify_error("boom");
      if (auto* s = std::get_if<ClipboardListenerHandler::StopWithError>(&verdict)) return vexo_common::Err(s->error);
      while (!stop.closed_for(*vexo_common::system_clock(), 10ms)) {
      }
      return {};
    });
    auto a = std::make_shared<EventChannel>(), b = std::make_shared<EventChannel>();
    ASSERT_TRUE(subscribe("a", a));
    ASSERT_TRUE(subscribe("b", b));
    both_in->count_down();
    auto ready = *ready_receiver();
    EXPECT_EQ(ready->ready_for(*vexo_common::system_clock(), 2000ms), c.ready_first);
    for (auto* ch : {a.get(), b.get()}) {
      auto e = ch->receive_for(*vexo_common::system_clock(), 2000ms);
      ASSERT_TRUE(e);
      auto* err = std::get_if<StoppedWithError>(&*e);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->error, "Clipboard listener error: boom");
    }
    if (c.thread_ends) {
      EXPECT_TRUE(testsupport::wait_until([] { return !is_ready(); }));
      EXPECT_TRUE(ready->closed());
      // The next subscriber finds the stale thread and starts a fresh one.
      set_source_for_tests([](ClipboardListenerHandler& h, StopSignal& stop) -> vexo_common::Status {
        h.report_ready();
        while (!stop.closed_for(*vexo_common::system_clock(), 10ms)) {
        }
        return {};
      });
      auto cnew = std::make_shared<EventChannel>();
      ASSERT_TRUE(subscribe("c", cnew));
      auto fresh = *ready_receiver();
      EXPECT_NE(fresh, ready);
      EXPECT_TRUE(fresh->ready_for(*vexo_common::system_clock(), 2000ms));
      unsubscribe("c");
    } else {
      EXPECT_TRUE(is_ready()) << "the source keeps watching";
    }
    // Same name twice: one entry; the old sender hears nothing.
    auto again = std::make_shared<EventChannel>();
    ASSERT_TRUE(subscribe("a", again));
    unsubscribe("a");
    EXPECT_FALSE(a->try_receive());
    ASSERT_TRUE(again->try_receive());
    unsubscribe("b");
    unsubscribe("not registered");
    EXPECT_FALSE(is_ready());
  }
  set_source_for_tests({});
}

TEST(ListenerRules, ASourceThatThrowsEndsOnlyItsThreadAndIsNamedAtTheNextStart) {
  testsupport::LogCapture logs;
  set_source_for_tests([](ClipboardListenerHandler&, StopSignal&) -> vexo_common::Status {
    throw std::runtime_error("boom");
  });
  auto a = std::make_shared<EventChannel>();
  ASSERT_TRUE(subscribe("a", a));
  auto first = *ready_receiver();
  ASSERT_TRUE(testsupport::wait_until([&] { return first->closed(); }));
  EXPECT_TRUE(first->empty()) << "never ready";
  set_source_for_tests([](ClipboardListenerHandler& h, StopSignal& stop) -> vexo_common::Status {
    h.report_ready();
    while (!stop.closed_for(*vexo_common::system_clock(), 10ms)) {
    }
    return {};
  });
  auto b = std::make_shared<EventChannel>();
  ASSERT_TRUE(subscribe("b", b));
  EXPECT_EQ(logs.count_equal("Clipboard listener thread panicked during stale cleanup: boom"), 1);
  EXPECT_TRUE((*ready_receiver())->ready_for(*vexo_common::system_clock(), 5000ms));
  unsubscribe("a");
  unsubscribe("b");
  set_source_for_tests({});
}

TEST(ListenerLostDisplay, AnXServerThatGoesAwayEndsTheSource) {
  // In a process of its own: the X11 connection of the listener is made
  // once per process, and this test takes its X server down.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto x = std::make_unique<testsupport::Xvfb>();
        if (!x->ok()) std::exit(2);
        setenv("DISPLAY", x->display().c_str(), 1);
        set_source_for_tests({});
        auto ch = std::make_shared<EventChannel>();
        if (!subscribe("a", ch) || !(*ready_receiver())->ready_for(*vexo_common::system_clock(), 5000ms)) std::exit(3);
        x.reset();
        auto e = ch->receive_for(*vexo_common::system_clock(), 5000ms);
        if (!e || !std::holds_alternative<StoppedWithError>(*e)) std::exit(4);
        // The source ends instead of arming again and again.
        if (!testsupport::wait_until([] { return !is_ready(); }, 5000ms)) std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
