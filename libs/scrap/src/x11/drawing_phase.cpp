#include "scrap/x11/drawing_phase.h"

#include <algorithm>
#include <cmath>

namespace scrap::x11 {

DrawingPhase::Instant DrawingPhase::stamped(Instant read, std::uint32_t server_ms, bool live) {
  const auto read_ms = std::uint32_t(
      std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(read.time_since_epoch()).count()));
  const std::uint32_t off = read_ms - server_ms;
  if (live) {
    // A live event sets the least offset; one far above it (a server that
    // went on with another clock) starts it again.
    const auto above = offset_ms_ ? std::int32_t(off - *offset_ms_) : 0;
    if (!offset_ms_ || above < 0 || above > 1000) offset_ms_ = off;
  }
  if (!offset_ms_) return read;
  const std::int32_t late = std::int32_t(off - *offset_ms_);
  return late > 0 ? read - std::chrono::milliseconds(late) : read;
}

void DrawingPhase::drawn(Instant read, std::uint32_t server_ms, bool live) {
  const Instant start = stamped(read, server_ms, live);
  const Instant end = live ? read : start + span_;
  if (count_ > 0 && start - drawings_[count_ - 1].end < kSettle) {
    Drawing& d = drawings_[count_ - 1];  // the same drawing, longer
    d.end = std::max(d.end, end);
    if (live) span_ = d.end - d.start;
    return;
  }
  if (count_ == kKept) {
    std::move(drawings_.begin() + 1, drawings_.end(), drawings_.begin());
    --count_;
  }
  drawings_[count_++] = Drawing{start, std::max(start, end)};
  if (live) span_ = Duration::zero();
}

std::optional<DrawingPhase::Duration> DrawingPhase::period(Instant now) const {
  // Three intervals at least.
  if (count_ < 4) return std::nullopt;
  Duration shortest = Duration::max();
  for (std::size_t i = 1; i < count_; ++i) {
    shortest = std::min(shortest, drawings_[i].start - drawings_[i - 1].start);
  }
  if (shortest < 2 * kSettle) return std::nullopt;
  Duration total{};
  std::int64_t periods = 0;
  for (std::size_t i = 1; i < count_; ++i) {
    const Duration interval = drawings_[i].start - drawings_[i - 1].start;
    const std::int64_t n = std::llround(double(interval.count()) / double(shortest.count()));
    if (n > 3) return std::nullopt;
    if (std::chrono::abs(interval - n * shortest) > shortest / 4) return std::nullopt;
    total += interval;
    periods += n;
  }
  const Duration p = total / periods;
  if (now - drawings_[count_ - 1].start > 2 * p) return std::nullopt;  // the drawings stopped
  return p;
}

DrawingPhase::Instant DrawingPhase::capture_at(Instant now, Instant due) const {
  const Instant latest = due + kMaxShift + kLateDrawing;
  if (count_ == 0) return due;
  const Instant settled = drawings_[count_ - 1].end + kSettle;
  Instant at = due;
  if (const auto p = period(now)) {
    const Duration reach = std::min<Duration>(kMaxShift, *p / 2);
    const Instant next = settled + *p;
    if (settled >= due - reach && settled <= due + reach) {
      at = settled;  // the last drawing ends near the frame's time
    } else if (settled < due - reach && next > due && next <= due + reach) {
      at = next + kLateDrawing;  // the next one will: waited for, a little past its time
    }
  } else if (now >= due && now < settled) {
    at = settled;  // a drawing under way at the frame's time ends first
  }
  return std::min(at, latest);
}

}  // namespace scrap::x11
