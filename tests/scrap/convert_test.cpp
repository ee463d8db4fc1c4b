// Colour conversion of captured frames into encoder layouts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "scrap/common/convert.h"

namespace {

using scrap::PixelBuffer;
using scrap::Pixfmt;
using scrap::codec::YuvFormat;
using scrap::convert::convert_to_yuv;

YuvFormat i420(uint32_t w, uint32_t h) {
  size_t s = (w + 63) / 64 * 64;
  return {Pixfmt::I420, w, h, {s, s / 2, s / 2, s}, s * h, s * h + (h / 2) * (s / 2)};
}
YuvFormat nv12(uint32_t w, uint32_t h) {
  size_t s = (w + 63) / 64 * 64;
  return {Pixfmt::NV12, w, h, {s, s}, s * h, 0};
}
YuvFormat i444(uint32_t w, uint32_t h) {
  size_t s = (w + 63) / 64 * 64;
  return {Pixfmt::I444, w, h, {s, s, s, s}, s * h, 2 * s * h};
}

PixelBuffer frame(std::vector<uint8_t>& data, Pixfmt f, uint32_t w, uint32_t h, size_t stride) {
  return PixelBuffer{data.data(), data.size(), w, h, {stride}, f};
}

TEST(Convert, ErrorsBeforeConverting) {
  std::vector<uint8_t> dst, mid, data(64 * 32 * 4);
  struct Case {
    PixelBuffer pb;
    YuvFormat layout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {frame(data, Pixfmt::BGRA, 65, 32, 65 * 4), i420(64, 32), "src rect > dst rect: (65, 32) > (64,32)"},
      {frame(data, Pixfmt::RGB565LE, 64, 32, 127), i420(64, 32), "src_stride too small: 127 < 128"},
      {frame(data, Pixfmt::BGRA, 64, 32, 255), i420(64, 32), "src_stride too small: 255 < 256"},
      {PixelBuffer{data.data(), 64 * 4 * 31, 64, 32, {256}, Pixfmt::RGBA}, i420(64, 32),
       "wrong src len, 7936 < 256 * 32"},
      {frame(data, Pixfmt::NV12, 64, 32, 64), i420(64, 32), "unsupported pixfmt conversion: NV12 -> I420"},
      {frame(data, Pixfmt::BGRA, 64, 32, 256), YuvFormat{Pixfmt::BGRA, 64, 32, {256}, 0, 0},
       "unsupported pixfmt conversion: BGRA -> BGRA"},
  };
  for (const auto& c : cases) {
    auto r = convert_to_yuv(c.pb, c.layout, dst, mid);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // exactly w * 2 passes the stride check
  std::vector<uint8_t> d565(64 * 32 * 2);
  EXPECT_TRUE(convert_to_yuv(frame(d565, Pixfmt::RGB565LE, 64, 32, 128), i420(64, 32), dst, mid));
}

TEST(Convert, BufferSizesPerTarget) {
  std::vector<uint8_t> dst, mid, data(1920 * 1080 * 4, 0x80);
  auto r = convert_to_yuv(frame(data, Pixfmt::BGRA, 1920, 1080, 7680),
                          YuvFormat{Pixfmt::I420, 1920, 1080, {1920, 960, 960}, 1920 * 1080, 1920 * 1080 * 5 / 4},
                          dst, mid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 4147200u);
  EXPECT_EQ(dst.size(), 4147200u);
  // Past the planes the buffer holds zeros, none of its whole pages resident
  // (looked at before the bytes are read, which maps them).
  const size_t planes = 1920 * 1080 * 3 / 2, page = size_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(dst.data()) + planes + page - 1) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(dst.data()) + dst.size()) / page * page;
  std::vector<unsigned char> in_core((last - first) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(first), last - first, in_core.data()), 0);
  EXPECT_EQ(std::count_if(in_core.begin(), in_core.end(), [](unsigned char v) { return v & 1; }), 0);
  EXPECT_TRUE(std::all_of(dst.begin() + planes, dst.end(), [](uint8_t b) { return b == 0; }));

  std::vector<uint8_t> small(100 * 50 * 4, 0x40);
  auto n = convert_to_yuv(frame(small, Pixfmt::BGRA, 100, 50, 400), nv12(100, 50), dst, mid);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, (128u + 64u) * 64u);
  auto f = convert_to_yuv(frame(small, Pixfmt::BGRA, 100, 50, 400), i444(100, 50), dst, mid);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, 3u * 128u * 64u);
}

// Every pair of the table converts to the colour it should: pure red in
// BT.601 limited range is Y 81, U 90, V 240.
TEST(Convert, EveryPairGivesTheColour) {
  const uint32_t w = 16, h = 8;
  std::vector<uint8_t> bgra(w * h * 4), rgba(w * h * 4), rgb565(w * h * 2);
  for (uint32_t i = 0; i < w * h; ++i) {
    bgra[i * 4 + 0] = 0, bgra[i * 4 + 1] = 0, bgra[i * 4 + 2] = 255, bgra[i * 4 + 3] = 255;
    rgba[i * 4 + 0] = 255, rgba[i * 4 + 1] = 0, rgba[i * 4 + 2] = 0, rgba[i * 4 + 3] = 255;
    rgb565[i * 2] = 0x00, rgb565[i * 2 + 1] = 0xF8;
  }
  std::vector<uint8_t> dst, mid;
  for (Pixfmt src : {Pixfmt::BGRA, Pixfmt::RGBA, Pixfmt::RGB565LE}) {
    auto& data = src == Pixfmt::BGRA ? bgra : src == Pixfmt::RGBA ? rgba : rgb565;
    PixelBuffer pb = frame(data, src, w, h, w * (src == Pixfmt::RGB565LE ? 2 : 4));
    for (const YuvFormat& layout : {i420(w, h), nv12(w, h), i444(w, h)}) {
      SCOPED_TRACE(std::string(scrap::pixfmt_name(src)) + " -> " + std::string(scrap::pixfmt_name(layout.pixfmt)));
      auto r = convert_to_yuv(pb, layout, dst, mid);
      ASSERT_TRUE(r) << r.error();
      EXPECT_NEAR(dst[0], 81, 2);
      EXPECT_NEAR(dst[layout.u], 90, 2);
      EXPECT_NEAR(dst[layout.pixfmt == Pixfmt::NV12 ? layout.u + 1 : layout.v], 240, 2);
    }
  }
}

