#include "vexo_common/compress.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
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

// A caller's own limit, into both kinds of buffer, with frames that declare
// their size and frames that do not, alone and one after another. The
// buffer is allocated at its final size.
TEST(Compress, DecompressIntoWithinTheCallersLimit) {
  constexpr std::size_t n = 300000;
  Bytes mixed = zero_frame(n, true);
  const Bytes undeclared = zero_frame(n, false);
  mixed.insert(mixed.end(), undeclared.begin(), undeclared.end());
  struct Case {
    const char* name;
    Bytes input;
    std::size_t limit;
    std::size_t size;  // 0: refused
  };
  const Case cases[] = {
      {"declared, at the limit", zero_frame(n, true), n, n},
      {"declared, one past", zero_frame(n, true), n - 1, 0},
      {"undeclared, at the limit", zero_frame(n, false), n, n},
      {"undeclared, one past", zero_frame(n, false), n - 1, 0},
      {"two frames, at the limit", mixed, 2 * n, 2 * n},
      {"two frames, one past", mixed, 2 * n - 1, 0},
      {"a limit past the entry limit is the entry limit", zero_frame(DECOMPRESS_LIMIT + 1, true),
       DECOMPRESS_LIMIT + 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes{1, 2};
    std::string text = "old";
    EXPECT_EQ(vexo_common::compress::decompress_into(c.input, bytes, c.limit), c.size != 0);
    EXPECT_EQ(vexo_common::compress::decompress_into(c.input, text, c.limit), c.size != 0);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(text.size(), c.size);
    if (c.size != 0) {
      EXPECT_EQ(bytes.capacity(), bytes.size()) << "grown rather than sized once";
      EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), static_cast<long>(text.size()));
    }
  }
}
