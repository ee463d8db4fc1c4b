#include "server/services/video_service.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "base/protos/log_text.h"
#include "message.pb.h"
#include "scrap/camera/camera.h"
#include "scrap/common/capture.h"
#include "scrap/common/codec_speed.h"
#include "scrap/common/convert.h"
#include "scrap/common/aomcodec.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/vpxcodec.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/services/privacy_mode.h"
#include "server/services/registry.h"
#include "server/services/screenshot.h"
#include "server/services/video_qos.h"
#include "server/backends/wayland/capture_glue.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/thread.h"

namespace server::video_service {

namespace {

using namespace std::chrono_literals;
using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
using scrap::codec::EncoderConfig;
using scrap::codec::EncoderInput;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

constexpr auto kFetchWaitLimit = 3000ms;
constexpr auto kFetchWaitCycle = 300ms;
constexpr std::int64_t kDisplayCheckMs = 1000;
constexpr std::uint64_t kMaxRefeeds = 10;
// How many times a still picture the encoder gave no frame for is encoded
// again, one a pass, before only the refreshes are left to bring it.
constexpr std::uint64_t kMaxResends = 30;
// How long a capture waits for a change once a still screen needs nothing
// more (no re-feed, no refresh left): a change still wakes it at once, and
// the run's other checks come 4 times a second instead of every frame period.
constexpr auto kStillCaptureWait = 250ms;
constexpr std::uint32_t kRecordKeyframeInterval = 240;

// The end of a run whose capturer or encoder no longer fits: the worker
// starts a new one.
Err need_switch() { return Err(ErrorKind::NeedSwitch, "SWITCH"); }

template <class F>
auto with_qos(F&& f) {
  return video_qos::VIDEO_QOS().with(std::forward<F>(f));
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t timeline_us(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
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
    WAITING_CONNECTIONS().with([&](auto& w) { w.erase(key_); });
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  std::string name_;
  SourceKey key_;
};

Result<CaptureTarget> build_capture_target(std::size_t index, VideoSource source, scrap::SharedCapture* shared) {
  if (source == VideoSource::Camera) {
    const auto cameras = display_service::camera_displays();
    if (index >= cameras.size()) {
      return Err(fmt::format("Failed to get camera {}, cameras len: {}", index, cameras.size()));
    }
    // The camera the list was made from (a host with only video3 has it as
    // camera 0 of the list).
    const auto which = scrap::camera::camera_index_at(index).value_or(
        scrap::camera::CameraIndex{static_cast<std::uint32_t>(index)});
    auto camera = scrap::camera::create_camera(which);
    if (!camera) return camera.err();
    const auto& d = cameras[index];
    CaptureTarget t;
    t.capturer = std::make_unique<scrap::camera::CameraCapturer>(std::move(camera.value()));
    t.x = d.x();
    t.y = d.y();
    t.width = static_cast<std::uint32_t>(d.width());
    t.height = static_cast<std::uint32_t>(d.height());
    t.source_count = cameras.size();
    t.current = index;
    t.privacy_owner = privacy_mode::get_privacy_mode_conn_id().value_or(0);
    NV_DEBUG(LOG_TARGET, "#cameras={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}",
             t.source_count, index, t.x, t.y, t.width, t.height, physical_cpus(), logical_cpus(), d.name());
    return t;
  }
  if (auto w = shared ? shared->display(index) : std::nullopt) {
    if (!*w) return w->err();
    auto& c = w->value();
    CaptureTarget t;
    t.capturer = std::move(c.capturer);
    t.x = c.x;
    t.y = c.y;
    t.width = c.width;
    t.height = c.height;
    t.source_count = c.display_count;
    t.current = c.current;
    t.privacy_owner = privacy_mode::get_privacy_mode_conn_id().value_or(0);
    NV_DEBUG(LOG_TARGET, "#displays={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}", t.source_count,
             index, t.x, t.y, t.width, t.height, physical_cpus(), logical_cpus());
    return t;
  }
  auto displays = scrap::CaptureDisplay::all();
  if (!displays) return displays.err();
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
  if (!capturer) return Err(capturer.kind(), "Failed to create capturer: " + capturer.error(), capturer.os_error());
  t.capturer = std::move(capturer.value());
  t.source_count = n;
  t.current = index;
  t.privacy_owner = p;
  return t;
}

// The captured display's geometry or the number of displays changed: the
// viewers are told the new geometry and the run restarts (NeedSwitch).
Status check_display_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index, const CaptureTarget& target,
                             bool refresh) {
  if (!IS_X11()) return Ok();
  if (refresh) {
    if (auto displays = scrap::CaptureDisplay::all()) display_service::check_update_displays(*displays);
  }
  const std::optional<jqb::DisplayInfo> changed =
      display_service::SYNC_DISPLAYS().with([&](const auto& s) -> std::optional<jqb::DisplayInfo> {
        if (index >= s.displays.size()) return std::nullopt;
        const auto& d = s.displays[index];
        if (s.displays.size() != target.source_count || d.x() != target.x || d.y() != target.y ||
            std::uint32_t(d.width()) != target.width || std::uint32_t(d.height()) != target.height) {
          return d;
        }
        return std::nullopt;
      });
  if (!changed) return Ok();
  NV_INFO(LOG_TARGET, "Display {} changed", base::protos::dbg(*changed));
  auto m = display_service::switch_display_msg(index, *changed, false);
  if (!m) return Ok();
  const SharedMessage msg = std::make_shared<jqb::Message>(std::move(*m));
  core->broadcast(msg);
  (void)ServiceCore::snapshot(core, [&](NewSubscribers& waiting) {
    waiting.send_to_new_subscribers(msg);
    return Ok();
  });
  return need_switch();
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
  return need_switch();
}

struct Delivery {
  bool first = true;        // no encode attempt yet in this run
  bool frame_sent = false;  // a frame was encoded in this run
  std::uint64_t failures = 0;
  RecorderHolder recorder;  // the run's recording, at the capture size
  std::uint32_t width = 0, height = 0;
};

struct SendResult {
  std::set<std::int32_t> ids;
  bool no_output = false;
  std::size_t bytes = 0;  // of the frame sent
};

// Admits new viewers, encodes one input and sends the frame to the viewers.
Result<SendResult> encode_and_send(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                   const EncoderInput& input, std::int64_t ms, Encoder& encoder, Delivery& d) {
  const bool sent_before = d.frame_sent;
  auto st = ServiceCore::snapshot(core, [sent_before](NewSubscribers& waiting) -> Status {
    // A run that has sent nothing yet gives its first frame, a key frame, to
    // the newcomer too. Otherwise everybody starts over with a new encoder, so
    // the newcomer's first frame is a key frame: also when every earlier
    // viewer has left while this run went on, whose next frame would depend
    // on pictures the newcomer never got.
    if (!waiting.has_live_subscribers() && !sent_before) return Ok();
    NV_INFO(LOG_TARGET, "switch due to new subscriber");
    return need_switch();
  });
  if (!st) return st.err();
  const bool first = std::exchange(d.first, false);
  auto frame = encoder.encode_frame(input, ms);
  if (frame) {
    d.failures = 0;
    // The run's first frame is a key frame, sent to every viewer: a refresh
    // asked for until now (a viewer asks one with its first display request)
    // is answered by it, not by a restart that would capture and encode a
    // key frame once more.
    if (!d.frame_sent && has_encoded_frames(*frame) && core->get_option("refresh") == "1") {
      (void)core->set_option("refresh", "0");
    }
    d.frame_sent = true;
    record_sent_frame(d.recorder, *frame, d.width, d.height);
    const std::size_t bytes = frame->ByteSizeLong();
    return SendResult{core->broadcast_with_ids(frame_message(std::move(*frame), index)), false, bytes};
  }
  const std::string& e = frame.error();
  ++d.failures;
  NV_ERROR(LOG_TARGET, "encode fail: {}, times: {}", e, d.failures);
  if ((first && (d.failures >= 3 || encoder.is_latency_free())) || (!first && d.failures >= 3)) {
    d.failures = 0;
    if (encoder.is_hardware()) {
      encoder.disable();
      NV_ERROR(LOG_TARGET, "switch due to encoding fails, first frame: {}, error: {}", first, e);
      return need_switch();
    }
  }
  if (frame.is(ErrorKind::NeedSwitch)) {
    encoder.disable();
    NV_ERROR(LOG_TARGET, "switch due to encoder need switch");
    return need_switch();
  }
  return SendResult{{}, frame.is(ErrorKind::NoValidFrame)};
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

// ---- fetch notices ------------------------------------------------------------------

vexo_common::Locked<std::map<SourceKey, std::shared_ptr<FetchChannel>>>& FETCH_NOTICE_CHANNELS() {
  static vexo_common::Locked<std::map<SourceKey, std::shared_ptr<FetchChannel>>> value;
  return value;
}

std::shared_ptr<FetchChannel> fetch_channel(const SourceKey& key, bool create) {
  return FETCH_NOTICE_CHANNELS().with([&](auto& channels) -> std::shared_ptr<FetchChannel> {
    auto it = channels.find(key);
    if (it != channels.end()) return it->second;
    if (!create) return nullptr;
    auto ch = std::make_shared<FetchChannel>();
    channels.emplace(key, ch);
    return ch;
  });
}

vexo_common::Locked<std::map<SourceKey, std::set<std::int32_t>>>& WAITING_CONNECTIONS() {
  static vexo_common::Locked<std::map<SourceKey, std::set<std::int32_t>>> value;
  return value;
}

void notify_video_frame_fetched(std::int32_t conn_id, std::optional<Instant> sent) {
  const std::vector<SourceKey> keys = WAITING_CONNECTIONS().with([&](const auto& waiting) {
    std::vector<SourceKey> out;
    for (const auto& [key, ids] : waiting) {
      if (ids.contains(conn_id)) out.push_back(key);
    }
    return out;
  });
  for (const auto& key : keys) {
    if (auto ch = fetch_channel(key, false)) ch->send({conn_id, sent});
  }
}

void notify_video_frame_fetched_by_display(VideoSource kind, std::size_t index, std::int32_t conn_id,
                                           std::optional<Instant> sent) {
  if (auto ch = fetch_channel({kind, index}, false)) ch->send({conn_id, sent});
}

void wait_frame_fetched(const SourceKey& key, const std::set<std::int32_t>& waiting, std::chrono::nanoseconds timeout,
                        std::set<std::int32_t>& fetched, vexo_common::Clock& clock) {
  if (waiting.empty()) return;
  auto ch = fetch_channel(key, false);
  if (!ch) return;
  // The first notice within the time-out, then every one queued behind it.
  auto first = ch->receive_for(clock, timeout);
  if (!first) return;
  std::vector<FetchNotice> notices{std::move(*first)};
  for (auto& notice : ch->drain()) notices.push_back(std::move(notice));
  for (const auto& notice : notices) {
    fetched.insert(notice.conn_id);
    if (notice.sent) {
      const auto now = vexo_common::machine_now();
      const float secs = now > *notice.sent ? std::chrono::duration<float>(now - *notice.sent).count() : 0.f;
      NV_TRACE(LOG_TARGET, "Channel recv latency: {}", secs);
    }
  }
}

void set_waiting_connections(WaitingState& state, Instant sent, const std::set<std::int32_t>& ids) {
  if (ids.empty()) return;
  state.ids = ids;
  state.sent = sent;
  WAITING_CONNECTIONS().with([&](auto& w) { w.insert_or_assign(state.key, ids); });
}

// ---- screenshots ------------------------------------------------------------------------

void set_take_screenshot(bool is_camera, std::size_t index, std::string sid, MessageSender tx) {
  SCREENSHOT_REQUESTS().with([&](auto& requests) {
    requests.insert_or_assign(SourceKey{is_camera ? VideoSource::Camera : VideoSource::Monitor, index},
                              ScreenshotRequest{std::move(sid), std::move(tx), false});
  });
}

// ---- encoder ---------------------------------------------------------------------------------

namespace {

// The configuration create_encoder builds, and whether it is the fallback
// VP9 one because the negotiated hardware codec has no usable encoder.
EncoderConfig encoder_config(std::uint32_t width, std::uint32_t height, bool record, float ratio,
                             std::optional<CodecFormat> format = std::nullopt) {
  using namespace scrap::codec;
  std::optional<std::uint32_t> keyframe_interval;
  if (record) keyframe_interval = kRecordKeyframeInterval;
  auto vpx = [&](VpxCodec codec) -> EncoderConfig {
    return VpxEncoderConfig{width, height, ratio, codec, keyframe_interval};
  };
  const CodecFormat negotiated = format.value_or(Encoder::negotiated_format());
  switch (negotiated) {
    case CodecFormat::VP8: return vpx(VpxCodec::VP8);
    case CodecFormat::VP9: return vpx(VpxCodec::VP9);
    case CodecFormat::AV1: return AomEncoderConfig{width, height, ratio, keyframe_interval};
    case CodecFormat::H264:
    case CodecFormat::H265:
      if (auto hw = scrap::hwcodec::HwRamEncoder::try_get(negotiated)) {
        return HwRamEncoderConfig{hw->name, hw->mc_name, width, height, ratio, keyframe_interval};
      }
      return vpx(VpxCodec::VP9);
    default: return vpx(VpxCodec::VP9);
  }
}

// Two configurations that differ at most in their quality ratio: an encoder
// built for one serves the other after set_quality.
bool same_but_quality(const EncoderConfig& a, const EncoderConfig& b) {
  using namespace scrap::codec;
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<VpxEncoderConfig>(&a)) {
    const auto& y = std::get<VpxEncoderConfig>(b);
    return x->width == y.width && x->height == y.height && x->codec == y.codec &&
           x->keyframe_interval == y.keyframe_interval;
  }
  if (const auto* x = std::get_if<AomEncoderConfig>(&a)) {
    const auto& y = std::get<AomEncoderConfig>(b);
    return x->width == y.width && x->height == y.height && x->keyframe_interval == y.keyframe_interval;
  }
  return false;  // hardware encoders are never built ahead
}

float config_quality(const EncoderConfig& c) {
  return std::visit([](const auto& v) { return v.quality; }, c);
}

// The encoder built ahead for a display: at a viewer's login for the first
// run of its video service, and when the last viewer of a display left, for
// the display's next viewer (a reconnecting one need not wait for libvpx's
// set-up). One per display at a time; a thread of its own builds it and drops
// it when no run took it in time. A fresh encoder holds far less memory than
// one that has encoded (its worst-case token buffer is given back at
// creation): about 20 MB at 1080p.
constexpr auto kPreparedKeep = 10s;  // built at a login: its viewer asks for the picture at once
constexpr auto kPreparedWait = 2s;  // how long a run waits for a build under way
// A spare (built when the host server starts, and when a display's run
// starts or ends) is kept until a run takes it: a fresh encoder holds little
// memory, and the next viewer, even hours later, then waits for no encoder
// set-up.
constexpr std::optional<std::chrono::nanoseconds> kUntilTaken;

// How often a spare whose creation could not give back all its zeroed
// buffers (other encoders kept libvpx busy) tries again: it succeeds at the
// latest once the last viewer has left.
constexpr auto kReleaseRetry = 1s;

// What a thread of its own builds ahead for a display's next run (its
// encoder, its capturer), until a run takes it or the thread drops it.
template <class T>
struct Prepared {
  // Sent when the build is over: whether it made something.
  vexo_common::Channel<bool> built{1};
  std::mutex mu;  // guards `value`
  std::optional<T> value;
  // Closed once a run has looked for the outcome (whether or not it came),
  // or when the value is dropped unused.
  vexo_common::Channel<bool> taken{1};
  // Closed when the building thread is done with it.
  vexo_common::Channel<bool> finished{1};

  // The building thread's side: keeps what it made and tells a waiting run.
  void offer(std::optional<T> made) {
    const bool any = made.has_value();
    {
      std::lock_guard lk(mu);
      value = std::move(made);
    }
    built.send(any);
  }
  // A run's side: what was built, waiting up to kPreparedWait for a build
  // under way. The building thread stops keeping it either way.
  std::optional<T> take(vexo_common::Clock& clock) {
    (void)built.receive_for(clock, kPreparedWait);
    std::lock_guard lk(mu);
    auto out = std::exchange(value, std::nullopt);
    taken.close();
    return out;
  }
  // The building thread's end: what no run took.
  std::optional<T> withdraw() {
    built.close();
    std::lock_guard lk(mu);
    return std::exchange(value, std::nullopt);
  }
};

// One build at a time per key, each on a thread the slots own. A build's
// last wait (for a run to take what it made) ends when its `taken` closes:
// stopping the slots closes every one and joins the threads, and so does
// their end at the process's exit.
template <class Key, class T>
class PreparedSlots {
 public:
  PreparedSlots() = default;
  PreparedSlots(const PreparedSlots&) = delete;
  PreparedSlots& operator=(const PreparedSlots&) = delete;
  ~PreparedSlots() { stop_all(); }

  using Slot = std::shared_ptr<Prepared<T>>;
  // A fresh slot for `key`, or nullptr while one is there already.
  Slot claim(const Key& key) {
    auto p = std::make_shared<Prepared<T>>();
    return slots_.with([&](auto& m) { return m.try_emplace(key, p).second; }) ? p : nullptr;
  }
  // What a run takes for `key` (see Prepared::take); the slot is free afterwards.
  std::optional<T> take(const Key& key, vexo_common::Clock& clock) {
    auto p = slots_.with([&](auto& m) -> Slot {
      auto it = m.find(key);
      if (it == m.end()) return nullptr;
      auto found = std::move(it->second);
      m.erase(it);
      return found;
    });
    if (!p) return std::nullopt;
    return p->take(clock);
  }
  // Frees `key` for the next build unless another slot holds it by now.
  void release(const Key& key, const Slot& p) {
    slots_.with([&](auto& m) {
      if (auto it = m.find(key); it != m.end() && it->second == p) m.erase(it);
    });
  }
  std::map<Key, Slot> take_all() {
    return slots_.with([](auto& m) { return std::exchange(m, {}); });
  }

  // Runs `build` for the slot `p` on a thread of its own, named `name`. The
  // builds that finished since are joined here (their bodies have returned).
  template <class F>
  void start(std::string_view name, Slot p, F&& build) {
    std::list<Builder> ended;
    std::lock_guard lk(builders_mu_);
    for (auto it = builders_.begin(); it != builders_.end();) {
      auto next = std::next(it);
      if (it->slot->finished.closed()) ended.splice(ended.end(), builders_, it);
      it = next;
    }
    builders_.push_back(Builder{p, vexo_common::Thread(name, std::forward<F>(build))});
  }

  // Ends every build: the slots are freed, each build's wait for a run is
  // over (as when a run has looked; what it made is dropped) and its thread
  // joined. A build under way finishes its step first.
  void stop_all() {
    (void)take_all();
    std::list<Builder> all;
    {
      std::lock_guard lk(builders_mu_);
      all.swap(builders_);
    }
    for (auto& b : all) b.slot->taken.close();
    all.clear();  // joins each
  }

 private:
  struct Builder {
    Slot slot;
    vexo_common::Thread thread;
  };
  vexo_common::Locked<std::map<Key, Slot>> slots_;
  std::mutex builders_mu_;
  std::list<Builder> builders_;
};

// A display and the codec built for it: a display may have one of each
// codec, so a viewer who prefers another codec than the usual one finds its
// own too (libvpx's set-up takes 50-100 ms at 1080p).
using PreparedKey = std::pair<std::size_t, CodecFormat>;

// What the host's context holds of them: the encoders, and the capturers
// opened ahead (below).
struct AheadSlots final : BuiltAhead::Slots {
  PreparedSlots<PreparedKey, EncoderBundle> encoders;
  PreparedSlots<std::size_t, CaptureTarget> captures;
};

AheadSlots& slots_of(HostContext& host) { return static_cast<AheadSlots&>(host.built_ahead.slots()); }

// The prepared encoder of the display and codec when one is built (or being
// built, then waited for) for the same configuration apart from the quality,
// which is then set to the run's. Whatever the answer, the slot is free
// afterwards.
std::optional<EncoderBundle> take_prepared_encoder(AheadSlots& ahead, std::size_t display, CodecFormat format,
                                                   const EncoderConfig& config, bool i444, vexo_common::Clock& clock) {
  auto outcome = ahead.encoders.take({display, format}, clock);
  if (!outcome) return std::nullopt;
  EncoderBundle bundle = std::move(*outcome);
  if (!same_but_quality(bundle.config, config) || bundle.i444 != i444 ||
      bundle.format != Encoder::negotiated_format()) {
    return std::nullopt;
  }
  const float q = config_quality(config);
  if (config_quality(bundle.config) != q) {
    if (!bundle.encoder.set_quality(q)) return std::nullopt;
  }
  bundle.config = config;
  // The encoder the run uses, in the words of a session's new encoder: the
  // build ahead did not log it so, since a later run may never take it.
  NV_INFO("scrap::common::codec", "new encoder: {}, i444: {} (built ahead)",
          scrap::codec::encoder_config_debug(bundle.config), bundle.i444 ? "true" : "false");
  NV_DEBUG(LOG_TARGET, "Using the encoder built ahead for display {}", display);
  return bundle;
}

// The encoder of a configuration for a later run: the back-end alone, not
// logged as a session's new encoder (a spare of a codec nobody chose was
// read as the session's encoder). Only software encoders are built ahead.
Result<Encoder> create_encoder_ahead(const EncoderConfig& config, bool i444) {
  using namespace scrap;
  auto up = [](auto made) -> Result<Encoder> {
    if (!made) return made.err();
    return Encoder::from_backend(std::unique_ptr<codec::EncoderBackend>(std::move(made.value())));
  };
  if (std::holds_alternative<codec::VpxEncoderConfig>(config)) return up(vpxcodec::VpxEncoder::create(config, i444));
  if (std::holds_alternative<codec::AomEncoderConfig>(config)) return up(aom::AomEncoder::create(config, i444));
  return vexo_common::Err("no encoder of this kind is built ahead");
}

}  // namespace

BuiltAhead::BuiltAhead() : slots_(std::make_unique<AheadSlots>()) {}
BuiltAhead::~BuiltAhead() = default;

Result<EncoderBundle> create_encoder(std::uint32_t width, std::uint32_t height, const std::string& name,
                                     bool viewer_record, bool record_incoming, float ratio, bool is_camera,
                                     std::size_t display, BuiltAhead* ahead, vexo_common::Clock& clock) {
  using namespace scrap::codec;
  (void)name;
  EncoderConfig config = encoder_config(width, height, viewer_record || record_incoming, ratio);
  Encoder::set_fallback(config);
  const CodecFormat current = Encoder::negotiated_format();
  const bool i444 = Encoder::use_i444(config);
  if (!is_camera && ahead) {
    auto& slots = static_cast<AheadSlots&>(ahead->slots());
    if (auto prepared = take_prepared_encoder(slots, display, current, config, i444, clock)) {
      return std::move(*prepared);
    }
  }
  auto encoder = Encoder::create(config, i444);
  if (!encoder) return encoder.err();
  return EncoderBundle{std::move(*encoder), std::move(config), i444, current, {}};
}

namespace {

// Large blocks (from 128 KiB, the allocator's starting threshold) each get a
// mapping of their own, for good. Left to itself the allocator raises that
// threshold to the size of the largest mapped block freed (a frame buffer, a
// few MB): a viewer's later encoders then land in the arenas, where their
// zeroed buffers stay resident (the codec layer gives back the zeroed pages
// of mapped blocks only) and, freed, leave holes the arenas keep. The cost
// is a mapping call for each large block made, a handful per run.
void keep_large_blocks_mapped() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

// The context what is built ahead goes into; none (and a logged fault) when
// the caller gave none.
HostContext* ahead_host(const VideoServiceOptions& options, const char* what) {
  if (!options.host) NV_ERROR(LOG_TARGET, "No host context to keep the {} built ahead in", what);
  return options.host.get();
}

// Builds the encoder of the display's next run on a thread of its own and
// keeps it in the options' host context for `keep` (nullopt: until a run
// takes it), of the negotiated codec unless `format` names the one to expect.
void build_encoder_ahead(std::size_t display, VideoServiceOptions options,
                         std::optional<std::chrono::nanoseconds> keep,
                         std::optional<CodecFormat> format = std::nullopt) {
  HostContext* host = ahead_host(options, "encoder");
  if (!host) return;
  AheadSlots& slots = slots_of(*host);
  // The builder is joined when the context goes: it must not hold it.
  options.host = nullptr;
  keep_large_blocks_mapped();
  const CodecFormat built_format = format.value_or(Encoder::negotiated_format());
  const PreparedKey key{display, built_format};
  // One of the codec built or kept already serves. One of another codec
  // stays: a viewer who prefers that codec may come.
  auto p = slots.encoders.claim(key);
  if (!p) return;
  std::shared_ptr<vexo_common::Clock> clock = options.clock ? options.clock : vexo_common::system_clock();
  slots.encoders.start("encoder-ahead", p, [&slots, p, key, display, built_format, clock, keep, format,
                                            options = std::move(options)] {
    bool warmed = false;
    auto build = [&]() -> std::optional<EncoderBundle> {
      if (!IS_X11()) return std::nullopt;
      auto displays = scrap::CaptureDisplay::all();
      if (!displays || display >= displays->size()) return std::nullopt;
      const auto& d = (*displays)[display];
      const float quality = with_qos([](video_qos::VideoQos& q) { return q.ratio(); });
      const bool record = with_qos([](video_qos::VideoQos& q) { return q.need_record(); }) ||
                          (options.option ? options.option("allow-auto-record-incoming")
                                          : vexo_common::config::Config::get_option("allow-auto-record-incoming")) ==
                              "Y";
      EncoderConfig config = encoder_config(d.width(), d.height(), record, quality, built_format);
      if (std::holds_alternative<scrap::codec::HwRamEncoderConfig>(config)) return std::nullopt;
      // A newer build is under way.
      if (!format && Encoder::negotiated_format() != built_format) return std::nullopt;
      const bool i444 = Encoder::use_i444(config);
      auto encoder = create_encoder_ahead(config, i444);
      if (!encoder) return std::nullopt;
      // The codec the next run is to use (for a spare of the host's start,
      // the one a viewer gets unless it asks for another) encodes a
      // throwaway frame now, so that the session's first key frame does
      // not wait for what libvpx sets up at its first frame (VP9's first
      // 1080p key frame on a busy machine: 22-35 ms against 49-78 fresh,
      // 2,400 page faults against 22,000). The spare of the other codec
      // stays fresh: it would hold that memory (about 40 MB) for a viewer
      // who rarely comes. Without viewers the negotiated codec is VP9
      // whatever the speed test chose.
      const CodecFormat expected = format ? Encoder::auto_format() : Encoder::negotiated_format();
      warmed = built_format == expected && encoder->warm_up();
      return EncoderBundle{std::move(*encoder), std::move(config), i444, built_format, {}};
    };
    auto bundle = build();
    const bool made = bundle.has_value();
    const std::string built = made ? scrap::codec::encoder_config_debug(bundle->config) : std::string();
    p->offer(std::move(bundle));
    if (made) NV_DEBUG(LOG_TARGET, "Encoder built ahead for display {}: {}{}", display, built, warmed ? ", warmed up" : "");
    // Ends when a run has looked (the channel is closed) or at the time-out;
    // with nothing built (no X11 display, a hardware codec) there is nothing
    // to keep.
    if (made && keep) (void)p->taken.receive_for(*clock, *keep);
    if (made && !keep) {
      // A spare is kept for long: what its creation could not give back
      // (libvpx kept busy by a viewer's encoder) goes back when it can.
      while (true) {
        {
          std::lock_guard lk(p->mu);
          if (p->taken.closed() || !p->value || p->value->encoder.release_unused_memory()) break;
        }
        (void)p->taken.receive_for(*clock, kReleaseRetry);
      }
      (void)p->taken.receive_blocking();
    }
    auto unused = p->withdraw();
    // The slot is freed for the next login; an encoder nobody took is
    // dropped here, on this thread.
    slots.encoders.release(key, p);
    if (unused) {
      unused.reset();
      NV_DEBUG(LOG_TARGET, "The encoder built ahead for display {} was not taken in time", display);
      // Its buffers go back to the system, as a run's do when the last viewer leaves.
      malloc_trim(0);
    }
    p->finished.close();
  });
}

}  // namespace

void prepare_encoder_ahead(std::size_t display, VideoServiceOptions options) {
  // A viewer who logs in while the host's start-up speed test runs gets no
  // encoder built now: the build would take the cores the test is timing
  // (a VP9 build beside VP9's timing made it 42.8 ms a frame against 24.8 on
  // an idle machine, and Auto chose VP8), and the codec the test chooses may
  // not be the one negotiated now. The run waits for the verdict, and the
  // spares built once the test ends serve it.
  if (!scrap::codec::wait_encode_speed_tests(std::chrono::seconds(0))) {
    NV_DEBUG(LOG_TARGET, "No encoder built ahead for display {}: the encode speed test is under way", display);
    return;
  }
  build_encoder_ahead(display, std::move(options), kPreparedKeep);
}

void drop_spare_encoders(HostContext& host) { slots_of(host).encoders.stop_all(); }

void prepare_spare_encoder(VideoServiceOptions options) {
  // Bounded: the speed test and the spares' builds run on threads of their
  // own; the kit joins this one when it ends, or at the process's exit.
  if (!ahead_host(options, "spare encoders")) return;
  // Before the speed test's encoders: left to itself, the allocator would
  // keep their large buffers in an arena, whose free pages a session's
  // buffers then fill again (60 MB of a busy 1080p session).
  keep_large_blocks_mapped();
  vexo_common::run_in_background("spare-encoder", [options = std::move(options)]() mutable {
    if (!IS_X11()) return;
    auto displays = scrap::CaptureDisplay::all();
    if (!displays || displays->empty()) return;
    // The display a viewer's session starts on: the primary one.
    std::size_t index = 0;
    for (std::size_t i = 0; i < displays->size(); ++i) {
      if ((*displays)[i].is_primary()) {
        index = i;
        break;
      }
    }
    // What this machine encodes in time at the size of that display weighs
    // in the choice of the default codec (VP8 on two cores, VP9 or AV1 on
    // more; a viewer may also ask for one). The spares are built once that
    // test is over, so as not to take the cores from its timing: one of
    // each libvpx codec, since libvpx sets up in 50-100 ms at 1080p and
    // libaom in about 2. With the one spare of VP9 it had, a first viewer
    // of VP8 waited 60-90 ms for its encoder.
    const std::uint32_t width = (*displays)[index].width(), height = (*displays)[index].height();
    displays->clear();
    scrap::codec::start_encode_speed_test(width, height, [index, options = std::move(options)]() mutable {
      build_encoder_ahead(index, options, kUntilTaken, CodecFormat::VP9);
      build_encoder_ahead(index, std::move(options), kUntilTaken, CodecFormat::VP8);
    });
  });
}

// ---- the capturer opened ahead ------------------------------------------------------------

namespace {

// The capturer of a display's next run, opened at a viewer's login while the
// login answer travels and the viewer asks for the picture: opening one (an X
// connection, two shared-memory segments attached on both sides, a damage
// connection and a first grab) takes 10-30 ms at 1080p, all of it before the
// first capture. One per display at a time, opened on a thread of its own,
// which drops it when no run took it in time (AheadSlots::captures).

// Whether the synchronised display list, which the run compares its capture
// with once a second, still has the display where and as large as the
// capturer was opened for, among as many displays.
bool target_still_fits(const CaptureTarget& t, std::size_t index) {
  return display_service::SYNC_DISPLAYS().with([&](const display_service::SyncDisplays& s) {
    if (index >= s.displays.size() || s.displays.size() != t.source_count) return false;
    const auto& d = s.displays[index];
    return d.x() == t.x && d.y() == t.y && std::uint32_t(d.width()) == t.width &&
           std::uint32_t(d.height()) == t.height;
  });
}

// The capturer opened ahead for the display (waiting for an opening under
// way) when the display still fits it; the slot is free afterwards.
std::optional<CaptureTarget> take_prepared_capture(AheadSlots& ahead, std::size_t index, vexo_common::Clock& clock) {
  auto target = ahead.captures.take(index, clock);
  if (!target) return std::nullopt;
  if (!target_still_fits(*target, index)) {
    NV_DEBUG(LOG_TARGET, "The capturer opened ahead for display {} no longer fits the display", index);
    return std::nullopt;
  }
  target->privacy_owner = privacy_mode::get_privacy_mode_conn_id().value_or(0);
  NV_DEBUG(LOG_TARGET, "Using the capturer opened ahead for display {}", index);
  return target;
}

}  // namespace

void prepare_capturer_ahead(std::size_t display, VideoServiceOptions options) {
  if (!IS_X11()) return;
  HostContext* host = ahead_host(options, "capturer");
  if (!host) return;
  AheadSlots& slots = slots_of(*host);
  auto p = slots.captures.claim(display);
  if (!p) return;
  std::shared_ptr<vexo_common::Clock> clock = options.clock ? options.clock : vexo_common::system_clock();
  slots.captures.start("capture-ahead", p, [&slots, p, display, clock] {
    auto target = build_capture_target(display, VideoSource::Monitor, nullptr);
    const bool made = static_cast<bool>(target);
    if (!made) NV_DEBUG(LOG_TARGET, "No capturer opened ahead for display {}: {}", display, target.error());
    p->offer(made ? std::optional<CaptureTarget>(std::move(target.value())) : std::nullopt);
    if (made) {
      NV_DEBUG(LOG_TARGET, "Capturer opened ahead for display {}", display);
      (void)p->taken.receive_for(*clock, kPreparedKeep);
    }
    auto unused = p->withdraw();
    slots.captures.release(display, p);
    if (unused) {
      unused.reset();
      NV_DEBUG(LOG_TARGET, "The capturer opened ahead for display {} was not taken in time", display);
    }
    p->finished.close();
  });
}

DriverClass driver_class(const EncoderConfig& config) {
  const auto* hw = std::get_if<scrap::codec::HwRamEncoderConfig>(&config);
  if (!hw) return DriverClass::Other;
  const std::string& n = hw->name;
  if (n == "h264_nvenc" || n == "hevc_nvenc") return DriverClass::Nvenc;
  if (n == "h264_qsv" || n == "hevc_qsv") return DriverClass::Qsv;
  if (n == "h264_amf" || n == "hevc_amf") return DriverClass::Amf;
  if (n == "h264_vaapi") return DriverClass::Vaapi;
  if (n == "hevc_videotoolbox") return DriverClass::VideoToolbox;
  if (n == "h264_mediacodec" || n == "hevc_mediacodec") return DriverClass::MediaCodec;
  return DriverClass::Other;
}

std::uint64_t refresh_budget(CodecFormat codec, float q, DriverClass driver_family) {
  const int driver = static_cast<int>(driver_family);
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

namespace {

// What a run's start-up settles: the encoder and the conditions it was built for.
struct RunSetup {
  EncoderBundle bundle;
  float quality = 0;
  bool record_at_start = false;
};

// The encoder for the negotiated codec at the current quality (VP9 when that
// one cannot be made), announced to the quality controller.
Result<RunSetup> prepare_encoder(const std::string& name, const CaptureTarget& target, std::size_t index, bool camera,
                                 const VideoServiceOptions& options) {
  const float quality = with_qos([](video_qos::VideoQos& q) { return q.ratio(); });
  auto option = [&](const std::string& key) {
    return options.option ? options.option(key) : vexo_common::config::Config::get_option(key);
  };
  const bool record_incoming = option("allow-auto-record-incoming") == "Y";
  const bool record_at_start = with_qos([](video_qos::VideoQos& q) { return q.need_record(); });
  auto make = [&] {
    return create_encoder(target.width, target.height, name, record_at_start, record_incoming, quality, camera, index,
                          options.host ? &options.host->built_ahead : nullptr,
                          options.clock ? *options.clock : *vexo_common::system_clock());
  };
  auto bundle = make();
  if (!bundle) {
    NV_ERROR(LOG_TARGET, "Failed to create encoder: {}, fallback to VP9", bundle.error());
    Encoder::set_fallback(
        scrap::codec::VpxEncoderConfig{target.width, target.height, quality, scrap::codec::VpxCodec::VP9, {}});
    bundle = make();
    if (!bundle) return bundle.err();
  }
  if (options.wrap_encoder) bundle->encoder = options.wrap_encoder(std::move(bundle->encoder));
  const bool can_change = bundle->encoder.can_change_quality();
  const std::uint32_t bitrate = bundle->encoder.bitrate();
  with_qos([&](video_qos::VideoQos& q) { q.set_encoder_info(name, can_change, bitrate); });
  NV_INFO(LOG_TARGET, "initial quality: {}", quality);
  // The host's own recording of this run
  bundle->recorder = make_host_recorder(record_incoming, camera, index, options.clock);
  return RunSetup{std::move(*bundle), quality, record_at_start};
}

// A failed refresh of the still picture, logged at most once a minute per
// kind (no output, other failures) by the run's limiters.
void log_refresh_failure(const Result<jqb::VideoFrame>& refreshed, RefreshState& still, Instant now) {
  const std::string& e = refreshed.error();
  const std::uint64_t failures = still.failures;
  if (refreshed.is(ErrorKind::NoValidFrame)) {
    if (auto n = still.no_output_log.tick(now)) {
      if (*n > 1) NV_TRACE(REFRESH_LOG_TARGET, "static refresh produced no output: {} (x{})", e, *n);
      else NV_TRACE(REFRESH_LOG_TARGET, "static refresh produced no output: {}", e);
    }
  } else if (auto n = still.failure_log.tick(now)) {
    if (*n > 1) NV_DEBUG(REFRESH_LOG_TARGET, "static refresh failed ({}): {} (x{})", failures, e, *n);
    else NV_DEBUG(REFRESH_LOG_TARGET, "static refresh failed ({}): {}", failures, e);
  }
}

// The thread a run encodes on, so that the run's own thread can capture the
// next picture meanwhile: one job at a time, started and waited for by the
// run.
class EncodeThread {
 public:
  explicit EncodeThread(vexo_common::Clock& clock) : clock_(clock), thread_([this] { work(); }) {}
  ~EncodeThread() {
    jobs_.close();
    thread_.join();
  }
  EncodeThread(const EncodeThread&) = delete;
  EncodeThread& operator=(const EncodeThread&) = delete;

  void start(std::function<void()> job) { (void)jobs_.send(std::move(job)); }
  // Waits up to `timeout` for the job to end; whether it has.
  bool wait_for(std::chrono::nanoseconds timeout) { return done_.ready_for(clock_, timeout); }
  void wait() { (void)done_.receive_blocking(); }

 private:
  void work() {
    while (auto job = jobs_.receive_blocking()) {
      (*job)();
      (void)done_.send(true);
    }
  }

  vexo_common::Clock& clock_;
  vexo_common::Channel<std::function<void()>> jobs_;
  // One item per job that has ended and was not waited for yet.
  vexo_common::Channel<bool> done_;
  std::thread thread_;  // last: it starts on the members above
};

// The frame loop of one run: its state, and one pass as named steps.
class FrameLoop {
 public:
  FrameLoop(std::shared_ptr<ServiceCore> core, std::size_t index, VideoSource source, vexo_common::Clock& clock,
            CaptureTarget target, RunSetup setup)
      : core_(std::move(core)),
        index_(index),
        camera_(source == VideoSource::Camera),
        key_{source, index},
        name_(core_->name),
        clock_(clock),
        target_(std::move(target)),
        bundle_(std::move(setup.bundle)),
        codec_(bundle_.format),
        driver_(driver_class(bundle_.config)),
        quality_(setup.quality),
        record_at_start_(setup.record_at_start),
        run_start_(clock.now()),
        last_tick_(run_start_),
        last_display_check_(run_start_),
        waiting_{{}, key_, run_start_},
        bands_(scrap::codec::codec_thread_num(64)) {
    delivery_.recorder = bundle_.recorder;
    delivery_.width = target_.width;
    delivery_.height = target_.height;
  }

  // Passes until the service is no longer ok (success) or a pass ends the run.
  Status run() {
    for (;;) {
      if (!core_->ok()) return Ok();
      if (auto st = check_conditions(); !st) return st;
      auto pass_start = start_pass();
      if (!pass_start) return pass_start.err();
      if (auto st = capture_and_send(*pass_start); !st) return st;
      if (auto st = wait_fetched(); !st) return st;
      pace(*pass_start);
    }
  }

 private:
  Encoder& encoder() { return bundle_.encoder; }

  // The conditions the capturer and the encoder were built for; a change
  // ends the run. Also the once-a-second frame count for the controller.
  Status check_conditions() {
    spf_ = with_qos([](video_qos::VideoQos& q) { return q.spf(); });
    // The default codec weighs the frame rate asked against what this
    // machine encodes in time, and minds a link found too thin for the
    // stream: a change of either may change it (and restart the run below).
    // Both are read at one hold of the controller's lock.
    const auto [asked, link_full] =
        with_qos([](video_qos::VideoQos& q) { return std::pair{q.asked_fps(), q.link_full()}; });
    scrap::codec::set_asked_frame_rate(asked);
    scrap::codec::set_link_full(link_full);
    if (auto st = apply_quality(); !st) return st;
    if (with_qos([](video_qos::VideoQos& q) { return q.need_record(); }) != record_at_start_) {
      NV_INFO(LOG_TARGET, "switch due to record changed");
      return need_switch();
    }
    if (const Instant now = clock_.now(); now - last_tick_ > 1s) {
      last_tick_ = now;
      with_qos([&](video_qos::VideoQos& q) { q.tick(name_, frames_since_tick_, bytes_since_tick_); });
      frames_since_tick_ = 0;
      bytes_since_tick_ = 0;
    }
    // A newcomer is admitted by the next encode; a still screen whose
    // picture is sent and refined encodes nothing more until it changes, so
    // a run that has sent pictures starts over for the newcomer here (its
    // subscription woke the capture's wait).
    if (delivery_.frame_sent && core_->has_new_subscribers()) {
      NV_INFO(LOG_TARGET, "switch due to new subscriber");
      return need_switch();
    }
    if (core_->get_option("refresh") == "1") {
      if (!camera_) (void)check_display_changed(core_, index_, target_, true);
      NV_INFO(LOG_TARGET, "switch to refresh");
      return need_switch();
    }
    if (const CodecFormat negotiated = Encoder::negotiated_format(); negotiated != codec_) {
      NV_INFO(LOG_TARGET, "switch due to codec changed, {} -> {}", scrap::codec::codec_format_name(codec_),
              scrap::codec::codec_format_name(negotiated));
      return need_switch();
    }
    if (Encoder::use_i444(bundle_.config) != bundle_.i444) {
      NV_INFO(LOG_TARGET, "switch due to i444 changed");
      return need_switch();
    }
    return Ok();
  }

  // A new ratio is applied in place when the encoder can; otherwise the run
  // restarts, unless the controller adapts the quality of every display or
  // the viewer chose a custom one.
  Status apply_quality() {
    const float r = with_qos([](video_qos::VideoQos& q) { return q.ratio(); });
    if (!(r != quality_ || std::isnan(r) || std::isnan(quality_))) return Ok();
    quality_ = r;
    if (encoder().can_change_quality()) {
      if (auto st = encoder().set_quality(r); !st) {
        NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", st.error(), LOG_TARGET, __FILE__, __LINE__);
      }
      const std::uint32_t bitrate = encoder().bitrate();
      with_qos([&](video_qos::VideoQos& q) { q.store_bitrate(bitrate); });
      return Ok();
    }
    const bool keep = with_qos([](video_qos::VideoQos& q) {
      return (q.abr_enabled() && q.all_displays_support_changing_quality()) ||
             q.latest_quality().kind == video_qos::QualityKind::Custom;
    });
    if (keep) return Ok();
    NV_INFO(LOG_TARGET, "switch to change quality");
    return need_switch();
  }

  // The privacy-mode and (once a second) display checks of a display run;
  // the instant the pass starts.
  Result<Instant> start_pass() {
    if (camera_) return clock_.now();
    if (auto st = check_privacy_mode_changed(core_, index_, target_); !st) return st.err();
    const Instant pass_start = clock_.now();
    if (whole_ms(pass_start - last_display_check_) > kDisplayCheckMs) {
      last_display_check_ = pass_start;
      if (auto st = check_display_changed(core_, index_, target_, false); !st) return st.err();
    }
    return pass_start;
  }

  // Captures and sends this pass's frame (the one captured ahead, when
  // there is one). A capture failure ends the run (for a display after
  // telling the viewers of a changed layout).
  Status capture_and_send(Instant pass_start) {
    waiting_.ids.clear();
    if (ahead_) return send_ahead(pass_start);
    const Instant capture_start = clock_.now();
    auto frame = target_.capturer->frame(still_idle_ ? std::max<std::chrono::nanoseconds>(spf_, kStillCaptureWait)
                                                    : spf_);
    still_idle_ = false;
    capture_ms_ = whole_ms(clock_.now() - capture_start);
    // Taken after the capture: a capturer may wait up to a frame period for
    // a change, and the timestamp is the picture's.
    const std::int64_t ms = whole_ms(clock_.now() - run_start_);
    if (frame.is(ErrorKind::WouldBlock)) {
      auto st = resend_still(pass_start, ms);
      still_idle_ = st && !still_work_left();
      return st;
    }
    return send_captured(frame, pass_start, ms);
  }

  Status capture_failed(const Err& e) {
    if (camera_) return e;
    if (auto st = check_display_changed(core_, index_, target_, true); !st) return st;
    return e;
  }

  // A new picture from the capturer: converted, encoded once and sent to
  // every viewer.
  Status send_captured(const Result<scrap::PixelBuffer>& frame, Instant pass_start, std::int64_t ms) {
    if (!frame) return capture_failed(frame.err());
    if (frame->data == nullptr || frame->size == 0) {
      still_.refeeds = 0;
      converted_top_ = 0;  // the capturer moved on without a picture: convert the next one whole
      converted_bottom_ = UINT32_MAX;
      return Ok();
    }
    // A viewer's pending screenshot is answered from this frame.
    if (screenshot::take_pending(key_, &*frame)) return need_switch();
    layout_ = encoder().yuv_format();
    const Instant convert_start = clock_.now();
    auto size = convert(*frame);
    if (!size) return size.err();
    convert_ms_ = whole_ms(clock_.now() - convert_start);
    take_converted(*frame);
    // This capture may have waited for a drawing: only the conversion counts
    // towards the first estimate, and the captures ahead (which never wait)
    // teach the rest.
    if (capture_convert_est_.count() == 0) learn(capture_convert_est_, clock_.now() - convert_start);
    return send_converted(*size, pass_start, ms);
  }

  // The frame captured ahead, unless the pass came much later than planned
  // (a viewer slow to take the last frame): a newer picture, when there is
  // one, goes instead.
  Status send_ahead(Instant pass_start) {
    Ahead a = std::move(*ahead_);
    ahead_.reset();
    still_idle_ = false;
    if (!a.status) return a.status.err();
    take_converted(a.frame);
    if (clock_.now() - a.captured > spf_) {
      auto fresh = target_.capturer->frame(std::chrono::nanoseconds::zero());
      if (fresh && (fresh->data == nullptr || fresh->size == 0)) {
        converted_top_ = 0;  // the capturer moved on without a picture: convert the next one whole
        converted_bottom_ = UINT32_MAX;
      } else if (!fresh.is(ErrorKind::WouldBlock)) {
        return send_captured(fresh, pass_start, whole_ms(clock_.now() - run_start_));
      }
    }
    return send_converted(a.size, pass_start, a.ms);
  }

  // Converts a frame into the conversion buffer not in use. That buffer
  // holds the frame before the one in use: the rows either of the two
  // frames changed are converted again.
  Result<std::size_t> convert(const scrap::PixelBuffer& frame) {
    scrap::PixelBuffer rows = frame;
    rows.changed_top = std::min(frame.changed_top, converted_top_);
    rows.changed_bottom = std::max(frame.changed_bottom, converted_bottom_);
    return scrap::convert::convert_to_yuv(rows, layout_, yuv_next_, mid_, &bands_, true);
  }

  // The buffer just converted into becomes the one in use.
  void take_converted(const scrap::PixelBuffer& frame) {
    std::swap(yuv_, yuv_next_);
    converted_top_ = frame.changed_top;
    converted_bottom_ = frame.changed_bottom;
  }

  // Moves an estimate a quarter of the way towards a new measurement.
  static void learn(std::chrono::nanoseconds& estimate, std::chrono::steady_clock::duration measured) {
    const auto m = std::chrono::duration_cast<std::chrono::nanoseconds>(measured);
    estimate = estimate.count() == 0 ? m : estimate + (m - estimate) / 4;
  }

  // Encodes the converted picture on the encode thread and sends it to every
  // viewer; meanwhile the next picture is captured and converted when the
  // encoder would otherwise keep it waiting. The converted input stays for
  // the refreshes of a still screen.
  Status send_converted(std::size_t size, Instant pass_start, std::int64_t ms) {
    still_.saved_len = size;
    still_.on_real_frame();
    const Instant encode_start = clock_.now();
    std::optional<Result<SendResult>> result;
    Instant encode_end{};
    encode_thread_.start([&] {
      result = encode_and_send(core_, index_, std::span<const std::uint8_t>(yuv_.data(), size), ms, encoder(),
                               delivery_);
      encode_end = clock_.now();
    });
    capture_ahead(pass_start, encode_start);
    encode_thread_.wait();
    learn(encode_est_, encode_end - encode_start);
    auto& sent = *result;
    if (!sent) return sent.err();
    // The host's half of the frame's timeline (the viewer logs the other
    // half under the same pts), in steady-clock microseconds.
    NV_TRACE(LOG_TARGET, "frame timeline: display {} pts {} captured {} encode {} sent {} viewers {}", index_, ms,
             timeline_us(run_start_ + std::chrono::milliseconds(ms)), timeline_us(encode_start),
             timeline_us(encode_end), sent->ids.size());
    still_.last_sent = encode_end;
    if (!first_sent_ && !sent->ids.empty()) {
      // Where a viewer's first picture of this run spent its time.
      first_sent_ = true;
      NV_DEBUG(LOG_TARGET, "{}: first frame sent {} ms into the run (capture {} ms, convert {} ms, encode {} ms)",
               name_, whole_ms(still_.last_sent - run_start_), capture_ms_, convert_ms_,
               whole_ms(still_.last_sent - encode_start));
    }
    if (!sent->ids.empty()) {
      still_.armed = true;
      still_.failures = 0;
    } else if (is_vpx(codec_)) {
      still_.armed = sent->no_output;
    }
    still_.unsent = sent->no_output;
    still_.resends = 0;
    set_waiting_connections(waiting_, pass_start, sent->ids);
    ++frames_since_tick_;
    bytes_since_tick_ += sent->bytes;
    still_.refeeds = 0;
    return Ok();
  }

  // While the encoder works, captures and converts the next picture so that
  // it is ready when the encoder is free, and no earlier: the next encode
  // starts when this one ends or when the next frame period starts, whichever
  // is later. Nothing is captured ahead when the capture fits before that
  // anyway, when the encoder ends first, or when nothing changed.
  void capture_ahead(Instant pass_start, Instant encode_start) {
    if (camera_ || encode_est_.count() == 0 || capture_convert_est_.count() == 0) return;
    const Instant expected_end = encode_start + encode_est_;
    const Instant capture_at = std::max(expected_end, pass_start + spf_) - capture_convert_est_;
    if (capture_at >= expected_end) return;
    const Instant now = clock_.now();
    if (capture_at > now && encode_thread_.wait_for(capture_at - now)) return;
    if (!captured_ahead_) {
      captured_ahead_ = true;
      NV_DEBUG(LOG_TARGET, "{}: the encoder takes {} us, a capture {} us: capturing while encoding", name_,
               encode_est_.count() / 1000, capture_convert_est_.count() / 1000);
    }
    const Instant capture_start = clock_.now();
    auto frame = target_.capturer->frame(std::chrono::nanoseconds::zero());
    // An unchanged screen is seen again by the next pass's capture, and so
    // is a failing one.
    if (!frame) return;
    if (frame->data == nullptr || frame->size == 0) {
      converted_top_ = 0;
      converted_bottom_ = UINT32_MAX;
      return;
    }
    Ahead a;
    a.frame = *frame;
    a.captured = clock_.now();
    a.ms = whole_ms(a.captured - run_start_);
    // What ends the run here ends it at the next pass, as if it had been
    // captured then.
    if (screenshot::take_pending(key_, &*frame)) {
      a.status = need_switch();
    } else if (auto size = convert(*frame); size) {
      a.size = *size;
      learn(capture_convert_est_, clock_.now() - capture_start);
    } else {
      a.status = size.err();
    }
    ahead_ = std::move(a);
  }

  // Nothing new on the screen: re-feed an encoder that holds frames back,
  // then refine the still picture within the codec's budget.
  Status resend_still(Instant pass_start, std::int64_t ms) {
    const std::span<const std::uint8_t> saved(yuv_.data(), still_.saved_len);
    if (still_.unsent && still_.saved_len > 0 && still_.resends < kMaxResends) {
      // The last picture of a change never reached the viewers: it goes
      // again now, not after a refresh gap, and also for codecs that have
      // no refreshes.
      ++still_.resends;
      auto sent = encode_and_send(core_, index_, saved, ms, encoder(), delivery_);
      if (!sent) return sent.err();
      still_.unsent = sent->no_output;
      if (!sent->no_output) {
        still_.last_sent = clock_.now();
        still_.armed = true;
        still_.failures = 0;
        set_waiting_connections(waiting_, pass_start, sent->ids);
        ++frames_since_tick_;
        bytes_since_tick_ += sent->bytes;
      }
      return Ok();
    }
    if (!encoder().is_latency_free() && still_.saved_len > 0 && still_.refeeds < kMaxRefeeds) {
      auto sent = encode_and_send(core_, index_, saved, ms, encoder(), delivery_);
      if (!sent) return sent.err();
      still_.last_sent = clock_.now();
      if (!sent->ids.empty()) {
        still_.armed = true;
        still_.failures = 0;
      }
      ++still_.refeeds;
      set_waiting_connections(waiting_, pass_start, sent->ids);
      ++frames_since_tick_;
      bytes_since_tick_ += sent->bytes;
    }
    if (!refresh_due()) return Ok();
    return refresh_still(saved, pass_start, ms);
  }

  // Whether the still picture is to be encoded again now: within the budget
  // (settled here), the attempt and failure limits, and at least a frame
  // period (100 ms for most codecs) after the last send.
  bool refresh_due() {
    const auto spf_min = spf_ >= 1s ? spf_ : std::max<std::chrono::nanoseconds>(spf_, 33'333'333ns);
    const bool eligible = refresh_eligible();
    std::chrono::nanoseconds gap = spf_min;
    if (!(is_h26x_or_unknown(codec_) && (still_.refreshes != 0 || still_.attempts != 0)) && spf_ < 1s) {
      gap = std::max<std::chrono::nanoseconds>(spf_min, 100ms);
    }
    return eligible && still_.saved_len > 0 && clock_.now() - still_.last_sent >= gap;
  }

  // Whether the still picture may be encoded again (within the budget,
  // settled here, and the attempt and failure limits), whenever its time comes.
  bool refresh_eligible() {
    still_.budget = std::max(still_.budget, refresh_budget(codec_, quality_, driver_));
    return codec_ != CodecFormat::AV1 && !camera_ && still_.armed &&
           !(still_.failures >= 3 && is_h26x_or_unknown(codec_)) && still_.attempts <= 99 &&
           still_.refreshes < still_.budget;
  }

  // Whether a still screen still has work: a re-feed or a refresh to come.
  bool still_work_left() {
    if (still_.saved_len == 0) return false;
    return (still_.unsent && still_.resends < kMaxResends) ||
           (!encoder().is_latency_free() && still_.refeeds < kMaxRefeeds) || refresh_eligible();
  }

  // Encodes the still picture again and sends what comes out; a viewer who
  // joined restarts the run instead, also when everyone who watched before
  // has left: the refresh depends on pictures the newcomer never got.
  Status refresh_still(std::span<const std::uint8_t> saved, Instant pass_start, std::int64_t ms) {
    auto st = ServiceCore::snapshot(core_, [](NewSubscribers&) -> Status {
      NV_INFO(LOG_TARGET, "switch due to new subscriber");
      return need_switch();
    });
    if (!st) return st;
    auto refreshed = encoder().encode_frame(saved, ms);
    still_.last_sent = is_vpx(codec_) ? clock_.now() : pass_start;
    if (refreshed && !has_encoded_frames(*refreshed)) {
      ++still_.attempts;
    } else if (!refreshed) {
      ++still_.attempts;
      ++still_.failures;
      log_refresh_failure(refreshed, still_, clock_.now());
    } else {
      ++still_.refreshes;
      still_.failures = 0;
      record_sent_frame(delivery_.recorder, *refreshed, delivery_.width, delivery_.height);
      set_waiting_connections(waiting_, pass_start,
                              core_->broadcast_with_ids(frame_message(std::move(*refreshed), index_)));
    }
    return Ok();
  }

  // Flow control: waits until every viewer that got the frame passed it on,
  // at most 3 s, checking privacy mode every 300 ms.
  Status wait_fetched() {
    std::set<std::int32_t> fetched;
    const Instant wait_start = clock_.now();
    while (clock_.now() - wait_start < kFetchWaitLimit) {
      if (!camera_) {
        if (auto st = check_privacy_mode_changed(core_, index_, target_); !st) return st;
      }
      wait_frame_fetched(key_, waiting_.ids, kFetchWaitCycle, fetched, clock_);
      if (fetched.size() >= waiting_.ids.size()) break;
    }
    WAITING_CONNECTIONS().with([&](auto& w) { w.erase(key_); });
    return Ok();
  }

  // Sleeps out the rest of the frame period.
  void pace(Instant pass_start) {
    const Instant now = clock_.now();
    const auto elapsed = now > pass_start ? now - pass_start : std::chrono::steady_clock::duration::zero();
    NV_TRACE(LOG_TARGET, "{} {}", now.time_since_epoch().count(), elapsed.count());
    if (elapsed < spf_) clock_.sleep_for(spf_ - elapsed);
  }

  const std::shared_ptr<ServiceCore> core_;
  const std::size_t index_;
  const bool camera_;
  const SourceKey key_;
  const std::string name_;
  vexo_common::Clock& clock_;
  CaptureTarget target_;
  EncoderBundle bundle_;
  const CodecFormat codec_;
  const DriverClass driver_;
  float quality_;
  const bool record_at_start_;
  std::chrono::nanoseconds spf_{};
  const Instant run_start_;
  Instant last_tick_;
  Instant last_display_check_;
  std::uint64_t frames_since_tick_ = 0;
  std::uint64_t bytes_since_tick_ = 0;
  std::int64_t capture_ms_ = 0;  // the last capture call
  bool first_sent_ = false;
  bool still_idle_ = false;  // the last pass found a still screen with nothing more to do
  WaitingState waiting_;
  Delivery delivery_;
  RefreshState still_;
  std::int64_t convert_ms_ = 0;  // the last conversion
  // Kept for the run: frames are converted without allocating. yuv_ holds
  // the picture in use (the one encoding, or the still one), yuv_next_ the
  // one before it, which differs from it in the rows [converted_top_,
  // converted_bottom_) only; a new picture is converted into yuv_next_.
  std::vector<std::uint8_t> yuv_, yuv_next_, mid_;
  std::uint32_t converted_top_ = 0;
  std::uint32_t converted_bottom_ = UINT32_MAX;
  scrap::codec::YuvFormat layout_;  // the encoder's, read while no encode runs
  // A picture captured and converted (into yuv_next_) while the last one
  // was encoded, for the next pass.
  struct Ahead {
    scrap::PixelBuffer frame;
    Instant captured{};
    std::int64_t ms = 0;
    std::size_t size = 0;
    Status status = Ok();  // a failed conversion, or the end of the run
  };
  std::optional<Ahead> ahead_;
  bool captured_ahead_ = false;  // once in the run
  // How long an encode and a capture with its conversion take, learnt as
  // the run goes: they time the capture ahead.
  std::chrono::nanoseconds encode_est_{0};
  std::chrono::nanoseconds capture_convert_est_{0};
  EncodeThread encode_thread_{clock_};
  // The conversion runs in row bands on as many threads as the encoder uses.
  scrap::convert::RowBands bands_;
};

}  // namespace

namespace {

// Auto's codec follows what this machine encodes in time at the display's
// size. A viewer may ask for the picture while that is still being timed
// (the host's start-up test, which a first start runs before it keeps the
// speeds for later ones): the run then waits for the verdict, at most
// a few seconds, instead of making an encoder of the codec chosen without
// it and switching to another one (a new encoder and key frame) when the
// test ends. The wait is `VideoServiceOptions::speed_test_wait`.
void settle_codec_choice(const std::string& name, std::uint32_t width, std::uint32_t height,
                         std::chrono::milliseconds wait) {
  const auto start = vexo_common::machine_now();
  const auto left = [&] { return wait - (vexo_common::machine_now() - start); };
  bool settled = scrap::codec::wait_encode_speed_tests(wait);
  // A display of another size than the one the encode speeds were measured
  // at (the host's primary one) has them measured at its own.
  if (const auto speed = scrap::codec::encode_speed(CodecFormat::VP9);
      settled && speed && (speed->width != width || speed->height != height)) {
    scrap::codec::start_encode_speed_test(width, height);
    settled = scrap::codec::wait_encode_speed_tests(left());
  }
  const auto waited = whole_ms(vexo_common::machine_now() - start);
  if (!settled) {
    NV_INFO(LOG_TARGET, "{}: the encode speed test is still under way after {} ms: the codec may change when it ends",
            name, waited);
  } else if (waited > 0) {
    NV_INFO(LOG_TARGET, "{}: waited {} ms for the encode speed test before choosing the codec", name, waited);
  }
}

}  // namespace

Status run(const std::shared_ptr<ServiceCore>& core, std::size_t index, VideoSource source,
           const VideoServiceOptions& options) {
  vexo_common::Clock& clock = options.clock ? *options.clock : *vexo_common::system_clock();
  const std::string name = core->name;
  NV_INFO(LOG_TARGET, "new video service: {}", name);
  keep_large_blocks_mapped();
  with_qos([&](video_qos::VideoQos& q) { q.new_display(name); });
  StopGuard guard(name, SourceKey{source, index});

  // A Wayland host captures through DRM scanout capture or the table of the
  // portal's displays, filled for the first video service and released with
  // the last.
  std::unique_ptr<scrap::SharedCapture> shared_capture;
  if (source == VideoSource::Monitor) {
    if (auto st = wayland::refresh_uinput_mouse_rect(*core->host->uinput); !st) return st.err();
    auto joined = wayland::join_capture(core->host->DRM_AVAILABILITY);
    if (!joined) return joined.err();
    shared_capture = std::move(joined.value());
  }

  const Instant start = clock.now();
  // An X11 display's capturer may have been opened at the viewer's login.
  std::optional<CaptureTarget> ready;
  if (source == VideoSource::Monitor && IS_X11() && options.host) {
    ready = take_prepared_capture(slots_of(*options.host), index, clock);
  }
  auto target = ready ? Result<CaptureTarget>(std::move(*ready)) : build_capture_target(index, source, shared_capture.get());
  if (!target) return target.err();
  const Instant captured = clock.now();
  if (source == VideoSource::Monitor) settle_codec_choice(name, target->width, target->height, options.speed_test_wait);
  // The codec is chosen for the frame rate the viewers ask (Auto takes one
  // that keeps it) before the encoder is made: the first pass would
  // otherwise find the choice changed and make the run start over.
  scrap::codec::set_asked_frame_rate(with_qos([](video_qos::VideoQos& q) { return q.asked_fps(); }));
  auto setup = prepare_encoder(name, *target, index, source == VideoSource::Camera, options);
  if (!setup) return setup.err();
  NV_DEBUG(LOG_TARGET, "{}: capturer ready in {} ms, encoder in {} ms more", name, whole_ms(captured - start),
           whole_ms(clock.now() - captured));
  // A refresh asked for before this run is satisfied by the run itself.
  if (core->get_option("refresh") == "1") core->set_option("refresh", "0");
  // A still screen's capture waits long for a change; a new viewer, one
  // leaving or an option (a refresh) ends that wait at once.
  const int change_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (change_fd >= 0 && target->capturer && target->capturer->set_wake_fd(change_fd)) {
    std::unique_lock lk(core->lock);
    core->change_fd = change_fd;
  }
  Status st = Ok();
  {
    // No encoder for the display's next run is built while this one runs:
    // a 1080p VP9 build zeroes some 100 MB before giving it back, the
    // session's peak, and keeps 15-25 MB beside the run's own encoder for
    // as long as the run lasts, for a next run that mostly comes only once
    // this one has ended (which builds it below).
    FrameLoop loop(core, index, source, clock, std::move(*target), std::move(*setup));
    st = loop.run();
  }
  if (change_fd >= 0) {
    {
      std::unique_lock lk(core->lock);
      if (core->change_fd == change_fd) core->change_fd = -1;
    }
    ::close(change_fd);
  }
  // The last viewer left: the encoder's and the capture's buffers (over
  // 100 MB at 1080p) go back to the system instead of staying in the
  // allocator's free lists.
  if (!core->ok()) malloc_trim(0);
  // A fresh encoder for the display's next run, unless one is built already
  // (not when the service is being stopped, nor after a failure: the next
  // run may fail the same way).
  if (source == VideoSource::Monitor && core->is_active() && (st || st.is(ErrorKind::NeedSwitch))) {
    build_encoder_ahead(index, options, kUntilTaken);
  }
  return st;
}

std::unique_ptr<CoreService> new_video_service(bool is_camera, std::size_t index, VideoServiceOptions options) {
  const VideoSource source = is_camera ? VideoSource::Camera : VideoSource::Monitor;
  (void)fetch_channel({source, index}, true);
  if (!options.clock) options.clock = vexo_common::system_clock();
  if (!options.host) options.host = std::make_shared<HostContext>();
  auto host = options.host;
  return CoreService::start(
      service_name(source, index), true,
      [index, source, options](std::shared_ptr<ServiceCore> core) { return run(core, index, source, options); },
      std::move(host));
}

void ensure_video_service(Server& server, bool is_camera, std::size_t index) {
  const std::string name = service_name(is_camera ? VideoSource::Camera : VideoSource::Monitor, index);
  if (server.services.contains(name)) return;
  VideoServiceOptions options;
  options.host = server.host;
  server.add_service(new_video_service(is_camera, index, std::move(options)));
}

}  // namespace server::video_service
