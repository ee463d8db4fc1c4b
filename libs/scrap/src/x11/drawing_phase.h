// When to grab a screen that is redrawn at a steady rate (a video, a scroll,
// an animation, most often at the monitor's refresh): right after a drawing
// has ended. Grabbed at whatever instant the frame period ends, the picture
// is on average half a redraw old already (8 ms at 60 Hz), and a grab in the
// middle of a drawing holds part of it only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace scrap::x11 {

class DrawingPhase {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  // A drawing has ended once no damage came for this long. The events come
  // as the X server carries out a client's requests, and a client that
  // computes between its requests spreads one drawing out (a scene of eight
  // requests a frame, drawn by a script: 2 ms, with gaps of up to a
  // millisecond): grabbed in such a gap, the picture holds part of it.
  static constexpr Duration kSettle = std::chrono::milliseconds(2);
  // The most a frame's grab moves from the end of its frame period, either
  // way, and never more than half the drawings' period: beyond that the next
  // or the last drawing is nearer.
  static constexpr Duration kMaxShift = std::chrono::milliseconds(8);
  // How late a drawing that is due may come before the grab goes ahead
  // without it.
  static constexpr Duration kLateDrawing = std::chrono::milliseconds(2);

  // A damage event the X server stamped `server_ms` (its own clock, in
  // milliseconds), read at `read`: as it came (`live`: the caller was
  // waiting on the connection) or found waiting, when only its stamp tells
  // when it was drawn. Events in the order they came.
  void drawn(Instant read, std::uint32_t server_ms, bool live);
  // The period of the drawings, when the last ones began at a steady rate
  // (some may not have been seen: an interval of two or three periods is
  // one of the same rate) and the latest is recent (within two periods of
  // `now`).
  std::optional<Duration> period(Instant now) const;
  // The instant to grab a frame due at `due`, as the drawings seen by `now`
  // tell: the end of the drawing nearest to `due` (the last one, if it ends
  // at most the shift before or after `due`; the next one the period
  // predicts, if it is to end at most the shift after, and then at most
  // kLateDrawing past its time); `due` itself when the drawings come at no
  // steady rate or none is near. A drawing under way at `due` is waited for
  // whatever the rate; never later than `due` plus the shift and the
  // lateness. The caller waits for damage until the instant it is given,
  // asks again after each event, and grabs once the answer is not later
  // than now.
  Instant capture_at(Instant now, Instant due) const;

 private:
  struct Drawing {
    Instant start;  // its first event, as stamped
    Instant end;    // its last event, as read (or as long as the last drawing seen whole, for one found waiting)
  };
  // The instant the X server stamped `server_ms`, on the steady clock.
  Instant stamped(Instant read, std::uint32_t server_ms, bool live);

  static constexpr std::size_t kKept = 6;
  std::array<Drawing, kKept> drawings_{};  // the last ones, oldest first
  std::size_t count_ = 0;
  Duration span_{};  // how long the last drawing seen whole lasted
  // The steady clock's reading less the X server's, in milliseconds (both
  // wrap alike): the least seen, since an event is read after it is made.
  std::optional<std::uint32_t> offset_ms_;
};

}  // namespace scrap::x11
