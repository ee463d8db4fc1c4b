#include <string>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/ffmpeg_ram.h"
#include "hwcodec/log.h"
#include "hwcodec/util.h"

namespace {

using hwcodec::util::contains;
constexpr const char* kTag = "FFMPEG_RAM_DEC";

void log_error(const std::string& text) { hwcodec::log_to_core(hwcodec::NativeLogLevel::Error, kTag, text); }

struct FFmpegRamDecoder {
  const hwcodec::ffmpeg::Api* av = nullptr;
  AVCodecContext* c = nullptr;
  AVBufferRef* hw_device_ctx = nullptr;
  AVFrame* sw_frame = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  bool hwaccel = false;
  std::string name;
  int device_type = AV_HWDEVICE_TYPE_NONE;
  int thread_count = 1;
  RamDecodeCallback callback = nullptr;
  int data_format = 0;  // 0 H.264, 1 H.265

  std::string err(int code) const { return hwcodec::ffmpeg::error_text(*av, code); }

  ~FFmpegRamDecoder() {
    if (!av) return;
    if (frame) av->av_frame_free(&frame);
    if (pkt) av->av_packet_free(&pkt);
    if (sw_frame) av->av_frame_free(&sw_frame);
    if (c) av->avcodec_free_context(&c);
    if (hw_device_ctx) av->av_buffer_unref(&hw_device_ctx);
  }

  bool init() {
    if (contains(name, "h264")) {
      data_format = 0;
    } else if (contains(name, "hevc")) {
      data_format = 1;
    } else {
      log_error("unsupported data format:" + name);
      return false;
    }
    hwaccel = device_type != AV_HWDEVICE_TYPE_NONE;
    const AVCodec* codec = av->avcodec_find_decoder_by_name(name.c_str());
    if (!codec) {
      log_error("avcodec_find_decoder_by_name " + name + " failed");
      return false;
    }
    c = av->avcodec_alloc_context3(codec);
    if (!c) {
      log_error("Could not allocate video codec context");
      return false;
    }
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = hwaccel ? 1 : thread_count;
    c->thread_type = FF_THREAD_SLICE;
    if (contains(name, "qsv")) {
      if (av->av_opt_set(c->priv_data, "async_depth", "1", 0) < 0) {
        log_error("qsv set opt async_depth 1 failed");
        return false;
      }
      c->pkt_timebase = AVRational{1, 30};
    }
    int ret = 0;
    if (hwaccel) {
      ret = av->av_hwdevice_ctx_create(&hw_device_ctx, AVHWDeviceType(device_type), nullptr, nullptr, 0);
      if (ret < 0) {
        log_error("av_hwdevice_ctx_create failed, ret = " + err(ret));
        return false;
      }
      c->hw_device_ctx = av->av_buffer_ref(hw_device_ctx);
      sw_frame = av->av_frame_alloc();
      if (!sw_frame) {
        log_error("av_frame_alloc failed");
        return false;
      }
    }
    pkt = av->av_packet_alloc();
    if (!pkt) {
      log_error("av_packet_alloc failed");
      return false;
    }
    frame = av->av_frame_alloc();
    if (!frame) {
      log_error("av_frame_alloc failed");
      return false;
    }
    ret = av->avcodec_open2(c, codec, nullptr);
    if (ret != 0) {
      log_error("avcodec_open2 failed, ret = " + err(ret));
      return false;
    }
    return true;
  }

  bool drain(const void* obj) {
    bool handed_out = false;
    hwcodec::util::take_for_a_second([&] {
      int ret = av->avcodec_receive_frame(c, frame);
      if (ret == AVERROR(EAGAIN)) return false;
      if (ret != 0) {
        log_error("avcodec_receive_frame failed, ret = " + err(ret));
        return false;
      }
      AVFrame* out = frame;
      if (hwaccel) {
        if (!frame->hw_frames_ctx) {
          log_error("hw_frames_ctx is NULL");
          return false;
        }
        if (sw_frame->width != 0 && sw_frame->height != 0 &&
            (sw_frame->width != frame->width || sw_frame->height != frame->height))
          av->av_frame_unref(sw_frame);
        ret = av->av_hwframe_transfer_data(sw_frame, frame, 0);
        if (ret < 0) {
          log_error("av_hwframe_transfer_data failed, ret = " + err(ret));
          return false;
        }
        out = sw_frame;
      }
      // FFmpeg 5.1 keeps the key bit in key_frame; later versions set
      // AV_FRAME_FLAG_KEY (2) in flags, which is what callers are given.
      callback(obj, out->width, out->height, out->format, out->linesize, out->data, frame->key_frame ? 2 : 0);
      handed_out = true;
      return true;
    });
    return handed_out;
  }

  int decode(const uint8_t* data, int length, const void* obj) {
    bool handed_out = false;
    if (!data || length == 0) {
      log_error("illegal decode parameter");
    } else {
      pkt->data = const_cast<uint8_t*>(data);
      pkt->size = length;
      const int ret = av->avcodec_send_packet(c, pkt);
      if (ret < 0) {
        log_error("avcodec_send_packet failed, ret = " + err(ret));
      } else {
        handed_out = drain(obj);
      }
      av->av_packet_unref(pkt);
    }
    if (data_format == 1 && hwcodec::take_missing_reference_flag()) return -2;
    return handed_out ? 0 : -1;
  }
};

}  // namespace

extern "C" void* ffmpeg_ram_new_decoder(const char* name, int device_type, int thread_count,
                                        RamDecodeCallback callback) {
  FFmpegRamDecoder* d = nullptr;
  bool opened = false;
  hwcodec::util::run_guarded(kTag, "new decoder exception:", "ffmpeg_ram_new_decoder", [&] {
    const hwcodec::ffmpeg::Api* av = hwcodec::util::api_or_log(kTag);
    if (!av) return;
    d = new FFmpegRamDecoder();
    d->av = av;
    d->name = name ? name : "";
    d->device_type = device_type;
    d->thread_count = thread_count;
    d->callback = callback;
    opened = d->init();
  });
  if (opened) return d;
  delete d;
  return nullptr;
}

extern "C" int ffmpeg_ram_decode(void* decoder, const uint8_t* data, int length, const void* obj) {
  int result = -1;
  hwcodec::util::run_guarded(kTag, "ffmpeg_ram_decode exception:", "ffmpeg_ram_decode", [&] {
    if (decoder) result = static_cast<FFmpegRamDecoder*>(decoder)->decode(data, length, obj);
  });
  return result;
}

extern "C" void ffmpeg_ram_free_decoder(void* decoder) {
  hwcodec::util::run_guarded(kTag, "ffmpeg_ram_free_decoder exception:", "ffmpeg_ram_free_decoder",
                             [&] { delete static_cast<FFmpegRamDecoder*>(decoder); });
}
