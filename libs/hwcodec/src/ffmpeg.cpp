#include "hwcodec/ffmpeg.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace hwcodec::ffmpeg {
namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string error;
};

// Opens the library by its versioned name (the ABI the headers describe);
// the handle is kept for the life of the process.
void* open_library(const char* name, std::string& error) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    error = std::string("cannot load ") + name + ": " + (e ? e : "unknown error");
  }
  return h;
}

template <typename F>
bool resolve(void* lib, const char* symbol, F& out, std::string& error) {
  out = reinterpret_cast<F>(::dlsym(lib, symbol));
  if (!out) error = std::string("missing FFmpeg function ") + symbol;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  void* avutil = open_library("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), l.error);
  if (!avutil) return l;
  void* avcodec = open_library("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), l.error);
  if (!avcodec) return l;
  void* avformat = open_library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), l.error);
  if (!avformat) return l;
  Api& a = l.api;
  l.ok = resolve(avformat, "avformat_alloc_output_context2", a.avformat_alloc_output_context2, l.error) &&
         resolve(avformat, "avformat_new_stream", a.avformat_new_stream, l.error) &&
         resolve(avformat, "avformat_write_header", a.avformat_write_header, l.error) &&
         resolve(avformat, "avformat_free_context", a.avformat_free_context, l.error) &&
         resolve(avformat, "av_write_frame", a.av_write_frame, l.error) &&
         resolve(avformat, "av_write_trailer", a.av_write_trailer, l.error) &&
         resolve(avformat, "avio_open", a.avio_open, l.error) &&
         resolve(avformat, "avio_closep", a.avio_closep, l.error) &&
         resolve(avcodec, "av_packet_alloc", a.av_packet_alloc, l.error) &&
         resolve(avcodec, "av_packet_free", a.av_packet_free, l.error) &&
         resolve(avcodec, "av_packet_unref", a.av_packet_unref, l.error) &&
         resolve(avcodec, "av_packet_rescale_ts", a.av_packet_rescale_ts, l.error) &&
         resolve(avutil, "av_opt_set", a.av_opt_set, l.error) &&
         resolve(avutil, "av_opt_set_int", a.av_opt_set_int, l.error) &&
         resolve(avutil, "av_opt_set_defaults", a.av_opt_set_defaults, l.error) &&
         resolve(avutil, "av_log_get_level", a.av_log_get_level, l.error) &&
         resolve(avcodec, "avcodec_find_encoder_by_name", a.avcodec_find_encoder_by_name, l.error) &&
         resolve(avcodec, "avcodec_find_decoder_by_name", a.avcodec_find_decoder_by_name, l.error) &&
         resolve(avcodec, "avcodec_alloc_context3", a.avcodec_alloc_context3, l.error) &&
         resolve(avcodec, "avcodec_free_context", a.avcodec_free_context, l.error) &&
         resolve(avcodec, "avcodec_open2", a.avcodec_open2, l.error) &&
         resolve(avcodec, "avcodec_send_frame", a.avcodec_send_frame, l.error) &&
         resolve(avcodec, "avcodec_receive_packet", a.avcodec_receive_packet, l.error) &&
         resolve(avcodec, "avcodec_send_packet", a.avcodec_send_packet, l.error) &&
         resolve(avcodec, "avcodec_receive_frame", a.avcodec_receive_frame, l.error) &&
         resolve(avutil, "av_frame_alloc", a.av_frame_alloc, l.error) &&
         resolve(avutil, "av_frame_free", a.av_frame_free, l.error) &&
         resolve(avutil, "av_frame_get_buffer", a.av_frame_get_buffer, l.error) &&
         resolve(avutil, "av_frame_make_writable", a.av_frame_make_writable, l.error) &&
         resolve(avutil, "av_frame_unref", a.av_frame_unref, l.error) &&
         resolve(avutil, "av_hwdevice_ctx_create", a.av_hwdevice_ctx_create, l.error) &&
         resolve(avutil, "av_hwframe_ctx_alloc", a.av_hwframe_ctx_alloc, l.error) &&
         resolve(avutil, "av_hwframe_ctx_init", a.av_hwframe_ctx_init, l.error) &&
         resolve(avutil, "av_hwframe_get_buffer", a.av_hwframe_get_buffer, l.error) &&
         resolve(avutil, "av_hwframe_transfer_data", a.av_hwframe_transfer_data, l.error) &&
         resolve(avutil, "av_buffer_ref", a.av_buffer_ref, l.error) &&
         resolve(avutil, "av_buffer_unref", a.av_buffer_unref, l.error) &&
         resolve(avutil, "av_strerror", a.av_strerror, l.error) &&
         resolve(avutil, "av_log_set_level", a.av_log_set_level, l.error) &&
         resolve(avutil, "av_log_set_callback", a.av_log_set_callback, l.error) &&
         resolve(avutil, "av_opt_get_int", a.av_opt_get_int, l.error);
  return l;
}

}  // namespace

const Api* api(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why) *why = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

std::string error_text(const Api& av, int code) {
  char buf[64] = {0};
  av.av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace hwcodec::ffmpeg
