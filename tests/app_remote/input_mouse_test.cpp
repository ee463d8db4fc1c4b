// The mouse message: its forms, the mapping onto the peer's display, the
// guards and the side buttons.
#include <gtest/gtest.h>

#include "input_fixture.h"

namespace app::testing {
namespace {

PointerEvent at(double x, double y, int buttons) {
  PointerEvent e;
  e.position = {x, y};
  e.localPosition = {x, y};
  e.buttons = buttons;
  return e;
}

class Mouse : public InputFixture {
 protected:
  Mouse() { model.enterOrLeave(true); core.take(); }
};

TEST_F(Mouse, MessageForms) {
  model.onPointHoverImage(at(10.7, 20.2, 0));
  model.onPointDownImage(at(10, 20, 1));
  model.onPointMoveImage(at(30, 40, 1));
  model.onPointUpImage(at(30, 40, 0));
  model.onPointDownImage(at(30, 40, 3));  // two buttons at once
  EXPECT_EQ(core.take(), (std::vector<std::string>{
                             R"(mouse {"buttons":"","type":"","x":"10","y":"20"})",
                             R"(mouse {"buttons":"left","type":"down","x":"0","y":"0"})",
                             R"(mouse {"buttons":"left","type":"","x":"30","y":"40"})",
                             R"(mouse {"buttons":"left","type":"up","x":"0","y":"0"})",
                             R"(mouse {"buttons":"","type":"down","x":"0","y":"0"})",
                         }));
}

TEST_F(Mouse, ModifierFlagsRideAlong) {
  auto ctrl = KeyEvent{};
  ctrl.logical = logical_key::controlLeft;
  ctrl.physical = 0x700E0;
  ctrl.control = true;
  model.handleRawKeyEvent(ctrl);
  core.take();
  model.onPointHoverImage(at(1, 2, 0));
  model.moveMouse(5.9, 6.1);
  model.tap(MouseButtons::right);
  EXPECT_EQ(core.take(), (std::vector<std::string>{
                             R"(mouse {"buttons":"","type":"","x":"1","y":"2","ctrl":"true"})",
                             R"(mouse {"x":"5","y":"6","ctrl":"true"})",
                             R"(mouse {"type":"down","buttons":"right","ctrl":"true"})",
                             R"(mouse {"type":"up","buttons":"right","ctrl":"true"})",
                         }));
}

// An Android peer's navigation and hardware keys: recent apps holds the wheel
// button for half a second, a hardware key is released 100 ms after it went
// down.
TEST_F(Mouse, MobileNavigationAndHardwareKeys) {
  model.mobileBack(true);
  model.mobileBack(false);
  model.mobileHome();
  EXPECT_EQ(core.take(), (std::vector<std::string>{
                             R"(mouse {"type":"down","buttons":"right"})",
                             R"(mouse {"type":"up","buttons":"right"})",
                             R"(mouse {"type":"down","buttons":"back"})",
                             R"(mouse {"type":"up","buttons":"back"})",
                             R"(mouse {"type":"down","buttons":"wheel"})",
                             R"(mouse {"type":"up","buttons":"wheel"})",
                         }));
  model.mobileApps();
  EXPECT_EQ(core.take(), (std::vector<std::string>{R"(mouse {"type":"down","buttons":"wheel"})"}));
  sched.advance(Millis(499));
  EXPECT_TRUE(core.take().empty());
  sched.advance(Millis(1));
  EXPECT_EQ(core.take(), (std::vector<std::string>{R"(mouse {"type":"up","buttons":"wheel"})"}));
  model.tapHidKey(128);
  sched.advance(Millis(100));
  EXPECT_EQ(core.take(), (std::vector<std::string>{"hid 'ui_key' 128 l0 d1", "hid 'ui_key' 128 l0 d0"}));
}

// The window's per-peer map of relative mouse mode follows the session's
// mode until the session closes, which takes the peer out of it.
TEST_F(Mouse, RelativeModeIsMirroredPerPeerUntilTheSessionCloses) {
  using Modes = std::map<std::string, bool>;
  model.relativeMouseMode().set(true);
  EXPECT_EQ(state.relativeMouseModeState().get(), (Modes{{"123", true}}));
  model.relativeMouseMode().set(false);
  EXPECT_EQ(state.relativeMouseModeState().get(), (Modes{{"123", false}}));
  model.disposeRelativeMouseMode();
  EXPECT_TRUE(state.relativeMouseModeState().get().empty());
  model.relativeMouseMode().set(true);
  EXPECT_TRUE(state.relativeMouseModeState().get().empty());
}

TEST_F(Mouse, FirstClickAfterEnterMovesThereFirst) {
  model.onPointDownImage(at(100, 200, 1));
  EXPECT_EQ(core.take(), (std::vector<std::string>{
                             R"(mouse {"buttons":"","type":"","x":"100","y":"200"})",
                             R"(mouse {"buttons":"left","type":"down","x":"0","y":"0"})",
                         }));
}

// A press sent to the peer is always followed by its release, wherever the
// pointer is let go; moves outside the display are not sent.
TEST_F(Mouse, ReleaseOutsideTheDisplayStillReachesThePeer) {
  for (int button : {1, 2}) {
    SCOPED_TRACE(button);
    model.onPointMoveImage(at(100, 100, 0));
    model.onPointDownImage(at(100, 100, button));
    core.take();
    model.onPointMoveImage(at(2500, 100, button));
    EXPECT_TRUE(core.take().empty());
    model.onPointUpImage(at(2500, 100, 0));
    EXPECT_EQ(core.take(), (std::vector<std::string>{"mouse {\"buttons\":\"" + buttonsName(button) +
                                                     "\",\"type\":\"up\",\"x\":\"0\",\"y\":\"0\"}"}));
    EXPECT_EQ(model.sentDownButtons(), 0);
  }
}

TEST_F(Mouse, PeerControlProtection) {
  model.onPointHoverImage(at(100, 100, 0));
  core.take();
  session.peerMoved = sched.monotonic_ms();
  session.hasControl = false;
  sched.advance(Millis(999));
  model.onPointHoverImage(at(300, 300, 0));
  EXPECT_TRUE(core.take().empty());  // the peer's cursor moved under a second ago
  sched.advance(Millis(1));
  model.onPointHoverImage(at(312, 288, 0));  // within 12 px: still the peer's
  EXPECT_TRUE(core.take().empty());
  model.onPointHoverImage(at(325, 288, 0));  // 13 px: the local user takes over
  EXPECT_EQ(core.take().size(), 1u);
  EXPECT_TRUE(session.hasControl);
}

TEST_F(Mouse, TrackedReleasePassesProtection) {
  model.onPointMoveImage(at(100, 100, 0));
  model.onPointDownImage(at(100, 100, 1));
  core.take();
  session.peerMoved = sched.monotonic_ms();
  model.onPointUpImage(at(100, 100, 0));
  EXPECT_EQ(core.take(), (std::vector<std::string>{R"(mouse {"buttons":"left","type":"up","x":"0","y":"0"})"}));
}

TEST_F(Mouse, TrackpadPansToATouchPeerLandAtPeerPositionsAndWaitForThePeersUser) {
  session.platform = "Android";
  session.frame = {false, false};  // a normal window: the view starts at (6, 34)
  session.c = {-50, 0, 0.5, 0, 0, ScrollStyle::scrollauto, {1000, 600}};
  std::vector<std::string> pans;
  TrackpadInput::Session s;
  s.peerPlatform = [this] { return session.platform; };
  s.sendPointer = [&](const std::string& m) { pans.push_back(nlohmann::json::parse(m)["v"].dump()); };
  model.bindTouchPans(s);
  TrackpadInput pad(std::move(s), sched);
  // Window positions, as the view gives them.
  pad.onPanZoomStart({306, 134});
  pad.onPanZoomUpdate({4, -3}, 1.0);
  pad.onPanZoomEnd({906, 434});
  EXPECT_EQ(pans, (std::vector<std::string>{R"({"t":"pan_start","v":{"x":700,"y":200}})",
                                            R"({"t":"pan_update","v":{"x":4,"y":-3}})",
                                            R"({"t":"pan_end","v":{"x":1900,"y":800}})"}));
  // Off the display (the remote-rectangle filter drops nothing for touch,
  // but a peer position needs a display): none without one.
  pans.clear();
  session.rect.reset();
  pad.onPanZoomStart({306, 134});
  EXPECT_TRUE(pans.empty());
  session.rect = rectLTWH(0, 0, 1920, 1080);

  // While the peer's own pointer moves, the pans are the peer user's.
  session.peerMoved = sched.monotonic_ms();
  pad.onPanZoomStart({306, 134});
  pad.onPanZoomUpdate({4, -3}, 1.0);
  EXPECT_TRUE(pans.empty());
  sched.advance(Millis(1000));
  session.peerMoved.reset();
  pad.onPanZoomUpdate({40, -30}, 1.0);
  EXPECT_EQ(pans, std::vector<std::string>{R"({"t":"pan_update","v":{"x":40,"y":-30}})"});
}

TEST_F(Mouse, MappingOntoTheDisplay) {
  struct Case {
    std::string what;
    CanvasCoords canvas;
    WindowFrameState frame;
    Rect rect;
    Point pos;
    std::string x, y;
  } cases[] = {
      // offset and scale of the automatic layout; the second display's origin
      {"scrollauto", {100, 50, 0.5, 0, 0, ScrollStyle::scrollauto, {1000, 600}}, {true, false},
       rectLTWH(1920, 0, 1920, 1080), {300, 250}, "2320", "400"},
      // the last remote column stays reachable when scaled down
      {"right edge", {0, 0, 0.5, 0, 0, ScrollStyle::scrollauto, {960, 540}}, {true, false},
       rectLTWH(0, 0, 1920, 1080), {958, 100}, "1917", "200"},
      // a normal window: border and padding left, tab strip on top
      {"window edges", {0, 0, 1, 0, 0, ScrollStyle::scrollauto, {988, 760}}, {false, false},
       rectLTWH(0, 0, 1920, 1080), {106, 134}, "100", "100"},
      // scroll bars: the scrolled part before the view is added
      {"scrollbar", {0, 0, 1, 0.5, 0.25, ScrollStyle::scrollbar, {960, 540}}, {true, false},
       rectLTWH(0, 0, 1920, 1080), {10, 10}, "970", "280"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session.c = c.canvas;
    session.frame = c.frame;
    session.rect = c.rect;
    model.onPointHoverImage(at(c.pos.x, c.pos.y, 0));
    EXPECT_EQ(core.take(), (std::vector<std::string>{"mouse {\"buttons\":\"\",\"type\":\"\",\"x\":\"" + c.x +
                                                     "\",\"y\":\"" + c.y + "\"}"}));
  }
}

// The picture follows the pointer (scrollauto, larger than the view): the
// point sent is the one under the pointer where this very move put the
// picture, also after a jump of the pointer across the view.
TEST_F(Mouse, PointerOverAMovingPictureLandsOnThePointUnderIt) {
  session.canvasFollows = true;
  session.rect = rectLTWH(0, 0, 3200, 900);
  session.c = {0, 0, 1, 0, 0, ScrollStyle::scrollauto, {1280, 760}};
  const Point path[] = {{10, 10}, {640, 380}, {20, 700}, {1270, 5}, {1271, 6}};
  for (const Point& p : path) {
    model.onPointHoverImage(at(p.x, p.y, 0));
    const std::string x = std::to_string(static_cast<long long>(p.x - session.c.x));
    const std::string y = std::to_string(static_cast<long long>(p.y - session.c.y));
    EXPECT_EQ(core.take(), (std::vector<std::string>{"mouse {\"buttons\":\"\",\"type\":\"\",\"x\":\"" + x +
                                                     "\",\"y\":\"" + y + "\"}"}))
        << "at " << p.x << "," << p.y;
  }
  EXPECT_LT(session.c.x, -1900);  // the picture did move
}

TEST_F(Mouse, LeavingMovesTheRemotePointerToTheNearestEdge) {
  model.tryMoveEdgeOnExit({900, 2});
  EXPECT_EQ(core.take(), (std::vector<std::string>{R"(mouse {"buttons":"","type":"","x":"900","y":"0"})"}));
}

TEST_F(Mouse, GuardsOfViewOnlyCameraAndNoDisplay) {
  session.viewOnly = true;
  model.onPointHoverImage(at(1, 1, 0));
  model.onPointDownImage(at(1, 1, 1));
  session.showCursor = true;  // view-only sessions that show my cursor do move it
  model.onPointHoverImage(at(2, 2, 0));
  EXPECT_EQ(core.take().size(), 1u);
  session.viewOnly = false;
  session.camera = true;
  model.onPointHoverImage(at(3, 3, 0));
  model.onPointDownImage(at(3, 3, 1));
  session.camera = false;
  session.rect.reset();
  model.onPointHoverImage(at(4, 4, 0));
  EXPECT_TRUE(core.take().empty());
}

TEST_F(Mouse, SideButtonReleaseReachesTheModelThatGotThePress) {
  RecordingInputCore core2;
  FakeInputSession session2;
  InputModel other("00000000-0000-0000-0000-000000000002", session2, core2, state, sched);
  InputModel::onSideMouseButton("back", "down");
  other.enterOrLeave(true);
  core2.take();
  InputModel::onSideMouseButton("back", "up");
  InputModel::onSideMouseButton("forward", "down");
  EXPECT_EQ(core.take(), (std::vector<std::string>{R"(mouse {"type":"down","buttons":"back"})",
                                                   R"(mouse {"type":"up","buttons":"back"})"}));
  EXPECT_EQ(core2.take(), (std::vector<std::string>{R"(mouse {"type":"down","buttons":"forward"})"}));
  other.disposeSideButtonTracking();  // the session closes with the button held
  EXPECT_EQ(core2.take(), (std::vector<std::string>{R"(mouse {"type":"up","buttons":"forward"})"}));
}

// A side button the core could not pass on is named in the log, with what
// was lost: the press, its release, or the release when the session closed.
TEST_F(Mouse, AFailedSideButtonSendNamesTheButton) {
  std::vector<std::string> lines;
  app::set_debug_print_sink([&](const std::string& l) { lines.push_back(l); });
  core.mouseFailure = "session gone";
  InputModel::onSideMouseButton("back", "down");
  InputModel::onSideMouseButton("back", "up");
  InputModel::onSideMouseButton("forward", "down");
  model.disposeSideButtonTracking();
  app::set_debug_print_sink({});
  EXPECT_EQ(core.take().size(), 4u);  // each was tried
  EXPECT_EQ(lines, (std::vector<std::string>{"[InputModel] failed to send side button down for back: session gone",
                                             "[InputModel] failed to send side button up for back: session gone",
                                             "[InputModel] failed to send side button down for forward: session gone",
                                             "[InputModel] failed to release side button forward: session gone"}));
}

}  // namespace
}  // namespace app::testing
