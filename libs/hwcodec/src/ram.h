// Owning objects over the native RAM encoder and decoder. What the native
// callbacks deliver is copied into lists the objects own, so nothing handed
// out points into FFmpeg's memory; a list stays valid until the next call on
// the same object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hwcodec {

inline constexpr int kPixfmtYuv420p = 0;
inline constexpr int kPixfmtNv12 = 23;

struct RamEncoderParams {
  std::string name;
  std::optional<std::string> mc_name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixfmt = kPixfmtNv12;
  int32_t align = 0;
  int32_t fps = 30;
  int32_t gop = 0;
  int32_t rc = 0;
  int32_t quality = 0;
  int32_t kbs = 0;
  int32_t q = -1;
  int32_t thread_count = 1;
};

struct EncodedPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int32_t key = 0;  // 1 key frame
};

// The NVENC GPU index of an environment text: a signed 32-bit decimal with
// one optional sign and nothing else; anything else (or none) is -1.
int32_t parse_gpu_index(const char* text);

class RamEncoder {
 public:
  // Null when the sizes are odd, a name holds a NUL byte, or the native
  // side refused (it logged why).
  static std::unique_ptr<RamEncoder> create(RamEncoderParams params);
  ~RamEncoder();
  RamEncoder(const RamEncoder&) = delete;
  RamEncoder& operator=(const RamEncoder&) = delete;

  // The packets of this frame, or the native code when it fails.
  const std::vector<EncodedPacket>* encode(std::span<const uint8_t> frame, int64_t ms, int* code = nullptr);
  int set_bitrate(int32_t kbs);

  const RamEncoderParams& params() const { return params_; }
  const int32_t* linesize() const { return linesize_; }
  const int32_t* offset() const { return offset_; }
  int32_t length() const { return length_; }
  void* native() const { return handle_; }

 private:
  RamEncoder() = default;
  void* handle_ = nullptr;
  std::unique_ptr<std::vector<EncodedPacket>> packets_ = std::make_unique<std::vector<EncodedPacket>>();
  RamEncoderParams params_;
  int32_t linesize_[8] = {0};
  int32_t offset_[8] = {0};
  int32_t length_ = 0;
};

struct RamDecoderParams {
  std::string name;
  int32_t device_type = 0;  // FFmpeg's hardware device type; 0 software
  int32_t thread_count = 1;
};

struct DecodedPicture {
  int32_t pixfmt = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<std::vector<uint8_t>> planes;
  std::vector<int32_t> linesizes;
  bool key = false;
};

// The planes of one decoded picture as the decoder copies them out: NV12
// Y and UV, YUV420P Y, U and V; nullopt for any other format.
std::optional<DecodedPicture> copy_picture(int width, int height, int pixfmt, const int* linesize,
                                           const uint8_t* const* data, int key);

class RamDecoder {
 public:
  static std::unique_ptr<RamDecoder> create(RamDecoderParams params);
  ~RamDecoder();
  RamDecoder(const RamDecoder&) = delete;
  RamDecoder& operator=(const RamDecoder&) = delete;

  // The pictures of this packet, or the negative native code in `code`
  // (-1 failure, -2 a lost reference picture).
  const std::vector<DecodedPicture>* decode(std::span<const uint8_t> packet, int* code = nullptr);
  const RamDecoderParams& params() const { return params_; }

 private:
  RamDecoder() = default;
  void* handle_ = nullptr;
  std::unique_ptr<std::vector<DecodedPicture>> pictures_ = std::make_unique<std::vector<DecodedPicture>>();
  RamDecoderParams params_;
};

}  // namespace hwcodec
