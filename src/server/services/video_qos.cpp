#include "server/services/video_qos.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "message.pb.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::video_qos {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDefaultFps = 30;
constexpr std::uint32_t kInitialFps = 15;
constexpr std::uint32_t kMinFps = 1;
constexpr std::uint32_t kMaxFps = 120;
constexpr float kDefaultRatio = 0.67f;
constexpr float kMinQualityRatio = 0.1f;
constexpr float kMaxQualityRatio = 40.0f;
constexpr std::size_t kDelayWindow = 20;
constexpr std::size_t kRecentWindow = 2;
constexpr std::uint32_t kBadExcess = 150;
constexpr auto kAdjustInterval = 3s;
// Frames that come to more than this many times the encoder's bitrate.
constexpr double kOvershoot = 1.5;

// The host's writes to a viewer: waiting for most of a window, the stream
// asks more than the link drains and is lowered at once (a delay test would
// tell of it a second or more later, after the queue has grown). The socket
// keeps a little unsent, so below the link's rate a write waits only for
// its part beyond that (a fifth of the time at nine tenths of 5 Mbit/s):
// waiting that much, the link is near full and the stream does not grow
// into it. A cut waits a second for the last to show, and a measurement
// older than two seconds (a still screen writes nothing) no longer counts.
constexpr float kSendFull = 0.8f;
constexpr float kSendBusy = 0.2f;
constexpr auto kSendCutInterval = 1s;
constexpr auto kSendFresh = 2s;
constexpr float kSendRatioCut = 0.7f;

std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
template <class T>
T sat_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : T(v + 1);
}

// A link that carries the stream in bursts: each large frame (a full-screen
// change) queues for a while, and the delay test that follows it finds the
// link empty again. Its reports alternate bad and good, so no two bad ones
// come in a row; two of the last three bad is trouble as well.
bool bursts_in_trouble(const UserData& u) { return std::popcount(unsigned(u.bad_history & 0b111u)) >= 2; }

// A link whose queue stands at 50 ms or more report after report is full
// too, though no report is bad: the stream just fits, and every frame waits
// behind the ones before it.
constexpr std::uint32_t kQueueExcess = 50;
constexpr std::uint8_t kQueueReports = 3;
bool queue_stands(const UserData& u) { return u.queue_streak >= kQueueReports; }

// A report whose average excess is under this found the link empty.
constexpr std::uint32_t kEmptyExcess = 25;

// What a standing queue costs the rate when the quality cannot shorten it:
// a sixth. A busy screen's stream at 30 fps just fills 5 Mbit/s, and at a
// tenth less the queue stood again at once.
std::uint32_t under_queue(std::uint32_t fps) { return fps - std::max<std::uint32_t>(fps / 6, 1); }

bool in_trouble(const UserData& u) {
  return u.bad_streak >= 2 || u.timeouts >= 2 || bursts_in_trouble(u) || queue_stands(u);
}

void push_bounded(std::deque<std::uint32_t>& q, std::uint32_t v, std::size_t cap) {
  if (q.size() >= cap) q.pop_front();
  q.push_back(v);
}

// The viewer's frame rate goal: its custom rate (30 without one), lowered to
// its auto-adjust rate, within 1..120.
std::uint32_t target_fps(const UserData& u) {
  std::uint32_t t = u.custom_fps.value_or(kDefaultFps);
  if (u.auto_adjust_fps && *u.auto_adjust_fps < t) t = *u.auto_adjust_fps;
  return std::clamp(t, kMinFps, kMaxFps);
}

// The recent delays' average above the viewer's floor delay; a bad value
// while there are none.
std::uint32_t average_excess(const UserData& u) {
  if (u.recent_delays.empty()) return kBadExcess;
  std::uint64_t sum = 0;
  for (auto d : u.recent_delays) sum += d;
  const auto avg = static_cast<std::uint32_t>(sum / u.recent_delays.size());
  return sat_sub(avg, u.base_delay.value_or(0));
}

// Quality bands: a higher base ratio tolerates a lower frame rate.
struct DelayBand {
  std::uint32_t floor_fps;
  std::uint32_t threshold;  // below it a good delay raises the rate by one
};
DelayBand delay_band(float base_ratio) {
  if (base_ratio >= 1.5f) return {8, 16};
  if (base_ratio >= 0.67f) return {10, 20};
  return {12, 24};
}

