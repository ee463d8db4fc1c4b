/*
 * Reads recordings back into plain structs and makes H.264 frames with a real encoder. read_webm
 * pushes the file through a parser whose callbacks fill the WebmFile as elements arrive, so a
 * cluster's time has to be seen before its blocks. read_av pulls packets from the demuxer and
 * keeps those of one video stream, without decoding them. h264_frames alternates between sending a
 * picture and draining packets, then flushes the encoder.
 */
#include "recording_files.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

namespace recordtest {

namespace {

// Holds a reference to the caller's WebmFile, which must outlive the parse. Frame bytes fall to
// the base class's default, which skips them.
class TrackReader : public webm::Callback {
 public:
  explicit TrackReader(WebmFile& out) : out_(out) {}

  webm::Status OnSegmentBegin(const webm::ElementMetadata& m, webm::Action* action) override {
    out_.finished = m.size != webm::kUnknownElementSize;
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    out_.codec_id = t.codec_id.value();
    if (t.codec_private.is_present()) out_.codec_private = t.codec_private.value();
    out_.width = static_cast<int>(t.video.value().pixel_width.value());
    out_.height = static_cast<int>(t.video.value().pixel_height.value());
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& c, webm::Action* action) override {
    cluster_ms_ = static_cast<std::int64_t>(c.timecode.value());
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                  webm::Action* action) override {
    // A block's timecode is relative to its cluster: cluster 5000 and block 33 give 5033. The sum
    // is in milliseconds under the default timecode scale of 1,000,000 ns.
    out_.frames.push_back({cluster_ms_ + b.timecode, 0, b.is_key_frame});
    *action = webm::Action::kRead;
    return webm::Status(webm::Status::kOkCompleted);
  }

 private:
  WebmFile& out_;
  std::int64_t cluster_ms_ = 0;
};

}  // namespace

std::optional<WebmFile> read_webm(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  // The reader takes ownership of f and closes it, so no return path below calls fclose.
  webm::FileReader reader(f);
  WebmFile out;
  TrackReader cb(out);
  webm::WebmParser parser;
  if (!parser.Feed(&cb, &reader).completed_ok()) return std::nullopt;
  return out;
}

std::optional<AvFile> read_av(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  // Created only after a successful open, since a failed one frees the context itself. It holds
  // the address of ctx, so it must stay declared after ctx and be destroyed first.
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> guard(&ctx, avformat_close_input);
  if (avformat_find_stream_info(ctx, nullptr) < 0) return std::nullopt;
  const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return std::nullopt;
  const AVStream* st = ctx->streams[index];
  AvFile out;
  out.codec = avcodec_get_name(st->codecpar->codec_id);
  out.width = st->codecpar->width;
  out.height = st->codecpar->height;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    if (pkt->stream_index == index) {
      const AVRational ms{1, 1000};
      // Rescaling rounds to the nearest millisecond: pts 512 in a 1/15360 time base is 33.33 and
      // becomes 33.
      out.frames.push_back({av_rescale_q(pkt->pts, st->time_base, ms), av_rescale_q(pkt->duration, st->time_base, ms),
                            (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return out;
}

std::vector<EncodedFrame> h264_frames(int count, int gop, int width, int height) {
  std::vector<EncodedFrame> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 30};
  c->gop_size = gop;
  c->max_b_frames = 0;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = c->pix_fmt;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // Takes packets until the encoder wants more input or is flushed. Each is copied into a string
  // because the unref gives its buffer back.
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      out.push_back({std::string(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size)),
                     (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x + y + i * 3);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) frame->data[p][y * frame->linesize[p] + x] = static_cast<std::uint8_t>(128 + p * i);
    frame->pts = i;
    avcodec_send_frame(c, frame);
    drain();
  }
  // A null frame starts the flush, so the last drain also gets packets still held inside the
  // encoder.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

}  // namespace recordtest
