// The client decoder set: what this client can decode, and turning received
// video frames into RGB pictures.
#include <libyuv.h>

#include <algorithm>

#include "scrap/common/aomcodec.h"
#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/hwcodec.h"
#include "hwcodec/ram.h"
#include "scrap/common/vpxcodec.h"
#include "vexo_common/log.h"

namespace scrap::codec {

namespace {
constexpr const char* kCodecDecoderTarget = "scrap::common::codec";

// Writes the rows [top, bottom) of a VP8, VP9 or AV1 picture into the
// canvas (sized already) in its layout. A 4:2:0 band starts on an even row.
void convert_rows(const YuvPicture& img, const PictureCanvas& to, int top, int bottom) {
  const int w = int(img.width), h = bottom - top, ds = int(to.stride);
  const bool i444 = img.chroma == jqb::I444;
  const int ctop = i444 ? top : top / 2;
  const int sy = img.strides[0], su = img.strides[1], sv = img.strides[2];
  const uint8_t* y = img.planes[0] + ptrdiff_t(top) * sy;
  const uint8_t* u = img.planes[1] + ptrdiff_t(ctop) * su;
  const uint8_t* v = img.planes[2] + ptrdiff_t(ctop) * sv;
  uint8_t* d = to.data + ptrdiff_t(top) * ds;
  if (i444) {
    switch (to.fmt) {
      case ImageFormat::Raw: break;
      case ImageFormat::ABGR: libyuv::I444ToABGR(y, sy, u, su, v, sv, d, ds, w, h); break;
      case ImageFormat::ARGB: libyuv::I444ToARGB(y, sy, u, su, v, sv, d, ds, w, h); break;
    }
    return;
  }
  switch (to.fmt) {
    case ImageFormat::Raw: libyuv::I420ToRAW(y, sy, u, su, v, sv, d, ds, w, h); break;
    case ImageFormat::ABGR: libyuv::I420ToABGR(y, sy, u, su, v, sv, d, ds, w, h); break;
    case ImageFormat::ARGB: libyuv::I420ToARGB(y, sy, u, su, v, sv, d, ds, w, h); break;
  }
}

// Writes a whole picture where the target says, in bands at once when there
// are bands.
void convert_picture(const YuvPicture& img, PictureTarget& target, convert::RowBands* bands) {
  const auto to = target.canvas(img.width, img.height);
  if (!to) return;
  if (img.chroma == jqb::I444 && to->fmt == ImageFormat::Raw) {
    NV_ERROR("scrap::common", "unsupported pixfmt: I444");
    return;
  }
  const int h = int(img.height);
  const unsigned n = bands ? bands->bands() : 1;
  if (n <= 1 || h < int(n) * 16) {
    convert_rows(img, *to, 0, h);
    return;
  }
  bands->run([&](unsigned b) {
    const int top = int(int64_t(h) * b / n) & ~1;
    const int bottom = b + 1 == n ? h : int(int64_t(h) * (b + 1) / n) & ~1;
    convert_rows(img, *to, top, bottom);
  });
}

}  // namespace

std::optional<PictureCanvas> RgbImageTarget::canvas(uint32_t width, uint32_t height) {
  rgb_.w = width;
  rgb_.h = height;
  rgb_.raw.resize(rgb_.stride() * rgb_.h);
  return PictureCanvas{rgb_.raw.data(), rgb_.stride(), rgb_.fmt};
}

namespace {

// One hardware-decoded picture where the target says; false when it is
// skipped (RAW is not offered for these) or libyuv refuses it.
bool convert_hw_picture(const ::hwcodec::DecodedPicture& p, PictureTarget& target) {
  const auto to = target.canvas(uint32_t(p.width), uint32_t(p.height));
  if (!to || to->fmt == ImageFormat::Raw) return false;
  uint8_t* d = to->data;
  const int ds = int(to->stride), w = p.width, h = p.height;
  const bool abgr = to->fmt == ImageFormat::ABGR;
  if (p.pixfmt == ::hwcodec::kPixfmtNv12 && p.planes.size() == 2) {
    const uint8_t *y = p.planes[0].data(), *uv = p.planes[1].data();
    const int sy = p.linesizes[0], suv = p.linesizes[1];
    return (abgr ? libyuv::NV12ToABGR(y, sy, uv, suv, d, ds, w, h) : libyuv::NV12ToARGB(y, sy, uv, suv, d, ds, w, h)) == 0;
  }
  if (p.pixfmt == ::hwcodec::kPixfmtYuv420p && p.planes.size() == 3) {
    const uint8_t *y = p.planes[0].data(), *u = p.planes[1].data(), *v = p.planes[2].data();
    const int sy = p.linesizes[0], su = p.linesizes[1], sv = p.linesizes[2];
    return (abgr ? libyuv::I420ToABGR(y, sy, u, su, v, sv, d, ds, w, h)
                 : libyuv::I420ToARGB(y, sy, u, su, v, sv, d, ds, w, h)) == 0;
  }
  return false;
}

}  // namespace

Result<bool> Decoder::decode_hw(hwcodec::HwRamDecoder& dec, const jqb::EncodedVideoFrames& frames,
                                PictureTarget* target) {
  bool any = false;
  for (const auto& f : frames.frames()) {
    const auto& data = f.data();
    auto pictures = dec.decode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!pictures) return pictures.err();
    for (const auto& p : **pictures) {
      if (!target) {
        any = true;
        continue;
      }
      if (convert_hw_picture(p, *target)) any = true;
    }
  }
  return any;
}

