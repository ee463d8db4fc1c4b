#include "client/features/video.h"

#include <algorithm>
#include <shared_mutex>

#include "client/features/record_screen.h"
#include "scrap/common/free_cores.h"
#include "scrap/common/vpxcodec.h"
#include "ipc/hwcodec_checks.h"
#include "vexo_common/log.h"

namespace client {

using scrap::codec::CodecFormat;

// ---- display entries ---------------------------------------------------------------

VideoEntry::~VideoEntry() {
  discard->set(true);
  channel->close();
}

CodecFormat frame_codec(const jqb::VideoFrame& frame) {
  switch (frame.union_case()) {
    case jqb::VideoFrame::kVp9S: return CodecFormat::VP9;
    case jqb::VideoFrame::kH264S: return CodecFormat::H264;
    case jqb::VideoFrame::kH265S: return CodecFormat::H265;
    case jqb::VideoFrame::kVp8S: return CodecFormat::VP8;
    case jqb::VideoFrame::kAv1S: return CodecFormat::AV1;
    default: return CodecFormat::Unknown;
  }
}

namespace {

const jqb::EncodedVideoFrames* encoded_frames(const jqb::VideoFrame& frame) {
  switch (frame.union_case()) {
    case jqb::VideoFrame::kVp9S: return &frame.vp9s();
    case jqb::VideoFrame::kH264S: return &frame.h264s();
    case jqb::VideoFrame::kH265S: return &frame.h265s();
    case jqb::VideoFrame::kVp8S: return &frame.vp8s();
    case jqb::VideoFrame::kAv1S: return &frame.av1s();
    default: return nullptr;
  }
}

}  // namespace

bool holds_key_frame(const jqb::VideoFrame& frame) {
  const jqb::EncodedVideoFrames* frames = encoded_frames(frame);
  if (!frames) return false;
  for (const auto& f : frames->frames())
    if (f.key()) return true;
  return false;
}

std::int64_t frame_pts(const jqb::VideoFrame& frame) {
  const jqb::EncodedVideoFrames* frames = encoded_frames(frame);
  return frames && frames->frames_size() > 0 ? frames->frames(frames->frames_size() - 1).pts() : 0;
}

std::size_t encoded_bytes(const jqb::VideoFrame& frame) {
  const jqb::EncodedVideoFrames* frames = encoded_frames(frame);
  std::size_t n = 0;
  if (frames)
    for (const auto& f : frames->frames()) n += f.data().size();
  return n;
}

// ---- the decoder thread ------------------------------------------------------------

namespace {

using vexo_common::Instant;

// Timeline instants are steady-clock microseconds: the same clock in every
// process of the machine, so a host's and a viewer's lines line up.
std::int64_t timeline_us(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Where a picture to be shown is written: straight into the one window
// texture that shows the display when there is one (no picture of the
// decoder's own, nor a second conversion into the texture), otherwise into
// the handler's RGB picture, which deliver_frame hands on.
class ShownPicture final : public scrap::codec::PictureTarget {
 public:
  ShownPicture(const UiHandler& ui, std::size_t display, scrap::codec::RgbImage& rgb)
      : ui_(ui), display_(display), rgb_(rgb), rgb_target_(rgb) {}
  ~ShownPicture() override {
    if (lease_) ui_.store_texture(*lease_, false);
  }

  std::optional<scrap::codec::PictureCanvas> canvas(std::uint32_t width, std::uint32_t height) override {
    if (lease_) ui_.store_texture(*lease_, false);  // a second picture of the frame: the newest wins
    lease_ = ui_.lend_texture(display_, width, height);
    width_ = width;
    height_ = height;
    if (lease_)
      return scrap::codec::PictureCanvas{lease_->data, static_cast<std::size_t>(lease_->stride),
                                         scrap::codec::ImageFormat::ARGB};
    return rgb_target_.canvas(width, height);
  }

  // Hands the written picture to the windows.
  void show() {
    if (lease_) {
      ui_.store_texture(*lease_, true);
      lease_.reset();
    } else {
      ui_.deliver_frame(display_, rgb_);
    }
  }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  const UiHandler& ui_;
  std::size_t display_;
  scrap::codec::RgbImage& rgb_;
  scrap::codec::RgbImageTarget rgb_target_;
  std::optional<UiHandler::TextureLease> lease_;
  std::uint32_t width_ = 0, height_ = 0;
};

struct VideoHandler {
  std::size_t display = 0;
  std::uint64_t fail_counter = 0;
  std::unique_ptr<scrap::codec::Decoder> decoder;
  scrap::codec::RgbImage rgb;
  std::uint32_t width = 0, height = 0;  // the last picture's size
  DisplayRecording recording;
  bool first_frame = true;

  // `ready_vp9`: a VP9 decoder made ahead, which serves a VP9 stream.
  VideoHandler(std::size_t d, CodecFormat format, std::unique_ptr<scrap::vpxcodec::VpxDecoder> ready_vp9)
      : display(d), decoder(std::make_unique<scrap::codec::Decoder>(format, std::move(ready_vp9))) {
    rgb.fmt = scrap::codec::ImageFormat::ABGR;
    rgb.align = 1;
  }

  void reset(std::optional<CodecFormat> format) {
    NV_INFO(LOG_TARGET, "reset video handler for display #{}, format: {}", display,
            format ? scrap::codec::codec_format_name(*format) : "None");
    decoder = std::make_unique<scrap::codec::Decoder>(format.value_or(decoder->format()));
    fail_counter = 0;
    first_frame = true;
  }

  // Counts a frame that gave no picture; a failing first frame counts as
  // three at once.
  void count_result(bool picture) {
    if (picture) {
      fail_counter = 0;
    } else if (fail_counter != UINT64_MAX) {
      if (fail_counter <= 2 && first_frame) {
        NV_ERROR(LOG_TARGET, "decode first frame failed");
        fail_counter = 3;
      } else {
        fail_counter += 1;
      }
      NV_ERROR(LOG_TARGET, "Failed to handle video frame, fail counter: {}", fail_counter);
    }
    first_frame = false;
  }
};

// Decode-rate figures: three warm-up pictures, then a rate every ten
// measured pictures over windows of thirty.
struct RateMeter {
  std::uint32_t warm_up = 0;
  std::uint64_t count = 0;
  Instant::duration sum{};

  // One picture that took `elapsed`; `restart` after a change of codec.
  // Gives the new rate when one is due.
  std::optional<std::uint32_t> add(Instant::duration elapsed, bool restart) {
    if (restart) {
      warm_up = 1;
      count = 0;
      sum = {};
      return std::nullopt;
    }
    if (warm_up < 3) {
      warm_up += 1;
      return std::nullopt;
    }
    sum += elapsed;
    count += 1;
    std::optional<std::uint32_t> rate;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sum).count();
    if (count % 10 == 0 && ms >= 1) rate = static_cast<std::uint32_t>(count * 1000 / static_cast<std::uint64_t>(ms));
    if (count > 29) {
      count = 0;
      sum = {};
    }
    return rate;
  }
};

std::string format_list(const std::vector<CodecFormat>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += scrap::codec::codec_format_name(v[i]);
  }
  return s + "]";
}

// One display's decoder thread: what it keeps between frames and the steps
// of one frame.
class VideoDecoder {
 public:
  explicit VideoDecoder(DecoderContext ctx) : ctx_(std::move(ctx)) {}

