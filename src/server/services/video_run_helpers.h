// The few words every step of a video service's run is written in: how a
// run ends for the worker to start a new one, a turn at the quality
// controller, and durations in whole milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "server/services/video_qos.h"
#include "vexo_common/result.h"

namespace server::video_service {

using vexo_common::need_switch;

template <class F>
auto with_qos(F&& f) {
  return video_qos::VIDEO_QOS().with(std::forward<F>(f));
}

inline std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace server::video_service
