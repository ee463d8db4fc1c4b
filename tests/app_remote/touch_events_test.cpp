// GDK's touch and pen events mapped for the touch region. Xvfb has no touch
// device and XTest makes no touch events, so the events are built here as
// GDK would deliver them.
#include <gtest/gtest.h>

#include <memory>

#include "pages/touch_events.h"

namespace app::desktop {
namespace {

using models::touch::DeviceKind;
using Type = models::touch::TouchEvent::Type;

struct EventFree {
  void operator()(GdkEvent* e) const { gdk_event_free(e); }
};
using Event = std::unique_ptr<GdkEvent, EventFree>;

Event touch(GdkEventType type, std::uintptr_t seq, double x, double y) {
  Event e(gdk_event_new(type));
  e->touch.sequence = reinterpret_cast<GdkEventSequence*>(seq);
  e->touch.x = x;
  e->touch.y = y;
  e->touch.x_root = x + 1000;
  e->touch.y_root = y + 500;
  return e;
}

Event button(GdkEventType type, guint b, double x, double y) {
  Event e(gdk_event_new(type));
  e->button.button = b;
  e->button.x = e->button.x_root = x;
  e->button.y = e->button.y_root = y;
  return e;
}

Event motion(guint state, double x, double y) {
  Event e(gdk_event_new(GDK_MOTION_NOTIFY));
  e->motion.state = state;
  e->motion.x = e->motion.x_root = x;
  e->motion.y = e->motion.y_root = y;
  return e;
}

TEST(TouchEvents, SequencesBecomePointersKeptWhileTheFingerIsDown) {
  TouchSequences seqs;
  struct Step {
    GdkEventType type;
    std::uintptr_t seq;
    Type want;
    int pointer;
  };
  for (const Step& s : {Step{GDK_TOUCH_BEGIN, 0x10, Type::down, 1}, Step{GDK_TOUCH_BEGIN, 0x20, Type::down, 2},
                        Step{GDK_TOUCH_UPDATE, 0x10, Type::move, 1}, Step{GDK_TOUCH_END, 0x10, Type::up, 1},
                        Step{GDK_TOUCH_CANCEL, 0x20, Type::cancel, 2},
                        // A sequence value GDK reuses later is a new finger.
                        Step{GDK_TOUCH_BEGIN, 0x10, Type::down, 3}}) {
    auto t = touchEventFromGdk(touch(s.type, s.seq, 10, 20).get(), GDK_SOURCE_TOUCHSCREEN, seqs);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->type, s.want);
    EXPECT_EQ(t->pointer, s.pointer);
    EXPECT_EQ(t->kind, DeviceKind::touch);
    EXPECT_EQ(t->localPosition, (models::Point{10, 20}));
    EXPECT_EQ(t->position, (models::Point{1010, 520}));
  }
}

TEST(TouchEvents, PenAndEraserDragsAreStylusPointersAndTheRestIsLeftAlone) {
  TouchSequences seqs;
  struct Case {
    Event e;
    GdkInputSource source;
    std::optional<Type> want;
    DeviceKind kind = DeviceKind::stylus;
  };
  Case cases[] = {
      {button(GDK_BUTTON_PRESS, 1, 5, 6), GDK_SOURCE_PEN, Type::down},
      {motion(GDK_BUTTON1_MASK, 7, 8), GDK_SOURCE_PEN, Type::move},
      {motion(0, 7, 8), GDK_SOURCE_PEN, std::nullopt},  // hovering
      {button(GDK_BUTTON_RELEASE, 1, 7, 8), GDK_SOURCE_PEN, Type::up},
      {button(GDK_BUTTON_PRESS, 1, 5, 6), GDK_SOURCE_ERASER, Type::down, DeviceKind::invertedStylus},
      {button(GDK_BUTTON_PRESS, 3, 5, 6), GDK_SOURCE_PEN, std::nullopt},  // the barrel button
      {button(GDK_BUTTON_PRESS, 1, 5, 6), GDK_SOURCE_MOUSE, std::nullopt},
      {motion(GDK_BUTTON1_MASK, 7, 8), GDK_SOURCE_TOUCHPAD, std::nullopt},
      {Event(gdk_event_new(GDK_KEY_PRESS)), GDK_SOURCE_PEN, std::nullopt},
  };
  for (auto& c : cases) {
    auto t = touchEventFromGdk(c.e.get(), c.source, seqs);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.e->type;
    if (!t) continue;
    EXPECT_EQ(t->type, *c.want);
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->pointer, kPenPointer);
  }
}

}  // namespace
}  // namespace app::desktop
