// The hardware codec record: which hardware H.264/H.265 encoders and decoders
// work on this machine, as the probe process found out. One process-wide slot
// holds it; readers get copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scrap/common/codec_interface.h"

namespace hwcodec {
class RamEncoder;
class RamDecoder;
struct DecodedPicture;
}  // namespace hwcodec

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
  // Forgets the hardware encoders (true) or decoders (false) after one failed.
  // The codec negotiated from the record may then be one it no longer
  // offers: whoever clears negotiates again (Encoder::update).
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

std::string codec_info_debug(const CodecInfo& c);

// The format an FFmpeg encoder name produces: "h264", "hevc", "vp8", "vp9",
// "av1" in it, tested in this order. FFmpeg's software encoders "libx264"
// and "libx265" stand in for hardware ones where there is none and count as
// H264 and H265.
std::optional<HwCodecFormat> format_from_name(const std::string& name);
// The target bitrate (kbit/s) of a hardware encoder for a quality ratio: the
// base bitrate of the size, raised by a factor that falls from 2 (H.264) or
// 1.5 (H.265) at 2000 kbit/s toward 1 for large rates.
uint32_t hw_bitrate(const std::string& name, uint32_t width, uint32_t height, float ratio);

// The hardware RAM encoder: the third encoder back-end, over FFmpeg encoders
// in system memory. Always fed NV12.
class HwRamEncoder final : public codec::EncoderBackend {
 public:
  // The hardware encoder to use for H264 or H265; nothing for other formats.
  static std::optional<CodecInfo> try_get(codec::CodecFormat format);
  static vexo_common::Result<std::unique_ptr<HwRamEncoder>> create(const codec::EncoderConfig& config);
  ~HwRamEncoder() override;

  vexo_common::Result<jqb::VideoFrame> encode_frame(const codec::EncoderInput& input, int64_t ms) override;
  codec::YuvFormat yuv_format() const override;
  vexo_common::Status set_quality(float ratio) override;
  uint32_t bitrate() const override { return bitrate_; }
  bool can_change_quality() const override { return name_.find("vaapi") == std::string::npos; }
  bool is_latency_free() const override;
  bool is_hardware() const override { return true; }
  bool disable() override {
    HwCodecConfig::clear(true);
    return true;
  }

  HwCodecFormat format() const { return format_; }
  float quality() const { return quality_; }
  const ::hwcodec::RamEncoder& native() const { return *encoder_; }

 private:
  HwRamEncoder() = default;
  std::unique_ptr<::hwcodec::RamEncoder> encoder_;
  std::string name_;
  uint32_t width_ = 0, height_ = 0;
  float quality_ = 1.0f;
  HwCodecFormat format_ = HwCodecFormat::H264;
  uint32_t bitrate_ = 0;
};

// The H.264 and H.265 decoders of the client's decoder set: a probed
// hardware decoder, else FFmpeg's software one.
class HwRamDecoder {
 public:
  // The decoder to open for H264 or H265: the probed one with the lowest
  // priority, else the software "h264" or "hevc" (also with hardware codecs
  // switched off); nothing for other formats.
  static std::optional<CodecInfo> try_get(codec::CodecFormat format);
  // A decoder that fails to open empties the record's decoder list, so the
  // next creation falls back to software; the caller negotiates again.
  static vexo_common::Result<std::unique_ptr<HwRamDecoder>> create(codec::CodecFormat format);
  ~HwRamDecoder();

  // The pictures of one packet, or an error carrying the native code.
  vexo_common::Result<const std::vector<::hwcodec::DecodedPicture>*> decode(std::span<const uint8_t> packet);
  const CodecInfo& info() const { return info_; }

 private:
  HwRamDecoder() = default;
  std::unique_ptr<::hwcodec::RamDecoder> decoder_;
  CodecInfo info_;
};

// The availability test of the probe process: which hardware encoders and
// decoders really work here, found by running one frame through each
// candidate. The candidate tables and the driver probes are inputs so that
// tests can put software codecs in.
struct Candidate {
  // Vaapi: a GPU device node is there for VA-API to open.
  enum class When { Always, Nvidia, Amd, Vaapi };
  CodecInfo info;
  When when = When::Always;
};
struct AvailabilityInputs {
  std::vector<Candidate> encoders = default_encoders();
  std::vector<Candidate> decoders = default_decoders();
  std::function<int()> probe_nv;     // 0: the vendor's runtime is installed
  std::function<int()> probe_amf;
  std::function<int()> probe_intel;
  std::function<int()> probe_vaapi;  // 0: a GPU device node is there
  static std::vector<Candidate> default_encoders();
  static std::vector<Candidate> default_decoders();
};
std::vector<CodecInfo> test_hw_encoders(const AvailabilityInputs& in);
std::vector<CodecInfo> test_hw_decoders(const AvailabilityInputs& in);
// Both halves and the software decoders, as the record's JSON text.
std::string probe_hwcodec_availability(const AvailabilityInputs& in = AvailabilityInputs{});

}  // namespace scrap::hwcodec
