#include "server/services/video_frame_loop.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "message.pb.h"
#include "scrap/common/codec_speed.h"
#include "scrap/common/convert.h"
#include "server/services/screenshot.h"
#include "server/services/video_fetch_wait.h"
#include "server/services/video_frame_send.h"
#include "server/services/video_log_targets.h"
#include "server/services/video_run_helpers.h"
#include "server/services/video_still_refresh.h"
#include "vexo_common/log.h"

namespace server::video_service {

namespace {

using namespace std::chrono_literals;
using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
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
// How long a picture stays still before its refinement starts. Someone
// typing or clicking changes the screen again within a few hundred ms, and
// a refresh costs a whole frame's encoding (and the viewer's decoding): a
// change that comes while one is under way waits for it. On two cores, a
// busy screen changed every 250-750 ms showed the change in 37-38 ms at
// p50 (49-51 at p90) with refreshes from 100 ms on, and in 31-32 (42-43)
// without any.
constexpr auto kRefreshSettle = 500ms;

std::int64_t timeline_us(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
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
    if (still_.refreshes == 0 && still_.attempts == 0) gap = std::max<std::chrono::nanoseconds>(gap, kRefreshSettle);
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
    auto refreshed = encoder().refresh_frame(saved, ms);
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

  // Waits out the rest of the frame period: a capturer that watches the
  // drawings ends it where one ends, a little sooner or later. The periods
  // stay on their grid: the pass after a wait that ended later than the
  // period started as much later, and its period is as much shorter, so
  // that a screen drawn at another rate than the frames' is not sent at a
  // lower one.
  void pace(Instant pass_start) {
    const Instant now = clock_.now();
    const auto elapsed = now > pass_start ? now - pass_start : std::chrono::steady_clock::duration::zero();
    NV_TRACE(LOG_TARGET, "{} {}", now.time_since_epoch().count(), elapsed.count());
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(spf_ - elapsed) - grid_shift_;
    grid_shift_ = std::chrono::nanoseconds::zero();
    if (left <= std::chrono::nanoseconds::zero()) return;
    // The drawings come in real time: on a clock that moves when told, the
    // loop sleeps on that clock.
    if (auto moved = clock_.can_jump() ? std::nullopt : target_.capturer->wait_frame_time(left)) {
      grid_shift_ = *moved;
      return;
    }
    clock_.sleep_for(left);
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
  // How much later (negative: sooner) than its period the last wait for a
  // frame's time ended.
  std::chrono::nanoseconds grid_shift_{};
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

Status run_frame_loop(std::shared_ptr<ServiceCore> core, std::size_t index, VideoSource source,
                      vexo_common::Clock& clock, CaptureTarget target, RunSetup setup) {
  FrameLoop loop(std::move(core), index, source, clock, std::move(target), std::move(setup));
  return loop.run();
}

}  // namespace server::video_service
