#include "server/services/video_encoder_config.h"

#include <variant>

#include "scrap/common/hwcodec.h"

namespace server::video_service {

namespace {

constexpr std::uint32_t kRecordKeyframeInterval = 240;

}  // namespace

using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
using scrap::codec::EncoderConfig;

EncoderConfig encoder_config(std::uint32_t width, std::uint32_t height, bool record, float ratio,
                             std::optional<CodecFormat> format) {
  using namespace scrap::codec;
  std::optional<std::uint32_t> keyframe_interval;
  if (record) keyframe_interval = kRecordKeyframeInterval;
  auto vpx = [&](VpxCodec codec) -> EncoderConfig {
    return VpxEncoderConfig{width, height, ratio, codec, keyframe_interval};
  };
  const CodecFormat negotiated = format.value_or(Encoder::negotiated_format());
  switch (negotiated) {
    case CodecFormat::VP8: return vpx(VpxCodec::VP8);
    case CodecFormat::VP9: return vpx(VpxCodec::VP9);
    case CodecFormat::AV1: return AomEncoderConfig{width, height, ratio, keyframe_interval};
    case CodecFormat::H264:
    case CodecFormat::H265:
      if (auto hw = scrap::hwcodec::HwRamEncoder::try_get(negotiated)) {
        return HwRamEncoderConfig{hw->name, hw->mc_name, width, height, ratio, keyframe_interval};
      }
      return vpx(VpxCodec::VP9);
    default: return vpx(VpxCodec::VP9);
  }
}

// Two configurations that differ at most in their quality ratio: an encoder
// built for one serves the other after set_quality.
bool same_but_quality(const EncoderConfig& a, const EncoderConfig& b) {
  using namespace scrap::codec;
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<VpxEncoderConfig>(&a)) {
    const auto& y = std::get<VpxEncoderConfig>(b);
    return x->width == y.width && x->height == y.height && x->codec == y.codec &&
           x->keyframe_interval == y.keyframe_interval;
  }
  if (const auto* x = std::get_if<AomEncoderConfig>(&a)) {
    const auto& y = std::get<AomEncoderConfig>(b);
    return x->width == y.width && x->height == y.height && x->keyframe_interval == y.keyframe_interval;
  }
  return false;  // hardware encoders are never built ahead
}

float config_quality(const EncoderConfig& c) {
  return std::visit([](const auto& v) { return v.quality; }, c);
}

}  // namespace server::video_service
