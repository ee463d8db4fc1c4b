// AV1 over libaom: the real-time encoder back-end with its screen-content
// controls, the decoder of the client decoder set, and the speed test that
// decides whether AV1 may be this host's default codec.
#pragma once

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scrap/common/codec_interface.h"

namespace scrap::aom {

using vexo_common::Result;

// The quantizer range of a quality ratio: 24..45 at 0, 15..35 at 1.0, 5..25
// from 2.0 on.
struct QuantizerRange {
  uint32_t min = 0;
  uint32_t max = 0;
};
QuantizerRange quantizer_range(float quality);

// The controls a new encoder context gets, in the order they are applied:
// (libaom control id, value) for a frame size and thread count.
std::vector<std::pair<int, int>> encoder_controls(uint32_t width, uint32_t height, uint32_t threads);

class AomEncoder final : public codec::EncoderBackend {
 public:
  static Result<std::unique_ptr<AomEncoder>> create(const codec::EncoderConfig& config, bool i444);
  ~AomEncoder() override;
  AomEncoder(const AomEncoder&) = delete;
  AomEncoder& operator=(const AomEncoder&) = delete;

  Result<jqb::VideoFrame> encode_frame(const codec::EncoderInput& input, int64_t ms) override;
  codec::YuvFormat yuv_format() const override { return yuv_; }
  vexo_common::Status set_quality(float ratio) override;
  uint32_t bitrate() const override;
  bool can_change_quality() const override { return true; }
  bool is_latency_free() const override { return true; }
  bool is_hardware() const override { return false; }
  bool disable() override { return false; }

  // Hands one frame (in yuv_format's layout) to libaom with `ms` as its
  // presentation time; its packets are read afterwards with packets().
  vexo_common::Status encode(int64_t ms, std::span<const uint8_t> data);
  // The packets of the last encode, in libaom's order (frame packets only).
  std::vector<jqb::EncodedVideoFrame> packets();

  // The configuration the running encoder uses.
  const aom_codec_enc_cfg_t& active_config() const { return *ctx_.config.enc; }

 private:
  AomEncoder() = default;
  aom_codec_ctx_t ctx_{};
  bool initialised_ = false;
  codec::YuvFormat yuv_;
  size_t required_len_ = 0;  // bytes the wrapped layout reads
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool i444_ = false;
  float ratio_ = 0;
  bool keyed_ = false;  // a key frame came out: the later frames' ceiling applies
};

class AomDecoder {
 public:
  static Result<std::unique_ptr<AomDecoder>> create();
  ~AomDecoder();
  AomDecoder(const AomDecoder&) = delete;
  AomDecoder& operator=(const AomDecoder&) = delete;

  // Decodes every packet in order, then flushes, and returns the newest
  // picture of the whole call, or nothing.
  Result<std::optional<codec::YuvPicture>> decode(
      const google::protobuf::RepeatedPtrField<jqb::EncodedVideoFrame>& frames);

 private:
  AomDecoder() = default;
  aom_codec_ctx_t ctx_{};
  std::vector<uint8_t> held_;  // a picture copied out of libaom's buffers
};

// The speed test's verdict from its timings: "Y" when the key frame took
// under 90 ms and the other frames under 30 ms on average, else "N".
const char* av1_speed_verdict(double key_ms, double non_key_average_ms);
// Encodes the ten frames of the speed test at 1920x1080 on the calling
// thread and returns the verdict; any failure gives "N".
std::string run_av1_speed_test();
// At host start: while the option "av1-test" is unset, runs the speed test
// once per process on a thread of its own and stores the verdict in the
// option; otherwise logs "skip test av1".
void test_av1();

}  // namespace scrap::aom
