// The H.264 and H.265 codecs of the codec fronts over the hardware layer's
// RAM encoder and decoder.
#include <climits>

#include "hwcodec/ram.h"
#include "scrap/common/codec_threads.h"
#include "scrap/common/host_probe.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/vpxcodec.h"
#include "vexo_common/log.h"

namespace scrap::hwcodec {

namespace {

constexpr const char* kHwcodecRamTarget = "scrap::common::hwcodec";

bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace

std::optional<HwCodecFormat> format_from_name(const std::string& name) {
  if (has(name, "h264") || has(name, "libx264")) return HwCodecFormat::H264;
  if (has(name, "hevc") || has(name, "libx265")) return HwCodecFormat::H265;
  if (has(name, "vp8")) return HwCodecFormat::VP8;
  if (has(name, "vp9")) return HwCodecFormat::VP9;
  if (has(name, "av1")) return HwCodecFormat::AV1;
  return std::nullopt;
}

uint32_t hw_bitrate(const std::string& name, uint32_t width, uint32_t height, float ratio) {
  float b = float(vpxcodec::base_bitrate(width, height)) * ratio;
  if (format_from_name(name) == HwCodecFormat::H264) {
    b *= b > 2000 ? 1.0f / ((b - 2000) * 0.001f + 1) + 1 : 2.0f;
  } else {
    b *= b > 2000 ? 0.5f / ((b - 2000) * 0.001f + 1) + 1 : 1.5f;
  }
  if (!(b > 0)) return 0;
  if (b >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(b);
}

vexo_common::Result<std::unique_ptr<HwRamEncoder>> HwRamEncoder::create(const codec::EncoderConfig& config) {
  const auto* c = std::get_if<codec::HwRamEncoderConfig>(&config);
  if (!c) return vexo_common::Err("encoder type mismatch");
  const uint32_t bitrate = hw_bitrate(c->name, c->width, c->height, c->quality);
  const auto format = format_from_name(c->name);
  if (!format) return vexo_common::Err("failed to get format from name:" + c->name);
  ::hwcodec::RamEncoderParams p;
  p.name = c->name;
  p.mc_name = c->mc_name;
  p.width = int32_t(c->width);
  p.height = int32_t(c->height);
  p.pixfmt = ::hwcodec::kPixfmtNv12;
  p.align = 0;
  p.fps = 30;
  p.gop = c->keyframe_interval ? int32_t(*c->keyframe_interval) : INT_MAX;
  p.rc = 1;
  p.quality = 0;
  p.kbs = int32_t(bitrate);
  p.q = -1;
  p.thread_count = int32_t(codec::codec_thread_num(16));
  auto native = ::hwcodec::RamEncoder::create(std::move(p));
  if (!native) return vexo_common::Err("Failed to create encoder");
  std::unique_ptr<HwRamEncoder> e(new HwRamEncoder());
  e->encoder_ = std::move(native);
  e->name_ = c->name;
  e->width_ = c->width;
  e->height_ = c->height;
  e->quality_ = c->quality;
  e->format_ = *format;
  e->bitrate_ = bitrate;
  return e;
}

HwRamEncoder::~HwRamEncoder() = default;

bool HwRamEncoder::is_latency_free() const { return !has(name_, "mediacodec") && !has(name_, "videotoolbox"); }

codec::YuvFormat HwRamEncoder::yuv_format() const {
  codec::YuvFormat y;
  y.pixfmt = codec::PixelFormat::NV12;
  y.w = width_;
  y.h = height_;
  y.stride = {size_t(encoder_->linesize()[0]), size_t(encoder_->linesize()[1])};
  y.u = size_t(encoder_->offset()[0]);
  y.v = 0;
  return y;
}

vexo_common::Result<jqb::VideoFrame> HwRamEncoder::encode_frame(const codec::EncoderInput& input, int64_t ms) {
  const auto* buf = std::get_if<std::span<const uint8_t>>(&input);
  if (!buf) return vexo_common::Err("not pixelfbuffer frame");
  int code = 0;
  const auto* packets = encoder_->encode(*buf, ms, &code);
  if (!packets) return vexo_common::Err("Failed to encode: RAM encode failed: " + std::to_string(code));
  jqb::EncodedVideoFrames frames;
  for (const auto& p : *packets) {
    auto* f = frames.add_frames();
    f->set_data(std::string(p.data.begin(), p.data.end()));
    f->set_key(p.key == 1);
    f->set_pts(p.pts);
  }
  if (frames.frames_size() == 0) return vexo_common::Err(vexo_common::ErrorKind::NoValidFrame, "no valid frame");
  jqb::VideoFrame vf;
  switch (format_) {
    case HwCodecFormat::H264: *vf.mutable_h264s() = std::move(frames); break;
    case HwCodecFormat::H265: *vf.mutable_h265s() = std::move(frames); break;
    default: return vexo_common::Err(std::string("unsupported format: ") + hw_codec_format_name(format_));
  }
  vf.set_display(0);
  return vf;
}

vexo_common::Status HwRamEncoder::set_quality(float ratio) {
  const uint32_t b = hw_bitrate(name_, width_, height_, ratio);
  if (b != 0) {
    encoder_->set_bitrate(int32_t(b));
    bitrate_ = b;
  }
  quality_ = ratio;
  return {};
}

std::optional<CodecInfo> HwRamDecoder::try_get(codec::CodecFormat format) {
  std::optional<CodecInfo> soft;
  if (format == codec::CodecFormat::H264) soft = CodecInfo{"h264", std::nullopt, HwCodecFormat::H264, 3, HwDeviceType::NONE};
  else if (format == codec::CodecFormat::H265)
    soft = CodecInfo{"hevc", std::nullopt, HwCodecFormat::H265, 3, HwDeviceType::NONE};
  else return std::nullopt;
  if (codec::host_option("enable-hwcodec") != "N") {
    auto p = pick_preferred_codecs(HwCodecConfig::get().ram_decode);
    auto& probed = format == codec::CodecFormat::H264 ? p.h264 : p.h265;
    if (probed) return probed;
  }
  return soft;
}

vexo_common::Result<std::unique_ptr<HwRamDecoder>> HwRamDecoder::create(codec::CodecFormat format) {
  const auto info = try_get(format);
  NV_INFO(kHwcodecRamTarget, "try create {} ram decoder", info ? "Some(" + codec_info_debug(*info) + ")" : std::string("None"));
  if (!info) return vexo_common::Err(std::string("unsupported format: ") + codec::codec_format_name(format));
  auto native = ::hwcodec::RamDecoder::create(
      {info->name, int32_t(info->hwdevice), int32_t(codec::codec_thread_num(16))});
  if (!native) {
    HwCodecConfig::clear(false);
    return vexo_common::Err("Failed to create decoder");
  }
  std::unique_ptr<HwRamDecoder> d(new HwRamDecoder());
  d->decoder_ = std::move(native);
  d->info_ = *info;
  return d;
}

HwRamDecoder::~HwRamDecoder() = default;

vexo_common::Result<const std::vector<::hwcodec::DecodedPicture>*> HwRamDecoder::decode(
    std::span<const uint8_t> packet) {
  int code = 0;
  const auto* pictures = decoder_->decode(packet, &code);
  if (!pictures) return vexo_common::Err("RAM decode failed: " + std::to_string(code));
  return pictures;
}

}  // namespace scrap::hwcodec
