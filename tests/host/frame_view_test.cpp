// The frame view turns the core's RGBA bytes into cairo's ARGB32 words.
#include "host/frame_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gtk_fixture.h"

namespace {

// Rows are found through the surface's own stride, which may exceed width * 4. The four bytes are
// read as one native word, so expectations are numeric ARGB values whatever the byte order.
// Nothing checks x and y; callers keep them inside the surface.
uint32_t pixel(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  uint32_t word;
  std::memcpy(&word, s->get_data() + y * s->get_stride() + x * 4, 4);
  return word;
}

TEST(FrameViewTest, ConvertsRgbaBytesToArgbWordsAcrossAPaddedStride) {
  REQUIRE_GTK();
  host::FrameView view;
  EXPECT_FALSE(host::FrameView::gpu_texture_available());
  // 3 x 2 pixels, rows padded to 16 bytes with bytes that must not show.
  const int stride = 16;
  // Three pixels fill 12 of the 16 bytes, leaving four 0xEE bytes per row. A conversion that
  // stepped by width * 4 would start the second row at byte 12 and yield 0xEEEEEEEE.
  std::vector<uint8_t> rgba(stride * 2, 0xEE);
  const uint8_t pixels[2][3][4] = {
      {{0xFF, 0x00, 0x00, 0xFF}, {0x00, 0xFF, 0x00, 0xFF}, {0x00, 0x00, 0xFF, 0xFF}},
      {{0x11, 0x22, 0x33, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0xFF}},
  };
  for (int y = 0; y < 2; ++y) std::memcpy(&rgba[y * stride], pixels[y], sizeof pixels[y]);

  ASSERT_TRUE(view.set_rgba(rgba.data(), 3, 2, stride));
  auto s = view.surface();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_format(), Cairo::FORMAT_ARGB32);
  EXPECT_EQ(s->get_width(), 3);
  EXPECT_EQ(s->get_height(), 2);
  const uint32_t expected[2][3] = {{0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, {0xFF112233, 0xFFFFFFFF, 0xFF000000}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(s, x, y), expected[y][x]) << x << "," << y;
}

TEST(FrameViewTest, RefusesUnsoundGeometryAndKeepsTheLastFrame) {
  REQUIRE_GTK();
  host::FrameView view;
  std::vector<uint8_t> rgba(64 * 4, 0x80);
  ASSERT_TRUE(view.set_rgba(rgba.data(), 8, 8, 32));
  struct Case {
    const uint8_t* data;
    int w, h, stride;
  };
  // Each case breaks one rule: null data, zero width, negative height, a stride one byte short of
  // 8 * 4, and a width beyond cairo's image limit whose stride is otherwise consistent.
  for (const Case& c : {Case{nullptr, 8, 8, 32}, Case{rgba.data(), 0, 8, 32}, Case{rgba.data(), 8, -1, 32},
                        Case{rgba.data(), 8, 8, 31}, Case{rgba.data(), 100000, 1, 400000}}) {
    EXPECT_FALSE(view.set_rgba(c.data, c.w, c.h, c.stride)) << c.w << "x" << c.h << " stride " << c.stride;
  }
  EXPECT_EQ(view.frame_width(), 8);
  EXPECT_EQ(view.frame_height(), 8);
}

}  // namespace
