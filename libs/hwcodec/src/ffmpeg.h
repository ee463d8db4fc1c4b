// FFmpeg's libraries, loaded on first use instead of at start-up. They pull
// in dozens of codec and network libraries (x265, rav1e, SVT-AV1, libssh,
// SRT, ...) whose pages every process of ours would otherwise carry, while
// only an MP4 recording or an H.264/H.265 stream needs them. Loaded once and
// kept.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace hwcodec::ffmpeg {

// The FFmpeg functions this layer calls, resolved from the libraries of the
// major versions it was built against.
struct Api {
  decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2;
  decltype(&::avformat_new_stream) avformat_new_stream;
  decltype(&::avformat_write_header) avformat_write_header;
  decltype(&::avformat_free_context) avformat_free_context;
  decltype(&::av_write_frame) av_write_frame;
  decltype(&::av_write_trailer) av_write_trailer;
  decltype(&::avio_open) avio_open;
  decltype(&::avio_closep) avio_closep;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_packet_unref) av_packet_unref;
  decltype(&::av_packet_rescale_ts) av_packet_rescale_ts;
  decltype(&::av_opt_set) av_opt_set;
  decltype(&::av_opt_set_int) av_opt_set_int;
  decltype(&::av_opt_set_defaults) av_opt_set_defaults;
  decltype(&::av_log_get_level) av_log_get_level;
  // The RAM encoder and decoder.
  decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name;
  decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_send_frame) avcodec_send_frame;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_free) av_frame_free;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer;
  decltype(&::av_frame_make_writable) av_frame_make_writable;
  decltype(&::av_frame_unref) av_frame_unref;
  decltype(&::av_hwdevice_ctx_create) av_hwdevice_ctx_create;
  decltype(&::av_hwframe_ctx_alloc) av_hwframe_ctx_alloc;
  decltype(&::av_hwframe_ctx_init) av_hwframe_ctx_init;
  decltype(&::av_hwframe_get_buffer) av_hwframe_get_buffer;
  decltype(&::av_hwframe_transfer_data) av_hwframe_transfer_data;
  decltype(&::av_buffer_ref) av_buffer_ref;
  decltype(&::av_buffer_unref) av_buffer_unref;
  decltype(&::av_strerror) av_strerror;
  decltype(&::av_log_set_level) av_log_set_level;
  decltype(&::av_log_set_callback) av_log_set_callback;
  decltype(&::av_opt_get_int) av_opt_get_int;
};

// FFmpeg's description of an error code (av_strerror into 64 bytes).
std::string error_text(const Api& av, int code);

// The functions, loading the libraries on the first call; null when a
// library or a function is missing (`why` then says which, every time).
const Api* api(std::string* why = nullptr);

}  // namespace hwcodec::ffmpeg
