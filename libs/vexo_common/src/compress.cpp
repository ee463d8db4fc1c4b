#include "vexo_common/compress.h"

#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "vexo_common/log.h"

namespace vexo_common::compress {
namespace {

// The calling thread's compression context. A failure to create or configure
// it is kept, so every compress on that thread fails the same way.
struct ThreadCompressor {
  ZSTD_CCtx* ctx = nullptr;
  std::string error;

  ThreadCompressor() {
    ctx = ZSTD_createCCtx();
    if (!ctx) {
      error = "cannot create a zstd compression context";
      return;
    }
    for (size_t rc : {ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3),
                      ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1),
                      ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 0), ZSTD_CCtx_loadDictionary(ctx, nullptr, 0)}) {
      if (ZSTD_isError(rc) && error.empty()) error = ZSTD_getErrorName(rc);
    }
  }
  ~ThreadCompressor() { ZSTD_freeCCtx(ctx); }
  ThreadCompressor(const ThreadCompressor&) = delete;
  ThreadCompressor& operator=(const ThreadCompressor&) = delete;
};

}  // namespace

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) {
  thread_local ThreadCompressor tc;
  if (!tc.error.empty()) {
    NV_DEBUG(LOG_TARGET, "Failed to get compressor: {}", tc.error);
    return {};
  }
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(tc.ctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) {
    NV_DEBUG(LOG_TARGET, "Failed to compress: {}", ZSTD_getErrorName(n));
    ZSTD_CCtx_reset(tc.ctx, ZSTD_reset_session_only);
    return {};
  }
  out.resize(n);
  return out;
}

namespace {

// The sum of the sizes the frames of `data` declare; none when one of them
// does not declare it or the input is not a sequence of whole frames (the
// decoder then finds out). Stops counting once past the limit.
std::optional<unsigned long long> declared_size(std::span<const std::uint8_t> data) {
  unsigned long long total = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t* p = data.data() + pos;
    const std::size_t left = data.size() - pos;
    const unsigned long long n = ZSTD_getFrameContentSize(p, left);
    const std::size_t frame = ZSTD_findFrameCompressedSize(p, left);
    if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN || ZSTD_isError(frame)) return std::nullopt;
    total += n;
    if (total > DECOMPRESS_LIMIT) return total;
    pos += frame;
  }
  return total;
}

struct DStream {
  ZSTD_DStream* s = ZSTD_createDStream();
  DStream(const DStream&) = delete;
  DStream() = default;
  ~DStream() { ZSTD_freeDStream(s); }
  bool ok() const { return s && !ZSTD_isError(ZSTD_initDStream(s)); }
};

// The decoded size of `data` when it is at most `limit`, found by decoding
// into a scratch buffer that is dropped; none on a decoding error, input
// ending inside a frame, or more than `limit` bytes.
std::optional<std::size_t> measured_size(std::span<const std::uint8_t> data, std::size_t limit) {
  DStream ds;
  if (!ds.ok()) return std::nullopt;
  std::vector<std::uint8_t> scratch(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t total = 0;
  size_t last = 0;
  while (!(in.pos == in.size && last == 0)) {
    ZSTD_outBuffer ob{scratch.data(), scratch.size(), 0};
    last = ZSTD_decompressStream(ds.s, &ob, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    total += ob.pos;
    if (total > limit) return std::nullopt;
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (last != 0) return std::nullopt;
  return total;
}

// Decodes into `out`, sized once beforehand: from the frame headers when they
// all declare their size, else by a first decoding pass that keeps nothing.
// The output never grows, so a peer's frames cost the host what they decode
// to and no copy of it.
template <class Out>
bool decode(std::span<const std::uint8_t> data, Out& out, std::size_t limit) {
  Out().swap(out);
  limit = std::min(limit, DECOMPRESS_LIMIT);
  if (data.empty()) return true;
  std::size_t total = 0;
  if (auto declared = declared_size(data)) {
    if (*declared > limit) return false;
    total = static_cast<std::size_t>(*declared);
  } else if (auto measured = measured_size(data, limit)) {
    total = *measured;
  } else {
    return false;
  }
  DStream ds;
  if (!ds.ok()) return false;
  out.resize(total);
  auto fail = [&] {
    Out().swap(out);
    return false;
  };
  std::size_t used = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  // A finished frame with no input left: done. (Calling the decoder again
  // would start a new, empty frame.)
  while (!(in.pos == in.size && last == 0)) {
    if (used == out.size()) {
      // Full: any byte more than the sizing found fails the call.
      std::uint8_t probe = 0;
      ZSTD_outBuffer pb{&probe, 1, 0};
      last = ZSTD_decompressStream(ds.s, &pb, &in);
      if (ZSTD_isError(last) || pb.pos != 0) return fail();
      if (in.pos == in.size) break;
      continue;
    }
    ZSTD_outBuffer ob{reinterpret_cast<std::uint8_t*>(out.data()) + used, out.size() - used, 0};
    last = ZSTD_decompressStream(ds.s, &ob, &in);
    if (ZSTD_isError(last)) return fail();
    used += ob.pos;
    // Done when the input is used up and the decoder has nothing left to flush.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (last != 0 || used != out.size()) return fail();  // input ended inside a frame
  return true;
}

}  // namespace

bool decompress_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::size_t limit) {
  return decode(data, out, limit);
}

bool decompress_into(std::span<const std::uint8_t> data, std::string& out, std::size_t limit) {
  return decode(data, out, limit);
}

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  decode(data, out, DECOMPRESS_LIMIT);
  return out;
}

}  // namespace vexo_common::compress