  void run() {
    // The first decoder of the process brings the host server's hardware
    // codec record over before it picks a decoder.
    ipc::hwcodec_checks::decoder_hwcodec_config_once();
    while (auto m = ctx_.channel->receive_blocking()) {
      switch (m->kind) {
        case MediaMessage::Kind::FrameQueued: {
          auto queued = ctx_.queue->try_receive();
          if (queued && !ctx_.discard->get()) handle_frame(queued->frame, queued->received);
          break;
        }
        case MediaMessage::Kind::Frame:
          ctx_.discard->set(false);
          handle_frame(m->frame, m->received);
          break;
        case MediaMessage::Kind::AudioFrame:
        case MediaMessage::Kind::AudioFormat:
          break;
        case MediaMessage::Kind::Reset:
          if (handler_) handler_->reset(std::nullopt);
          break;
        case MediaMessage::Kind::Prepare:
          prepare(m->width, m->height);
          break;
        case MediaMessage::Kind::RecordScreen: {
          const std::string peer = peer_id();
          if (handler_) handler_->recording.record_screen(m->start, peer, ctx_.display, ctx_.camera);
          break;
        }
      }
    }
    NV_INFO(LOG_TARGET, "Video decoder loop exits");
  }

 private:
  void handle_frame(const jqb::VideoFrame& frame, Instant received) {
    const std::size_t display = static_cast<std::size_t>(static_cast<std::int64_t>(frame.display()));
    const Instant start = ctx_.clock->now();
    const CodecFormat format = frame_codec(frame);
    if (!handler_) start_handler(display, format);
    const bool format_changed = handler_->decoder->format() != format;
    if (format_changed) handler_->reset(format);

    // A frame with a newer one already waiting is decoded (the next depends
    // on it) but not converted nor shown: the user would see it after its
    // successor was due, and the time is better spent catching up.
    const bool show = ctx_.queue->size() == 0;
    jqb::Chroma chroma = jqb::I420;
    ShownPicture picture(ctx_.session.ui_handler(), display, handler_->rgb);
    auto decoded = handler_->decoder->decode_video_frame(frame, show ? &picture : nullptr, &chroma);
    handler_->count_result(decoded && *decoded);
    const Instant decoded_at = ctx_.clock->now();
    if (picture.width() > 0) {
      handler_->width = picture.width();
      handler_->height = picture.height();
    }
    // Recorded whatever the decoding gave, at the picture's size.
    handler_->recording.write(frame, handler_->width, handler_->height);
    if (!decoded) {
      NV_ERROR(LOG_TARGET, "handle video frame error, {}", decoded.error());
      ctx_.session.refresh_video(static_cast<std::int32_t>(ctx_.display));
    } else if (*decoded) {
      show_picture(picture, chroma, show);
      const Instant now = ctx_.clock->now();
      if (auto rate = meter_.add(now > start ? now - start : Instant::duration{}, format_changed))
        ctx_.decode_rate->set(*rate);
      // The viewer's half of the frame's timeline; the window's paint line
      // names the picture by when it was stored, between decoded and handed.
      NV_TRACE(LOG_TARGET, "frame timeline: display {} pts {} bytes {} received {} decode {} decoded {} handed {} shown {}",
               display, frame_pts(frame), encoded_bytes(frame), timeline_us(received), timeline_us(start), timeline_us(decoded_at),
               timeline_us(now), show ? 1 : 0);
    }
    withdraw_failing_codec();
  }

