// Touch gestures on a session's picture, headless: fingers go through the
// arena and recognizers on a ManualScheduler, and what reaches the core is
// read from the recording core behind the real input model. The canvas shows
// a 1920x1080 display at scale 1 in a 2000x1200 view, so local positions are
// remote ones and x 1950 lies on the view but off the display.
#include <gtest/gtest.h>

#include "../app_windows/fakes.h"
#include "input_fixture.h"
#include "models/touch_input.h"
#include "models/multi_window_manager.h"

namespace app::testing {
namespace {

using namespace app::models::touch;
using Type = TouchEvent::Type;

class TouchFixture : public InputFixture {
 protected:
  TouchFixture() {
    session.c.size = {2000, 1200};
    sched.set_unix_ms(1'700'000'000'000);
  }
  void finger(Type t, int pointer, double x, double y, DeviceKind kind = DeviceKind::touch) {
    TouchEvent e;
    e.type = t;
    e.pointer = pointer;
    e.position = e.localPosition = {x, y};
    e.kind = kind;
    region.dispatch(e);
  }
  void after(int ms) { sched.advance(Millis(ms)); }
  std::vector<std::string> sent() { return core.take(); }
  static std::string mv(int x, int y) {
    return "mouse {\"x\":\"" + std::to_string(x) + "\",\"y\":\"" + std::to_string(y) + "\"}";
  }
  static std::string btn(const std::string& type, const std::string& b) {
    return "mouse {\"type\":\"" + type + "\",\"buttons\":\"" + b + "\"}";
  }
  // The bridge's sessionSendPointer, recorded in line with the mouse calls.
  InputTouchSession touchSession{model, session, [this](const std::string& m) { core.lines.push_back("pointer " + m); },
                                 sched, nullptr};
  TouchRegion region{touchSession, sched, false};
};

TEST_F(TouchFixture, TapClicksOnlyWhenTheDoubleTapWaitIsOver) {
  finger(Type::down, 1, 100, 100);
  after(50);
  finger(Type::up, 1, 100, 100);
  after(299);
  EXPECT_TRUE(sent().empty());
  after(1);
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(100, 100), btn("down", "left"), btn("up", "left")}));
  after(2000);
  EXPECT_TRUE(sent().empty());

  // Off the display: nothing at all.
  finger(Type::down, 2, 1950, 100);
  finger(Type::up, 2, 1950, 100);
  after(2000);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TouchFixture, DoubleTapMovesToTheSecondTapAndClicksTwice) {
  finger(Type::down, 1, 100, 100);
  after(50);
  finger(Type::up, 1, 100, 100);
  after(100);
  finger(Type::down, 2, 110, 105);
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(110, 105)}));
  after(50);
  finger(Type::up, 2, 110, 105);
  after(2000);
  EXPECT_EQ(sent(), (std::vector<std::string>{btn("down", "left"), btn("up", "left"), btn("down", "left"),
                                              btn("up", "left")}));
}

TEST_F(TouchFixture, TwoFingerTapRightClicksWhereThePointerIs) {
  finger(Type::down, 1, 100, 100);
  after(20);
  finger(Type::down, 2, 200, 100);
  after(80);
  finger(Type::up, 1, 100, 100);
  after(20);
  finger(Type::up, 2, 200, 100);
  after(2000);
  EXPECT_EQ(sent(), (std::vector<std::string>{btn("down", "right"), btn("up", "right")}));
}

TEST_F(TouchFixture, LongPressRightClicksForDesktopPeersAndHoldsLeftForAndroid) {
  finger(Type::down, 1, 300, 200);
  after(499);
  EXPECT_TRUE(sent().empty());
  after(1);
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(300, 200), btn("down", "right"), btn("up", "right")}));
  finger(Type::up, 1, 300, 200);
  after(1000);
  EXPECT_EQ(sent(), (std::vector<std::string>{btn("up", "left")}));

  session.platform = "Android";
  finger(Type::down, 2, 400, 200);
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(400, 200), btn("down", "left")}));
  after(600);
  finger(Type::move, 2, 410, 200);
  finger(Type::move, 2, 1950, 200);  // off the display: not followed
  finger(Type::up, 2, 1950, 200);
  after(1000);
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(410, 200), btn("up", "left")}));
}