std::optional<CodecFormat> preferred_codec(const std::string& codec_preference) {
  if (codec_preference == "vp8") return CodecFormat::VP8;
  if (codec_preference == "vp9") return CodecFormat::VP9;
  if (codec_preference == "av1") return CodecFormat::AV1;
  if (codec_preference == "h264") return CodecFormat::H264;
  if (codec_preference == "h265") return CodecFormat::H265;
  return std::nullopt;
}

jqb::SupportedDecoding Decoder::supported_decodings(const std::optional<PeerCodecOptions>& peer,
                                                    const std::vector<CodecFormat>& exclude) {
  // VP8 and VP9 through libvpx, AV1 through libaom, H.264 and H.265 through
  // a probed hardware decoder or FFmpeg's software one.
  int vp8 = 1, vp9 = 1, av1 = 1;
  int h264 = hwcodec::HwRamDecoder::try_get(CodecFormat::H264) ? 1 : 0;
  int h265 = hwcodec::HwRamDecoder::try_get(CodecFormat::H265) ? 1 : 0;
  for (CodecFormat f : exclude) {
    switch (f) {
      case CodecFormat::VP8: vp8 = 0; break;
      case CodecFormat::VP9: vp9 = 0; break;
      case CodecFormat::AV1: av1 = 0; break;
      case CodecFormat::H264: h264 = 0; break;
      case CodecFormat::H265: h265 = 0; break;
      case CodecFormat::Unknown: break;
    }
  }
  jqb::SupportedDecoding d;
  d.set_ability_vp9(vp9);
  d.set_ability_h264(h264);
  d.set_ability_h265(h265);
  d.set_ability_vp8(vp8);
  d.set_ability_av1(av1);
  d.set_prefer(jqb::SupportedDecoding::Auto);
  d.set_prefer_chroma(jqb::I420);
  if (peer) {
    switch (preferred_codec(peer->codec_preference).value_or(CodecFormat::Unknown)) {
      case CodecFormat::VP8: d.set_prefer(jqb::SupportedDecoding::VP8); break;
      case CodecFormat::VP9: d.set_prefer(jqb::SupportedDecoding::VP9); break;
      case CodecFormat::AV1: d.set_prefer(jqb::SupportedDecoding::AV1); break;
      case CodecFormat::H264: d.set_prefer(jqb::SupportedDecoding::H264); break;
      case CodecFormat::H265: d.set_prefer(jqb::SupportedDecoding::H265); break;
      case CodecFormat::Unknown: break;
    }
    if (peer->i444 == "Y") d.set_prefer_chroma(jqb::I444);
  }
  // 4:4:4 pictures are decoded for VP9 and AV1.
  d.mutable_i444()->set_vp9(true);
  d.mutable_i444()->set_av1(true);
  return d;
}

std::unique_ptr<vpxcodec::VpxDecoder> Decoder::warmed_vp9(std::uint32_t width, std::uint32_t height) {
  auto d = vpxcodec::VpxDecoder::create(VpxCodec::VP9);
  if (!d) {
    NV_WARN(kCodecDecoderTarget, "no VP9 decoder made ahead: {}", d.error());
    return nullptr;
  }
  if (auto warmed = d.value()->warm_up(width, height); !warmed) {
    NV_WARN(kCodecDecoderTarget, "no VP9 decoder made ahead: {}", warmed.error());
    return nullptr;
  }
  NV_INFO(kCodecDecoderTarget, "VP9 decoder ready for {}x{} ahead of its stream", width, height);
  return std::move(d.value());
}

Decoder::Decoder(CodecFormat format, std::optional<int64_t> luid) : Decoder(format, luid, nullptr) {}

Decoder::Decoder(CodecFormat format, std::unique_ptr<vpxcodec::VpxDecoder> ready_vp9)
    : Decoder(format, std::nullopt, std::move(ready_vp9)) {}