// What one delay report gives the steps of the rate decision.
struct DelayReport {
  std::uint32_t avg = 0;     // average excess of the recent delays, at least 10
  std::uint32_t excess = 0;  // this delay above the floor delay
  std::uint32_t target = 0;  // target_fps
  std::uint32_t cur = 0;     // the current rate (the start rate before the first report)
  bool braked = false;       // an overdue delay test had braked the rate
  bool can_reduce = false;   // the quality ratio may still go down
  bool overshoots = false;   // the frames come to far more than the bitrate
  bool send_busy = false;    // the host's writes find the link near full
};

// Keeps the last 20 delays and the floor delay; the floor follows a network
// whose floor delay has grown.
void track_base_delay(UserData& u, std::uint32_t delay) {
  push_bounded(u.delays, delay, kDelayWindow);
  u.base_delay = u.base_delay ? std::min(*u.base_delay, delay) : delay;
  if (u.delays.size() != kDelayWindow) return;
  const std::uint32_t m1 = *std::min_element(u.delays.begin(), u.delays.begin() + 10);
  const std::uint32_t m2 = *std::min_element(u.delays.begin() + 10, u.delays.end());
  const std::uint32_t m = std::min(m1, m2);
  if (sat_add(m1, 10) >= m2 && *u.base_delay < m) {
    const std::uint32_t d = m - *u.base_delay;
    *u.base_delay += std::max<std::uint32_t>(std::min<std::uint32_t>(d / 2, 50), 1);
  }
}

// The frame rate the delay zone of the average excess suggests.
std::uint32_t zone_fps(UserData& u, const DelayReport& r, std::uint32_t prev_avg, DelayBand band) {
  const std::uint32_t avg = r.avg, cur = r.cur;
  std::uint32_t z;
  if (avg < kBadExcess) {
    if (avg < 50) {
      u.excellent_count += 1;
      if (u.excellent_count == 3) {
        u.excellent_count = 0;
        z = cur + 5;
      } else {
        z = cur < band.threshold ? cur + 1 : cur;
      }
    } else if (avg < 100) {
      z = (avg < prev_avg && cur < band.threshold) ? cur + 1 : cur;
    } else {
      z = cur;
    }
    z = std::max(z, band.floor_fps);
    u.moderate_count += 1;
    if (u.moderate_count == 3) {
      u.moderate_count = 0;
      z += 1;
    }
    if (avg > 50) u.excellent_count = 0;
    return z;
  }
  const float qf = std::ceil(float(cur) / (float(avg) / 150.f));
  const std::uint32_t q = qf >= 4294967295.f ? std::numeric_limits<std::uint32_t>::max()
                                             : (qf <= 0.f ? 0u : static_cast<std::uint32_t>(qf));
  const auto scaled = static_cast<std::uint32_t>(std::uint64_t(band.floor_fps) * 150 / avg);
  if (avg < 200) {
    z = std::max(q, band.floor_fps);
  } else if (avg < 300) {
    z = std::min(q, band.floor_fps);
  } else if (avg < 600) {
    z = scaled;
  } else {
    z = std::min(q, scaled);
  }
  u.moderate_count = 0;
  u.excellent_count = 0;
  return z;
}

