#include "server/video_service.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <span>
#include <thread>
#include <utility>

#include "message.pb.h"
#include "scrap/common/capture.h"
#include "scrap/common/convert.h"
#include "scrap/common/hwcodec.h"
#include "server/display_service.h"
#include "server/privacy_mode.h"
#include "server/registry.h"
#include "server/video_qos.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::video_service {

namespace {

using namespace std::chrono_literals;
using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
using scrap::codec::EncoderConfig;
using scrap::codec::EncoderInput;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

constexpr auto kFetchWaitLimit = 3000ms;
constexpr auto kFetchWaitCycle = 300ms;
constexpr std::int64_t kDisplayCheckMs = 1000;
constexpr std::uint64_t kMaxRefeeds = 10;
constexpr std::uint32_t kRecordKeyframeInterval = 240;

class SystemVideoClock final : public VideoClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override {
    return cv.wait_for(lk, timeout, ready);
  }
};

template <class F>
auto with_qos(F&& f) {
  auto& q = video_qos::VIDEO_QOS();
  std::lock_guard lk(q.lock);
  return f(q.value);
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool has_encoded_frames(const jqb::VideoFrame& f) {
  switch (f.union_case()) {
    case jqb::VideoFrame::kVp9S: return f.vp9s().frames_size() > 0;
    case jqb::VideoFrame::kVp8S: return f.vp8s().frames_size() > 0;
    case jqb::VideoFrame::kAv1S: return f.av1s().frames_size() > 0;
    case jqb::VideoFrame::kH264S: return f.h264s().frames_size() > 0;
    case jqb::VideoFrame::kH265S: return f.h265s().frames_size() > 0;
    default: return false;
  }
}

SharedMessage frame_message(jqb::VideoFrame frame, std::size_t index) {
  auto msg = std::make_shared<jqb::Message>();
  *msg->mutable_video_frame() = std::move(frame);
  msg->mutable_video_frame()->set_display(static_cast<std::int32_t>(index));
  return msg;
}

unsigned logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }

// Physical cores as /proc/cpuinfo counts them (distinct physical id and core
// id pairs); the logical count when it says nothing.
unsigned physical_cpus() {
  static const unsigned n = [] {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, phys;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      const auto key_end = line.find_last_not_of(" \t", colon - 1);
      const std::string key = key_end == std::string::npos ? std::string() : line.substr(0, key_end + 1);
      const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
      if (key == "physical id") phys = value;
      if (key == "core id") cores.emplace(phys, value);
    }
    return cores.empty() ? logical_cpus() : unsigned(cores.size());
  }();
  return n;
}

// Lets a repeated log line through at most once a minute, with the count of
// the occurrences since the last one.
struct RateLimiter {
  std::mutex lock;
  std::uint64_t count = 0;
  std::optional<Instant> last;
  std::optional<std::uint64_t> tick(Instant now) {
    std::lock_guard lk(lock);
    ++count;
    if (last && now - *last < 60s) return std::nullopt;
    last = now;
    return std::exchange(count, 0);
  }
};
RateLimiter& NO_OUTPUT_LIMITER() {
  static RateLimiter l;
  return l;
}
RateLimiter& FAILURE_LIMITER() {
  static RateLimiter l;
  return l;
}

// What one run captures from, as it was when the run built it.
struct CaptureTarget {
  std::unique_ptr<scrap::Capturer> capturer;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t source_count = 0;
  std::size_t current = 0;
  std::int32_t privacy_owner = 0;
};

