/*
 * Wraps the native C encoder and decoder in objects that own the handle and an output list.
 * Creation checks the parameters, opens the native codec with a callback and gives null when that
 * is refused. An encode or decode call first clears the list, then passes its address to the
 * native side, which hands it back to the callback as the opaque pointer to append copies to. The
 * caller receives a pointer to this same list, and a failed call gives null even if something was
 * already appended.
 */
#include "hwcodec/ram.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "hwcodec/ffmpeg_ram.h"
#include "hwcodec/log.h"
#include "vexo_common/log.h"

namespace hwcodec {
namespace {

constexpr const char* kEncodeTarget = "hwcodec::ffmpeg_ram::encode";
constexpr const char* kDecodeTarget = "hwcodec::ffmpeg_ram::decode";

// A name reaches the native side through c_str(), which would end at the first NUL and so name a
// different codec than the string kept in params_.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

void on_packet(const uint8_t* data, int size, int64_t pts, int key, const void* obj) {
  auto* list = static_cast<std::vector<EncodedPacket>*>(const_cast<void*>(obj));
  list->push_back(EncodedPacket{std::vector<uint8_t>(data, data + (size > 0 ? size : 0)), pts, key});
}

void on_picture(const void* obj, int width, int height, int pixfmt, int linesize[8], uint8_t* data[8], int key) {
  auto picture = copy_picture(width, height, pixfmt, linesize, data, key);
  if (!picture) {
    // The picture is skipped but the decode call goes on, so decode can succeed with an empty
    // list.
    NV_ERROR(kDecodeTarget, "unsupported pixfmt {}", pixfmt);
    return;
  }
  static_cast<std::vector<DecodedPicture>*>(const_cast<void*>(obj))->push_back(std::move(*picture));
}

// A missing plane becomes an empty vector instead of being left out, so planes and linesizes keep
// matching indexes.
std::vector<uint8_t> plane(const uint8_t* p, int32_t bytes) {
  if (!p || bytes <= 0) return {};
  return std::vector<uint8_t>(p, p + bytes);
}

}  // namespace

int32_t parse_gpu_index(const char* text) {
  if (!text) return -1;
  std::string_view s(text);
  // from_chars takes a minus but no plus, so one plus is removed here. A second sign is refused,
  // or "+-3" would parse as -3.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return -1;
  }
  if (s.empty()) return -1;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up: "1x" stops early and 3000000000 does not fit, so both give -1.
  if (ec != std::errc() || end != s.data() + s.size()) return -1;
  return value;
}

std::optional<DecodedPicture> copy_picture(int width, int height, int pixfmt, const int* linesize,
                                           const uint8_t* const* data, int key) {
  DecodedPicture p;
  p.pixfmt = pixfmt;
  p.width = width;
  p.height = height;
  p.key = key != 0;
  if (pixfmt == kPixfmtNv12) {
    // Row padding is copied too, so readers must step by linesizes, not width. With a line size of
    // 1920 and height 1080, Y takes 2,073,600 bytes and UV 1,036,800.
    p.planes.push_back(plane(data[0], linesize[0] * height));
    p.planes.push_back(plane(data[1], linesize[1] * height / 2));
    p.linesizes = {linesize[0], linesize[1]};
  } else if (pixfmt == kPixfmtYuv420p) {
    p.planes.push_back(plane(data[0], linesize[0] * height));
    p.planes.push_back(plane(data[1], linesize[1] * height / 2));
    p.planes.push_back(plane(data[2], linesize[2] * height / 2));
    p.linesizes = {linesize[0], linesize[1], linesize[2]};
  } else {
    return std::nullopt;
  }
  return p;
}

std::unique_ptr<RamEncoder> RamEncoder::create(RamEncoderParams params) {
  init_ffmpeg_logging();
  if (params.width % 2 != 0 || params.height % 2 != 0) return nullptr;
  const char* env = std::getenv("BRINDLEX_HWCODEC_NVENC_GPU");
  const int32_t gpu = parse_gpu_index(env ? env : "-1");
  const std::string mc_name = params.mc_name.value_or("");
  if (has_nul(params.name) || has_nul(mc_name)) return nullptr;
  std::unique_ptr<RamEncoder> e(new RamEncoder());
  e->handle_ = ffmpeg_ram_new_encoder(params.name.c_str(), mc_name.c_str(), params.width, params.height,
                                      params.pixfmt, params.align, params.fps, params.gop, params.rc, params.quality,
                                      params.kbs, params.q, params.thread_count, gpu, e->linesize_, e->offset_,
                                      &e->length_, &on_packet);
  if (!e->handle_) return nullptr;
  // Moved only now, because the native call above still reads params.name.
  e->params_ = std::move(params);
  return e;
}

RamEncoder::~RamEncoder() {
  // The handle goes before the list whose address the native side was given.
  ffmpeg_ram_free_encoder(handle_);
  packets_.reset();
  NV_TRACE(kEncodeTarget, "Encoder dropped");
}

const std::vector<EncodedPacket>* RamEncoder::encode(std::span<const uint8_t> frame, int64_t ms, int* code) {
  packets_->clear();
  const int r = ffmpeg_ram_encode(handle_, frame.data(), static_cast<int>(frame.size()), packets_.get(), ms);
  if (code) *code = r;
  return r == 0 ? packets_.get() : nullptr;
}

int RamEncoder::set_bitrate(int32_t kbs) { return ffmpeg_ram_set_bitrate(handle_, kbs); }

std::unique_ptr<RamDecoder> RamDecoder::create(RamDecoderParams params) {
  init_ffmpeg_logging();
  if (has_nul(params.name)) return nullptr;
  std::unique_ptr<RamDecoder> d(new RamDecoder());
  d->handle_ = ffmpeg_ram_new_decoder(params.name.c_str(), params.device_type, params.thread_count, &on_picture);
  if (!d->handle_) return nullptr;
  d->params_ = std::move(params);
  return d;
}

RamDecoder::~RamDecoder() {
  ffmpeg_ram_free_decoder(handle_);
  pictures_.reset();
}

const std::vector<DecodedPicture>* RamDecoder::decode(std::span<const uint8_t> packet, int* code) {
  pictures_->clear();
  const int r = ffmpeg_ram_decode(handle_, packet.data(), static_cast<int>(packet.size()), pictures_.get());
  if (code) *code = r;
  // Zero and positive codes both count as success here, while encode accepts only zero.
  return r >= 0 ? pictures_.get() : nullptr;
}

}  // namespace hwcodec