// Row bands on worker threads give the same bytes as one pass, for every
// pair and for heights that do not split evenly (odd, one band shorter).
TEST(Convert, RowBandsGiveTheSameResult) {
  scrap::convert::RowBands bands(3);
  for (const uint32_t h : {1079u, 200u, 65u, 8u}) {
    const uint32_t w = 100;
    std::vector<uint8_t> noise(size_t(w) * h * 4);
    uint32_t x = 12345;
    for (auto& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    for (Pixfmt src : {Pixfmt::BGRA, Pixfmt::RGBA, Pixfmt::RGB565LE}) {
      PixelBuffer pb = frame(noise, src, w, h, w * (src == Pixfmt::RGB565LE ? 2 : 4));
      for (const YuvFormat& layout : {i420(w, h + h % 2), nv12(w, h + h % 2), i444(w, h)}) {
        SCOPED_TRACE(std::to_string(h) + " rows, " + std::string(scrap::pixfmt_name(src)) + " -> " +
                     std::string(scrap::pixfmt_name(layout.pixfmt)));
        std::vector<uint8_t> one, split, mid;
        auto a = convert_to_yuv(pb, layout, one, mid);
        auto b = convert_to_yuv(pb, layout, split, mid, &bands);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        EXPECT_TRUE(one == split);
      }
    }
  }
}

// A frame that names its changed rows, converted over the previous frame's
// conversion, gives the bytes of a whole conversion: the rows around an odd
// boundary share chroma rows with their neighbours and are converted too.
// A buffer that does not hold the layout yet is converted whole.
TEST(Convert, ChangedRowsOverThePreviousFrameGiveTheWholeConversion) {
  scrap::convert::RowBands bands(3);
  for (const uint32_t h : {1079u, 200u}) {
    const uint32_t w = 100;
    std::vector<uint8_t> before(size_t(w) * h * 4), after;
    uint32_t x = 777;
    for (auto& b : before) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    struct Rows {
      uint32_t top, bottom;
    };
    for (const Rows r : {Rows{7, 8}, Rows{8, 131}, Rows{0, 1}, Rows{h - 1, h}, Rows{51, 52}}) {
      after = before;
      for (uint32_t y = r.top; y < r.bottom; ++y) {
        for (uint32_t i = 0; i < w * 4; ++i) after[size_t(y) * w * 4 + i] ^= 0x5A;
      }
      for (const YuvFormat& layout : {i420(w, h + h % 2), nv12(w, h + h % 2), i444(w, h)}) {
        for (scrap::convert::RowBands* b : {static_cast<scrap::convert::RowBands*>(nullptr), &bands}) {
          SCOPED_TRACE(std::to_string(h) + " rows, changed " + std::to_string(r.top) + ".." +
                       std::to_string(r.bottom) + " -> " + std::string(scrap::pixfmt_name(layout.pixfmt)) +
                       (b ? ", bands" : ""));
          std::vector<uint8_t> whole, partial, fresh, mid;
          ASSERT_TRUE(convert_to_yuv(frame(after, Pixfmt::BGRA, w, h, w * 4), layout, whole, mid));
          ASSERT_TRUE(convert_to_yuv(frame(before, Pixfmt::BGRA, w, h, w * 4), layout, partial, mid));
          PixelBuffer changed = frame(after, Pixfmt::BGRA, w, h, w * 4);
          changed.changed_top = r.top;
          changed.changed_bottom = r.bottom;
          ASSERT_TRUE(convert_to_yuv(changed, layout, partial, mid, b, true));
          EXPECT_TRUE(partial == whole);
          ASSERT_TRUE(convert_to_yuv(changed, layout, fresh, mid, b, true));
          EXPECT_TRUE(fresh == whole);
        }
      }
    }
  }
}

TEST(Convert, SmallerFrameFillsTheTopLeftAndKeepsTheRest) {
  std::vector<uint8_t> dst, mid;
  std::vector<uint8_t> white(64 * 32 * 4, 0xFF), black(32 * 16 * 4, 0);
  for (size_t i = 3; i < black.size(); i += 4) black[i] = 0xFF;
  const YuvFormat layout = i420(64, 32);
  ASSERT_TRUE(convert_to_yuv(frame(white, Pixfmt::BGRA, 64, 32, 256), layout, dst, mid));
  const size_t before = dst.size();
  ASSERT_TRUE(convert_to_yuv(frame(black, Pixfmt::BGRA, 32, 16, 128), layout, dst, mid));
  EXPECT_EQ(dst.size(), before);
  const size_t s = layout.stride[0];
  EXPECT_EQ(dst[0], 16);                 // black, top left
  EXPECT_EQ(dst[20 * s + 40], 235);      // white from the earlier frame
}

}  // namespace
