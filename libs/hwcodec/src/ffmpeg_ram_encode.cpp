#include <string>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/ffmpeg_ram.h"
#include "hwcodec/log.h"
#include "hwcodec/util.h"

namespace {

using hwcodec::util::contains;
constexpr const char* kFfmpegRamEncodeTag = "FFMPEG_RAM_ENC";

void ffmpeg_ram_encode_log_error(const std::string& text) { hwcodec::log_to_core(hwcodec::NativeLogLevel::Error, kFfmpegRamEncodeTag, text); }

struct FFmpegRamEncoder {
  const hwcodec::ffmpeg::Api* av = nullptr;
  AVCodecContext* c = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::string name;
  std::string mc_name;
  int width = 0, height = 0, pixfmt = 0, align = 0, rc = 0, quality = 0, kbs = 0, q = 0, fps = 0, gop = 0;
  int thread_count = 0, gpu = -1;
  RamEncodeCallback callback = nullptr;
  int offset[8] = {0};
  int hw_device_type = AV_HWDEVICE_TYPE_NONE;
  int hw_pixfmt = AV_PIX_FMT_NONE;
  AVBufferRef* hw_device_ctx = nullptr;
  AVFrame* hw_frame = nullptr;

  std::string err(int code) const { return hwcodec::ffmpeg::error_text(*av, code); }

  ~FFmpegRamEncoder() {
    if (!av) return;
    if (pkt) av->av_packet_free(&pkt);
    if (frame) av->av_frame_free(&frame);
    if (hw_frame) av->av_frame_free(&hw_frame);
    if (hw_device_ctx) av->av_buffer_unref(&hw_device_ctx);
    if (c) av->avcodec_free_context(&c);
  }

  int set_hwframe_ctx() {
    AVBufferRef* ref = av->av_hwframe_ctx_alloc(hw_device_ctx);
    if (!ref) {
      ffmpeg_ram_encode_log_error("av_hwframe_ctx_alloc failed");
      return -1;
    }
    auto* fc = reinterpret_cast<AVHWFramesContext*>(ref->data);
    fc->format = AVPixelFormat(hw_pixfmt);
    fc->sw_format = AVPixelFormat(pixfmt);
    fc->width = width;
    fc->height = height;
    fc->initial_pool_size = 1;
    const int ret = av->av_hwframe_ctx_init(ref);
    if (ret < 0) {
      av->av_buffer_unref(&ref);
      return ret;
    }
    c->hw_frames_ctx = av->av_buffer_ref(ref);
    if (!c->hw_frames_ctx) {
      ffmpeg_ram_encode_log_error("av_buffer_ref failed");
      av->av_buffer_unref(&ref);
      return -1;
    }
    av->av_buffer_unref(&ref);
    return 0;
  }

  void set_rate_control() {
    if (contains(name, "qsv")) c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    struct Row {
      const char* word;
      const char* cbr;
      const char* vbr;
    };
    static constexpr Row rows[] = {{"nvenc", "cbr", "vbr"}, {"amf", "cbr", "vbr_latency"}};
    for (const Row& r : rows) {
      if (!contains(name, r.word)) continue;
      const char* value = rc == 1 ? r.cbr : rc == 2 ? r.vbr : nullptr;
      if (!value) return;
      const int ret = av->av_opt_set(c->priv_data, "rc", value, 0);
      if (ret < 0)
        hwcodec::log_to_core(hwcodec::NativeLogLevel::Error, "UTIL",
                             std::string(r.word) + " set opt rc " + value + " failed, ret = " + err(ret));
      return;
    }
  }

