// What every codec back-end builds on: the formats, the encoders'
// configurations, the input an encoder takes and its one interface, the rule
// of the quantizer after a key frame, and the picture a decoder gives. The
// encoder front (codec.h) picks and negotiates among the back-ends; they
// include this and not the front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "message.pb.h"
#include "scrap/common/frame.h"
#include "vexo_common/result.h"

namespace scrap::codec {

using vexo_common::Result;
using vexo_common::Status;

enum class CodecFormat : int { VP8 = 0, VP9 = 1, AV1 = 2, H264 = 3, H265 = 4, Unknown = 5 };
const char* codec_format_name(CodecFormat f);
const char* prefer_codec_name(int prefer);  // "Auto", "VP9", ...; values outside 0-5 print their number

using PixelFormat = Pixfmt;

// The input layout an encoder expects.
struct YuvFormat {
  PixelFormat pixfmt = PixelFormat::I420;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<size_t> stride;  // per plane, Y first
  size_t u = 0;                // byte offset of the U (or UV) plane
  size_t v = 0;                // byte offset of the V plane
};

enum class VpxCodec { VP8, VP9 };

struct VpxEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  VpxCodec codec = VpxCodec::VP9;
  std::optional<uint32_t> keyframe_interval;
};
struct AomEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<uint32_t> keyframe_interval;
};
struct HwRamEncoderConfig {
  std::string name;
  std::optional<std::string> mc_name;
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<uint32_t> keyframe_interval;
};
using EncoderConfig = std::variant<VpxEncoderConfig, AomEncoderConfig, HwRamEncoderConfig>;

// What the video service hands to an encoder: one frame in the encoder's
// YuvFormat, or a frame of another kind (a texture) that is not a pixel buffer.
struct TextureFrame {
  void* texture = nullptr;
};
using EncoderInput = std::variant<std::span<const uint8_t>, TextureFrame>;

// An encoder back-end. `encode_frame` fails with kind NoValidFrame ("no valid
// frame") when the input produced no packet, and with kind NeedSwitch when
// the encoder asks to be replaced.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  virtual Result<jqb::VideoFrame> encode_frame(const EncoderInput& input, int64_t ms) = 0;
  // Encodes the still picture again, the same input as the last frame's, to
  // bring out the detail its earlier frames left out; a back-end may refine
  // a part of the picture a call.
  virtual Result<jqb::VideoFrame> refresh_frame(const EncoderInput& input, int64_t ms) {
    return encode_frame(input, ms);
  }
  virtual YuvFormat yuv_format() const = 0;
  virtual Status set_quality(float ratio) = 0;
  virtual uint32_t bitrate() const = 0;
  virtual bool can_change_quality() const = 0;
  virtual bool is_latency_free() const = 0;
  virtual bool is_hardware() const = 0;
  // Takes the back-end's codec out of what is offered after it failed: true
  // when the offer changed (a hardware encoder forgets its record's
  // encoders), and the encoder front then negotiates again.
  virtual bool disable() = 0;
  // Has what the encoder's first frames set up and left untouched (the
  // software codecs' buffers zeroed for the worst case) given back on a
  // thread of its own, a second or more after its first frame: for an
  // encoder that encodes a session, not one timed or thrown away soon.
  virtual void release_unused_memory_later() {}
  // Encodes a throwaway frame of the encoder's size and drops it, so that
  // what the codec library sets up at its first frame (threads, per-picture
  // buffers written for the first time) is done before a session's first
  // frame: a spare built ahead then starts at a warm encoder's speed. The
  // next frame is a key frame; the frames' timestamps and the rate control
  // go on as a fresh encoder's would. False when the back-end has no such
  // step. Call it only while the encoder is not in use.
  virtual bool warm_up() { return false; }
};

// The coarsest quantizer (0..63) of the frames that follow a key frame, for
// a quality ratio whose range ends at `key_max`. Below a ratio of 1 a busy
// screen's frames may go up to 63: each then costs a fraction of the bits
// and of the encoding time, so the frame rate holds, while the key frame
// (the first picture the viewer sees) keeps the ratio's range and a still
// screen is refined back to it by the rate control.
uint32_t inter_frame_max_quantizer(float ratio, uint32_t key_max);

// One decoded VP8, VP9 or AV1 picture; the planes belong to the decoder and
// stay valid until its next decode call.
struct YuvPicture {
  jqb::Chroma chroma = jqb::I420;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

}  // namespace scrap::codec
