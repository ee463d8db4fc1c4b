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
#include "scrap/common/host_probe.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace scrap::codec {

using vexo_common::Result;
using vexo_common::Status;

enum class CodecFormat : int { VP8 = 0, VP9 = 1, AV1 = 2, H264 = 3, H265 = 4, Unknown = 5 };
const char* codec_format_name(CodecFormat f);
const char* prefer_codec_name(int prefer);  // "Auto", "VP9", ...; values outside 0-5 print their number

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

using PixelFormat = Pixfmt;

// The input layout an encoder expects.
struct YuvFormat {
  PixelFormat pixfmt = PixelFormat::I420;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<size_t> stride;  // per plane, Y first
  size_t u = 0;                // byte offset of the U (or UV) plane
  size_t v = 0;                // byte offset of the V plane
};

enum class VpxCodec { VP8, VP9 };

struct VpxEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  VpxCodec codec = VpxCodec::VP9;
  std::optional<uint32_t> keyframe_interval;
};
struct AomEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<uint32_t> keyframe_interval;
};
struct HwRamEncoderConfig {
  std::string name;
  std::optional<std::string> mc_name;
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<uint32_t> keyframe_interval;
};
using EncoderConfig = std::variant<VpxEncoderConfig, AomEncoderConfig, HwRamEncoderConfig>;
std::string encoder_config_debug(const EncoderConfig& c);
// The format an encoder for this configuration produces.
CodecFormat encoder_config_format(const EncoderConfig& c);

// What the video service hands to an encoder: one frame in the encoder's
// YuvFormat, or a frame of another kind (a texture) that is not a pixel buffer.
struct TextureFrame {
  void* texture = nullptr;
};
using EncoderInput = std::variant<std::span<const uint8_t>, TextureFrame>;

// An encoder back-end. `encode_frame` fails with kind NoValidFrame ("no valid
// frame") when the input produced no packet, and with kind NeedSwitch when
// the encoder asks to be replaced.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  virtual Result<jqb::VideoFrame> encode_frame(const EncoderInput& input, int64_t ms) = 0;
  virtual YuvFormat yuv_format() const = 0;
  virtual Status set_quality(float ratio) = 0;
  virtual uint32_t bitrate() const = 0;
  virtual bool can_change_quality() const = 0;
  virtual bool is_latency_free() const = 0;
  virtual bool is_hardware() const = 0;
  virtual void disable() = 0;
  // Gives back memory the creation could not yet (the software codecs' zeroed
  // buffers, while other encoders kept the codec library busy): true when
  // nothing is left. Call it only while the encoder is not in use.
  virtual bool release_unused_memory() { return true; }
  // Encodes a throwaway frame of the encoder's size and drops it, so that
  // what the codec library sets up at its first frame (threads, per-picture
  // buffers written for the first time) is done before a session's first
  // frame: a spare built ahead then starts at a warm encoder's speed. The
  // next frame is a key frame; the frames' timestamps and the rate control
  // go on as a fresh encoder's would. False when the back-end has no such
  // step. Call it only while the encoder is not in use.
  virtual bool warm_up() { return false; }
};

class Encoder {
 public:
  // Creates the back-end of the configuration.
  static Result<Encoder> create(EncoderConfig config, bool i444);
  // An encoder over a back-end made elsewhere (one that wraps another
  // encoder, for instance).
  static Encoder from_backend(std::unique_ptr<EncoderBackend> backend) { return Encoder(std::move(backend)); }

  Result<jqb::VideoFrame> encode_frame(const EncoderInput& input, int64_t ms) { return backend_->encode_frame(input, ms); }
  YuvFormat yuv_format() const { return backend_->yuv_format(); }
  Status set_quality(float ratio) { return backend_->set_quality(ratio); }
  uint32_t bitrate() const { return backend_->bitrate(); }
  bool can_change_quality() const { return backend_->can_change_quality(); }
  bool is_latency_free() const { return backend_->is_latency_free(); }
  bool is_hardware() const { return backend_->is_hardware(); }
  void disable() { backend_->disable(); }
  bool release_unused_memory() { return backend_->release_unused_memory(); }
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

// Threads a codec is to use, at most `limit`: half the cores the one-minute
// load leaves free, at least a quarter of the cores (every core of a
// machine with up to three), at most half of them (two on two or three
// cores), one per 2 GiB of free memory, as a power of two.
uint32_t codec_thread_num(uint32_t limit);

// Threads a decoder is to use, at most `limit`: the free cores of the ones
// this process may use (free_cores()), at least one. A viewer decodes in
// bursts, and its first picture is a key frame that takes the longest: the
// free cores it leaves idle are lost time.
uint32_t decoder_thread_num(uint32_t limit);
// The rule behind decoder_thread_num: `free_cores` (a fraction of cores) of
// the `cpus` this process may use.
uint32_t decoder_thread_num_for(uint32_t cpus, double free_cores, uint32_t limit);

// The coarsest quantizer (0..63) of the frames that follow a key frame, for
// a quality ratio whose range ends at `key_max`. Below a ratio of 1 a busy
// screen's frames may go up to 63: each then costs a fraction of the bits
// and of the encoding time, so the frame rate holds, while the key frame
// (the first picture the viewer sees) keeps the ratio's range and a still
// screen is refined back to it by the rate control.
uint32_t inter_frame_max_quantizer(float ratio, uint32_t key_max);
// The rule behind codec_thread_num for given machine figures.
uint32_t codec_thread_num_for(uint32_t cpus, double load, uint64_t mem_available, uint32_t limit);

// The encoder threads of a libvpx encoder. VP9 synchronises its rows by
// waiting on a condition: a thread that finds no free core costs little, so
// it gets every usable core (at most kVp9Threads), whatever the moment's
// load, and the start-up speed test times the threads a session gets. By
// the cores free at that moment (3 of 6 while the host started) VP9 timed
// 26 ms a frame against 14-15 with six, the default at 60 fps went to VP8
// on one start and stayed VP9 on the next, and the encoder a viewer got had
// as few threads as the moment it was built ahead left free. VP8's rows
// wait for each other by spinning: a thread without a core of its own holds
// every other one up (on fully loaded cores two threads took 120-300 ms for
// a frame that one thread encodes in 20), so it gets only the free cores,
// at least one, at most codec_thread_num's count.
constexpr uint32_t kVp9Threads = 8;
uint32_t vpx_encoder_threads_for(bool vp9, uint32_t cpus, uint32_t free_cores, uint32_t codec_threads);
uint32_t vpx_encoder_threads(bool vp9);
// The decoder threads of a libvpx decoder: VP9's rows wait on conditions as
// its encoder's do, so every usable core (at most kVp9Threads); with the
// three cores free when a viewer started, a whole changed 1080p screen took
// 5.6-7.4 ms to decode against 3.5-4.3 on six. VP8 and the others:
// decoder_thread_num.
uint32_t vpx_decoder_threads_for(bool vp9, uint32_t cpus, uint32_t decoder_threads);
uint32_t vpx_decoder_threads(bool vp9);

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

// One decoded VP8, VP9 or AV1 picture; the planes belong to the decoder and
// stay valid until its next decode call.
struct YuvPicture {
  jqb::Chroma chroma = jqb::I420;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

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

 private:
  Decoder(CodecFormat format, std::optional<int64_t> luid, std::unique_ptr<vpxcodec::VpxDecoder> ready_vp9);
  Result<bool> decode_hw(hwcodec::HwRamDecoder& dec, const jqb::EncodedVideoFrames& frames, RgbImage& rgb,
                         bool convert);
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
