// Wheel, trackpad, fling and relative mouse mode of a session, headless: the
// messages go to a recording list, time runs on a manual scheduler, and the
// window's frame and cursor move answer as the test says. The peer is a
// "Windows" one unless a case says otherwise (relative mode refuses Linux
// peers).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "fake_core_api.h"
#include "models/common/scheduler.h"
#include "models/relative_mouse_model.h"
#include "models/trackpad_input.h"

namespace {

using namespace app::models;
using app::Completer;
using app::ManualScheduler;
using app::Millis;
using app::Observable;
using app::Result;
using app::Task;

// Wheel and trackpad steps go out as mouse messages, while scale and touch pans go out as pointer
// messages; separate lists let a test check that one channel stayed silent.
struct Recorded {
  std::vector<std::string> mouse, pointer;
};

class Trackpad : public ::testing::Test {
 protected:
  // The callbacks read the fixture's fields when called, so a test can change the platform or
  // view-only state after the input object was built. The touch hooks stay unset here; the Android
  // case fills them in.
  TrackpadInput::Session session() {
    TrackpadInput::Session s;
    s.viewOnly = [this] { return viewOnly; };
    s.isCamera = [] { return false; };
    s.peerPlatform = [this] { return platform; };
    s.sendMouse = [this](const std::string& m) { rec.mouse.push_back(m); };
    s.sendPointer = [this](const std::string& m) { rec.pointer.push_back(m); };
    return s;
  }
  // Coordinates travel as JSON strings, and the tests compare whole messages, so key order and
  // quoting count too.
  static std::string wheel(int x, int y) {
    return R"({"type":"wheel","x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("})";
  }
  static std::string pad(int x, int y) {
    return R"({"type":"trackpad","x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("})";
  }
  ManualScheduler sched;
  Recorded rec;
  std::string platform = "Windows";
  bool viewOnly = false;
};

TEST_F(Trackpad, WheelStepsByDominantAxisAndMacAcceleration) {
  TrackpadInput in(session(), sched);
  sched.advance(Millis(1000));
  in.onWheel(0, 0.5);
  in.onWheel(3, 10);
  in.onWheel(-20, 4);
  // The larger axis wins and gives one step of the opposite sign: (3, 10) becomes y -1 and (-20,
  // 4) becomes x 1. A move of 0.5 still sends a message, with both steps zero.
  EXPECT_EQ(rec.mouse, (std::vector<std::string>{wheel(0, 0), wheel(0, -1), wheel(1, 0)}));
  platform = "Mac OS";
  struct Case {
    int afterMs;
    double dy;
    int y;
  };
  // The gap is measured from the previous wheel event. After 4 ms a delta of 10 gives three steps;
  // after 60 ms the same delta gives one, and 200 gives two; after 100 ms even 200 gives one.
  const Case cases[] = {{4, 10, -3}, {60, 10, -1}, {60, 200, -2}, {100, 200, -1}};
  for (const auto& c : cases) {
    rec.mouse.clear();
    sched.advance(Millis(c.afterMs));
    in.onWheel(0, c.dy);
    EXPECT_EQ(rec.mouse, std::vector<std::string>{wheel(0, c.y)}) << c.afterMs << " " << c.dy;
  }
  // The pointer crossed the view's border: the next wheel step is no quick
  // follow-up of the last one.
  in.onEnterOrLeave();
  rec.mouse.clear();
  sched.advance(Millis(4));
  in.onWheel(0, 10);
  // The same 4 ms and delta 10 gave -3 in the first case above.
  EXPECT_EQ(rec.mouse, std::vector<std::string>{wheel(0, -1)});
  viewOnly = true;
  rec.mouse.clear();
  in.onWheel(0, 5);
  EXPECT_TRUE(rec.mouse.empty());
}

TEST_F(Trackpad, PansByPeerAxisFilterAndPinchSteps) {
  TrackpadInput in(session(), sched);
  in.onPanZoomStart({0, 0});
  in.onPanZoomUpdate({0.15, 0.05}, 1.0);
  in.onPanZoomUpdate({10, 3}, 1.0);
  in.onPanZoomUpdate({10, 8}, 1.0);
  // A small first move still yields one unit. After that the weaker axis is dropped when it is far
  // behind: 3 against 10 is cut to 0, while 8 against 10 is kept.
  EXPECT_EQ(rec.mouse, (std::vector<std::string>{pad(1, 0), pad(10, 0), pad(10, 8)}));
  // Pinch: a change below a thousandth sends nothing and is not added up.
  in.onPanZoomUpdate({0, 0}, 1.0004);
  in.onPanZoomUpdate({0, 0}, 1.0008);
  in.onPanZoomUpdate({0, 0}, 1.25);
  // The reference scale moves on even when nothing is sent: 1.25 - 1.0008 is 0.2492, hence 249.
  // Measured from the starting 1.0 it would have been 250.
  EXPECT_EQ(rec.pointer, std::vector<std::string>{R"({"k":"touch","v":{"t":"scale","v":249}})"});

  platform = "Linux";
  rec.mouse.clear();
  // A new object starts without the motion and scale left over from the Windows gesture.
  TrackpadInput onLinux(session(), sched);
  onLinux.onPanZoomStart({0, 0});
  for (int i = 0; i < 16; ++i) onLinux.onPanZoomUpdate({1, 0}, 1.0);  // 0.06 a step: one unit after 17
  EXPECT_TRUE(rec.mouse.empty());
  // Sixteen steps add up to 0.96, still below a whole unit; the seventeenth makes 1.02 and
  // releases one.
  onLinux.onPanZoomUpdate({1, 0}, 1.0);
  EXPECT_EQ(rec.mouse, std::vector<std::string>{pad(1, 0)});
}

TEST_F(Trackpad, FlingDecaysEvery30MsAndANewGestureEndsIt) {
  TrackpadInput in(session(), sched);
  in.onPanZoomStart({0, 0});
  in.onPanZoomUpdate({40, 0}, 1.0);
  // Removes the pan message itself, so what follows comes from the fling alone.
  rec.mouse.clear();
  in.onPanZoomEnd({0, 0});
  EXPECT_EQ(rec.pointer.back(), R"({"k":"touch","v":{"t":"scale","v":0}})");
  sched.advance(Millis(90));
  // Ninety milliseconds are three ticks. The last pan of 40 is reduced before the first message,
  // so the run starts at 38 and not at 40.
  EXPECT_EQ(rec.mouse, (std::vector<std::string>{pad(38, 0), pad(37, 0), pad(36, 0)}));
  EXPECT_TRUE(in.flinging());
  // The next gesture: its end cancels the running fling rather than waiting on the loop.
  in.onPanZoomStart({0, 0});
  rec.mouse.clear();
  // This gesture had no update, so it has no motion of its own to continue; any message in the
  // next 300 ms would come from the old fling.
  in.onPanZoomEnd({0, 0});
  sched.advance(Millis(300));
  EXPECT_TRUE(rec.mouse.empty());
  EXPECT_FALSE(in.flinging());

  // A fling runs out once the value drops below one.
  in.onPanZoomStart({0, 0});
  in.onPanZoomUpdate({3, 0}, 1.0);
  rec.mouse.clear();
  in.onPanZoomEnd({0, 0});
  // Two hundred ticks are ample for a start value of 3. The last message is still one unit, so no
  // zero step is sent as the fling ends.
  sched.advance(Millis(30 * 200));
  EXPECT_FALSE(in.flinging());
  ASSERT_FALSE(rec.mouse.empty());
  EXPECT_EQ(rec.mouse.back(), pad(1, 0));
}

TEST_F(Trackpad, ViewOnlyGestureSendsOnlyTheFinalScaleAndSpeedIsBounded) {
  viewOnly = true;
  TrackpadInput in(session(), sched);
  in.onPanZoomStart({0, 0});
  in.onPanZoomUpdate({50, 0}, 1.5);
  in.onPanZoomEnd({0, 0});
  sched.advance(Millis(300));
  EXPECT_TRUE(rec.mouse.empty());
  // Neither the pan nor the 1.5 pinch leaks out, but the closing scale of 0 is sent even in
  // view-only mode.
  EXPECT_EQ(rec.pointer, std::vector<std::string>{R"({"k":"touch","v":{"t":"scale","v":0}})"});
  // A missing or out-of-range speed falls back to 100 and is not clamped to the nearest bound:
  // 2000 gives 100, not 1000. The bounds 10 and 1000 themselves are accepted.
  for (auto [in_, out] : std::vector<std::pair<std::optional<int>, int>>{
           {5, 100}, {2000, 100}, {std::nullopt, 100}, {10, 10}, {1000, 1000}, {250, 250}}) {
    in.setTrackpadSpeed(in_);
    EXPECT_EQ(in.trackpadSpeed(), out);
  }
}

TEST_F(Trackpad, AndroidPeerGetsTouchPansWithTheHeldModifiers) {
  platform = "Android";
  auto s = session();
  // Doubles the position and adds a fraction to x, so that the test can tell conversion and
  // truncation apart: 10 becomes 20.7 and must be sent as 20.
  s.touchPosition = [](const std::string&, Point p) { return std::optional<Point>(Point{p.x * 2 + 0.7, p.y * 2}); };
  s.controlProtected = [](Point) { return false; };
  // Adds its key at the top level of the message, beside "v"; the pan data must come through
  // unchanged.
  s.modify = [](const std::string& json) {
    auto m = nlohmann::json::parse(json);
    m["ctrl"] = "true";
    return m.dump();
  };
  TrackpadInput in(std::move(s), sched);
  in.onPanZoomStart({10, 20});
  in.onPanZoomUpdate({3.7, -3.2}, 1.3);  // no pinch for Android: the scale is not sent
  in.onPanZoomEnd({11, 21});
  ASSERT_EQ(rec.pointer.size(), 3u);
  auto start = nlohmann::json::parse(rec.pointer[0]);
  EXPECT_EQ(start["v"], (nlohmann::json{{"t", "pan_start"}, {"v", {{"x", 20}, {"y", 40}}}}));
  EXPECT_EQ(start["ctrl"], "true");
  // Fractions are cut toward zero in both directions: 3.7 becomes 3 and -3.2 becomes -3, not -4.
  EXPECT_EQ(nlohmann::json::parse(rec.pointer[1])["v"], (nlohmann::json{{"t", "pan_update"}, {"v", {{"x", 3}, {"y", -3}}}}));
  EXPECT_EQ(nlohmann::json::parse(rec.pointer[2])["v"]["t"], "pan_end");
  EXPECT_TRUE(rec.mouse.empty());
}

TEST(TrackpadSpeed, SliderFieldAndSettledValue) {
  ManualScheduler sched;
  int value = 100;
  std::vector<int> settled;
  // The control writes through to the caller's variable, which is why the checks below read value
  // and not the control.
  TrackpadSpeedControl c(value, {[&](int v) { settled.push_back(v); }, nullptr, nullptr}, sched);
  c.build();
  EXPECT_EQ(c.text(), "100");
  c.updateValue(300);
  sched.advance(Millis(500));
  c.updateValue(370);
  // The second change restarts the wait: at this point 1499 ms have passed since 300 was set but
  // 999 since 370, so nothing is reported until one more millisecond, and 300 is skipped.
  sched.advance(Millis(999));
  EXPECT_TRUE(settled.empty());
  sched.advance(Millis(1));
  EXPECT_EQ(settled, std::vector<int>{370});
  EXPECT_EQ(c.text(), "370");
  // While typing, an out-of-range number is ignored, since it may be a half-typed value; 250 is in
  // range and takes effect at once.
  c.updateTextValue("5");
  c.updateTextValue("2000");
  EXPECT_EQ(value, 370);
  c.updateTextValue("250");
  EXPECT_EQ(value, 250);
  // Submitting is stricter than typing: 2000 is clamped to 1000 and the field's text is corrected.
  // Text that is no number leaves the value as it was.
  c.submitTextValue("2000");
  EXPECT_EQ(value, 1000);
  EXPECT_EQ(c.text(), "1000");
  c.submitTextValue("fast");
  EXPECT_EQ(value, 1000);
  sched.advance(Millis(1000));
  // 250 and 1000 fell within the same second, so only the later one was reported.
  EXPECT_EQ(settled, (std::vector<int>{370, 1000}));

  std::vector<std::string> submitted;
  int v2 = 100;
  TrackpadSpeedControl withSubmit(v2, {nullptr, nullptr, [&](const std::string& t) { submitted.push_back(t); }}, sched);
  withSubmit.submitTextValue("500");
  // With a submit callback set, the text is passed on as typed and the control leaves the value to
  // its owner.
  EXPECT_EQ(v2, 100);
  EXPECT_EQ(submitted, std::vector<std::string>{"500"});
}

// ---- relative mouse mode -------------------------------------------------------------------

// The session's core: the mouse messages as sent, and a failure when the
// test sets one (answered at once, or later when `holdSends`).
struct MouseCore final : app_test::FakeCoreApi {
  std::vector<std::string> sent;
  std::optional<std::string> failure;
  bool holdSends = false;
  std::vector<Completer<void>> held;
  Task<void> sessionSendMouse(const std::string& sid, const std::string& msg) override {
    EXPECT_EQ(sid, "sid");
    sent.push_back(msg);
    // Checked before the failure, so a held send ignores `failure`; the test decides its outcome
    // by completing the entry in `held`.
    if (holdSends) {
      held.emplace_back();
      return held.back().task();
    }
    if (failure) return Task<void>::ready(app::Err(*failure));
    return Task<void>::ready({});
  }
};

class RelativeMouse : public ::testing::Test {
 protected:
  void SetUp() override { makeModel(); }
  // The callbacks read the fixture's fields at call time, so tests switch platform, permission or
  // frame replies without building a new model.
  void makeModel() {
    RelativeMouseModel::Deps d;
    d.keyboardPerm = [this] { return keyboard; };
    d.isCamera = [] { return false; };
    d.peerVersion = [this] { return version; };
    d.peerPlatform = [this] { return platform; };
    d.localWayland = [this] { return wayland; };
    d.modify = [this](nlohmann::ordered_json& m) {
      if (ctrlHeld) m["ctrl"] = "true";
    };
    d.pointerInside = [this] { return inside; };
    d.setPointerInside = [this](bool v) { inside = v; };
    d.onDisabled = [this] { ++disabledHooks; };
    d.toast = [this](const std::string& k) { toasts.push_back(k); };
    d.windowFrame = [this]() -> Task<std::optional<Rect>> {
      // A held reply lets a test act between the request and its answer. Otherwise the frame is
      // there at once, and its centre is (100 + 400, 50 + 300) = (500, 350).
      if (holdFrame) return frameReply.task();
      return Task<std::optional<Rect>>::ready(std::optional<Rect>(rectLTWH(100, 50, 800, 600)));
    };
    d.view = [] { return std::optional<RelativeMouseModel::ViewMetrics>({1.0, 800, 600}); };
    d.setCursorPosition = [this](int x, int y) -> Task<bool> {
      moves.emplace_back(x, y);
      // The attempt is recorded before the throw, so `moves` counts failed tries too. The exchange
      // clears the flag, so just one call throws.
      if (std::exchange(moveThrows, false)) throw std::runtime_error("no display");
      return Task<bool>::ready(cursorMoves);
    };
    m = std::make_unique<RelativeMouseModel>(std::move(d), core, "sid", flag, sched);
  }
  std::vector<std::string> take() { return std::exchange(core.sent, {}); }

  MouseCore core;
  ManualScheduler sched;
  Observable<bool> flag{false};
  // Declared after the core, scheduler and flag it is built on, so it is destroyed before them.
  std::unique_ptr<RelativeMouseModel> m;
  bool keyboard = true, wayland = false, inside = true, ctrlHeld = false, cursorMoves = true, holdFrame = false,
       moveThrows = false;
  std::string version = "1.4.6", platform = "Windows";
  std::vector<std::string> toasts;
  std::vector<std::pair<int, int>> moves;
  int disabledHooks = 0;
  Completer<std::optional<Rect>> frameReply;
};

constexpr const char* kOnMarker = R"({"relative_mouse_mode":"1","type":"move_relative","x":"0","y":"0"})";

TEST_F(RelativeMouse, RefusedUntilReadyAndForUnsupportedPeers) {
  // The view's size has not been given yet, which is refused with a different message from an
  // unsupported peer.
  EXPECT_FALSE(m->setRelativeMouseMode(true));
  EXPECT_EQ(toasts, std::vector<std::string>{"rel-mouse-not-ready-tip"});
  m->updateImageWidgetSize({800, 600});
  struct Case {
    std::string platform, version;
    bool wayland;
  };
  for (const auto& c : std::vector<Case>{{"Linux", "1.4.6", false}, {"Windows", "1.4.4", false},
                                         {"Windows", "", false}, {"Mac OS", "1.4.6", true}}) {
    toasts.clear();
    platform = c.platform;
    version = c.version;
    wayland = c.wayland;
    EXPECT_FALSE(m->setRelativeMouseMode(true)) << c.platform << c.version;
    EXPECT_EQ(toasts, std::vector<std::string>{"rel-mouse-not-supported-peer-tip"});
  }
  EXPECT_FALSE(flag.get());
}

TEST_F(RelativeMouse, OnMarkerIsBareEvenWithAModifierHeld) {
  m->updateImageWidgetSize({800, 600});
  ctrlHeld = true;
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  EXPECT_TRUE(flag.get());
  // The modify callback would add "ctrl" here, so an exact match shows that the marker bypasses
  // it.
  EXPECT_EQ(take(), std::vector<std::string>{kOnMarker});
  EXPECT_EQ(toasts.back(), "rel-mouse-exit-{Ctrl+Alt}-tip");
  EXPECT_EQ(m->pointerLockCenterGlobal(), (Point{500, 350}));
}

TEST_F(RelativeMouse, OnlyTheLatestEnableCompletesAndADisableWinsOverARunningOne) {
  m->updateImageWidgetSize({800, 600});
  holdFrame = true;
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  frameReply.complete(std::optional<Rect>(rectLTWH(0, 0, 800, 600)));  // both wait on this reply
  EXPECT_TRUE(flag.get());
  // Two enables waited on one reply, yet a single on marker goes out; a stale request must drop
  // out when its answer arrives.
  EXPECT_EQ(take(), std::vector<std::string>{kOnMarker});

  m->setRelativeMouseMode(false);
  take();
  // The first completer has already been answered, so a new one is needed to hold the next request
  // open.
  frameReply = {};
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  m->setRelativeMouseMode(false);
  frameReply.complete(std::optional<Rect>(rectLTWH(0, 0, 800, 600)));
  EXPECT_FALSE(flag.get());
  // The late frame must not turn the mode back on. The off marker is sent although no on marker
  // preceded it in this round.
  EXPECT_EQ(take(), std::vector<std::string>{R"({"relative_mouse_mode":"0"})"});
}

TEST_F(RelativeMouse, MotionIsCoalescedAsWholePixelsAndTheJumpBackIsNotSent) {
  m->updateImageWidgetSize({800, 600});
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  take();
  m->handleRelativeMouseMove({400, 300});
  for (int i = 1; i <= 2; ++i) m->handleRelativeMouseMove({400 + 0.4 * i, 300});
  sched.advance(Millis(16));
  // The first event just sets the base at 400. The next two reach 400.8, which is less than one
  // pixel, so the tick sends nothing and keeps the 0.8.
  EXPECT_TRUE(take().empty());
  m->handleRelativeMouseMove({401.2, 300});
  m->handleRelativeMouseMove({411.2, 305});
  sched.advance(Millis(16));
  // Counted from 400, the pointer is now 11.2 to the right, so 11 goes out. Rounding each event
  // down on its own would have lost the first 1.2 and given 10.
  EXPECT_EQ(take(), std::vector<std::string>{R"({"type":"move_relative","x":"11","y":"5"})"});
  // Near the edge the cursor goes back to the centre; the next event only re-bases.
  moves.clear();
  m->handleRelativeMouseMove({790, 305});
  // The event is in view coordinates while the move is in screen coordinates, so 790 in a view 800
  // wide leads to (500, 350).
  EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{500, 350}}));
  sched.advance(Millis(16));
  // Discards the real motion toward the edge, leaving the jump back as the one thing the next
  // check can see.
  take();
  m->handleRelativeMouseMove({400, 300});
  sched.advance(Millis(16));
  EXPECT_TRUE(take().empty());