// A delay within bounds: the rate grows by a tenth, by a fifth after three
// good reports, or back to the rate it had before a cut.
std::uint32_t next_fps_on_good(UserData& u, const DelayReport& r, std::uint32_t z, DelayBand band) {
  const std::uint32_t cur = r.cur;
  u.bad_streak = 0;
  u.bad_since_cut = 0;
  // The host's own writes wait for the link: a good delay does not mean room.
  if (r.send_busy) return cur;
  if (r.avg >= kQueueExcess && u.slow_start == 255) {
    // A queue stands: the rate does not grow into it. Once it has stood
    // for three reports and the quality is at its floor (so the quality
    // cannot shorten it), the rate gives up a sixth, down to the band's
    // floor.
    u.queue_streak = std::min<std::uint8_t>(std::uint8_t(u.queue_streak + 1), kQueueReports);
    if (!queue_stands(u) || r.can_reduce) return cur;
    u.queue_streak = 0;
    u.link_filled = true;
    return std::max(under_queue(cur), std::min(band.floor_fps, cur));
  }
  u.queue_streak = 0;
  u.bitrate_reduced = false;
  u.good_streak = std::min<std::uint64_t>(u.good_streak + 1, 3);
  std::uint32_t n = cur + (cur / 10 >= 2 ? cur / 10 : 1);
  if (u.restore_fps && *u.restore_fps > cur) {
    // Back at once only when no late report came among the last eight: a
    // link that was full at the old rate fills again at it (the stream
    // came back to 30 fps two reports after a cut and the queue with it),
    // so there the rate grows a tenth at a time, held by a queue.
    if (u.good_streak >= 2 && (u.bad_history & 0xFEu) == 0) {
      n = std::max(*u.restore_fps, z);
      u.restore_fps.reset();
      u.restore_armed = true;
      u.since_restore = 0;
    }
  } else if (u.good_streak >= 3) {
    u.restore_fps.reset();
    n = std::max(cur + (cur / 5 >= 3 ? cur / 5 : 2), z);
  }
  if (u.link_filled) {
    // The stream filled the link: back at the rate it filled it at, or a
    // tenth at a time, the queue came back within a few reports and stood
    // a second or more. The rate probes upwards by one a report while the
    // link is found empty, and holds on a report that finds some queue.
    if (cur >= r.target) {
      u.link_filled = false;
    } else {
      n = std::min(n, r.avg < kEmptyExcess ? cur + 1 : cur);
    }
  }
  return n;
}

// A delay out of bounds: the rate is cut by half for a very late report (or
// a relapse right after a restore), by a fifth after three bad reports when
// the quality cannot absorb them; otherwise it stays.
std::uint32_t next_fps_on_bad(UserData& u, const DelayReport& r, std::uint32_t z) {
  const std::uint32_t cur = r.cur;
  u.bad_streak = std::min<std::uint64_t>(u.bad_streak + 1, 3);
  u.bad_since_cut = std::min<std::uint8_t>(std::uint8_t(u.bad_since_cut + 1), 3);
  if (u.bitrate_reduced) u.reduce_wait = std::min<std::uint8_t>(std::uint8_t(u.reduce_wait + 1), 2);
  const bool severe = u.restore_armed && u.since_restore < 6 && r.excess >= 600;
  if (u.restore_armed && u.since_restore <= 5 && (u.bad_streak >= 3 || severe)) {
    u.restore_fps = cur - cur / 4;
    u.restore_armed = false;
  }
  if (z >= cur || r.braked) return cur;
  std::uint32_t divisor = 0;
  if (r.excess >= 1000 || severe) {
    divisor = 2;
  } else if (u.bad_since_cut >= 3 && (!r.can_reduce || (u.bitrate_reduced && u.reduce_wait >= 2))) {
    divisor = 5;
  } else if (u.bad_since_cut >= 2 && r.overshoots) {
    // The frames already come to far more than the bitrate: nothing but
    // the frame rate shortens the queue, and each report waited for adds a
    // second of it (a busy screen behind 5 Mbit/s: half a second a report).
    divisor = 5;
  }
  if (divisor == 0) return cur;
  // Late reports in a row: the stream filled the link (a single very late
  // one may be a stall of either end).
  if (u.bad_streak >= 2) u.link_filled = true;
  u.good_streak = 0;
  u.bad_since_cut = 0;
  u.slow_start = 255;
  if (!u.restore_fps) u.restore_fps = cur;
  return std::max(cur - std::max<std::uint32_t>(cur / divisor, 1), z);
}

// Slow start: the rate doubles on every second consecutive eligible report.
std::uint32_t slow_start(UserData& u, const DelayReport& r, std::uint32_t n) {
  if (u.slow_start == 255) return n;
  if (r.braked || r.send_busy || r.cur >= r.target || r.excess > 49) {
    u.slow_start = 255;
    return n;
  }
  const std::uint8_t before = u.slow_start;
  u.slow_start = sat_inc(u.slow_start);
  if (before != 0) {
    n = std::min(std::max(2 * r.cur, n), r.target);
    u.slow_start = n >= r.target ? 255 : 0;
  }
  return n;
}

}  // namespace

float Quality::base_ratio() const {
  switch (kind) {
    case QualityKind::Best: return 1.5f;
    case QualityKind::Balanced: return 0.67f;
    case QualityKind::Low: return 0.5f;
    case QualityKind::Custom: return custom;
  }
  return kDefaultRatio;
}

