// Codec negotiation across the connected peers and the encoder front: the
// encoder configurations, the one interface of every encoder back-end and the
// codec thread count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "message.pb.h"
#include "scrap/common/frame.h"
#include "scrap/common/codec_interface.h"
#include "scrap/common/codec_threads.h"
#include "scrap/common/host_probe.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace scrap::codec {

using vexo_common::Result;
using vexo_common::Status;

// The change handed to the negotiation.
struct EncodingUpdate {
  enum class Kind { Update, Remove, NewOnlyVP9, Check };
  Kind kind = Kind::Check;
  int32_t id = 0;
  jqb::SupportedDecoding decoding;

  static EncodingUpdate update(int32_t id, jqb::SupportedDecoding d) { return {Kind::Update, id, std::move(d)}; }
  static EncodingUpdate remove(int32_t id) { return {Kind::Remove, id, {}}; }
  static EncodingUpdate new_only_vp9(int32_t id) { return {Kind::NewOnlyVP9, id, {}}; }
  static EncodingUpdate check() { return {Kind::Check, 0, {}}; }
  std::string debug_string() const;
};

std::string supported_decoding_debug(const jqb::SupportedDecoding& d);

std::string encoder_config_debug(const EncoderConfig& c);
// The format an encoder for this configuration produces.
CodecFormat encoder_config_format(const EncoderConfig& c);

class Encoder {
 public:
  // Creates the back-end of the configuration.
  static Result<Encoder> create(EncoderConfig config, bool i444);
  // An encoder over a back-end made elsewhere (one that wraps another
  // encoder, for instance).
  static Encoder from_backend(std::unique_ptr<EncoderBackend> backend) { return Encoder(std::move(backend)); }

  Result<jqb::VideoFrame> encode_frame(const EncoderInput& input, int64_t ms) { return backend_->encode_frame(input, ms); }
  Result<jqb::VideoFrame> refresh_frame(const EncoderInput& input, int64_t ms) {
    return backend_->refresh_frame(input, ms);
  }
  YuvFormat yuv_format() const { return backend_->yuv_format(); }
  Status set_quality(float ratio) { return backend_->set_quality(ratio); }
  uint32_t bitrate() const { return backend_->bitrate(); }
  bool can_change_quality() const { return backend_->can_change_quality(); }
  bool is_latency_free() const { return backend_->is_latency_free(); }
  bool is_hardware() const { return backend_->is_hardware(); }
  void disable() {
    if (backend_->disable()) update(EncodingUpdate::check());
  }
  void release_unused_memory_later() { backend_->release_unused_memory_later(); }
  bool warm_up() { return backend_->warm_up(); }

  // Negotiation, process-wide.
  static void update(const EncodingUpdate& update);
  static CodecFormat negotiated_format();
  // The software codec a viewer who decodes VP8, VP9 and AV1 and prefers
  // none would get now (by the encode speed test once it has run): what a
  // host without viewers expects its next one to use.
  static CodecFormat auto_format();
  static void set_fallback(const EncoderConfig& config);
  static bool use_i444(const EncoderConfig& config);
  static jqb::SupportedEncoding supported_encoding();
  static std::optional<jqb::SupportedEncoding> usable_encoding();

 private:
  explicit Encoder(std::unique_ptr<EncoderBackend> b) : backend_(std::move(b)) {}
  std::unique_ptr<EncoderBackend> backend_;
};

// Whether hardware codecs may be used (option "enable-hwcodec" not "N").
bool enable_hwcodec_option();

}  // namespace scrap::codec