  RelativeMouseAccumulator acc;
  // The excess is carried over, not lost: 25000 goes out as 10000, 10000 and 5000. On the y axis
  // -3.5 leaves -0.5, which with -0.6 makes -1.1 and sends -1.
  EXPECT_EQ(acc.add(25000, -3.5), (RelativeMouseDelta{10000, -3}));
  EXPECT_EQ(acc.add(0, -0.6), (RelativeMouseDelta{10000, -1}));
  EXPECT_EQ(acc.add(0, 0), (RelativeMouseDelta{5000, 0}));
}

TEST_F(RelativeMouse, PendingMotionFollowsTheOffMarkerAndCtrlAltExits) {
  m->updateImageWidgetSize({800, 600});
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  take();
  m->handleRelativeMouseMove({400, 300});
  m->handleRelativeMouseMove({403, 300});
  // Alt is held, Ctrl goes down: the mode ends and Ctrl's release is swallowed.
  EXPECT_TRUE(m->handleKeyEvent(true, false, /*isControl=*/true, false, /*altHeld=*/true, false));
  EXPECT_FALSE(flag.get());
  // The 3 pixels were still waiting for the tick when the mode ended. They are flushed rather than
  // dropped, after the off marker.
  EXPECT_EQ(take(), (std::vector<std::string>{R"({"relative_mouse_mode":"0"})",
                                              R"({"type":"move_relative","x":"3","y":"0"})"}));
  EXPECT_TRUE(m->handleKeyEvent(false, true, true, false, true, false));
  // The swallowing covers one release; an identical second one is passed through.
  EXPECT_FALSE(m->handleKeyEvent(false, true, true, false, true, false));
  EXPECT_EQ(disabledHooks, 1);
}

