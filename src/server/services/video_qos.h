// The host's video quality controller: one per process, shared by every peer
// connection and every video service. The connections feed it each viewer's
// wishes (image quality, frame rate, recording) and its delay measurements;
// the video services feed it what their encoders can do and how many frames
// they sent. It answers the common frame rate (the lowest delay-driven rate of
// all viewers) and the common quality ratio that every encoder runs at.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace jqb {
class OptionMessage;
}

namespace server::video_qos {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::video_qos";

using Instant = vexo_common::Instant;

enum class QualityKind { Best, Balanced, Low, Custom };

struct Quality {
  QualityKind kind = QualityKind::Balanced;
  float custom = 0.f;  // the ratio of a custom quality
  // 1.5, 0.67, 0.5 or the custom ratio.
  float base_ratio() const;
  bool operator==(const Quality&) const = default;
};

struct UserData {
  std::optional<std::uint32_t> auto_adjust_fps;
  std::optional<std::uint32_t> custom_fps;
  std::optional<std::uint32_t> fps;  // delay-driven rate, empty until the first report
  std::optional<std::uint32_t> base_delay;
  std::deque<std::uint32_t> delays;         // at most 20, for the floor estimate
  std::deque<std::uint32_t> recent_delays;  // at most 2, for the average
  std::optional<std::uint32_t> restore_fps;
  std::optional<std::uint32_t> brake_fps;
  std::uint64_t excellent_count = 0;
  std::uint64_t moderate_count = 0;
  std::uint64_t bad_streak = 0;
  std::uint64_t good_streak = 0;
  // One bit per delay report, the newest lowest: set for a bad one.
  std::uint8_t bad_history = 0;
  // Good reports in a row (up to 3) that still found a queue of 50 ms or
  // more on the link.
  std::uint8_t queue_streak = 0;
  // The stream has filled the link since the rate was last at its target:
  // the rate then grows by one a report, on reports that find the link
  // empty, not back to where it filled the link.
  bool link_filled = false;
  bool bitrate_reduced = false;
  std::uint8_t reduce_wait = 0;
  bool restore_armed = false;
  std::uint8_t since_restore = 0;
  std::uint8_t timeouts = 0;
  std::uint8_t bad_since_cut = 0;
  std::uint8_t slow_start = 0;  // 255: slow start is over
  std::optional<std::pair<Quality, std::int64_t>> quality;  // with its change time (unix ms)
  // The host's own view of the link: the share of the last measuring
  // window its writes to this viewer waited, when it was measured, and when
  // a full link last cut the stream.
  float send_busy = 0.f;
  std::optional<Instant> send_busy_at;
  std::optional<Instant> send_cut_at;
  Instant connected_at{};
  bool record = false;
};

struct DisplayData {
  std::uint64_t frames = 0;  // sent since the ratio last changed
  bool support_changing_quality = false;
  // What the display's frames of the last tick came to, in the unit of the
  // encoder's bitrate (0 before the first tick with bytes), and that tick.
  std::uint32_t sent_rate = 0;
  std::optional<Instant> last_tick;
};

// Every operation expects the caller to hold the lock of VIDEO_QOS (or to
// own a private instance).
class VideoQos {
 public:
  using OptionReader = std::function<std::string(const std::string&)>;
  // `clock` gives the monotonic instants and the wall-clock milliseconds of
  // quality changes (the system clock when empty; tests pass a manual one).
  // `option` reads "enable-abr"; the configuration store when empty.
  explicit VideoQos(std::shared_ptr<vexo_common::Clock> clock = {}, OptionReader option = {});

  // ---- fed by the peer connections
  void on_connection_open(std::int32_t id);
  void on_connection_close(std::int32_t id);
  // `image_quality` is the OptionMessage value (Low 2, Balanced 3, Best 4);
  // any other value takes `custom_image_quality`.
  void user_image_quality(std::int32_t id, std::int32_t image_quality, std::int32_t custom_image_quality);
  void user_custom_fps(std::int32_t id, std::int32_t fps);
  void user_auto_adjust_fps(std::int32_t id, std::uint32_t fps);
  void user_record(std::int32_t id, bool on);
  void user_network_delay(std::int32_t id, std::uint32_t delay_ms);
  void user_delay_response_elapsed(std::int32_t id, std::uint64_t elapsed_ms);
  // What the connection's writes to the viewer showed over its last window:
  // `busy` (0..1) the share of it they kept the connection waiting,
  // `carried_kbps` what they carried. A full link lowers the stream at once,
  // ahead of the delay tests; a busy one keeps it from growing.
  void user_send_busy(std::int32_t id, float busy, std::uint32_t carried_kbps);
  std::uint32_t bitrate() const { return bitrate_; }

  // ---- fed and read by the video services, keyed by service name
  void new_display(const std::string& name);
  void remove_display(const std::string& name);
  void set_encoder_info(const std::string& name, bool support_changing_quality, std::uint32_t bitrate);
  void store_bitrate(std::uint32_t bitrate) { bitrate_ = bitrate; }
  // `bytes_sent`: what those frames came to (0 when not counted).
  void tick(const std::string& name, std::uint64_t frames_sent, std::uint64_t bytes_sent = 0);
  // Some display's frames come to far more than its encoder's bitrate: the
  // encoder is at its coarsest and a lower ratio no longer makes them
  // smaller.
  bool encoder_overshoots() const;
  std::chrono::nanoseconds spf() const;
  float ratio();
  bool need_record() const;
  Quality latest_quality() const;
  bool abr_enabled() const { return abr_enabled_; }
  // Every running video service's encoder can change its quality in place.
  bool all_displays_support_changing_quality() const;

  // ---- read-outs
  std::uint32_t fps() const { return fps_; }
  // The frame rate the viewers ask for: the lowest of their targets (30
  // without viewers), which the common rate never exceeds.
  std::uint32_t asked_fps() const;
  const UserData* user(std::int32_t id) const;
  // Some viewer's delay tests showed its link too thin for the stream since
  // the first viewer came: the default codec is then chosen by its bytes.
  bool link_full() const { return link_full_; }
  const std::map<std::string, DisplayData>& displays() const { return displays_; }

  // Recomputes the common frame rate from the viewers.
  void update_fps();
  void adjust_ratio(bool allow_increase);

 private:
  float min_ratio(const Quality& latest) const;
  bool reduction_possible() const;
  // Some viewer's writes waited for most of their last window, lately.
  bool send_busy(const UserData& u, float at_least) const;
  void reset();

  std::shared_ptr<vexo_common::Clock> clock_;
  OptionReader option_;
  Instant last_adjust_;
  std::map<std::int32_t, UserData> users_;
  std::map<std::string, DisplayData> displays_;
  std::uint32_t fps_ = 30;
  float ratio_ = 0.67f;
  std::uint32_t bitrate_ = 0;
  bool abr_enabled_ = true;
  bool link_full_ = false;
};

// A viewer's option message as far as it concerns video quality: its image
// quality (Low, Balanced, Best, or NotSet with a custom quality above 0) and
// its frame rate (above 0). Fields left unset change nothing.
void apply_user_options(VideoQos& qos, std::int32_t id, const jqb::OptionMessage& options);

using LockedVideoQos = vexo_common::Locked<VideoQos>;
// The process-wide controller, created on first use.
LockedVideoQos& VIDEO_QOS();

}  // namespace server::video_qos