namespace scrap {

namespace vpxcodec {
class VpxDecoder;
}
namespace aom {
class AomDecoder;
}
namespace hwcodec {
class HwRamDecoder;
}

namespace codec {

// Pixel layouts the UI takes decoded pictures in (named after libyuv's).
enum class ImageFormat : int { Raw = 0, ABGR = 1, ARGB = 2 };

// The caller's picture buffer, reused from frame to frame.
struct RgbImage {
  std::vector<uint8_t> raw;
  uint32_t w = 0;
  uint32_t h = 0;
  ImageFormat fmt = ImageFormat::ARGB;
  size_t align = 1;  // row alignment in bytes, a power of two
  size_t bytes_per_pixel() const { return fmt == ImageFormat::Raw ? 3 : 4; }
  size_t stride() const { return (bytes_per_pixel() * w + align - 1) & ~(align - 1); }
};

// Memory a decoded picture is written into: rows of `stride` bytes in `fmt`.
struct PictureCanvas {
  uint8_t* data = nullptr;
  size_t stride = 0;
  ImageFormat fmt = ImageFormat::ARGB;
};

// Where the decoder writes a picture once it knows its size: the caller's
// own image (an RgbImage, a window's texture).
class PictureTarget {
 public:
  virtual ~PictureTarget() = default;
  // Memory for a picture of `width` x `height`; none leaves it unwritten.
  virtual std::optional<PictureCanvas> canvas(uint32_t width, uint32_t height) = 0;
};

// The caller's RgbImage as a target: sized to each picture.
class RgbImageTarget final : public PictureTarget {
 public:
  explicit RgbImageTarget(RgbImage& rgb) : rgb_(rgb) {}
  std::optional<PictureCanvas> canvas(uint32_t width, uint32_t height) override;

 private:
  RgbImage& rgb_;
};

// The two options of a peer's record that shape what this client asks for.
struct PeerCodecOptions {
  std::string codec_preference;  // "codec-preference"
  std::string i444;              // "i444"
};

// The codec a "codec-preference" value names: none for "auto" (or a value
// that names no codec).
std::optional<CodecFormat> preferred_codec(const std::string& codec_preference);

}  // namespace codec
namespace convert {
class RowBands;
}  // namespace convert
namespace codec {

// The client's decoder for one displayed stream.
class Decoder {
 public:
  // What this client can decode and prefers. `peer` holds the peer's options
  // (absent without a peer); formats in `exclude` are left out.
  static jqb::SupportedDecoding supported_decodings(const std::optional<PeerCodecOptions>& peer,
                                                    const std::vector<CodecFormat>& exclude);

  // Never fails: a decoder that cannot be made is not valid and refuses frames.
  explicit Decoder(CodecFormat format, std::optional<int64_t> luid = std::nullopt);
  // The same, with a VP9 decoder made ahead (warmed_vp9) that serves when
  // `format` is VP9; dropped otherwise.
  Decoder(CodecFormat format, std::unique_ptr<vpxcodec::VpxDecoder> ready_vp9);

  // A VP9 decoder made and warmed up for pictures of this size
  // (VpxDecoder::warm_up), ahead of a stream's first frame; null (and the
  // reason logged) when it could not be.
  static std::unique_ptr<vpxcodec::VpxDecoder> warmed_vp9(std::uint32_t width, std::uint32_t height);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  CodecFormat format() const { return format_; }
  bool valid() const { return valid_; }

  // True when a new picture came out, written into `rgb` unless `convert` is
  // false (a picture nobody will see); false when none came out.
  Result<bool> decode_video_frame(const jqb::VideoFrame& frame, RgbImage& rgb, jqb::Chroma* chroma,
                                  bool convert = true);
  // The same, the picture written where `target` says (null: not written).
  Result<bool> decode_video_frame(const jqb::VideoFrame& frame, PictureTarget* target, jqb::Chroma* chroma);

 private:
  Decoder(CodecFormat format, std::optional<int64_t> luid, std::unique_ptr<vpxcodec::VpxDecoder> ready_vp9);
  Result<bool> decode_hw(hwcodec::HwRamDecoder& dec, const jqb::EncodedVideoFrames& frames, PictureTarget* target);
  CodecFormat format_;
  bool valid_ = false;
  std::unique_ptr<vpxcodec::VpxDecoder> vp8_;
  std::unique_ptr<vpxcodec::VpxDecoder> vp9_;
  std::unique_ptr<aom::AomDecoder> av1_;
  std::unique_ptr<hwcodec::HwRamDecoder> h264_;
  std::unique_ptr<hwcodec::HwRamDecoder> h265_;
  // Converts the pictures in bands at once, while the codec's own threads
  // have nothing to do.
  std::unique_ptr<convert::RowBands> bands_;
};

}  // namespace codec

}  // namespace scrap