// Undoes a run's registrations on every way out of it.
class StopGuard {
 public:
  StopGuard(std::string name, SourceKey key) : name_(std::move(name)), key_(key) {}
  ~StopGuard() {
    NV_INFO(LOG_TARGET, "stop video service: {}", name_);
    with_qos([&](video_qos::VideoQos& q) { q.remove_display(name_); });
    auto& w = WAITING_CONNECTIONS();
    std::lock_guard lk(w.lock);
    w.value.erase(key_);
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  std::string name_;
  SourceKey key_;
};

Result<CaptureTarget> build_capture_target(std::size_t index, VideoSource source) {
  if (source == VideoSource::Camera) {
    const auto cameras = display_service::camera_displays();
    if (index >= cameras.size()) {
      return Err(fmt::format("Failed to get camera {}, cameras len: {}", index, cameras.size()));
    }
    return Err(fmt::format("Failed to open camera {}: this build has no camera capture", index));
  }
  if (!IS_X11()) return Err("Failed to create capturer: this build has no Wayland capture");
  auto displays = scrap::CaptureDisplay::all();
  if (!displays) return Err(displays.error().to_string());
  const std::size_t n = displays->size();
  if (index >= n) return Err(fmt::format("Failed to get display {}, displays len: {}", index, n));
  scrap::CaptureDisplay display = std::move((*displays)[index]);
  displays->clear();
  CaptureTarget t;
  t.x = display.x();
  t.y = display.y();
  t.width = display.width();
  t.height = display.height();
  NV_DEBUG(LOG_TARGET, "#displays={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}", n,
           index, t.x, t.y, t.width, t.height, physical_cpus(), logical_cpus(), display.name());
  const std::int32_t p = privacy_mode::get_privacy_mode_conn_id().value_or(0);
  NV_DEBUG(LOG_TARGET, "Try create capturer with capturer privacy mode id {}", p);
  if (p != 0) NV_INFO(LOG_TARGET, "In privacy mode, the peer side cannot watch the screen");
  NV_DEBUG(LOG_TARGET, "Create capturer from scrap");
  auto capturer = scrap::Capturer::create(std::move(display));
  if (!capturer) return Err("Failed to create capturer: " + capturer.error().to_string());
  t.capturer = std::move(capturer.value());
  t.source_count = n;
  t.current = index;
  t.privacy_owner = p;
  return t;
}

// The captured display's geometry or the number of displays changed: the
// viewers are told the new geometry and the run restarts ("SWITCH").
Status check_display_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index, const CaptureTarget& target,
                             bool refresh) {
  if (!IS_X11()) return Ok();
  if (refresh) {
    if (auto displays = scrap::CaptureDisplay::all()) display_service::check_update_displays(*displays);
  }
  std::optional<jqb::DisplayInfo> changed;
  {
    auto& s = display_service::SYNC_DISPLAYS();
    std::lock_guard lk(s.lock);
    if (index >= s.displays.size()) return Ok();
    const auto& d = s.displays[index];
    if (s.displays.size() != target.source_count || d.x() != target.x || d.y() != target.y ||
        std::uint32_t(d.width()) != target.width || std::uint32_t(d.height()) != target.height) {
      changed = d;
    }
  }
  if (!changed) return Ok();
  NV_INFO(LOG_TARGET, "Display {} changed", changed->ShortDebugString());
  auto m = display_service::switch_display_msg(index, *changed, false);
  if (!m) return Ok();
  const SharedMessage msg = std::make_shared<jqb::Message>(std::move(*m));
  core->broadcast(msg);
  (void)ServiceCore::snapshot(core, [&](NewSubscribers& waiting) {
    waiting.send_to_new_subscribers(msg);
    return Ok();
  });
  return Err(SWITCH);
}

// Another connection took privacy mode (or gave it up): the run restarts.
Status check_privacy_mode_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                  const CaptureTarget& target) {
  const std::int32_t p = privacy_mode::get_privacy_mode_conn_id().value_or(0);
  if (p == target.privacy_owner) return Ok();
  if (p != 0) {
    auto notice = std::make_shared<jqb::Message>();
    notice->mutable_misc()->mutable_back_notification()->set_privacy_mode_state(jqb::BackNotification::PrvOnByOther);
    core->send_to_others(notice, p);
  }
  NV_INFO(LOG_TARGET, "switch due to privacy mode changed");
  (void)check_display_changed(core, index, target, true);
  return Err(SWITCH);
}

struct Delivery {
  bool first = true;        // no encode attempt yet in this run
  bool frame_sent = false;  // a frame was encoded in this run
  std::uint64_t failures = 0;
};

struct SendResult {
  std::set<std::int32_t> ids;
  bool no_output = false;
};