  // Before the display's first frame: its picture buffer at the announced
  // size, its pages touched, so that the first decode writes into memory
  // that is there already (a 1080p buffer's page faults took several ms of
  // the first picture's way). Not with textures: the pictures go straight
  // into the window's texture, which readies its own image.
  void prepare(std::int32_t width, std::int32_t height) {
    if (handler_ || width <= 0 || height <= 0 || width > PREPARE_MAX_SIDE || height > PREPARE_MAX_SIDE) return;
    if (!ctx_.session.ui_handler().texture_render()) {
      scrap::codec::RgbImage probe;
      probe.fmt = scrap::codec::ImageFormat::ABGR;
      probe.align = 1;
      probe.w = static_cast<std::uint32_t>(width);
      probe.h = static_cast<std::uint32_t>(height);
      prepared_rgb_.assign(probe.stride() * probe.h, 0);
    }
    // And the VP9 decoder, set up for the size: libvpx's first decode at a
    // size set up its buffers for 15-20 ms of the first picture's way at
    // 1080p. VP9 is the host's codec unless this side asks for another (or
    // the host's Auto picks VP8, on two cores); a decoder of the wrong codec
    // is dropped at the first frame.
    const std::string preference = ctx_.session.login_context()->read(
        [](const LoginContext& c) { return c.get_option("codec-preference"); });
    prepared_vp9_.reset();
    if (scrap::codec::preferred_codec(preference).value_or(CodecFormat::VP9) == CodecFormat::VP9)
      prepared_vp9_ = scrap::codec::Decoder::warmed_vp9(std::uint32_t(width), std::uint32_t(height));
    // The decoder made with the first frame takes the cores that are free
    // from now until then.
    scrap::codec::note_free_cores();
    NV_INFO(LOG_TARGET, "picture store of {}x{} ready for display #{} ahead of its first frame", width, height,
            ctx_.display);
  }