Decoder::Decoder(CodecFormat format, std::optional<int64_t> luid, std::unique_ptr<vpxcodec::VpxDecoder> ready_vp9)
    : format_(format) {
  NV_INFO(kCodecDecoderTarget, "try create new decoder, format: {}, _luid: {}", codec_format_name(format),
          luid ? fmt::format("Some({})", *luid) : std::string("None"));
  std::string error;
  switch (format) {
    case CodecFormat::VP8:
    case CodecFormat::VP9: {
      const bool is9 = format == CodecFormat::VP9;
      if (is9 && ready_vp9) {
        vp9_ = std::move(ready_vp9);
        break;
      }
      auto d = vpxcodec::VpxDecoder::create(is9 ? VpxCodec::VP9 : VpxCodec::VP8);
      if (d) {
        (is9 ? vp9_ : vp8_) = std::move(d.value());
      } else {
        NV_ERROR(kCodecDecoderTarget, "create {} decoder failed: {}", is9 ? "VP9" : "VP8", d.error());
        error = d.error();
      }
      break;
    }
    case CodecFormat::AV1: {
      auto d = aom::AomDecoder::create();
      if (d) {
        av1_ = std::move(d.value());
      } else {
        NV_ERROR(kCodecDecoderTarget, "create AV1 decoder failed: {}", d.error());
        error = d.error();
      }
      break;
    }
    case CodecFormat::H264:
    case CodecFormat::H265: {
      auto d = hwcodec::HwRamDecoder::create(format);
      if (d) {
        (format == CodecFormat::H264 ? h264_ : h265_) = std::move(d.value());
      } else {
        // The decoder that failed left the hardware record.
        Encoder::update(EncodingUpdate::check());
        NV_ERROR(kCodecDecoderTarget, "create {} ram decoder failed: {}", codec_format_name(format), d.error());
        error = d.error();
      }
      break;
    }
    case CodecFormat::Unknown:
      NV_ERROR(kCodecDecoderTarget, "unknown codec format, cannot create decoder");
      error = "unknown";
      break;
  }
  if (!error.empty()) {
    NV_ERROR(kCodecDecoderTarget, "failed to create {} decoder", codec_format_name(format));
    return;
  }
  valid_ = true;
  // As many bands as the codec has threads, up to four: a 1080p picture
  // then converts in about a millisecond.
  bands_ = std::make_unique<convert::RowBands>(decoder_thread_num(4));
  NV_INFO(kCodecDecoderTarget, "create {} decoder success", codec_format_name(format));
}

Decoder::~Decoder() {
  // libvpx contexts first (VP8, then VP9), then libaom's, then FFmpeg's.
  vp8_.reset();
  vp9_.reset();
  av1_.reset();
  h264_.reset();
  h265_.reset();
  bands_.reset();
}

Result<bool> Decoder::decode_video_frame(const jqb::VideoFrame& frame, RgbImage& rgb, jqb::Chroma* chroma,
                                         bool convert) {
  RgbImageTarget target(rgb);
  return decode_video_frame(frame, convert ? &target : nullptr, chroma);
}

Result<bool> Decoder::decode_video_frame(const jqb::VideoFrame& frame, PictureTarget* target, jqb::Chroma* chroma) {
  vpxcodec::VpxDecoder* dec = nullptr;
  const jqb::EncodedVideoFrames* frames = nullptr;
  switch (frame.union_case()) {
    case jqb::VideoFrame::kVp9S:
      if (!vp9_) return vexo_common::Err("vp9 decoder not available");
      dec = vp9_.get();
      frames = &frame.vp9s();
      break;
    case jqb::VideoFrame::kVp8S:
      if (!vp8_) return vexo_common::Err("vp8 decoder not available");
      dec = vp8_.get();
      frames = &frame.vp8s();
      break;
    case jqb::VideoFrame::kAv1S:
      if (!av1_) return vexo_common::Err("av1 decoder not available");
      frames = &frame.av1s();
      break;
    case jqb::VideoFrame::kH264S:
      if (!h264_) return vexo_common::Err("don't support h264!");
      if (chroma) *chroma = jqb::I420;
      return decode_hw(*h264_, frame.h264s(), target);
    case jqb::VideoFrame::kH265S:
      if (!h265_) return vexo_common::Err("don't support h265!");
      if (chroma) *chroma = jqb::I420;
      return decode_hw(*h265_, frame.h265s(), target);
    case jqb::VideoFrame::kRgb:
    case jqb::VideoFrame::kYuv: return vexo_common::Err("unsupported video frame type!");
    case jqb::VideoFrame::UNION_NOT_SET: return false;
  }
  auto img = dec ? dec->decode(frames->frames()) : av1_->decode(frames->frames());
  if (!img) return img.err();
  if (!img->has_value()) return false;
  if (chroma) *chroma = (*img)->chroma;
  if (target) convert_picture(**img, *target, bands_.get());
  return true;
}

}  // namespace scrap::codec