TEST_F(TouchFixture, EarlyDragPressesAtTheLandingPointThenFollowsTheFinger) {
  finger(Type::down, 1, 100, 100);
  after(150);
  finger(Type::move, 1, 150, 100);
  const auto start = sent();
  ASSERT_GE(start.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(start.begin(), start.begin() + 4),
            (std::vector<std::string>{mv(100, 100), mv(100, 100), btn("down", "left"), mv(150, 100)}));
  finger(Type::move, 1, 160, 110);
  auto moved = sent();
  ASSERT_FALSE(moved.empty());
  finger(Type::up, 1, 160, 110);
  EXPECT_EQ(sent(), (std::vector<std::string>{btn("up", "left")}));
  after(1000);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TouchFixture, PanKeepsThePointerOnTheDisplayEdgeAndStopsPastACorner) {
  struct Case {
    Point cursor, delta;
    std::optional<Point> to;
  };
  const Rect display = rectLTWH(0, 0, 1920, 1080), visible = rectLTWH(0, 0, 2000, 1200);
  for (const Case& c : {Case{{1900, 500}, {50, 10}, Point{1920, 510}},
                        Case{{10, 10}, {-30, 5}, Point{0, 15}},
                        Case{{1910, 1070}, {30, 30}, std::nullopt},
                        Case{{100, 100}, {20, -10}, Point{120, 90}}}) {
    EXPECT_EQ(touchPanTarget(c.cursor, c.delta, 1.0, display, visible), c.to) << c.cursor.x << "," << c.cursor.y;
  }
  // Scale 2: a finger's 10 pixels are 5 remote ones.
  EXPECT_EQ(touchPanTarget({100, 100}, {10, 0}, 2.0, display, visible), (Point{105, 100}));
}

// This window (1) beside another session window of the peer (2), which shows
// the peer's second display at half scale; the main window (0) passes on what
// window 2 reported, through the real window manager of this window.
class CrossWindowPan : public TouchFixture {
 protected:
  struct ManagerWindows : SessionWindows {
    utils::NorValisMultiWindowManager& m;
    explicit ManagerWindows(utils::NorValisMultiWindowManager& manager) : m(manager) {}
    Task<std::optional<OtherWindowCoords>> otherWindowCoords() override { return m.fillRemoteCoordsAndGetCurFrame(); }
  };
  CrossWindowPan() {
    manager.setCurrentWindow(1, utils::WindowType::RemoteDesktop);
    platform.windows[1].frame = {0, 0, 2000, 1200};
    platform.windows[1].visible = true;
    RemoteWindowCoords other;
    other.windowRect = rectLTWH(2000, 0, 1000, 600);
    other.canvas.scale = 0.5;
    other.canvas.size = {1000, 600};
    other.cursor.offset = {1920, 0};  // the remote point at its view's top-left
    other.remoteRect = rectLTWH(1920, 0, 1920, 1080);
    const std::string answer = Json(std::vector<std::string>{other.toJson().dump()}).dump();
    platform.answer = [answer](std::int64_t target, const std::string& method, const Json&) -> std::optional<Json> {
      if (target == 0 && method == "remote_window_coords") return Json(answer);
      return std::nullopt;
    };
    region2.setLastDeviceKind(DeviceKind::touch);
  }
  void settle() {
    for (int i = 0; i < 4; ++i) sched.run_pending();
  }
  void panTo(double x, double y, double dx, double dy) { region2.onOneFingerPanUpdate({{x, y}, {x, y}, {dx, dy}}); }

