#include "hwcodec/mux.h"

#include <exception>
#include <string>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/log.h"
#include "vexo_common/log.h"

namespace {

constexpr const char* kMuxTag = "MUX";

void mux_log_error(const std::string& text) { hwcodec::log_to_core(hwcodec::NativeLogLevel::Error, kMuxTag, text); }

struct Mp4Muxer {
  const hwcodec::ffmpeg::Api* av = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  AVFormatContext* output = nullptr;
  int framerate = 0;
  std::int64_t start_pts = 0;
  std::int64_t last_pts_out = 0;
  int got_first = 0;
};

void release(Mp4Muxer* m) {
  if (!m->av) return;
  if (m->packet) m->av->av_packet_free(&m->packet);
  if (m->output) {
    if (m->output->pb && !(m->output->oformat->flags & AVFMT_NOFILE)) m->av->avio_closep(&m->output->pb);
    m->av->avformat_free_context(m->output);
    m->output = nullptr;
  }
}

// The steps of creation; false after a logged failure (the caller releases).
bool open(Mp4Muxer& m, const char* filename, int width, int height, int is265) {
  std::string why;
  m.av = hwcodec::ffmpeg::api(&why);
  if (!m.av) {
    mux_log_error(why);
    return false;
  }
  // FFmpeg's own lines about the file go to the log, as the codecs' do, not
  // to standard error.
  hwcodec::init_ffmpeg_logging();
  const hwcodec::ffmpeg::Api& av = *m.av;
  int ret = av.avformat_alloc_output_context2(&m.output, nullptr, nullptr, filename);
  if (ret < 0 || !m.output) {
    mux_log_error("avformat_alloc_output_context2 failed, ret = " + std::to_string(ret));
    return false;
  }
  m.stream = av.avformat_new_stream(m.output, nullptr);
  if (!m.stream) {
    mux_log_error("avformat_new_stream failed");
    return false;
  }
  m.stream->id = static_cast<int>(m.output->nb_streams) - 1;
  AVCodecParameters* par = m.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = is265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  if (!(m.output->oformat->flags & AVFMT_NOFILE)) {
    ret = av.avio_open(&m.output->pb, filename, AVIO_FLAG_WRITE);
    if (ret < 0) {
      mux_log_error("avio_open failed, ret = " + std::to_string(ret));
      return false;
    }
  }
  m.packet = av.av_packet_alloc();
  if (!m.packet) {
    mux_log_error("av_packet_alloc failed");
    return false;
  }
  if (std::string(m.output->oformat->name) == "mp4") {
    // A fragmented file stays readable up to its last fragment when the
    // recording is cut off; FFmpeg versions without "hybrid_fragmented"
    // refuse the flags and get an ordinary MP4 instead.
    ret = av.av_opt_set(m.output->priv_data, "movflags", "frag_keyframe+hybrid_fragmented", 0);
    if (ret >= 0) ret = av.av_opt_set_int(m.output->priv_data, "frag_duration", 2000000, 0);
    if (ret < 0) {
      hwcodec::log_to_core(hwcodec::NativeLogLevel::Warning, kMuxTag,
                           "Failed to configure MP4 fragments, ret = " + std::to_string(ret));
      av.av_opt_set_defaults(m.output->priv_data);
    } else {
      m.output->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    }
  }
  if (av.avformat_write_header(m.output, nullptr) < 0) {
    mux_log_error("avformat_write_header failed");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

void* hwcodec_new_muxer(const char* filename, int width, int height, int is265, int framerate) {
  Mp4Muxer* m = nullptr;
  try {
    m = new Mp4Muxer();
    if (!filename || !open(*m, filename, width, height, is265)) {
      release(m);
      delete m;
      return nullptr;
    }
    m->start_pts = m->last_pts_out = 0;
    m->got_first = 0;
    m->framerate = framerate;
    return m;
  } catch (const std::exception& e) {
    mux_log_error(std::string("new muxer exception: ") + e.what());
  } catch (...) {
    mux_log_error("hwcodec_new_muxer: unknown exception");
  }
  if (m) {
    release(m);
    delete m;
  }
  return nullptr;
}

int hwcodec_write_video_frame(void* muxer, const std::uint8_t* data, int length, std::int64_t ms, int key) {
  try {
    auto* m = static_cast<Mp4Muxer*>(muxer);
    if (!m || !m->output) return -1;
    if (m->framerate <= 0) return -3;
    const std::int64_t step = 1000 / m->framerate;
    std::int64_t t = 0;
    std::int64_t duration = step;
    if (!m->got_first) {
      if (key != 1) return -2;
      m->start_pts = ms;
    } else {
      const std::int64_t relative = ms - m->start_pts;
      if (relative > m->last_pts_out) {
        t = relative;
        duration = relative - m->last_pts_out;
      } else {
        t = m->last_pts_out + step;
      }
    }
    m->got_first = 1;
    m->last_pts_out = t;
    AVPacket* p = m->packet;
    m->av->av_packet_unref(p);
    // The packet only points at the caller's bytes (no reference held).
    p->data = const_cast<std::uint8_t*>(data);
    p->size = length;
    p->pts = p->dts = t;
    p->duration = duration;
    m->av->av_packet_rescale_ts(p, AVRational{1, 1000}, m->stream->time_base);
    p->stream_index = m->stream->index;
    if (key == 1) p->flags |= AV_PKT_FLAG_KEY;
    else p->flags &= ~AV_PKT_FLAG_KEY;
    const int ret = m->av->av_write_frame(m->output, p);
    p->data = nullptr;
    p->size = 0;
    if (ret < 0) {
      mux_log_error("av_write_frame failed, ret = " + std::to_string(ret));
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    mux_log_error(std::string("write_video_frame exception: ") + e.what());
  } catch (...) {
    mux_log_error("hwcodec_write_video_frame: unknown exception");
  }
  return -1;
}

int hwcodec_write_tail(void* muxer) {
  auto* m = static_cast<Mp4Muxer*>(muxer);
  if (!m || !m->output) return -1;
  return m->av->av_write_trailer(m->output);
}

void hwcodec_free_muxer(void* muxer) {
  if (!muxer) return;
  auto* m = static_cast<Mp4Muxer*>(muxer);
  try {
    release(m);
    delete m;
  } catch (const std::exception& e) {
    mux_log_error(std::string("free_muxer exception: ") + e.what());
  } catch (...) {
    mux_log_error("hwcodec_free_muxer: unknown exception");
  }
}

}  // extern "C"

namespace hwcodec {

void MuxerHandle::reset() {
  if (!raw_) return;
  hwcodec_free_muxer(raw_);
  raw_ = nullptr;
  NV_TRACE("hwcodec::mux", "Muxer dropped");
}

}  // namespace hwcodec