  bool init(int* length) {
    if (contains(name, "vaapi")) {
      hw_device_type = AV_HWDEVICE_TYPE_VAAPI;
      hw_pixfmt = AV_PIX_FMT_VAAPI;
    }
    const AVCodec* codec = av->avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
      ffmpeg_ram_encode_log_error("Codec " + name + " not found");
      return false;
    }
    c = av->avcodec_alloc_context3(codec);
    if (!c) {
      ffmpeg_ram_encode_log_error("Could not allocate video codec context");
      return false;
    }
    if (hw_device_type != AV_HWDEVICE_TYPE_NONE) {
      if (av->av_hwdevice_ctx_create(&hw_device_ctx, AVHWDeviceType(hw_device_type), nullptr, nullptr, 0) < 0) {
        ffmpeg_ram_encode_log_error("av_hwdevice_ctx_create failed");
        return false;
      }
      c->width = width;
      c->height = height;
      if (set_hwframe_ctx() != 0) {
        ffmpeg_ram_encode_log_error("set_hwframe_ctx failed");
        return false;
      }
      hw_frame = av->av_frame_alloc();
      if (!hw_frame) {
        ffmpeg_ram_encode_log_error("av_frame_alloc failed");
        return false;
      }
      const int ret = av->av_hwframe_get_buffer(c->hw_frames_ctx, hw_frame, 0);
      if (ret < 0) {
        ffmpeg_ram_encode_log_error("av_hwframe_get_buffer failed, ret = " + err(ret));
        return false;
      }
      if (!hw_frame->hw_frames_ctx) {
        ffmpeg_ram_encode_log_error("hw_frame_->hw_frames_ctx is NULL");
        return false;
      }
    }
    frame = av->av_frame_alloc();
    if (!frame) {
      ffmpeg_ram_encode_log_error("Could not allocate video frame");
      return false;
    }
    frame->format = pixfmt;
    frame->width = width;
    frame->height = height;
    int ret = av->av_frame_get_buffer(frame, align);
    if (ret < 0) {
      ffmpeg_ram_encode_log_error("av_frame_get_buffer failed, ret = " + err(ret));
      return false;
    }
    pkt = av->av_packet_alloc();
    if (!pkt) {
      ffmpeg_ram_encode_log_error("Could not allocate video packet");
      return false;
    }
    c->width = width;
    c->height = height;
    c->pix_fmt = AVPixelFormat(hw_pixfmt != AV_PIX_FMT_NONE ? hw_pixfmt : pixfmt);
    c->sw_pix_fmt = AVPixelFormat(pixfmt);
    hwcodec::util::apply_codec_context_defaults(c, name, kbs, gop, fps);
    if (!hwcodec::util::set_lantency_free(c->priv_data, name)) {
      ffmpeg_ram_encode_log_error("set_lantency_free failed, name: " + name);
      return false;
    }
    set_rate_control();
    hwcodec::util::apply_nvenc_gpu(c->priv_data, name, gpu);
    hwcodec::util::apply_vendor_extras(c->priv_data, name);
    ret = av->avcodec_open2(c, codec, nullptr);
    if (ret < 0) {
      ffmpeg_ram_encode_log_error("avcodec_open2 failed, ret = " + err(ret) + ", name: " + name);
      return false;
    }
    return ffmpeg_ram_frame_layout(pixfmt, width, height, align, nullptr, offset, length) == 0;
  }

  int fill_frame(const uint8_t* data, int length) {
    const int* ls = frame->linesize;
    if (pixfmt == AV_PIX_FMT_NV12) {
      if (length < (ls[1] / 2 + ls[0]) * height) {
        ffmpeg_ram_encode_log_error("fill_frame: NV12 data length error. data_length:" + std::to_string(length) +
                  ", linesize[0]:" + std::to_string(ls[0]) + ", linesize[1]:" + std::to_string(ls[1]));
        return -1;
      }
      frame->data[0] = const_cast<uint8_t*>(data);
      frame->data[1] = const_cast<uint8_t*>(data) + offset[0];
      return 0;
    }
    if (pixfmt == AV_PIX_FMT_YUV420P) {
      if (length < (ls[0] + ls[1] / 2 + ls[2] / 2) * height) {
        ffmpeg_ram_encode_log_error("fill_frame: 420P data length error. data_length:" + std::to_string(length) +
                  ", linesize[0]:" + std::to_string(ls[0]) + ", linesize[1]:" + std::to_string(ls[1]) +
                  ", linesize[2]:" + std::to_string(ls[2]));
        return -1;
      }
      frame->data[0] = const_cast<uint8_t*>(data);
      frame->data[1] = const_cast<uint8_t*>(data) + offset[0];
      frame->data[2] = const_cast<uint8_t*>(data) + offset[1];
      return 0;
    }
    ffmpeg_ram_encode_log_error("fill_frame: unsupported format, " + std::to_string(pixfmt));
    return -1;
  }

  int encode(const uint8_t* data, int length, const void* obj, int64_t ms) {
    int ret = av->av_frame_make_writable(frame);
    if (ret != 0) {
      ffmpeg_ram_encode_log_error("av_frame_make_writable failed, ret = " + err(ret));
      return ret;
    }
    if (fill_frame(data, length) != 0) return -1;
    AVFrame* send = frame;
    if (hw_device_type != AV_HWDEVICE_TYPE_NONE) {
      ret = av->av_hwframe_transfer_data(hw_frame, frame, 0);
      if (ret < 0) {
        ffmpeg_ram_encode_log_error("av_hwframe_transfer_data failed, ret = " + err(ret));
        return ret;
      }
      send = hw_frame;
    }
    send->pts = ms;
    ret = av->avcodec_send_frame(c, send);
    if (ret < 0) {
      ffmpeg_ram_encode_log_error("avcodec_send_frame failed, ret = " + err(ret));
      return ret;
    }
    bool delivered = false;
    hwcodec::util::take_for_a_second([&] {
      ret = av->avcodec_receive_packet(c, pkt);
      if (ret == AVERROR(EAGAIN)) return false;
      if (ret < 0) {
        ffmpeg_ram_encode_log_error("avcodec_receive_packet failed, ret = " + err(ret));
        return false;
      }
      if (!pkt->data || pkt->size == 0) {
        ffmpeg_ram_encode_log_error("avcodec_receive_packet failed, pkt size is 0");
        return false;
      }
      callback(pkt->data, pkt->size, pkt->pts, pkt->flags & AV_PKT_FLAG_KEY, obj);
      delivered = true;
      return true;
    });
    av->av_packet_unref(pkt);
    return delivered ? 0 : -1;
  }
};

}  // namespace