VideoQos::VideoQos(std::shared_ptr<vexo_common::Clock> clock, OptionReader option)
    : clock_(clock ? std::move(clock) : vexo_common::system_clock()), option_(std::move(option)) {
  if (!option_) option_ = [](const std::string& key) { return vexo_common::config::Config::get_option(key); };
  last_adjust_ = clock_->now();
}

void VideoQos::reset() {
  displays_.clear();
  fps_ = kDefaultFps;
  ratio_ = kDefaultRatio;
  bitrate_ = 0;
  abr_enabled_ = true;
  link_full_ = false;
  last_adjust_ = clock_->now();
}

// ---- derived values -----------------------------------------------------------

Quality VideoQos::latest_quality() const {
  const std::pair<Quality, std::int64_t>* latest = nullptr;
  for (const auto& [id, u] : users_) {
    if (!u.quality) continue;
    if (!latest || u.quality->second >= latest->second) latest = &*u.quality;
  }
  return latest ? latest->first : Quality{};
}

float VideoQos::min_ratio(const Quality& latest) const {
  switch (latest.kind) {
    case QualityKind::Low:
    case QualityKind::Custom: return 0.1f;
    case QualityKind::Best:
      if (bitrate_ == 0) return 0.6f;
      return std::clamp(1000.f * ratio_ / float(bitrate_), 0.2f, 0.6f);
    case QualityKind::Balanced:
      if (bitrate_ == 0) return 0.335f;
      return std::clamp(1000.f * ratio_ / float(bitrate_), 0.1f, 0.335f);
  }
  return 0.1f;
}

bool VideoQos::all_displays_support_changing_quality() const {
  return std::all_of(displays_.begin(), displays_.end(),
                     [](const auto& d) { return d.second.support_changing_quality; });
}

bool VideoQos::encoder_overshoots() const {
  if (bitrate_ == 0) return false;
  return std::any_of(displays_.begin(), displays_.end(),
                     [&](const auto& d) { return double(d.second.sent_rate) > kOvershoot * double(bitrate_); });
}

bool VideoQos::send_busy(const UserData& u, float at_least) const {
  return u.send_busy_at && clock_->now() - *u.send_busy_at < kSendFresh && u.send_busy >= at_least;
}

bool VideoQos::reduction_possible() const {
  // A busy screen at the coarsest quantizer comes to several times the
  // bitrate asked (1080p frames of a scrolled page at 4.8 Mbit/s against
  // 0.7-1.4 asked): the quality cannot go down any further in effect, and
  // the frame rate has to give way, as it does when the ratio is at its
  // floor.
  return abr_enabled_ && !displays_.empty() && all_displays_support_changing_quality() &&
         ratio_ > 1.02f * min_ratio(latest_quality()) && !encoder_overshoots();
}

