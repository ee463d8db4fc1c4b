// What a video run's encoder is built for: the configuration of the
// negotiated codec at a size and quality, and the encoder kept with it, so
// that an encoder built ahead can be matched against a run's needs.
#pragma once

#include <cstdint>
#include <optional>

#include "scrap/common/codec.h"
#include "server/services/video_service_record.h"

namespace server::video_service {

struct EncoderBundle {
  scrap::codec::Encoder encoder;
  scrap::codec::EncoderConfig config;
  bool i444 = false;
  scrap::codec::CodecFormat format = scrap::codec::CodecFormat::VP9;  // current when it was made
  RecorderHolder recorder;  // the host's own recording of the run (empty slot when off)
};

// The configuration create_encoder builds, and whether it is the fallback
// VP9 one because the negotiated hardware codec has no usable encoder.
scrap::codec::EncoderConfig encoder_config(std::uint32_t width, std::uint32_t height, bool record, float ratio,
                                           std::optional<scrap::codec::CodecFormat> format = std::nullopt);

// Two configurations that differ at most in their quality ratio: an encoder
// built for one serves the other after set_quality.
bool same_but_quality(const scrap::codec::EncoderConfig& a, const scrap::codec::EncoderConfig& b);

float config_quality(const scrap::codec::EncoderConfig& c);

}  // namespace server::video_service
