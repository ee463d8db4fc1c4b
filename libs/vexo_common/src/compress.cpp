#include "vexo_common/compress.h"

#include <zstd.h>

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

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  struct DStream {
    ZSTD_DStream* s = ZSTD_createDStream();
    ~DStream() { ZSTD_freeDStream(s); }
  } ds;
  if (!ds.s || ZSTD_isError(ZSTD_initDStream(ds.s))) return {};

  // The output never grows past the limit: when it is full, one more byte is
  // decoded into a probe, and a byte beyond the limit fails the whole call.
  const std::size_t chunk = ZSTD_DStreamOutSize();
  std::vector<std::uint8_t> out;
  // Size the output from the first frame's header when it declares its size;
  // a frame declaring more than the limit cannot succeed.
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > DECOMPRESS_LIMIT) return {};
    out.resize(static_cast<std::size_t>(declared));
  }
  std::size_t used = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  while (true) {
    // A finished frame with no input left: done. (Calling the decoder again
    // would start a new, empty frame.)
    if (in.pos == in.size && last == 0) break;
    if (used == out.size()) {
      std::uint8_t probe = 0;
      ZSTD_outBuffer pb{&probe, 1, 0};
      last = ZSTD_decompressStream(ds.s, &pb, &in);
      if (ZSTD_isError(last)) return {};
      if (pb.pos == 0) {
        if (in.pos == in.size) break;
        continue;
      }
      if (used + 1 > DECOMPRESS_LIMIT) return {};
      out.resize(std::min(DECOMPRESS_LIMIT, std::max(out.size() * 2, out.size() + chunk)));
      out[used++] = probe;
      continue;
    }
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    last = ZSTD_decompressStream(ds.s, &ob, &in);
    if (ZSTD_isError(last)) return {};
    used += ob.pos;
    // Done when the input is used up and the decoder has nothing left to flush.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (last != 0) return {};  // input ended inside a frame
  out.resize(used);
  return out;
}

}  // namespace vexo_common::compress
