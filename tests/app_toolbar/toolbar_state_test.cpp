// The toolbar's pin, collapse and hide, and the automatic collapse on a
// manual clock; the stored places of the floating views.
#include <gtest/gtest.h>

#include "models/common/scheduler.h"
#include "fake_toolbar_calls.h"
#include "models/toolbar_positions.h"
#include "models/toolbar_state.h"

namespace {

using namespace app::models;
using app::Millis;
using toolbartest::FakeToolbarCalls;

TEST(ToolbarState, StoredPinReadsLeniently) {
  struct Case {
    const char* text;
    bool pin;
  } cases[] = {
      {R"({"pin": true})", true}, {R"({"pin": false})", false}, {"{}", false},         {"", false},
      {"null", false},           {R"({"pin": null})", false},  {"not json", false},   {R"({"pin": "yes"})", false},
      {"[true]", false},         {"true", false},              {R"({"pin": 1})", false},
  };
  for (const auto& c : cases) {
    FakeToolbarCalls calls;
    calls.ui["remoteMenubarState"] = c.text;
    ToolbarState s(calls);
    EXPECT_EQ(s.pin(), c.pin) << c.text;
  }
}

TEST(ToolbarState, PinIsSharedByLaterToolbarsAndSwitchesFlipAtOnce) {
  FakeToolbarCalls calls;
  ToolbarState first(calls);
  first.switchPin();
  EXPECT_TRUE(first.pin());
  EXPECT_EQ(calls.ui["remoteMenubarState"], R"({"pin":true})");
  ToolbarState later(calls);
  EXPECT_TRUE(later.pin());
  later.switchPin();
  EXPECT_TRUE(first.pin());  // an open toolbar keeps what it loaded
  EXPECT_FALSE(ToolbarState(calls).pin());

  first.switchHide("s");
  EXPECT_TRUE(first.hide.get());
  first.switchCollapse("s");
  EXPECT_TRUE(first.collapse.get());
  EXPECT_TRUE(calls.toggles["hide-toolbar"]);
  EXPECT_TRUE(calls.toggles["collapse_toolbar"]);
}

TEST(ToolbarState, InitLoadsOnceAndAFailureStillInitialises) {
  FakeToolbarCalls calls;
  calls.toggles = {{"collapse_toolbar", true}};
  ToolbarState s(calls);
  s.init("s").detach();
  s.init("s").detach();
  EXPECT_EQ(calls.toggleGets, 2);  // both options, once
  EXPECT_TRUE(s.initialized.get());
  EXPECT_TRUE(s.collapse.get());
  EXPECT_FALSE(s.hide.get());  // absent counts as off

  FakeToolbarCalls failing;
  failing.failToggleGets = true;
  ToolbarState f(failing);
  f.collapse.set(true);
  auto t = f.init("s");
  ASSERT_TRUE(t.done());
  EXPECT_FALSE(*t.result());  // the caller hears the error
  EXPECT_TRUE(f.initialized.get());
  EXPECT_TRUE(f.collapse.get());  // left as it was
}

TEST(ToolbarAutoHide, CollapsesFiveSecondsAfterTheLastTriggerOnlyWhenItMay) {
  struct Case {
    const char* name;
    bool pinned, inView, dragging;
    bool collapses;
  } cases[] = {
      {"unpinned, pointer over the view", false, true, false, true},
      {"pinned", true, true, false, false},
      {"pointer left the view", false, false, false, false},
      {"during a drag", false, true, true, false},
  };
  for (const auto& c : cases) {
    FakeToolbarCalls calls;
    app::ManualScheduler sched;
    ToolbarState s(calls);
    if (c.pinned) s.switchPin();
    bool dragging = c.dragging;
    ToolbarAutoHide h(sched, s, [&] { return dragging; });
    h.pointerInView(true);
    if (!c.inView) h.pointerInView(false);
    sched.advance(Millis(4999));
    EXPECT_FALSE(s.collapse.get()) << c.name;
    sched.advance(Millis(1));
    EXPECT_EQ(s.collapse.get(), c.collapses) << c.name;
    EXPECT_FALSE(calls.toggles["collapse_toolbar"]) << c.name;  // never stored
  }

  // Each trigger restarts the countdown.
  FakeToolbarCalls calls;
  app::ManualScheduler sched;
  ToolbarState s(calls);
  ToolbarAutoHide h(sched, s, nullptr);
  h.pointerInView(true);
  sched.advance(Millis(4000));
  h.trigger();
  sched.advance(Millis(4000));
  EXPECT_FALSE(s.collapse.get());
  sched.advance(Millis(1000));
  EXPECT_TRUE(s.collapse.get());
}

}  // namespace

namespace {

TEST(DraggablePositions, StoredTextsReadLenientlyAndBadOnesAreUnset) {
  struct Case {
    const char* text;
    DragPoint want;
  } cases[] = {
      {"120.0,45.5", {120, 45.5}}, {" 3 , 4 ", {3, 4}},   {"", kUnsetDragPoint},      {"1,2,3", kUnsetDragPoint},
      {"nan,4", kUnsetDragPoint},  {"5", kUnsetDragPoint}, {"x,1", kUnsetDragPoint},  {",", kUnsetDragPoint},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDragPoint(c.text), c.want) << c.text;
  EXPECT_EQ(formatDragPoint({120, 45.5}), "120.0,45.5");
}

TEST(DraggablePositions, MovesStayInsideAndAreStoredHalfASecondAfterTheLast) {
  toolbartest::FakeToolbarCalls calls;
  app::ManualScheduler sched;
  calls.ui["draggablePositionChat"] = "900,700";
  DraggablePositions all;
  all.load(calls, sched);
  EXPECT_EQ(all.chat.position(), (DragPoint{900, 700}));
  EXPECT_EQ(all.mobileActions.position(), kUnsetDragPoint);

  // Pushed back into a 1000 x 800 screen above its 28-pixel margin.
  all.chat.tryAdjust(1000, 800, 250, 350, 1.0);
  EXPECT_EQ(all.chat.position(), (DragPoint{750, 422}));
  // A view larger than the screen sits at 0.
  all.mobileActions.update({10, 10});
  all.mobileActions.tryAdjust(100, 50, 200, 45, 1.0);
  EXPECT_EQ(all.mobileActions.position(), (DragPoint{0, 0}));

  all.chat.update(dragMoved(all.chat.position(), 500, -900, 250, 350, 1000, 800));
  EXPECT_EQ(all.chat.position(), (DragPoint{750, 0}));
  sched.advance(app::Millis(499));
  EXPECT_EQ(calls.ui["draggablePositionChat"], "900,700");
  sched.advance(app::Millis(1));
  EXPECT_EQ(calls.ui["draggablePositionChat"], "750.0,0.0");
  EXPECT_EQ(calls.ui["draggablePositionMobile"], "0.0,0.0");
}

}  // namespace
