#include "server/services/video_service.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "scrap/common/codec_speed.h"
#include "server/backends/host_facts.h"
#include "server/backends/wayland/capture_glue.h"
#include "server/services/host_context.h"
#include "server/services/registry.h"
#include "server/services/video_frame_loop.h"
#include "server/services/video_qos.h"
#include "server/services/video_run_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"

namespace server::video_service {

namespace {

using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
using scrap::codec::EncoderConfig;
using vexo_common::ErrorKind;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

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

}  // namespace

// ---- names, clock ---------------------------------------------------------------------

const char* video_source_name(VideoSource s) { return s == VideoSource::Camera ? "Camera" : "Monitor"; }

std::string service_name(VideoSource kind, std::size_t index) {
  return std::string(kind == VideoSource::Camera ? CAMERA_SERVICE_PREFIX : VIDEO_SERVICE_PREFIX) +
         std::to_string(index);
}
// ---- screenshots ------------------------------------------------------------------------

void set_take_screenshot(bool is_camera, std::size_t index, std::string sid, MessageSender tx) {
  SCREENSHOT_REQUESTS().with([&](auto& requests) {
    requests.insert_or_assign(SourceKey{is_camera ? VideoSource::Camera : VideoSource::Monitor, index},
                              ScreenshotRequest{std::move(sid), std::move(tx), false});
  });
}

// ---- encoder ---------------------------------------------------------------------------------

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

// ---- the service -------------------------------------------------------------------------------

namespace {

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
  // What the run's first frames set up and leave untouched goes back while it runs.
  bundle->encoder.release_unused_memory_later();
  if (options.wrap_encoder) bundle->encoder = options.wrap_encoder(std::move(bundle->encoder));
  const bool can_change = bundle->encoder.can_change_quality();
  const std::uint32_t bitrate = bundle->encoder.bitrate();
  with_qos([&](video_qos::VideoQos& q) { q.set_encoder_info(name, can_change, bitrate); });
  NV_INFO(LOG_TARGET, "initial quality: {}", quality);
  // The host's own recording of this run
  bundle->recorder = make_host_recorder(record_incoming, camera, index, options.clock);
  return RunSetup{std::move(*bundle), quality, record_at_start};
}

}  // namespace

namespace {

// Auto's codec follows what this machine encodes in time at the display's
// size. A viewer may ask for the picture while that is still being timed
// (the host's start-up test, which a first start runs before it keeps the
// speeds for later ones): the run starts at once on the codec that the
// speeds timed so far choose (the default without any), and the test waits
// while it encodes (scrap::codec::SessionEncoding); a later choice switches
// the run.
void settle_codec_choice(const std::string& name, std::uint32_t width, std::uint32_t height) {
  // A display of another size than the one the encode speeds were measured
  // at (the host's primary one) has them measured at its own.
  if (const auto speed = scrap::codec::encode_speed(CodecFormat::VP9);
      speed && (speed->width != width || speed->height != height)) {
    scrap::codec::start_encode_speed_test(width, height);
  }
  if (!scrap::codec::wait_encode_speed_tests(std::chrono::nanoseconds::zero())) {
    NV_INFO(LOG_TARGET, "{}: the encode speed test is under way: it waits while this run encodes", name);
  }
}

}  // namespace

Status run(const std::shared_ptr<ServiceCore>& core, std::size_t index, VideoSource source,
           const VideoServiceOptions& options) {
  vexo_common::Clock& clock = options.clock ? *options.clock : *vexo_common::system_clock();
  const std::string name = core->name;
  NV_INFO(LOG_TARGET, "new video service: {}", name);
  keep_large_blocks_mapped();
  // From before its encoder is made to after it is dropped and the run's
  // end is told.
  const scrap::codec::SessionEncoding encoding;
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
  if (source == VideoSource::Monitor) settle_codec_choice(name, target->width, target->height);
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
    st = run_frame_loop(core, index, source, clock, std::move(*target), std::move(*setup));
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