  FakePlatform platform{sched};
  app_test::FakeCoreApi windowCore;
  utils::NorValisMultiWindowManager manager{platform, windowCore, sched, nullptr};
  ManagerWindows windows{manager};
  InputTouchSession crossing{model, session, [](const std::string&) {}, sched, &windows};
  TouchRegion region2{crossing, sched, false};
};

TEST_F(CrossWindowPan, FingerInTheOtherWindowMovesThePeersPointerThereAndBackHere) {
  region2.onOneFingerPanStart({{100, 100}, {100, 100}, DeviceKind::touch});
  EXPECT_EQ(sent(), (std::vector<std::string>{btn("down", "left"), mv(100, 100)}));
  settle();
  ASSERT_EQ(crossing.remoteWindowCoords().size(), 1u);

  struct Case {
    Point at, delta;
    std::string move;
  };
  for (const Case& c : {
           // Into window 2: half scale from its origin's remote point.
           Case{{2100, 200}, {2000, 100}, mv(2120, 400)},
           Case{{2990, 590}, {890, 390}, mv(3900, 1180)},
           // Back in this window the pan goes on from where it was here.
           Case{{150, 100}, {50, 0}, mv(150, 100)},
           // Below window 2, in no window: an ordinary pan.
           Case{{2100, 700}, {0, 10}, mv(150, 110)},
       }) {
    panTo(c.at.x, c.at.y, c.delta.x, c.delta.y);
    EXPECT_EQ(sent(), std::vector<std::string>{c.move}) << c.at.x << "," << c.at.y;
  }

  // The end drops what was learnt: the next pan, before it learns again,
  // stays in this window (clamped to its display).
  region2.onOneFingerPanEnd();
  EXPECT_TRUE(crossing.remoteWindowCoords().empty());
  EXPECT_FALSE(crossing.windowRect());
  region2.onOneFingerPanStart({{100, 100}, {100, 100}, DeviceKind::touch});
  sent();
  panTo(2100, 200, 2000, 100);
  EXPECT_EQ(sent(), std::vector<std::string>{mv(1920, 200)});
  region2.onOneFingerPanEnd();
  settle();
}

TEST_F(CrossWindowPan, HiddenWindowOrCameraViewKeepsThePanInItsOwnWindow) {
  platform.windows[1].visible = false;  // its frame is not known
  region2.onOneFingerPanStart({{100, 100}, {100, 100}, DeviceKind::touch});
  settle();
  sent();
  panTo(2100, 200, 2000, 100);
  EXPECT_EQ(sent(), std::vector<std::string>{mv(1920, 200)});
  region2.onOneFingerPanEnd();

  // A camera view asks no one.
  platform.windows[1].visible = true;
  platform.log.clear();
  InputTouchSession camera{model, session, [](const std::string&) {}, sched, nullptr};
  camera.trySetRemoteWindowCoords();
  settle();
  EXPECT_TRUE(platform.log.empty());
  EXPECT_FALSE(camera.panIntoOtherWindow({2100, 200}));
}

