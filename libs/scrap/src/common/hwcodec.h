// The hardware codec record: which hardware H.264/H.265 encoders and decoders
// work on this machine, as the probe process found out. One process-wide slot
// holds it; readers get copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scrap::codec {
enum class CodecFormat : int;
}

namespace scrap::hwcodec {

// The hardware layer's own numbering of formats (differs from CodecFormat).
enum class HwCodecFormat : int { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// FFmpeg's hardware device type numbers.
enum class HwDeviceType : int {
  NONE = 0, VDPAU = 1, CUDA = 2, VAAPI = 3, DXVA2 = 4, QSV = 5, VIDEOTOOLBOX = 6,
  D3D11VA = 7, DRM = 8, OPENCL = 9, MEDIACODEC = 10, VULKAN = 11,
};

struct CodecInfo {
  std::string name;                    // FFmpeg codec name
  std::optional<std::string> mc_name;  // never set on this platform, not part of the JSON
  HwCodecFormat format = HwCodecFormat::H264;
  int32_t priority = 0;                // lower is preferred
  HwDeviceType hwdevice = HwDeviceType::NONE;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;

  // A copy of the stored record, or the default record when none is stored.
  static HwCodecConfig get();
  // Forgets the hardware encoders (true) or decoders (false) after one failed,
  // then negotiates the encoding again.
  static void clear(bool encode);

  std::string to_json() const;
  // Reads the JSON form; any fault gives nullopt.
  static std::optional<HwCodecConfig> from_json(const std::string& text);
  std::string debug_string() const;
};

struct PreferredCodecs {
  std::optional<CodecInfo> h264, h265, vp8, vp9, av1;
};

// Stores the record of the JSON text (the default record when it does not read).
void set_hwcodec_config(std::string text);
std::optional<HwCodecConfig> hwcodec_config_if_set();
bool hwcodec_config_is_set();

// Per format the entry with the lowest priority; the first of equals stays.
PreferredCodecs pick_preferred_codecs(std::vector<CodecInfo> list);

const char* hw_codec_format_name(HwCodecFormat f);
const char* hw_device_type_name(HwDeviceType t);

// The hardware RAM encoder front. Only the choice of encoder lives here until
// the hardware layer itself is added.
class HwRamEncoder {
 public:
  // The hardware encoder to use for H264 or H265; nothing for other formats.
  static std::optional<CodecInfo> try_get(codec::CodecFormat format);
};

}  // namespace scrap::hwcodec
