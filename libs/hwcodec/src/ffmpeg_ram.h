// The native RAM encoder and decoder: FFmpeg encoders and decoders chosen by
// name, working on frames in system memory (hardware devices upload or
// download inside). C entry points that never throw: a failure is a null
// handle or a negative number, each logged as one line. Output leaves
// through callbacks that run inside the encode or decode call; their data is
// valid only during the callback.
#pragma once

#include <cstdint>

extern "C" {

using RamEncodeCallback = void (*)(const std::uint8_t* data, int size, std::int64_t pts, int key, const void* obj);
using RamDecodeCallback = void (*)(const void* obj, int width, int height, int pixfmt, int linesize[8],
                                   std::uint8_t* data[8], int key);

void* ffmpeg_ram_new_encoder(const char* name, const char* mc_name, int width, int height, int pixfmt, int align,
                             int fps, int gop, int rc, int quality, int kbs, int q, int thread_count, int gpu,
                             int* linesize, int* offset, int* length, RamEncodeCallback callback);
// 0 when a packet was delivered, -1 when none was, or FFmpeg's error code.
int ffmpeg_ram_encode(void* encoder, const std::uint8_t* data, int length, const void* obj, std::int64_t ms);
int ffmpeg_ram_set_bitrate(void* encoder, int kbs);
void ffmpeg_ram_free_encoder(void* encoder);
// The layout FFmpeg gives one frame of this format and size: 8 line sizes,
// the offsets of the planes after the first, the whole length. Each
// out-pointer may be null.
int ffmpeg_ram_frame_layout(int pixfmt, int width, int height, int align, int* linesize, int* offset, int* length);

void* ffmpeg_ram_new_decoder(const char* name, int device_type, int thread_count, RamDecodeCallback callback);
// 0 when a frame was handed out, -1 when none was, -2 for an H.265 stream
// that lost a reference picture.
int ffmpeg_ram_decode(void* decoder, const std::uint8_t* data, int length, const void* obj);
void ffmpeg_ram_free_decoder(void* decoder);

}

struct AVCodecContext;

namespace hwcodec {
// The opened context of a native encoder, for tests that check what the
// creation set on it.
const AVCodecContext* ram_encoder_context(const void* encoder);
}  // namespace hwcodec
