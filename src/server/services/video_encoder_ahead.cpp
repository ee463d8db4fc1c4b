#include "server/services/video_encoder_ahead.h"

#include <malloc.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "scrap/common/aomcodec.h"
#include "scrap/common/capture.h"
#include "scrap/common/codec_speed.h"
#include "scrap/common/vpxcodec.h"
#include "server/backends/host_facts.h"
#include "server/services/registry.h"
#include "server/services/video_log_targets.h"
#include "server/services/video_run_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::video_service {

using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
using scrap::codec::EncoderConfig;
using vexo_common::Result;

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

namespace {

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

void keep_large_blocks_mapped() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

void build_encoder_ahead(std::size_t display, VideoServiceOptions options,
                         std::optional<std::chrono::nanoseconds> keep,
                         std::optional<CodecFormat> format) {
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
    // to keep. What its creation could not give back (libvpx kept busy by a
    // viewer's encoder) the encoder gives back itself when it can.
    if (made && keep) (void)p->taken.receive_for(*clock, *keep);
    if (made && !keep) (void)p->taken.receive_blocking();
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

void prepare_encoder_ahead(std::size_t display, VideoServiceOptions options) {
  // A viewer who logs in while the host's start-up speed test runs gets no
  // encoder built now: the build would take the cores the test is timing
  // (a VP9 build beside VP9's timing made it 42.8 ms a frame against 24.8 on
  // an idle machine, and Auto chose VP8), and the codec the test chooses may
  // not be the one negotiated now. The run makes its own, and the spares
  // built once the test ends serve the next viewers.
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
      // A viewer's run that started during the test (which waited for it)
      // encodes with a codec of its own already: a spare
      // of that codec would hold its buffers beside the run's for as long as
      // the run lasts (at 4K a warmed VP9 spare held 90 MB), and the run's
      // end builds the display's next one.
      const bool running = with_qos([&](video_qos::VideoQos& q) {
        return q.displays().contains(VIDEO_SERVICE_PREFIX + std::to_string(index));
      });
      for (const CodecFormat codec : {CodecFormat::VP9, CodecFormat::VP8}) {
        if (running && codec == Encoder::negotiated_format()) {
          NV_DEBUG(LOG_TARGET, "No spare of {} for display {}: its run encodes with one", codec_format_name(codec),
                   index);
          continue;
        }
        build_encoder_ahead(index, options, kUntilTaken, codec);
      }
    });
  });
}

}  // namespace server::video_service
