#include "client/video.h"

#include <algorithm>
#include <shared_mutex>

#include "vexo_common/log.h"

namespace client {

using scrap::codec::CodecFormat;

// ---- channels and queues -----------------------------------------------------------

void MediaChannel::send(MediaMessage m) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    q_.push_back(std::move(m));
  }
  cv_.notify_one();
}

std::optional<MediaMessage> MediaChannel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  MediaMessage m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void MediaChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameQueue::push(jqb::VideoFrame frame) {
  std::lock_guard lk(mu_);
  bool replaced = false;
  if (q_.size() >= capacity_) {
    q_.pop_front();
    replaced = true;
  }
  q_.push_back(std::move(frame));
  return replaced;
}

std::optional<jqb::VideoFrame> FrameQueue::pop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  jqb::VideoFrame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

VideoEntry::~VideoEntry() {
  {
    std::unique_lock lk(discard->lock);
    discard->value = true;
  }
  channel->close();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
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

bool holds_key_frame(const jqb::VideoFrame& frame) {
  const jqb::EncodedVideoFrames* frames = nullptr;
  switch (frame.union_case()) {
    case jqb::VideoFrame::kVp9S: frames = &frame.vp9s(); break;
    case jqb::VideoFrame::kH264S: frames = &frame.h264s(); break;
    case jqb::VideoFrame::kH265S: frames = &frame.h265s(); break;
    case jqb::VideoFrame::kVp8S: frames = &frame.vp8s(); break;
    case jqb::VideoFrame::kAv1S: frames = &frame.av1s(); break;
    default: return false;
  }
  for (const auto& f : frames->frames())
    if (f.key()) return true;
  return false;
}

// ---- the decoder thread ------------------------------------------------------------

namespace {

struct VideoHandler {
  std::size_t display = 0;
  std::uint64_t fail_counter = 0;
  std::unique_ptr<scrap::codec::Decoder> decoder;
  scrap::codec::RgbImage rgb;
  bool record = false;
  bool first_frame = true;

  VideoHandler(std::size_t d, CodecFormat format)
      : display(d), decoder(std::make_unique<scrap::codec::Decoder>(format)) {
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

  // Recording is not part of this build: the request is remembered only.
  void record_screen(bool start) { record = start; }
};

// Decode-rate figures: three warm-up pictures, then a rate every ten
// measured pictures over windows of thirty.
struct RateMeter {
  std::uint32_t warm_up = 0;
  std::uint64_t count = 0;
  std::chrono::steady_clock::duration sum{};
};

std::string format_list(const std::vector<CodecFormat>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += scrap::codec::codec_format_name(v[i]);
  }
  return s + "]";
}

}  // namespace

void run_video_decoder(DecoderContext ctx) {
  std::optional<VideoHandler> handler;
  std::optional<jqb::Chroma> last_chroma;
  RateMeter meter;
  const UiHandler& ui = ctx.session.ui_handler();
  const SharedLoginContext& lc = ctx.session.login_context();

  auto handle_frame = [&](const jqb::VideoFrame& frame) {
    const std::size_t display = static_cast<std::size_t>(static_cast<std::int64_t>(frame.display()));
    const auto start = std::chrono::steady_clock::now();
    const CodecFormat format = frame_codec(frame);
    if (!handler) {
      NV_INFO(LOG_TARGET, "new video handler for display #{}, format: {}, luid: None", display,
              scrap::codec::codec_format_name(format));
      handler.emplace(display, format);
      bool record = false;
      {
        std::shared_lock lk(lc->lock);
        record = lc->value.record && lc->value.record_permitted;
      }
      if (record) handler->record_screen(true);
    }
    const CodecFormat before = handler->decoder->format();
    if (before != format) handler->reset(format);

    jqb::Chroma chroma = jqb::I420;
    auto decoded = handler->decoder->decode_video_frame(frame, handler->rgb, &chroma);
    const bool picture = decoded && *decoded;
    if (picture) {
      handler->fail_counter = 0;
    } else if (handler->fail_counter != UINT64_MAX) {
      if (handler->fail_counter <= 2 && handler->first_frame) {
        NV_ERROR(LOG_TARGET, "decode first frame failed");
        handler->fail_counter = 3;
      } else {
        handler->fail_counter += 1;
      }
      NV_ERROR(LOG_TARGET, "Failed to handle video frame, fail counter: {}", handler->fail_counter);
    }
    handler->first_frame = false;

    if (!decoded) {
      NV_ERROR(LOG_TARGET, "handle video frame error, {}", decoded.error());
      ctx.session.refresh_video(static_cast<std::int32_t>(ctx.display));
    } else if (picture) {
      {
        std::unique_lock lk(ctx.frame_counter->lock);
        ctx.frame_counter->value += 1;
      }
      ui.deliver_frame(display, handler->rgb);
      if (!last_chroma || *last_chroma != chroma) {
        last_chroma = chroma;
        std::unique_lock lk(ctx.chroma->lock);
        ctx.chroma->value = chroma;
      }
      auto now = std::chrono::steady_clock::now();
      auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration{};
      if (before != format) {
        meter.warm_up = 1;
        meter.count = 0;
        meter.sum = {};
      } else if (meter.warm_up < 3) {
        meter.warm_up += 1;
      } else {
        meter.sum += elapsed;
        meter.count += 1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(meter.sum).count();
        if (meter.count % 10 == 0 && ms >= 1) {
          std::unique_lock lk(ctx.decode_rate->lock);
          ctx.decode_rate->value = static_cast<std::uint32_t>(meter.count * 1000 / static_cast<std::uint64_t>(ms));
        }
        if (meter.count > 29) {
          meter.count = 0;
          meter.sum = {};
        }
      }
    }

    // A codec this side cannot decode is withdrawn from what it offers.
    if (!handler->decoder->valid() || handler->fail_counter >= 3) {
      bool newly_marked = false;
      {
        std::unique_lock lk(lc->lock);
        auto& marks = lc->value.mark_unsupported;
        const CodecFormat f = handler->decoder->format();
        if (std::find(marks.begin(), marks.end(), f) == marks.end()) {
          marks.push_back(f);
          newly_marked = true;
          NV_INFO(LOG_TARGET, "mark {} decoder as unsupported, valid:{}, fail_counter:{}, all unsupported:{}",
                  scrap::codec::codec_format_name(f), handler->decoder->valid(), handler->fail_counter,
                  format_list(marks));
        }
      }
      if (newly_marked) {
        jqb::Message msg;
        {
          std::shared_lock lk(lc->lock);
          msg = lc->value.supported_decodings_message();
        }
        ctx.session.send(cmd::SendMessage{std::move(msg)});
      }
    }
  };

  while (auto m = ctx.channel->recv()) {
    switch (m->kind) {
      case MediaMessage::Kind::FrameQueued: {
        auto frame = ctx.queue->pop();
        if (!frame) break;
        bool discard = false;
        {
          std::shared_lock lk(ctx.discard->lock);
          discard = ctx.discard->value;
        }
        if (!discard) handle_frame(*frame);
        break;
      }
      case MediaMessage::Kind::Frame: {
        {
          std::unique_lock lk(ctx.discard->lock);
          ctx.discard->value = false;
        }
        handle_frame(m->frame);
        break;
      }
      case MediaMessage::Kind::AudioFrame:
      case MediaMessage::Kind::AudioFormat:
        break;
      case MediaMessage::Kind::Reset:
        if (handler) handler->reset(std::nullopt);
        break;
      case MediaMessage::Kind::RecordScreen:
        if (handler) handler->record_screen(m->start);
        break;
    }
  }
  NV_INFO(LOG_TARGET, "Video decoder loop exits");
}

}  // namespace client