  void start_handler(std::size_t display, CodecFormat format) {
    NV_INFO(LOG_TARGET, "new video handler for display #{}, format: {}, luid: None", display,
            scrap::codec::codec_format_name(format));
    handler_.emplace(display, format, std::move(prepared_vp9_));
    handler_->rgb.raw = std::move(prepared_rgb_);
    prepared_rgb_ = {};
    const SharedLoginContext& lc = ctx_.session.login_context();
    const bool record = lc->read([](const LoginContext& c) { return c.record && c.record_permitted; });
    if (record) handler_->recording.record_screen(true, peer_id(), display, ctx_.camera);
  }

  std::string peer_id() const {
    return ctx_.session.login_context()->read([](const LoginContext& c) { return c.id; });
  }

  // Counts the picture, hands it to the windows when it is `shown` and
  // publishes a new chroma.
  void show_picture(ShownPicture& picture, jqb::Chroma chroma, bool shown) {
    ctx_.frame_counter->write([](std::uint64_t& n) { n += 1; });
    if (shown) picture.show();
    if (!last_chroma_ || *last_chroma_ != chroma) {
      last_chroma_ = chroma;
      ctx_.chroma->set(chroma);
    }
  }

  // A codec this side cannot decode is withdrawn from what it offers.
  void withdraw_failing_codec() {
    if (handler_->decoder->valid() && handler_->fail_counter < 3) return;
    const SharedLoginContext& lc = ctx_.session.login_context();
    const bool newly_marked = lc->write([&](LoginContext& c) {
      auto& marks = c.mark_unsupported;
      const CodecFormat f = handler_->decoder->format();
      if (std::find(marks.begin(), marks.end(), f) != marks.end()) return false;
      marks.push_back(f);
      NV_INFO(LOG_TARGET, "mark {} decoder as unsupported, valid:{}, fail_counter:{}, all unsupported:{}",
              scrap::codec::codec_format_name(f), handler_->decoder->valid(), handler_->fail_counter,
              format_list(marks));
      return true;
    });
    if (!newly_marked) return;
    jqb::Message msg = lc->read([](const LoginContext& c) { return c.supported_decodings_message(); });
    ctx_.session.send(cmd::SendMessage{std::move(msg)});
  }

  DecoderContext ctx_;
  std::optional<VideoHandler> handler_;
  std::vector<std::uint8_t> prepared_rgb_;  // the first picture's buffer, made ahead
  std::unique_ptr<scrap::vpxcodec::VpxDecoder> prepared_vp9_;  // its VP9 decoder, made ahead
  std::optional<jqb::Chroma> last_chroma_;
  RateMeter meter_;
};

}  // namespace

void run_video_decoder(DecoderContext ctx) { VideoDecoder(std::move(ctx)).run(); }

}  // namespace client
