#include "server/connection/send_meter.h"

#include <algorithm>

namespace server::connection {

std::optional<LinkSample> SendMeter::wrote(std::size_t bytes, vexo_common::Instant start, vexo_common::Instant end) {
  if (end < start) end = start;
  if (!window_start_) window_start_ = start;
  // Writes follow one another: a write that began before the window (the
  // one that closed the last) counts from the window's start.
  const vexo_common::Instant from = std::max(start, *window_start_);
  if (end > from) busy_ += std::chrono::duration_cast<std::chrono::nanoseconds>(end - from);
  bytes_ += bytes;
  const auto span = end - *window_start_;
  if (span < kWindow) return std::nullopt;
  const double secs = std::chrono::duration<double>(span).count();
  LinkSample s;
  s.busy = static_cast<float>(std::clamp(std::chrono::duration<double>(busy_).count() / secs, 0.0, 1.0));
  s.carried_kbps = static_cast<std::uint32_t>(std::min(double(bytes_) * 8 / 1000 / secs, 4.0e9));
  window_start_ = end;
  busy_ = std::chrono::nanoseconds{0};
  bytes_ = 0;
  return s;
}

}  // namespace server::connection
