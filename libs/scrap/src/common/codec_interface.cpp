#include "scrap/common/codec_interface.h"

#include <algorithm>

namespace scrap::codec {

const char* codec_format_name(CodecFormat f) {
  switch (f) {
    case CodecFormat::VP8: return "VP8";
    case CodecFormat::VP9: return "VP9";
    case CodecFormat::AV1: return "AV1";
    case CodecFormat::H264: return "H264";
    case CodecFormat::H265: return "H265";
    case CodecFormat::Unknown: return "Unknown";
  }
  return "Unknown";
}

const char* prefer_codec_name(int prefer) {
  static const char* const names[] = {"Auto", "VP9", "H264", "H265", "VP8", "AV1"};
  return prefer >= 0 && prefer <= 5 ? names[prefer] : "Unknown";
}

uint32_t inter_frame_max_quantizer(float ratio, uint32_t key_max) {
  return ratio < 1.0f ? std::max<uint32_t>(key_max, 63) : key_max;
}

}  // namespace scrap::codec