// Admits new viewers, encodes one input and sends the frame to the viewers.
Result<SendResult> encode_and_send(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                   const EncoderInput& input, std::int64_t ms, Encoder& encoder, Delivery& d) {
  auto st = ServiceCore::snapshot(core, [](NewSubscribers& waiting) -> Status {
    if (!waiting.has_live_subscribers()) return Ok();
    // Everybody starts over with a new encoder, so the newcomer's first frame
    // is a key frame.
    NV_INFO(LOG_TARGET, "switch due to new subscriber");
    return Err(SWITCH);
  });
  if (!st) return st.err();
  const bool first = std::exchange(d.first, false);
  auto frame = encoder.encode_frame(input, ms);
  if (frame) {
    d.failures = 0;
    d.frame_sent = true;
    return SendResult{core->broadcast_with_ids(frame_message(std::move(*frame), index)), false};
  }
  const std::string e = frame.error();
  ++d.failures;
  NV_ERROR(LOG_TARGET, "encode fail: {}, times: {}", e, d.failures);
  if ((first && (d.failures >= 3 || encoder.is_latency_free())) || (!first && d.failures >= 3)) {
    d.failures = 0;
    if (encoder.is_hardware()) {
      encoder.disable();
      NV_ERROR(LOG_TARGET, "switch due to encoding fails, first frame: {}, error: {}", first, e);
      return Err(SWITCH);
    }
  }
  if (e == "ENCODE_NEED_SWITCH") {
    encoder.disable();
    NV_ERROR(LOG_TARGET, "switch due to encoder need switch");
    return Err(SWITCH);
  }
  return SendResult{{}, scrap::codec::is_no_output(e)};
}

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

  void on_real_frame() {
    armed = false;
    refreshes = 0;
    budget = 0;
    attempts = 0;
  }
};

bool is_h26x_or_unknown(CodecFormat f) {
  return f == CodecFormat::H264 || f == CodecFormat::H265 || f == CodecFormat::Unknown;
}
bool is_vpx(CodecFormat f) { return f == CodecFormat::VP8 || f == CodecFormat::VP9; }

}  // namespace

// ---- names, clock ---------------------------------------------------------------------

const char* video_source_name(VideoSource s) { return s == VideoSource::Camera ? "Camera" : "Monitor"; }

std::string service_name(VideoSource kind, std::size_t index) {
  return std::string(kind == VideoSource::Camera ? CAMERA_SERVICE_PREFIX : VIDEO_SERVICE_PREFIX) +
         std::to_string(index);
}

VideoClock::~VideoClock() = default;

std::shared_ptr<VideoClock> system_video_clock() {
  static const std::shared_ptr<VideoClock> clock = std::make_shared<SystemVideoClock>();
  return clock;
}

// ---- fetch notices ------------------------------------------------------------------

void FetchChannel::send(FetchNotice notice) {
  {
    std::lock_guard lk(lock_);
    queue_.push_back(notice);
  }
  cv_.notify_all();
}