const UserData* VideoQos::user(std::int32_t id) const {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// ---- connections ------------------------------------------------------------

void VideoQos::on_connection_open(std::int32_t id) {
  UserData u;
  u.connected_at = clock_->now();
  users_.insert_or_assign(id, std::move(u));
  abr_enabled_ = option_("enable-abr") != "N";
}

void VideoQos::on_connection_close(std::int32_t id) {
  users_.erase(id);
  if (users_.empty()) {
    reset();
  } else {
    update_fps();
  }
}

void VideoQos::user_image_quality(std::int32_t id, std::int32_t image_quality, std::int32_t custom_image_quality) {
  auto it = users_.find(id);
  if (it == users_.end()) return;
  Quality q;
  switch (image_quality) {
    case 2: q.kind = QualityKind::Low; break;
    case 3: q.kind = QualityKind::Balanced; break;
    case 4: q.kind = QualityKind::Best; break;
    default: {
      q.kind = QualityKind::Custom;
      const auto v = static_cast<std::uint32_t>(custom_image_quality);
      q.custom = std::clamp(float((v >> 8) & 0xFFF) * 2.f / 100.f, 0.2f, 40.0f);
      break;
    }
  }
  it->second.quality = std::make_pair(q, clock_->unix_ms());
  ratio_ = latest_quality().base_ratio();
}

void VideoQos::user_custom_fps(std::int32_t id, std::int32_t fps) {
  if (fps < std::int32_t(kMinFps) || fps > std::int32_t(kMaxFps)) return;
  auto it = users_.find(id);
  if (it != users_.end()) it->second.custom_fps = std::uint32_t(fps);
}

void VideoQos::user_auto_adjust_fps(std::int32_t id, std::uint32_t fps) {
  if (fps < kMinFps || fps > kMaxFps) return;
  auto it = users_.find(id);
  if (it != users_.end()) it->second.auto_adjust_fps = fps;
}

void VideoQos::user_record(std::int32_t id, bool on) {
  auto it = users_.find(id);
  if (it != users_.end()) it->second.record = on;
}

// ---- frame rate ---------------------------------------------------------------

void VideoQos::update_fps() {
  if (users_.empty()) {
    fps_ = kInitialFps;
    return;
  }
  std::uint32_t ceiling = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t current = std::numeric_limits<std::uint32_t>::max();
  bool fresh = false;
  const Instant now = clock_->now();
  for (const auto& [id, u] : users_) {
    ceiling = std::min(ceiling, target_fps(u));
    current = std::min(current, u.fps.value_or(kInitialFps));
    if (u.connected_at > now || now - u.connected_at < 1s) fresh = true;
  }
  if (fresh) current = std::min(current, kInitialFps);
  fps_ = std::clamp(current, kMinFps, std::max(ceiling, kMinFps));
}

std::uint32_t VideoQos::asked_fps() const {
  if (users_.empty()) return 30;
  std::uint32_t ceiling = std::numeric_limits<std::uint32_t>::max();
  for (const auto& [id, u] : users_) ceiling = std::min(ceiling, target_fps(u));
  return ceiling;
}

void VideoQos::user_network_delay(std::int32_t id, std::uint32_t delay) {
  auto it = users_.find(id);
  if (it == users_.end()) return;
  UserData& u = it->second;

  delay = std::max<std::uint32_t>(delay, 10);
  u.timeouts = 0;
  const bool braked = u.brake_fps.has_value();
  u.brake_fps.reset();
  const std::uint32_t prev_avg = average_excess(u);
  const DelayBand band = delay_band(latest_quality().base_ratio());
  if (!braked) track_base_delay(u, delay);

  push_bounded(u.recent_delays, delay, kRecentWindow);
  DelayReport r;
  r.avg = std::max<std::uint32_t>(average_excess(u), 10);
  r.excess = sat_sub(delay, u.base_delay.value_or(0));
  r.target = target_fps(u);
  r.cur = u.fps ? *u.fps : std::min(r.target, kInitialFps);
  r.braked = braked;

  std::uint32_t z = zone_fps(u, r, prev_avg, band);
  r.can_reduce = reduction_possible();
  r.overshoots = encoder_overshoots();
  r.send_busy = send_busy(u, kSendBusy);
  if (r.can_reduce) z = std::max(z, band.floor_fps);
  z = std::max(z, std::min<std::uint32_t>(r.target, 5));

  if (u.restore_armed) u.since_restore = sat_inc(u.since_restore);
  const bool good = r.excess < kBadExcess;
  u.bad_history = std::uint8_t((u.bad_history << 1) | (good ? 0u : 1u));
  if (!good) u.queue_streak = 0;
  std::uint32_t n = good ? next_fps_on_good(u, r, z, band) : next_fps_on_bad(u, r, z);
  n = slow_start(u, r, n);

  const bool reduce_bitrate =
      r.can_reduce && !u.bitrate_reduced &&
      (good ? queue_stands(u) : (u.bad_streak >= 2 || bursts_in_trouble(u)));
  u.fps = std::clamp(n, kMinFps, r.target);

  NV_TRACE(LOG_TARGET,
           "qos_trace t={} id={} delay={} base={} excess={} avg={} bad={} good={} braked={} fps={} ratio={:.3f} "
           "reduce_bitrate={}",
           clock_->unix_ms(), id, delay, u.base_delay.value_or(0), r.excess, r.avg, u.bad_streak, u.good_streak,
           braked, *u.fps, ratio_, reduce_bitrate);

  link_full_ = link_full_ || in_trouble(u);
  update_fps();
  if (reduce_bitrate && clock_->now() - last_adjust_ >= kAdjustInterval) adjust_ratio(false);
}

void VideoQos::user_delay_response_elapsed(std::int32_t id, std::uint64_t elapsed_ms) {
  if (elapsed_ms <= 2000) return;
  auto it = users_.find(id);
  if (it == users_.end()) return;
  UserData& u = it->second;
  u.timeouts = sat_inc(u.timeouts);
  push_bounded(u.recent_delays, static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed_ms, 0xFFFFFFFFu)),
               kRecentWindow);
  const std::uint32_t target = target_fps(u);
  if (!u.brake_fps) {
    const std::uint32_t b = u.fps ? *u.fps : std::max<std::uint32_t>(std::min(target, kInitialFps), 1);
    u.brake_fps = b;
    u.good_streak = 0;
    u.bad_since_cut = 0;
    u.slow_start = 255;
    if (!u.restore_fps) u.restore_fps = b;
  }
  // Halve once per whole second beyond the first, at most five times.
  const std::uint64_t k = std::min<std::uint64_t>(elapsed_ms / 1000 - 1, 5);
  std::uint32_t next = *u.brake_fps >> k;
  if (next < std::min<std::uint32_t>(target, 5)) next = 5;
  next = std::min({next, target, u.fps.value_or(*u.brake_fps)});
  u.fps = next;
  link_full_ = link_full_ || in_trouble(u);
  NV_TRACE(LOG_TARGET, "qos_trace t={} id={} timeout={} fps={}", clock_->unix_ms(), id, elapsed_ms, next);
  update_fps();
}

