// When a frame of a screen redrawn at a steady rate is grabbed: the drawing
// phase on made-up event times (the X server's stamps in milliseconds beside
// the steady clock's readings).
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "scrap/x11/drawing_phase.h"

namespace {

using scrap::x11::DrawingPhase;
using namespace std::chrono_literals;
using Instant = DrawingPhase::Instant;

// The steady clock at `ms` milliseconds of a made-up run.
Instant at_ms(double ms) {
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double, std::milli>(ms + 1e6)));
}
double ms_of(Instant t) { return std::chrono::duration<double, std::milli>(t - at_ms(0)).count(); }

// The server's clock runs `skew` milliseconds behind the steady one (any
// value: they are unrelated clocks), wrapping at 32 bits.
std::uint32_t stamp_of(double ms, std::uint32_t skew) {
  return std::uint32_t(std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(at_ms(ms).time_since_epoch()).count())) - skew;
}

// Drawings of one event each, read as they come (0.3 ms after), every
// `period` ms from `first` on, `count` of them.
void draw_live(DrawingPhase& p, double first, double period, int count, std::uint32_t skew = 12345) {
  for (int i = 0; i < count; ++i) {
    const double t = first + i * period;
    p.drawn(at_ms(t + 0.3), stamp_of(t, skew), true);
  }
}

TEST(DrawingPhase, SteadyDrawingsMoveTheGrabToTheNearestDrawingsEnd) {
  // 60 Hz drawings at 0, 16.67, ..., 66.67 ms; the last seen ended at 67.0.
  struct Case {
    double due;
    double expected;  // the grab's instant (ms)
    const char* why;
  };
  const Case cases[] = {
      {70.0, 69.0, "the last drawing ended 3 ms before the frame's time: grabbed once it settled, sooner"},
      {62.0, 69.0, "the last drawing ends a little after: waited for"},
      {80.0, 87.7, "the next drawing is due 6 ms after the frame's time: waited for, 2 ms past its end"},
      {77.3, 77.3, "neither drawing within the shift of the frame's time"},
  };
  for (const Case& c : cases) {
    DrawingPhase p;
    draw_live(p, 0, 16.67, 5);
    const Instant now = at_ms(67.5);
    ASSERT_TRUE(p.period(now)) << c.why;
    EXPECT_NEAR(p.period(now)->count() / 1e6, 16.67, 0.5);
    EXPECT_NEAR(ms_of(p.capture_at(now, at_ms(c.due))), c.expected, 0.35) << c.why;
  }
}

TEST(DrawingPhase, TheDueDrawingsEventsEndTheWaitAtItsEnd) {
  DrawingPhase p;
  draw_live(p, 0, 16.67, 5);
  // Waiting for the drawing due at 83.3 (the frame's at 80): its event
  // comes, and the grab goes once it has settled.
  const Instant due = at_ms(80);
  EXPECT_GT(ms_of(p.capture_at(at_ms(82), due)), 85.0);
  p.drawn(at_ms(83.6), stamp_of(83.3, 12345), true);
  EXPECT_NEAR(ms_of(p.capture_at(at_ms(83.7), due)), 85.6, 0.1);
  // A second event of the same drawing moves its end.
  p.drawn(at_ms(84.5), stamp_of(84.2, 12345), true);
  EXPECT_NEAR(ms_of(p.capture_at(at_ms(84.6), due)), 86.5, 0.1);
  // A drawing that does not come is given up 2 ms past its time.
  DrawingPhase q;
  draw_live(q, 0, 16.67, 5);
  const Instant late = q.capture_at(at_ms(87.0), due);
  EXPECT_NEAR(ms_of(late), 87.7, 0.35);
  EXPECT_LT(ms_of(late), 88.0);
}

TEST(DrawingPhase, WithoutASteadyRateTheFrameKeepsItsTime) {
  // Drawings at no steady rate: a keystroke, then a few changes of a page.
  DrawingPhase p;
  for (double t : {0.0, 9.0, 40.0, 47.0, 71.0}) p.drawn(at_ms(t + 0.3), stamp_of(t, 7), true);
  EXPECT_FALSE(p.period(at_ms(75)));
  EXPECT_EQ(p.capture_at(at_ms(75), at_ms(80)), at_ms(80));
  // Too few drawings to tell a rate.
  DrawingPhase few;
  draw_live(few, 0, 16.67, 3);
  EXPECT_FALSE(few.period(at_ms(40)));
  // Steady drawings that stopped: the frame keeps its time.
  DrawingPhase stopped;
  draw_live(stopped, 0, 16.67, 5);
  EXPECT_FALSE(stopped.period(at_ms(120)));
  EXPECT_EQ(stopped.capture_at(at_ms(120), at_ms(125)), at_ms(125));
  // Nothing drawn at all.
  EXPECT_EQ(DrawingPhase().capture_at(at_ms(0), at_ms(10)), at_ms(10));
}

TEST(DrawingPhase, ADrawingUnderWayIsWaitedForAndTheWaitIsBounded) {
  // At the frame's time a drawing is under way (no steady rate known): the
  // grab waits for its end.
  DrawingPhase p;
  p.drawn(at_ms(100.3), stamp_of(100, 1), true);
  EXPECT_NEAR(ms_of(p.capture_at(at_ms(100.5), at_ms(100.4))), 102.3, 0.05);
  // A drawing that never ends (events 1 ms apart from 100 ms on) holds the
  // grab 10 ms past the frame's time at most.
  for (double t = 101; t < 130; t += 1) p.drawn(at_ms(t + 0.3), stamp_of(t, 1), true);
  EXPECT_EQ(p.capture_at(at_ms(129.5), at_ms(110)),
            at_ms(110) + DrawingPhase::kMaxShift + DrawingPhase::kLateDrawing);
}

TEST(DrawingPhase, DrawingsFoundWaitingAreTimedByTheirStamps) {
  // The caller waits on the connection for part of each frame period only:
  // every other drawing of a 60 Hz screen comes while it grabs and encodes,
  // and is read 9 ms later. Its stamp places it, so the rate is 60 Hz, not
  // 30, and the drawing due after the frame's time is waited for.
  for (std::uint32_t skew : {0u, 12345u, 0xFFFFFFF0u}) {  // the last one wraps the server's clock
    DrawingPhase p;
    for (int i = 0; i < 6; ++i) {
      const double t = i * 16.67;
      if (i % 2 == 0) {
        p.drawn(at_ms(t + 0.3), stamp_of(t, skew), true);
      } else {
        p.drawn(at_ms(t + 9), stamp_of(t, skew), false);
      }
    }
    const Instant now = at_ms(92);
    ASSERT_TRUE(p.period(now)) << skew;
    EXPECT_NEAR(p.period(now)->count() / 1e6, 16.67, 0.5) << skew;
    // The frame is due at 97; the drawing at 100 will end it.
    EXPECT_GT(ms_of(p.capture_at(now, at_ms(97))), 100.0) << skew;
  }
}

}  // namespace
