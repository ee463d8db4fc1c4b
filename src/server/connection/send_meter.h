// What the connection's own writes to its peer show of the link, frame by
// frame, without waiting for the viewer: the share of the time its writes
// kept it waiting and the bytes they carried meanwhile. A link that is full
// keeps every write waiting for the one before it to drain; one with room
// takes each write at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vexo_common/clock.h"

namespace server::connection {

struct LinkSample {
  float busy = 0.f;               // 0..1: the window's share spent in writes
  std::uint32_t carried_kbps = 0;  // what the writes carried, in kbit/s
};

class SendMeter {
 public:
  static constexpr std::chrono::milliseconds kWindow{500};

  // One write of `bytes` that took from `start` to `end` (machine time).
  // Gives a sample once the writes since the last one span a window.
  std::optional<LinkSample> wrote(std::size_t bytes, vexo_common::Instant start, vexo_common::Instant end);

 private:
  std::optional<vexo_common::Instant> window_start_;
  std::chrono::nanoseconds busy_{0};
  std::uint64_t bytes_ = 0;
};

}  // namespace server::connection