void VideoQos::user_send_busy(std::int32_t id, float busy, std::uint32_t carried_kbps) {
  auto it = users_.find(id);
  if (it == users_.end()) return;
  UserData& u = it->second;
  const Instant now = clock_->now();
  u.send_busy = std::isnan(busy) ? 0.f : std::clamp(busy, 0.f, 1.f);
  u.send_busy_at = now;
  if (u.send_busy < kSendFull) return;
  link_full_ = true;
  if (u.send_cut_at && now - *u.send_cut_at < kSendCutInterval) return;
  u.send_cut_at = now;
  const std::uint32_t target = target_fps(u);
  const std::uint32_t cur = u.fps ? *u.fps : std::min(target, kInitialFps);
  // The rest of the start-up is the delay tests' to find; a cut is final.
  u.slow_start = 255;
  if (reduction_possible()) {
    // Smaller frames first: the frame rate stays where the viewer sees it.
    const Quality latest = latest_quality();
    ratio_ = std::clamp(ratio_ * kSendRatioCut, min_ratio(latest), latest.base_ratio());
    for (auto& [name, d] : displays_) d.frames = 0;
    last_adjust_ = now;
  } else {
    // The quality can give no more (or is not the controller's): fewer frames.
    const std::uint32_t floor = std::min<std::uint32_t>(target, 5);
    if (cur > floor) {
      if (!u.restore_fps) u.restore_fps = cur;
      u.link_filled = true;
      u.good_streak = 0;
      u.fps = std::max(cur - std::max<std::uint32_t>(cur / 4, 1), floor);
    }
  }
  NV_TRACE(LOG_TARGET, "qos_trace t={} id={} send_busy={:.2f} carried={} fps={} ratio={:.3f}", clock_->unix_ms(), id,
           u.send_busy, carried_kbps, u.fps.value_or(cur), ratio_);
  update_fps();
}

// ---- quality ratio --------------------------------------------------------------

void VideoQos::adjust_ratio(bool allow_increase) {
  if (!abr_enabled_ || !all_displays_support_changing_quality() || users_.empty()) return;
  std::uint32_t worst = 0;
  for (const auto& [id, u] : users_) worst = std::max(worst, average_excess(u));
  const bool any_trouble =
      std::any_of(users_.begin(), users_.end(), [&](const auto& e) { return in_trouble(e.second); });

  float next;
  // While a viewer's link still holds a queue, or keeps the host's writes
  // waiting, the quality does not grow.
  const bool queued = std::any_of(users_.begin(), users_.end(), [&](const auto& e) {
    return e.second.queue_streak > 0 || send_busy(e.second, kSendBusy);
  });
  if (!any_trouble) {
    if (worst >= kBadExcess || queued) {
      for (auto& [name, d] : displays_) d.frames = 0;
      return;
    }
    const float factor = worst < 50 ? 1.15f : (worst < 100 ? 1.1f : 1.05f);
    next = allow_increase ? ratio_ * factor : ratio_;
  } else {
    float smallest = 1.f;
    for (const auto& [id, u] : users_) {
      if (!in_trouble(u)) continue;
      const std::uint32_t ae = average_excess(u);
      float f;
      if (ae < 200) f = 0.95f;
      else if (ae < 300) f = 0.9f;
      else if (ae < 500) f = u.bad_streak == 3 ? 0.7f : 0.85f;
      else f = u.bad_streak == 3 ? 0.5f : 0.8f;
      smallest = std::min(smallest, f);
    }
    next = ratio_ * smallest;
  }
  // At most 150 bitrate units more per step.
  if (bitrate_ > 0 && ratio_ >= 0.5f) next = std::min(next, ratio_ * float(bitrate_ + 150) / float(bitrate_));
  const Quality latest = latest_quality();
  const float clamped = std::clamp(next, min_ratio(latest), latest.base_ratio());
  if (any_trouble) {
    for (auto& [id, u] : users_) {
      if (!in_trouble(u) || u.bitrate_reduced) continue;
      u.bitrate_reduced = true;
      u.reduce_wait = clamped >= ratio_ ? 2 : 0;
    }
  }
  ratio_ = clamped;
  for (auto& [name, d] : displays_) d.frames = 0;
  last_adjust_ = clock_->now();
}

