#include "vexo_common/compress.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <string>

using vexo_common::compress::compress;
using vexo_common::compress::decompress;
using vexo_common::compress::DECOMPRESS_LIMIT;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n > 0) randombytes_buf(b.data(), b.size());
  return b;
}

// A frame of `size` zero bytes, written in pieces so that the input never has
// to exist in memory; with `declare_size` the header carries the content size.
Bytes zero_frame(std::size_t size, bool declare_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  if (declare_size) ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  static const Bytes zeros(1 << 20);
  Bytes out(ZSTD_CStreamOutSize());
  Bytes frame;
  std::size_t left = size;
  while (true) {
    std::size_t n = std::min(left, zeros.size());
    left -= n;
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    bool finished = false;
    while (!finished) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      std::size_t rc = ZSTD_compressStream2(cctx, &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rc));
      frame.insert(frame.end(), out.begin(), out.begin() + static_cast<long>(ob.pos));
      finished = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
    }
    if (mode == ZSTD_e_end) break;
  }
  ZSTD_freeCCtx(cctx);
  return frame;
}

}  // namespace

TEST(Compress, RoundTrips) {
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1) << 20}) {
    Bytes in = random_bytes(n);
    Bytes packed = compress(in);
    ASSERT_FALSE(packed.empty()) << n;
    EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), n) << "the header records the size";
    EXPECT_EQ(decompress(packed), in) << n;
  }
}

TEST(Compress, FramesAndDamage) {
  Bytes a = {'a', 'b', 'c'}, b(5000, 'x');
  Bytes both = compress(a);
  Bytes fb = compress(b);
  both.insert(both.end(), fb.begin(), fb.end());
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(decompress(both), expected);

  Bytes stray = compress(a);
  stray.insert(stray.end(), {1, 2, 3});
  EXPECT_TRUE(decompress(stray).empty());

  Bytes whole = compress(b);
  ASSERT_GT(whole.size(), 3u);
  Bytes cut(whole.begin(), whole.end() - 3);
  EXPECT_TRUE(decompress(cut).empty());

  EXPECT_TRUE(decompress(Bytes{'n', 'o', 't', ' ', 'z', 's', 't', 'd'}).empty());
  EXPECT_TRUE(decompress(Bytes{}).empty());
}

TEST(Compress, DecompressLimit) {
  for (bool declared : {false, true}) {
    Bytes at_limit = decompress(zero_frame(DECOMPRESS_LIMIT, declared));
    EXPECT_EQ(at_limit.size(), DECOMPRESS_LIMIT) << "declared size: " << declared;
    at_limit = Bytes();
    EXPECT_TRUE(decompress(zero_frame(DECOMPRESS_LIMIT + 1, declared)).empty()) << "declared size: " << declared;
  }
  // Two frames that together pass the limit.
  Bytes two = zero_frame(DECOMPRESS_LIMIT / 2, true);
  Bytes second = zero_frame(DECOMPRESS_LIMIT / 2 + 1, false);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_TRUE(decompress(two).empty());
}