// A message the core could not send ends the mode, whether the core says so
// at once or later; the off marker is still sent, its own failure only logged.
TEST_F(RelativeMouse, AFailedSendEndsTheMode) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "answered later" : "answered at once");
    std::vector<std::string> lines;
    // The sink refers to a local list, so it has to be removed before the round ends.
    app::set_debug_print_sink([&](const std::string& l) { lines.push_back(l); });
    m->updateImageWidgetSize({800, 600});
    ASSERT_TRUE(m->setRelativeMouseMode(true));
    take();
    core.holdSends = later;
    core.failure = "session gone";
    m->handleRelativeMouseMove({400, 300});
    m->handleRelativeMouseMove({405, 300});
    sched.advance(Millis(16));
    if (later) {
      EXPECT_TRUE(flag.get());  // not before the core answered
      ASSERT_EQ(core.held.size(), 1u);
      // From here sends are answered at once again, so the off marker that follows meets `failure`
      // directly.
      core.holdSends = false;
      core.held[0].complete(app::Err(std::string("session gone")));
    }
    app::set_debug_print_sink({});
    EXPECT_FALSE(flag.get());
    EXPECT_EQ(take(), (std::vector<std::string>{R"({"type":"move_relative","x":"5","y":"0"})",
                                                R"({"relative_mouse_mode":"0"})"}));
    // The fixture lives through both rounds, so the count adds up: one disable in the first, a
    // second one in the next.
    EXPECT_EQ(disabledHooks, later ? 2 : 1);
    // One line for the motion and one for the off marker. The second failure must not start
    // another shutdown, which would send a further marker.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[RelMouse] Error sending mouse message: session gone"), 2);
    core.failure.reset();
    core.held.clear();
  }
}