// ---- video services ---------------------------------------------------------------

void VideoQos::new_display(const std::string& name) { displays_.insert_or_assign(name, DisplayData{}); }

void VideoQos::remove_display(const std::string& name) { displays_.erase(name); }

void VideoQos::set_encoder_info(const std::string& name, bool support_changing_quality, std::uint32_t bitrate) {
  bitrate_ = bitrate;
  auto it = displays_.find(name);
  if (it != displays_.end()) it->second.support_changing_quality = support_changing_quality;
}

void VideoQos::tick(const std::string& name, std::uint64_t frames_sent, std::uint64_t bytes_sent) {
  if (auto it = displays_.find(name); it != displays_.end()) {
    DisplayData& d = it->second;
    d.frames += frames_sent;
    const Instant now = clock_->now();
    if (d.last_tick && now > *d.last_tick) {
      // The bitrate's unit is kbit/s.
      const double secs = std::chrono::duration<double>(now - *d.last_tick).count();
      d.sent_rate = static_cast<std::uint32_t>(std::min(double(bytes_sent) * 8 / 1000 / secs, 4.0e9));
    }
    d.last_tick = now;
  }
  update_fps();
  if (abr_enabled_ && all_displays_support_changing_quality()) {
    if (clock_->now() - last_adjust_ >= kAdjustInterval) {
      const bool allow_increase =
          std::any_of(displays_.begin(), displays_.end(), [](const auto& d) { return d.second.frames >= 6; });
      adjust_ratio(allow_increase);
    }
  } else {
    ratio_ = latest_quality().base_ratio();
  }
}

std::chrono::nanoseconds VideoQos::spf() const {
  const std::uint32_t fps = (fps_ >= kMinFps && fps_ <= kMaxFps) ? fps_ : kDefaultFps;
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

float VideoQos::ratio() {
  if (!(ratio_ >= kMinQualityRatio && ratio_ <= kMaxQualityRatio)) ratio_ = kDefaultRatio;
  return ratio_;
}

bool VideoQos::need_record() const {
  return std::any_of(users_.begin(), users_.end(), [](const auto& e) { return e.second.record; });
}

void apply_user_options(VideoQos& qos, std::int32_t id, const jqb::OptionMessage& options) {
  const std::int32_t q = options.image_quality();
  if (q != jqb::ImageQuality::NotSet || options.custom_image_quality() > 0 || options.custom_fps() > 0) {
    NV_INFO(LOG_TARGET, "viewer {} asks image quality {}, custom quality {}, custom fps {}", id, q,
            options.custom_image_quality(), options.custom_fps());
  }
  if (q == jqb::Low || q == jqb::Balanced || q == jqb::Best) {
    qos.user_image_quality(id, q, options.custom_image_quality());
  } else if (q == jqb::ImageQuality::NotSet && options.custom_image_quality() > 0) {
    // A bare value of 2, 3 or 4 names Low, Balanced or Best; any other value
    // carries a custom ratio in its upper bits.
    qos.user_image_quality(id, options.custom_image_quality(), options.custom_image_quality());
  }
  if (options.custom_fps() > 0) qos.user_custom_fps(id, options.custom_fps());
}

LockedVideoQos& VIDEO_QOS() {
  static LockedVideoQos qos;
  return qos;
}

}  // namespace server::video_qos