// A mouse drag does the same through the input model: the press asks, the
// drag's first move fetches, and a move over window 2 lands on the peer's
// second display as window 2 shows it.
TEST_F(CrossWindowPan, AMouseDragOverTheOtherWindowLandsWhereThatWindowShowsThePeer) {
  model.attachOtherWindows(&windows);
  auto mouse = [&](void (InputModel::*on)(const PointerEvent&), double x, double y, int buttons) {
    PointerEvent e;
    e.position = e.localPosition = {x, y};
    e.buttons = buttons;
    (model.*on)(e);
  };
  // Where the last message put the peer's pointer.
  auto landed = [&]() -> std::optional<Point> {
    const auto lines = sent();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!it->starts_with("mouse ")) continue;
      const Json m = Json::parse(it->substr(6));
      if (m.contains("x") && m["x"] != "0") return Point{std::stod(m["x"].get<std::string>()), std::stod(m["y"].get<std::string>())};
    }
    return std::nullopt;
  };
  mouse(&InputModel::onPointDownImage, 100, 100, 1);
  mouse(&InputModel::onPointMoveImage, 110, 100, 1);
  EXPECT_EQ(landed(), (Point{110, 100}));
  settle();
  ASSERT_NE(model.otherWindows(), nullptr);
  ASSERT_EQ(model.otherWindows()->others().size(), 1u);

  mouse(&InputModel::onPointMoveImage, 2100, 200, 1);
  EXPECT_EQ(landed(), (Point{2120, 400}));  // half scale from window 2's first remote point
  mouse(&InputModel::onPointMoveImage, 150, 100, 1);
  EXPECT_EQ(landed(), (Point{150, 100}));  // back here
  mouse(&InputModel::onPointUpImage, 150, 100, 0);

  // A new press forgets what the last drag learnt: until its own drag has
  // fetched again, a move out there is off this window's display and goes
  // nowhere.
  mouse(&InputModel::onPointDownImage, 100, 100, 1);
  EXPECT_TRUE(model.otherWindows()->others().empty());
  sent();
  mouse(&InputModel::onPointMoveImage, 2100, 200, 1);
  EXPECT_EQ(landed(), std::nullopt);
  mouse(&InputModel::onPointUpImage, 2100, 200, 0);
  settle();

  // A plain hover over window 2 is no drag: it asks no one.
  platform.log.clear();
  mouse(&InputModel::onPointHoverImage, 2100, 200, 0);
  settle();
  EXPECT_TRUE(platform.log.empty());
}

TEST_F(TouchFixture, PinchSendsScaleStepsInThousandthsAndNoneFromACameraPage) {
  region.setLastDeviceKind(DeviceKind::touch);
  region.onTwoFingerScaleStart();
  for (double s : {1.0125, 1.0}) region.onTwoFingerScaleUpdate({2, {}, {}, {}, s});
  region.onTwoFingerScaleEnd();
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(pointer {"k":"touch","v":{"t":"scale","v":12}})",
                                              R"(pointer {"k":"touch","v":{"t":"scale","v":-12}})",
                                              R"(pointer {"k":"touch","v":{"t":"scale","v":0}})",
                                              btn("up", "left")}));

  session.camera = true;
  TouchRegion camera{touchSession, sched, true};
  camera.setLastDeviceKind(DeviceKind::touch);
  camera.onTwoFingerScaleStart();
  camera.onTwoFingerScaleUpdate({2, {}, {}, {}, 1.5});
  camera.onTwoFingerScaleEnd();
  EXPECT_TRUE(sent().empty());
}

TEST_F(TouchFixture, ThreeFingersScrollOneStepPerFourPixelsExceptForAndroid) {
  auto three = [&](double dy) { region.multiFinger().update({3, {}, {}, {0, dy}, 1.0}); };
  three(3);
  EXPECT_TRUE(sent().empty());
  three(8);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(mouse {"id":"123","type":"wheel","y":"1"})"}));
  three(-8);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(mouse {"id":"123","type":"wheel","y":"-1"})"}));
  session.platform = "Android";
  three(40);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TouchFixture, RelativeModeSendsWholePixelsAndNoButtons) {
  session.platform = "Windows";
  RelativeMouseModel::Deps deps;
  deps.peerVersion = [] { return std::string("1.4.5"); };
  model.attachRelativeMouse(std::move(deps));
  model.relativeMouseMode().set(true);
  region.setLastDeviceKind(DeviceKind::touch);
  region.onOneFingerPanStart({{100, 100}, {100, 100}, DeviceKind::touch});
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(100, 100)}));
  region.onOneFingerPanUpdate({{}, {}, {0.6, 0}});
  EXPECT_TRUE(sent().empty());
  region.onOneFingerPanUpdate({{}, {}, {0.6, 0}});
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(mouse {"type":"move_relative","x":"1","y":"0"})"}));
  region.onOneFingerPanEnd();
  EXPECT_TRUE(sent().empty());
}