TEST_F(RelativeMouse, ThreeFailedMovesBackEndTheMode) {
  m->updateImageWidgetSize({800, 600});
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  cursorMoves = false;
  m->handleRelativeMouseMove({10, 10});
  // Enough time for the retries after the first refused move; the mode gives up after the third
  // attempt.
  sched.advance(Millis(250));
  EXPECT_EQ(moves.size(), 3u);
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(toasts.back(), "rel-mouse-lock-failed-tip");
}

// A move back that throws is logged and ends that recentring only: the
// next pointer near the edge moves the cursor back again.
TEST_F(RelativeMouse, AThrownMoveBackIsLoggedAndTheNextOneRuns) {
  std::vector<std::string> lines;
  app::set_debug_print_sink([&](const std::string& l) { lines.push_back(l); });
  m->updateImageWidgetSize({800, 600});
  ASSERT_TRUE(m->setRelativeMouseMode(true));
  moves.clear();
  moveThrows = true;
  m->handleRelativeMouseMove({10, 10});
  sched.run_pending();
  app::set_debug_print_sink({});
  ASSERT_EQ(moves.size(), 1u);
  // Compares the start of the line only, because more text follows the line break.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[RelMouse] Unexpected error in _recenterMouse: no display\n", 0) == 0;
  }));
  EXPECT_TRUE(flag.get());
  m->handleRelativeMouseMove({12, 10});
  sched.run_pending();
  EXPECT_EQ(moves.size(), 2u);
}

TEST(RelativeMouseEdges, ThresholdAndToggleRate) {
  // A quarter of the shorter side fits these results once held between 50 and 200: 37.5 is raised
  // to 50, 225 is lowered to 200, and 400 gives exactly 100.
  EXPECT_EQ(RelativeMouseModel::calculateEdgeThreshold({300, 150}), 50);
  EXPECT_EQ(RelativeMouseModel::calculateEdgeThreshold({1000, 900}), 200);
  EXPECT_EQ(RelativeMouseModel::calculateEdgeThreshold({600, 400}), 100);
}

TEST_F(RelativeMouse, TogglesOnceFor2TriggersWithin150Ms) {
  m->updateImageWidgetSize({800, 600});
  m->toggleRelativeMouseMode();
  sched.advance(Millis(100));
  m->toggleRelativeMouseMode();
  EXPECT_TRUE(flag.get());
  sched.advance(Millis(50));
  // This comes 50 ms after the ignored call but 150 ms after the accepted one, so an ignored
  // trigger does not extend the wait.
  m->toggleRelativeMouseMode();
  EXPECT_FALSE(flag.get());
}

}  // namespace
