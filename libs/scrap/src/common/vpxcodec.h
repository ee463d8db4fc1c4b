// VP8 and VP9 over libvpx: the encoder back-end (real time, screen content,
// constant bitrate) and the decoder of the client decoder set.
#pragma once

#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "scrap/common/codec.h"

namespace scrap::vpxcodec {

using codec::VpxCodec;
using vexo_common::Result;

// Base bitrate in kbit/s of a frame size at quality 1.0.
uint32_t base_bitrate(uint32_t width, uint32_t height);

struct RateControl {
  uint32_t min_quantizer = 0;
  uint32_t max_quantizer = 0;
  uint32_t target_bitrate = 0;  // kbit/s
};
// Quantizer range and bitrate of a quality ratio for a frame size.
RateControl rate_control(float quality, uint32_t width, uint32_t height);

// Error texts of failing libvpx calls: "FailedCall(\"errcode=N <where>\")" or
// "BadPtr(\"errcode=0 <where>\")".
std::string failed_call(int code, std::source_location loc = std::source_location::current());
std::string bad_ptr(std::source_location loc = std::source_location::current());

// Private anonymous writable mappings of this process: start -> end.
using MappingList = std::map<uintptr_t, uintptr_t>;
MappingList anonymous_mappings();

// Gives the pages of a freshly zeroed buffer back to the system. The buffer
// is the allocator's block of its own mapping, found in the address ranges
// that are in `after` but not in `before` by its header (the block length,
// which fits a buffer of `bytes`); it is released only when it is the one
// such block and its pages after the first (which holds the header) hold
// nothing but zeros. Those pages are then dropped and read as zeros again
// when touched.
// Returns the bytes released (0 when no block was certain).
size_t release_new_zeroed_mapping(const MappingList& before, const MappingList& after, size_t bytes);
// False in sanitizer builds: their allocator lays blocks out differently and
// guards the bytes around them, so nothing is looked for or released there.
bool zeroed_mapping_release_available();

// The VP9 real-time speed (VP8E_SET_CPUUSED) for a quality ratio: 9 from a
// ratio of 2 on, else 8.
int vp9_speed(float quality);

// The bytes libvpx's VP9 encoder zeroes at creation for its token buffer:
// 772 tokens of 16 bytes per 16x16 block of the frame.
size_t vp9_token_buffer_bytes(uint32_t width, uint32_t height);

class VpxEncoder final : public codec::EncoderBackend {
 public:
  static Result<std::unique_ptr<VpxEncoder>> create(const codec::EncoderConfig& config, bool i444);
  ~VpxEncoder() override;
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;

  Result<jqb::VideoFrame> encode_frame(const codec::EncoderInput& input, int64_t ms) override;
  codec::YuvFormat yuv_format() const override { return yuv_; }
  vexo_common::Status set_quality(float ratio) override;
  uint32_t bitrate() const override;
  bool can_change_quality() const override { return true; }
  bool is_latency_free() const override { return true; }
  bool is_hardware() const override { return false; }
  void disable() override {}

  // The configuration the running encoder uses.
  const vpx_codec_enc_cfg_t& active_config() const { return *ctx_.config.enc; }
  // The real-time speed a VP9 encoder runs at (0 for VP8).
  int speed() const { return speed_; }

 private:
  VpxEncoder() = default;
  vpx_codec_ctx_t ctx_{};
  bool initialised_ = false;
  codec::YuvFormat yuv_;
  size_t required_len_ = 0;  // bytes the wrapped layout reads
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool vp9_ = true;
  bool i444_ = false;
  int speed_ = 0;
};

// One decoded picture; the planes stay valid until the next decode call.
struct VpxImage {
  jqb::Chroma chroma = jqb::I420;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

class VpxDecoder {
 public:
  static Result<std::unique_ptr<VpxDecoder>> create(VpxCodec codec);
  ~VpxDecoder();
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  // Decodes every packet in order and returns the newest picture they
  // produced, or nothing.
  Result<std::optional<VpxImage>> decode(const google::protobuf::RepeatedPtrField<jqb::EncodedVideoFrame>& frames);

 private:
  VpxDecoder() = default;
  vpx_codec_ctx_t ctx_{};
};

}  // namespace scrap::vpxcodec