TEST_F(TouchFixture, SecondTouchFarAwayIsIgnoredAndTooSoonRestartsTheHoldDrag) {
  // A second touch beyond 100 of the first tap is not followed: held still,
  // it never starts a hold-drag.
  GestureDetector d(sched);
  auto& hold = d.add<HoldTapMoveGestureRecognizer>();
  int starts = 0;
  hold.onHoldDragStart = [&](const DragStartDetails&) { ++starts; };
  auto ev = [&](Type t, int p, double x) {
    TouchEvent e;
    e.type = t;
    e.pointer = p;
    e.position = e.localPosition = {x, 100};
    d.dispatch(e);
  };
  ev(Type::down, 1, 100);
  after(50);
  ev(Type::up, 1, 100);
  after(50);
  ev(Type::down, 2, 220);
  after(600);
  EXPECT_EQ(starts, 0);
  ev(Type::up, 2, 220);

  // Within the slop and later than 40 ms: held 300 ms, the drag starts.
  ev(Type::down, 3, 100);
  after(50);
  ev(Type::up, 3, 100);
  after(50);
  ev(Type::down, 4, 110);
  after(299);
  EXPECT_EQ(starts, 0);
  after(1);
  EXPECT_EQ(starts, 1);
  ev(Type::up, 4, 110);
  after(1000);

  // Under 40 ms after the first touch went down: a new first touch, so
  // holding it starts nothing.
  ev(Type::down, 5, 100);
  after(10);
  ev(Type::up, 5, 100);
  after(10);
  ev(Type::down, 6, 105);
  after(600);
  EXPECT_EQ(starts, 1);
}

TEST_F(TouchFixture, FingerCountDropToTwoWaitsForTheDebounceAndALostArenaCancelsThePan) {
  auto& c = region.multiFinger();
  int scaleStarts = 0, panCancels = 0;
  c.onTwoFingerScaleStart = [&](Point) { ++scaleStarts; };
  c.onOneFingerPanCancel = [&] { ++panCancels; };
  c.update({3, {}, {}, {0, 0}, 1.0});
  EXPECT_EQ(c.state(), GestureState::threeFingerVerticalDrag);
  c.update({2, {}, {}, {}, 1.0});
  after(150);
  c.update({2, {}, {}, {}, 1.0});  // restarts the wait
  after(199);
  EXPECT_EQ(scaleStarts, 0);
  after(1);
  EXPECT_EQ(scaleStarts, 1);
  EXPECT_EQ(c.state(), GestureState::twoFingerScale);
  c.update({1, {}, {}, {}, 1.0});  // one to two would be at once; two to one waits too
  EXPECT_EQ(c.state(), GestureState::twoFingerScale);
  after(200);
  EXPECT_EQ(c.state(), GestureState::oneFingerPan);
  c.rejectGesture(1);
  EXPECT_EQ(panCancels, 1);
  EXPECT_EQ(c.state(), GestureState::none);
}

TEST_F(TouchFixture, MouseAndTrackpadGesturesAreLeftToThePointerHandlers) {
  finger(Type::down, 1, 100, 100, DeviceKind::mouse);
  finger(Type::up, 1, 100, 100, DeviceKind::mouse);
  after(2000);
  EXPECT_TRUE(sent().empty());
  // A pen is a touch-based device.
  finger(Type::down, 2, 100, 100, DeviceKind::stylus);
  finger(Type::up, 2, 100, 100, DeviceKind::stylus);
  after(2000);
  EXPECT_EQ(sent(), (std::vector<std::string>{mv(100, 100), btn("down", "left"), btn("up", "left")}));
}

TEST_F(TouchFixture, CameraSessionsTakeNoKeysNorClicks) {
  session.camera = true;
  model.inputKey("VK_A");
  finger(Type::down, 1, 100, 100);
  finger(Type::up, 1, 100, 100);
  after(2000);
  region.scroll(1);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace app::testing
