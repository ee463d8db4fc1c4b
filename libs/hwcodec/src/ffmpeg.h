// FFmpeg's libraries, loaded on first use instead of at start-up. They pull
// in dozens of codec and network libraries (x265, rav1e, SVT-AV1, libssh,
// SRT, ...) whose pages every process of ours would otherwise carry, while
// only an MP4 recording (H.264 or H.265) needs them. Loaded once and kept.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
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
};

// The functions, loading the libraries on the first call; null when a
// library or a function is missing (`why` then says which, every time).
const Api* api(std::string* why = nullptr);

}  // namespace hwcodec::ffmpeg