std::vector<FetchNotice> FetchChannel::recv(VideoClock& clock, std::chrono::nanoseconds timeout) {
  std::lock_guard borrow(recv_lock_);
  std::unique_lock lk(lock_);
  clock.wait_for(lk, cv_, timeout, [this] { return !queue_.empty(); });
  std::vector<FetchNotice> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

std::size_t FetchChannel::pending() {
  std::lock_guard lk(lock_);
  return queue_.size();
}

FetchNoticeChannels& FETCH_NOTICE_CHANNELS() {
  static FetchNoticeChannels value;
  return value;
}

std::shared_ptr<FetchChannel> fetch_channel(const SourceKey& key, bool create) {
  auto& c = FETCH_NOTICE_CHANNELS();
  std::lock_guard lk(c.lock);
  auto it = c.value.find(key);
  if (it != c.value.end()) return it->second;
  if (!create) return nullptr;
  auto ch = std::make_shared<FetchChannel>();
  c.value.emplace(key, ch);
  return ch;
}

WaitingConnections& WAITING_CONNECTIONS() {
  static WaitingConnections value;
  return value;
}

void notify_video_frame_fetched(std::int32_t conn_id, std::optional<Instant> sent) {
  std::vector<SourceKey> keys;
  {
    auto& w = WAITING_CONNECTIONS();
    std::lock_guard lk(w.lock);
    for (const auto& [key, ids] : w.value) {
      if (ids.contains(conn_id)) keys.push_back(key);
    }
  }
  for (const auto& key : keys) {
    if (auto ch = fetch_channel(key, false)) ch->send({conn_id, sent});
  }
}

void notify_video_frame_fetched_by_display(VideoSource kind, std::size_t index, std::int32_t conn_id,
                                           std::optional<Instant> sent) {
  if (auto ch = fetch_channel({kind, index}, false)) ch->send({conn_id, sent});
}

void wait_frame_fetched(const SourceKey& key, const std::set<std::int32_t>& waiting, std::chrono::nanoseconds timeout,
                        std::set<std::int32_t>& fetched, VideoClock& clock) {
  if (waiting.empty()) return;
  auto ch = fetch_channel(key, false);
  if (!ch) return;
  for (const auto& notice : ch->recv(clock, timeout)) {
    fetched.insert(notice.conn_id);
    if (notice.sent) {
      const auto now = std::chrono::steady_clock::now();
      const float secs = now > *notice.sent ? std::chrono::duration<float>(now - *notice.sent).count() : 0.f;
      NV_TRACE(LOG_TARGET, "Channel recv latency: {}", secs);
    }
  }
}

void set_waiting_connections(WaitingState& state, Instant sent, const std::set<std::int32_t>& ids) {
  if (ids.empty()) return;
  state.ids = ids;
  state.sent = sent;
  auto& w = WAITING_CONNECTIONS();
  std::lock_guard lk(w.lock);
  w.value.insert_or_assign(state.key, ids);
}

// ---- screenshots ------------------------------------------------------------------------

ScreenshotRequests& SCREENSHOT_REQUESTS() {
  static ScreenshotRequests value;
  return value;
}

void set_take_screenshot(bool is_camera, std::size_t index, std::string sid, MessageSender tx) {
  auto& r = SCREENSHOT_REQUESTS();
  std::lock_guard lk(r.lock);
  r.value.insert_or_assign(SourceKey{is_camera ? VideoSource::Camera : VideoSource::Monitor, index},
                           ScreenshotRequest{std::move(sid), std::move(tx), false});
}

// ---- encoder ---------------------------------------------------------------------------------

Result<EncoderBundle> create_encoder(std::uint32_t width, std::uint32_t height, const std::string& name,
                                     bool viewer_record, bool record_incoming, float ratio, bool is_camera,
                                     std::size_t display) {
  using namespace scrap::codec;
  (void)name;
  (void)is_camera;
  (void)display;
  const bool record = viewer_record || record_incoming;
  std::optional<std::uint32_t> keyframe_interval;
  if (record) keyframe_interval = kRecordKeyframeInterval;
  auto vpx = [&](VpxCodec codec) -> EncoderConfig {
    return VpxEncoderConfig{width, height, ratio, codec, keyframe_interval};
  };
  EncoderConfig config;
  const CodecFormat negotiated = Encoder::negotiated_format();
  switch (negotiated) {
    case CodecFormat::VP8: config = vpx(VpxCodec::VP8); break;
    case CodecFormat::VP9: config = vpx(VpxCodec::VP9); break;
    case CodecFormat::AV1: config = AomEncoderConfig{width, height, ratio, keyframe_interval}; break;
    case CodecFormat::H264:
    case CodecFormat::H265:
      if (auto hw = scrap::hwcodec::HwRamEncoder::try_get(negotiated)) {
        config = HwRamEncoderConfig{hw->name, hw->mc_name, width, height, ratio, keyframe_interval};
      } else {
        config = vpx(VpxCodec::VP9);
      }
      break;
    default: config = vpx(VpxCodec::VP9); break;
  }
  Encoder::set_fallback(config);
  const CodecFormat current = Encoder::negotiated_format();
  // Recording incoming sessions on the host needs the codec layer's recorder,
  // which this build does not have: nothing is recorded.
  const bool i444 = Encoder::use_i444(config);
  auto encoder = Encoder::create(config, i444);
  if (!encoder) return encoder.err();
  return EncoderBundle{std::move(*encoder), std::move(config), i444, current};
}

int driver_class(const EncoderConfig& config) {
  const auto* hw = std::get_if<scrap::codec::HwRamEncoderConfig>(&config);
  if (!hw) return 6;
  const std::string& n = hw->name;
  if (n == "h264_nvenc" || n == "hevc_nvenc") return 0;
  if (n == "h264_qsv" || n == "hevc_qsv") return 1;
  if (n == "h264_amf" || n == "hevc_amf") return 2;
  if (n == "h264_vaapi") return 3;
  if (n == "hevc_videotoolbox") return 4;
  if (n == "h264_mediacodec" || n == "hevc_mediacodec") return 5;
  return 6;
}

std::uint64_t refresh_budget(CodecFormat codec, float q, int driver) {
  // Columns: q >= 1.5, 0.67 <= q < 1.5, 0.5 <= q < 0.67, q < 0.5.
  const int col = q >= 1.5f ? 0 : (q >= 0.67f ? 1 : (q >= 0.5f ? 2 : 3));
  static constexpr std::uint64_t vp8[4] = {30, 20, 20, 20};
  static constexpr std::uint64_t vp9[4] = {20, 20, 20, 40};
  static constexpr std::uint64_t other_hw[4] = {30, 60, 60, 90};
  static constexpr std::uint64_t h264[6][4] = {{30, 60, 50, 80},   {110, 130, 70, 80}, {110, 170, 150, 150},
                                               {60, 90, 100, 150}, {30, 60, 60, 90},   {10, 20, 20, 50}};
  static constexpr std::uint64_t h265[6][4] = {{30, 60, 90, 160}, {30, 30, 30, 150}, {120, 200, 200, 200},
                                               {30, 60, 60, 90},  {90, 50, 90, 90},  {20, 20, 20, 90}};
  const bool known = driver >= 0 && driver < 6;
  switch (codec) {
    case CodecFormat::VP8: return vp8[col];
    case CodecFormat::VP9: return vp9[col];
    case CodecFormat::H264: return known ? h264[driver][col] : other_hw[col];
    case CodecFormat::H265: return known ? h265[driver][col] : other_hw[col];
    default: return 0;
  }
}

// ---- the service -------------------------------------------------------------------------------

Status run(const std::shared_ptr<ServiceCore>& core, std::size_t index, VideoSource source,
           const VideoServiceOptions& options) {
  VideoClock& clock = options.clock ? *options.clock : *system_video_clock();
  auto option = [&](const std::string& key) {
    return options.option ? options.option(key) : vexo_common::config::Config::get_option(key);
  };
  const std::string name = core->name;
  const bool camera = source == VideoSource::Camera;
  const SourceKey key{source, index};
  NV_INFO(LOG_TARGET, "new video service: {}", name);
  with_qos([&](video_qos::VideoQos& q) { q.new_display(name); });
  StopGuard guard(name, key);

  auto built = build_capture_target(index, source);
  if (!built) return built.err();
  CaptureTarget target = std::move(*built);

  auto spf = with_qos([](video_qos::VideoQos& q) { return q.spf(); });
  float quality = with_qos([](video_qos::VideoQos& q) { return q.ratio(); });
  const bool record_incoming = option("allow-auto-record-incoming") == "Y";
  const bool record_at_start = with_qos([](video_qos::VideoQos& q) { return q.need_record(); });

  auto bundle =
      create_encoder(target.width, target.height, name, record_at_start, record_incoming, quality, camera, index);
  if (!bundle) {
    NV_ERROR(LOG_TARGET, "Failed to create encoder: {}, fallback to VP9", bundle.error());
    Encoder::set_fallback(
        scrap::codec::VpxEncoderConfig{target.width, target.height, quality, scrap::codec::VpxCodec::VP9, {}});
    bundle =
        create_encoder(target.width, target.height, name, record_at_start, record_incoming, quality, camera, index);
    if (!bundle) return bundle.err();
  }
  Encoder& encoder = bundle->encoder;
  const CodecFormat codec = bundle->format;
  {
    const bool can_change = encoder.can_change_quality();
    const std::uint32_t bitrate = encoder.bitrate();
    with_qos([&](video_qos::VideoQos& q) { q.set_encoder_info(name, can_change, bitrate); });
  }
  NV_INFO(LOG_TARGET, "initial quality: {}", quality);

  // A refresh asked for before this run is satisfied by the run itself.
  if (core->get_option("refresh") == "1") core->set_option("refresh", "0");

  const Instant run_start = clock.now();
  Instant last_tick = run_start;
  Instant last_display_check = run_start;
  std::uint64_t frames_since_tick = 0;
  WaitingState waiting{{}, key, run_start};
  Delivery delivery;
  const int driver = driver_class(bundle->config);
  RefreshState still;
  std::vector<std::uint8_t> yuv, mid;  // kept for the run: frames are converted without allocating

  for (;;) {
    if (!core->ok()) return Ok();

    // A new ratio is applied in place when the encoder can.
    spf = with_qos([](video_qos::VideoQos& q) { return q.spf(); });
    const float r = with_qos([](video_qos::VideoQos& q) { return q.ratio(); });
    if (r != quality || std::isnan(r) || std::isnan(quality)) {
      quality = r;
      if (encoder.can_change_quality()) {
        if (auto st = encoder.set_quality(r); !st) {
          NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", st.error(), LOG_TARGET, __FILE__, __LINE__);
        }
        const std::uint32_t bitrate = encoder.bitrate();
        with_qos([&](video_qos::VideoQos& q) { q.store_bitrate(bitrate); });
      } else {
        const bool keep = with_qos([](video_qos::VideoQos& q) {
          return (q.abr_enabled() && q.all_displays_support_changing_quality()) ||
                 q.latest_quality().kind == video_qos::QualityKind::Custom;
        });
        if (!keep) {
          NV_INFO(LOG_TARGET, "switch to change quality");
          return Err(SWITCH);
        }
      }
    }
    if (with_qos([](video_qos::VideoQos& q) { return q.need_record(); }) != record_at_start) {
      NV_INFO(LOG_TARGET, "switch due to record changed");
      return Err(SWITCH);
    }
    if (const Instant now = clock.now(); now - last_tick > 1s) {
      last_tick = now;
      with_qos([&](video_qos::VideoQos& q) { q.tick(name, frames_since_tick); });
      frames_since_tick = 0;
    }
    if (core->get_option("refresh") == "1") {
      if (!camera) (void)check_display_changed(core, index, target, true);
      NV_INFO(LOG_TARGET, "switch to refresh");
      return Err(SWITCH);
    }
    if (const CodecFormat negotiated = Encoder::negotiated_format(); negotiated != codec) {
      NV_INFO(LOG_TARGET, "switch due to codec changed, {} -> {}", scrap::codec::codec_format_name(codec),
              scrap::codec::codec_format_name(negotiated));
      return Err(SWITCH);
    }
    if (Encoder::use_i444(bundle->config) != bundle->i444) {
      NV_INFO(LOG_TARGET, "switch due to i444 changed");
      return Err(SWITCH);
    }

    Instant pass_start;
    if (camera) {
      pass_start = clock.now();
    } else {
      if (auto st = check_privacy_mode_changed(core, index, target); !st) return st;
      pass_start = clock.now();
      if (whole_ms(pass_start - last_display_check) > kDisplayCheckMs) {
        last_display_check = pass_start;
        if (auto st = check_display_changed(core, index, target, false); !st) return st;
      }
    }

    waiting.ids.clear();
    const std::int64_t ms = whole_ms(clock.now() - run_start);

    auto frame = target.capturer->frame(spf);
    if (!frame && frame.error().is_would_block()) {
      // Nothing new on the screen: re-feed an encoder that holds frames back,
      // then refine the still picture within the codec's budget.
      const std::span<const std::uint8_t> saved(yuv.data(), still.saved_len);
      if (!encoder.is_latency_free() && still.saved_len > 0 && still.refeeds < kMaxRefeeds) {
        auto sent = encode_and_send(core, index, saved, ms, encoder, delivery);
        if (!sent) return sent.err();
        still.last_sent = clock.now();
        if (!sent->ids.empty()) {
          still.armed = true;
          still.failures = 0;
        }
        ++still.refeeds;
        set_waiting_connections(waiting, pass_start, sent->ids);
        ++frames_since_tick;
      }
      const auto spf_min = spf >= 1s ? spf : std::max<std::chrono::nanoseconds>(spf, 33'333'333ns);
      still.budget = std::max(still.budget, refresh_budget(codec, quality, driver));
      const bool eligible = codec != CodecFormat::AV1 && !camera && still.armed &&
                            !(still.failures >= 3 && is_h26x_or_unknown(codec)) && still.attempts <= 99 &&
                            still.refreshes < still.budget;
      std::chrono::nanoseconds gap = spf_min;
      if (!(is_h26x_or_unknown(codec) && (still.refreshes != 0 || still.attempts != 0)) && spf < 1s) {
        gap = std::max<std::chrono::nanoseconds>(spf_min, 100ms);
      }
      if (eligible && still.saved_len > 0 && clock.now() - still.last_sent >= gap) {
        auto st = ServiceCore::snapshot(core, [](NewSubscribers& w) -> Status {
          return w.has_live_subscribers() ? Status(Err(SWITCH)) : Ok();
        });
        if (!st) return st;
        auto refreshed = encoder.encode_frame(saved, ms);
        still.last_sent = is_vpx(codec) ? clock.now() : pass_start;
        if (refreshed && !has_encoded_frames(*refreshed)) {
          ++still.attempts;
        } else if (!refreshed) {
          ++still.attempts;
          ++still.failures;
          const std::string& e = refreshed.error();
          if (scrap::codec::is_no_output(e)) {
            if (auto n = NO_OUTPUT_LIMITER().tick(clock.now())) {
              if (*n > 1) NV_TRACE(REFRESH_LOG_TARGET, "static refresh produced no output: {} (x{})", e, *n);
              else NV_TRACE(REFRESH_LOG_TARGET, "static refresh produced no output: {}", e);
            }
          } else if (auto n = FAILURE_LIMITER().tick(clock.now())) {
            if (*n > 1) NV_DEBUG(REFRESH_LOG_TARGET, "static refresh failed ({}): {} (x{})", still.failures, e, *n);
            else NV_DEBUG(REFRESH_LOG_TARGET, "static refresh failed ({}): {}", still.failures, e);
          }
        } else {
          ++still.refreshes;
          still.failures = 0;
          set_waiting_connections(waiting, pass_start,
                                  core->broadcast_with_ids(frame_message(std::move(*refreshed), index)));
        }
      }
    } else if (!frame) {
      if (camera) return Err(frame.error().to_string());
      if (auto st = check_display_changed(core, index, target, true); !st) return st;
      return Err(frame.error().to_string());
    } else if (frame->data == nullptr || frame->size == 0) {
      still.refeeds = 0;
    } else {
      auto size = scrap::convert::convert_to_yuv(*frame, encoder.yuv_format(), yuv, mid);
      if (!size) return size.err();
      still.saved_len = *size;
      still.on_real_frame();
      auto sent =
          encode_and_send(core, index, std::span<const std::uint8_t>(yuv.data(), *size), ms, encoder, delivery);
      if (!sent) return sent.err();
      still.last_sent = clock.now();
      if (!sent->ids.empty()) {
        still.armed = true;
        still.failures = 0;
      } else if (is_vpx(codec)) {
        still.armed = sent->no_output;
      }
      set_waiting_connections(waiting, pass_start, sent->ids);
      ++frames_since_tick;
      still.refeeds = 0;
    }

    // Flow control: wait until every viewer that got the frame passed it on.
    std::set<std::int32_t> fetched;
    const Instant wait_start = clock.now();
    while (clock.now() - wait_start < kFetchWaitLimit) {
      if (!camera) {
        if (auto st = check_privacy_mode_changed(core, index, target); !st) return st;
      }
      wait_frame_fetched(key, waiting.ids, kFetchWaitCycle, fetched, clock);
      if (fetched.size() >= waiting.ids.size()) break;
    }
    {
      auto& w = WAITING_CONNECTIONS();
      std::lock_guard lk(w.lock);
      w.value.erase(key);
    }
    const Instant now = clock.now();
    const auto elapsed = now > pass_start ? now - pass_start : std::chrono::steady_clock::duration::zero();
    NV_TRACE(LOG_TARGET, "{} {}", now.time_since_epoch().count(), elapsed.count());
    if (elapsed < spf) clock.sleep_for(spf - elapsed);
  }
}

std::unique_ptr<CoreService> new_video_service(bool is_camera, std::size_t index, VideoServiceOptions options) {
  const VideoSource source = is_camera ? VideoSource::Camera : VideoSource::Monitor;
  (void)fetch_channel({source, index}, true);
  if (!options.clock) options.clock = system_video_clock();
  return CoreService::start(service_name(source, index), true,
                            [index, source, options](std::shared_ptr<ServiceCore> core) {
                              return run(core, index, source, options);
                            });
}

void ensure_video_service(Server& server, bool is_camera, std::size_t index) {
  const std::string name = service_name(is_camera ? VideoSource::Camera : VideoSource::Monitor, index);
  if (server.services.contains(name)) return;
  server.add_service(new_video_service(is_camera, index));
}

}  // namespace server::video_service
