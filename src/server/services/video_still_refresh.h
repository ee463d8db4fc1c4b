// The still screen of a video run: the state of its re-feeds and refreshes,
// how many refreshes each codec and driver is allowed, and the failed
// refreshes' log, kept to a line a minute per kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "server/services/video_fetch_wait.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server::video_service {

using namespace std::chrono_literals;

// The driver family of a hardware encoder, by its FFmpeg name; the numbers
// index the refresh budget tables.
enum class DriverClass : int {
  Nvenc = 0,
  Qsv = 1,
  Amf = 2,
  Vaapi = 3,
  VideoToolbox = 4,
  MediaCodec = 5,
  Other = 6,  // software encoders and unknown hardware
};
DriverClass driver_class(const scrap::codec::EncoderConfig& config);
// How many times a still picture may be encoded again.
std::uint64_t refresh_budget(scrap::codec::CodecFormat codec, float quality, DriverClass driver);

// Lets a repeated log line through at most once a minute, with the count of
// the occurrences since the last one.
class RateLimiter {
 public:
  std::optional<std::uint64_t> tick(Instant now) {
    return state_.with([&](State& s) -> std::optional<std::uint64_t> {
      ++s.count;
      if (s.last && now - *s.last < 60s) return std::nullopt;
      s.last = now;
      return std::exchange(s.count, 0);
    });
  }

 private:
  struct State {
    std::uint64_t count = 0;
    std::optional<Instant> last;
  };
  vexo_common::Locked<State> state_;
};

// The still-screen state of one run.
struct RefreshState {
  std::size_t saved_len = 0;  // the last converted input: the first bytes of the conversion buffer
  std::uint64_t refeeds = 0;
  bool armed = false;
  Instant last_sent{};
  std::uint64_t refreshes = 0;
  std::uint64_t attempts = 0;
  std::uint64_t failures = 0;
  std::uint64_t budget = 0;
  // The encoder gave no frame for the last picture (it dropped it): the
  // screen shows what no viewer has seen yet, so it is encoded again at the
  // next pass, whatever the codec.
  bool unsent = false;
  std::uint64_t resends = 0;
  // The run's failed refreshes, logged at most once a minute per kind.
  RateLimiter no_output_log;
  RateLimiter failure_log;

  void on_real_frame() {
    armed = false;
    refreshes = 0;
    budget = 0;
    attempts = 0;
  }
};

inline bool is_h26x_or_unknown(scrap::codec::CodecFormat f) {
  using scrap::codec::CodecFormat;
  return f == CodecFormat::H264 || f == CodecFormat::H265 || f == CodecFormat::Unknown;
}
inline bool is_vpx(scrap::codec::CodecFormat f) {
  using scrap::codec::CodecFormat;
  return f == CodecFormat::VP8 || f == CodecFormat::VP9;
}

// A failed refresh of the still picture, logged at most once a minute per
// kind (no output, other failures) by the run's limiters.
void log_refresh_failure(const vexo_common::Result<jqb::VideoFrame>& refreshed, RefreshState& still, Instant now);

}  // namespace server::video_service