extern "C" void* ffmpeg_ram_new_encoder(const char* name, const char* mc_name, int width, int height, int pixfmt,
                                        int align, int fps, int gop, int rc, int quality, int kbs, int q,
                                        int thread_count, int gpu, int* linesize, int* offset, int* length,
                                        RamEncodeCallback callback) {
  FFmpegRamEncoder* e = nullptr;
  bool opened = false;
  hwcodec::util::run_guarded(kFfmpegRamEncodeTag, "new FFmpegRamEncoder failed, ", "ffmpeg_ram_new_encoder", [&] {
    const hwcodec::ffmpeg::Api* av = hwcodec::util::api_or_log(kFfmpegRamEncodeTag);
    if (!av) return;
    e = new FFmpegRamEncoder();
    e->av = av;
    e->name = name ? name : "";
    e->mc_name = mc_name ? mc_name : "";
    e->width = width;
    e->height = height;
    e->pixfmt = pixfmt;
    e->align = align;
    e->fps = fps;
    e->gop = gop;
    e->rc = rc;
    e->quality = quality;
    e->kbs = kbs;
    e->q = q;
    e->thread_count = thread_count;
    e->gpu = gpu;
    e->callback = callback;
    if (!e->init(length)) return;
    for (int i = 0; i < 8; i++) {
      if (linesize) linesize[i] = e->frame->linesize[i];
      if (offset) offset[i] = e->offset[i];
    }
    opened = true;
  });
  if (opened) return e;
  delete e;
  return nullptr;
}

extern "C" int ffmpeg_ram_encode(void* encoder, const uint8_t* data, int length, const void* obj, int64_t ms) {
  int result = -1;
  hwcodec::util::run_guarded(kFfmpegRamEncodeTag, "ffmpeg_ram_encode failed, ", "ffmpeg_ram_encode", [&] {
    if (encoder) result = static_cast<FFmpegRamEncoder*>(encoder)->encode(data, length, obj, ms);
  });
  return result;
}

extern "C" int ffmpeg_ram_set_bitrate(void* encoder, int kbs) {
  int result = -1;
  hwcodec::util::run_guarded(kFfmpegRamEncodeTag, "ffmpeg_ram_set_bitrate failed, ", "ffmpeg_ram_set_bitrate", [&] {
    if (!encoder) return;
    auto* e = static_cast<FFmpegRamEncoder*>(encoder);
    hwcodec::util::apply_bitrate_change(e->c, e->name, kbs);
    result = 0;
  });
  return result;
}

extern "C" void ffmpeg_ram_free_encoder(void* encoder) {
  hwcodec::util::run_guarded(kFfmpegRamEncodeTag, "free encoder failed, ", "ffmpeg_ram_free_encoder",
                             [&] { delete static_cast<FFmpegRamEncoder*>(encoder); });
}

extern "C" int ffmpeg_ram_frame_layout(int pixfmt, int width, int height, int align, int* linesize, int* offset,
                                       int* length) {
  const hwcodec::ffmpeg::Api* av = hwcodec::util::api_or_log(kFfmpegRamEncodeTag);
  if (!av) return -1;
  AVFrame* f = av->av_frame_alloc();
  if (!f) {
    ffmpeg_ram_encode_log_error("Alloc frame failed");
    return -1;
  }
  f->width = width;
  f->height = height;
  f->format = pixfmt;
  int ret = av->av_frame_get_buffer(f, align);
  if (ret < 0) {
    ffmpeg_ram_encode_log_error("av_frame_get_buffer, ret = " + hwcodec::ffmpeg::error_text(*av, ret));
    av->av_frame_free(&f);
    return ret;
  }
  const int* ls = f->linesize;
  if (linesize)
    for (int i = 0; i < 8; i++) linesize[i] = ls[i];
  ret = 0;
  if (offset || length) {
    int offsets[2] = {0, 0};
    int total = 0;
    if (pixfmt == AV_PIX_FMT_YUV420P) {
      offsets[0] = height * ls[0];
      offsets[1] = offsets[0] + (height * ls[1]) / 2;
      total = offsets[1] + (height * ls[2]) / 2;
    } else if (pixfmt == AV_PIX_FMT_NV12) {
      offsets[0] = height * ls[0];
      total = offsets[0] + (height * ls[1]) / 2;
    } else {
      ffmpeg_ram_encode_log_error("unsupported pixfmt" + std::to_string(pixfmt));
      ret = -1;
    }
    if (ret == 0) {
      if (offset)
        for (int i = 0; i < 2 && offsets[i] != 0; i++) offset[i] = offsets[i];
      if (length) *length = total;
    }
  }
  av->av_frame_free(&f);
  return ret;
}

namespace hwcodec {
const AVCodecContext* ram_encoder_context(const void* encoder) {
  return encoder ? static_cast<const FFmpegRamEncoder*>(encoder)->c : nullptr;
}
}  // namespace hwcodec
