// The one pixel conversion (pictures and cursors, whose colours come
// premultiplied) and
// pixel-buffer textures: frames converted for cairo, refused geometry, the
// GTK-thread notification, and closing a texture while a decoder thread keeps
// writing into it through the frame entry point.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "host/pixel_texture.h"
#include "host/pixels.h"
#include "test_support.h"

namespace host {
namespace {

std::uint32_t wordAt(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  std::uint32_t w;
  std::memcpy(&w, s->get_data() + y * s->get_stride() + x * 4, 4);
  return w;
}

// A cursor's bytes come premultiplied (colour <= alpha): each pixel keeps
// its four values, only reordered into cairo's word. Transparent, opaque and
// half-opaque pixels, and one just above transparent.
TEST(PixelConversion, CursorColoursKeepTheirPremultipliedValues) {
  const std::uint8_t px[][4] = {{0x00, 0x00, 0x00, 0x00}, {0x10, 0x20, 0x30, 0xFF}, {0x80, 0x40, 0x01, 0x80},
                                {0x3D, 0x1E, 0x05, 0x4D}, {0x01, 0x00, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE}};
  const int n = static_cast<int>(std::size(px));
  std::vector<std::uint8_t> rgba(&px[0][0], &px[0][0] + sizeof px);
  auto s = image_from_rgba(rgba.data(), rgba.size(), n, 1, 1024);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_format(), Cairo::FORMAT_ARGB32);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t want = std::uint32_t{px[i][3]} << 24 | std::uint32_t{px[i][0]} << 16 |
                               std::uint32_t{px[i][1]} << 8 | px[i][2];
    EXPECT_EQ(wordAt(s, i, 0), want) << "pixel " << i;
  }
  EXPECT_EQ(wordAt(s, 0, 0), 0u);           // alpha 0
  EXPECT_EQ(wordAt(s, 1, 0), 0xFF102030u);  // alpha 255
  EXPECT_EQ(wordAt(s, 2, 0), 0x80804001u);  // alpha 128: white-ish at half, as sent

  EXPECT_FALSE(image_from_rgba(rgba.data(), rgba.size() - 1, n, 1, 1024));  // bytes short of the size
  EXPECT_FALSE(image_from_rgba(rgba.data(), rgba.size(), n / 2, 2, 2));     // beyond the side limit
  EXPECT_FALSE(image_from_rgba(nullptr, 0, 0, 0, 1024));
}

// Pictures too, across padded rows on both sides.
TEST(PixelConversion, PicturesAreReorderedOnly) {
  const std::uint8_t src[2][8] = {{0x11, 0x22, 0x33, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE},
                                  {0x00, 0xFF, 0x7F, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}};
  std::uint32_t out[2][2] = {{0xDEADBEEF, 0xDEADBEEF}, {0xDEADBEEF, 0xDEADBEEF}};
  rgba_to_cairo(&src[0][0], 8, reinterpret_cast<std::uint8_t*>(out), 8, 1, 2);
  EXPECT_EQ(out[0][0], 0xFF112233u);
  EXPECT_EQ(out[1][0], 0xFF00FF7Fu);
  EXPECT_EQ(out[0][1], 0xDEADBEEFu);  // the padding is not written
}

TEST(PixelTexture, ConvertsRgbaRowsWithPaddingIntoCairoWords) {
  auto t = PixelTexture::create(1001);
  // Two rows of two pixels, rows padded to 16 bytes.
  std::vector<std::uint8_t> rgba(32, 0xEE);
  const std::uint8_t px[4][4] = {{0x10, 0x20, 0x30, 0xFF}, {0x40, 0x50, 0x60, 0xFF}, {1, 2, 3, 0xFF}, {4, 5, 6, 0xFF}};
  std::memcpy(&rgba[0], px[0], 4);
  std::memcpy(&rgba[4], px[1], 4);
  std::memcpy(&rgba[16], px[2], 4);
  std::memcpy(&rgba[20], px[3], 4);
  ASSERT_TRUE(t->on_rgba(rgba.data(), 24, 2, 2, 16));  // the last row's padding may be missing
  auto s = t->surface();
  ASSERT_TRUE(s);
  const auto word = [&](int x, int y) {
    std::uint32_t w;
    std::memcpy(&w, s->get_data() + y * s->get_stride() + x * 4, 4);
    return w;
  };
  EXPECT_EQ(word(0, 0), 0xFF102030u);
  EXPECT_EQ(word(1, 0), 0xFF405060u);
  EXPECT_EQ(word(0, 1), 0xFF010203u);
  EXPECT_EQ(word(1, 1), 0xFF040506u);

  // Geometry that does not fit the bytes is refused; the frame stays.
  EXPECT_FALSE(t->on_rgba(rgba.data(), 23, 2, 2, 16));
  EXPECT_FALSE(t->on_rgba(rgba.data(), 32, 0, 2, 0));
  EXPECT_FALSE(t->on_rgba(nullptr, 32, 2, 2, 0));
  EXPECT_FALSE(t->on_rgba(rgba.data(), 32, 20000, 1, 0));
  EXPECT_EQ(t->surface(), s);
  EXPECT_EQ(t->frames(), 1u);
  PixelTexture::close(1001);
}

TEST(PixelTexture, FramesWakeTheGtkThreadOnce) {
  auto t = PixelTexture::create(1002);
  int calls = 0;
  t->set_on_frame([&] { ++calls; });
  std::vector<std::uint8_t> rgba(16, 0xFF);
  for (int i = 0; i < 3; ++i) t->on_rgba(rgba.data(), 16, 2, 2, 0);
  drain_main_context();
  EXPECT_EQ(calls, 1);
  t->on_rgba(rgba.data(), 16, 2, 2, 0);
  PixelTexture::close(1002);  // closed before the loop runs: no call
  drain_main_context();
  EXPECT_EQ(calls, 1);
}

// A paint holds the picture it reads: frames stored meanwhile wait for the
// hold's end (nothing is written under the paint), then the newest wins.
TEST(PixelTexture, FramesWaitForThePaintThatHoldsThePictureAndTheNewestWins) {
  auto t = PixelTexture::create(1003);
  const auto frame = [&](std::uint8_t r) {
    std::vector<std::uint8_t> rgba(2 * 2 * 4, 0xFF);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = r;
    ASSERT_TRUE(t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 2, 2, 0));
  };
  const auto red = [](const Cairo::RefPtr<Cairo::ImageSurface>& s) {
    std::uint32_t w;
    std::memcpy(&w, s->get_data(), 4);
    return (w >> 16) & 0xFF;
  };
  EXPECT_EQ(t->shown().frame, 0u);
  frame(1);
  auto hold = std::make_unique<PixelTexture::Hold>(*t);
  auto shown = t->surface();
  const auto first = t->shown();
  EXPECT_EQ(first.frame, 1u);
  std::thread decoder([&] {
    for (std::uint8_t r = 2; r <= 5; ++r) frame(r);
  });
  std::this_thread::yield();
  EXPECT_EQ(red(shown), 1u) << "written under the paint";
  EXPECT_EQ(t->frames(), 1u);
  hold.reset();
  decoder.join();
  auto next = t->surface();
  EXPECT_EQ(red(next), 5u);
  EXPECT_EQ(t->shown().frame, 5u);
  EXPECT_GE(t->shown().stored_us, first.stored_us);
  frame(6);
  EXPECT_EQ(red(t->surface()), 6u);
  PixelTexture::close(1003);
}

// A texture holds one image, shown and converted into in turn, whether the
// window paints each frame or frames come faster than it paints (each image
// 8 MB at 1080p of the viewer's memory), and whether a frame comes as RGBA
// bytes or is written straight into the lent image.
TEST(PixelTexture, FramesAndPaintsShareOneImage) {
  auto t = PixelTexture::create(1005);
  void* native = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->native_pointer()));
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 0x40);
  std::set<cairo_surface_t*> images;
  int n = 0;
  const auto frame = [&] {
    if (++n % 2) {
      ASSERT_TRUE(t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 4, 4, 0));
      return;
    }
    std::uint8_t* data = nullptr;
    std::int32_t stride = 0;
    void* lease = norvalis_host_pixel_texture_lend(native, 4, 4, &data, &stride);
    ASSERT_TRUE(lease && data && stride >= 16);
    norvalis_host_pixel_texture_store(lease, 1);
  };
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i <= round % 3; ++i) frame();
    auto s = t->surface();
    ASSERT_TRUE(s);
    images.insert(s->cobj());
  }
  EXPECT_EQ(images.size(), 1u);
  PixelTexture::close(1005);
}

// A decoder writes its picture straight into the lent image (cairo's
// words): stored, it is the newest frame; given back unwritten, it is no
// frame and the shown one stays. Unknown textures and refused sizes lend
// nothing, and a texture closed while its image is lent lives until the
// lease ends.
TEST(PixelTexture, LentImageWrittenInPlaceIsStoredAsTheNewestFrame) {
  auto t = PixelTexture::create(1006);
  void* native = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->native_pointer()));
  std::uint8_t* data = nullptr;
  std::int32_t stride = 0;
  EXPECT_FALSE(norvalis_host_pixel_texture_lend(reinterpret_cast<void*>(std::uintptr_t{1}), 2, 2, &data, &stride));
  EXPECT_FALSE(norvalis_host_pixel_texture_lend(native, 20000, 2, &data, &stride));
  EXPECT_FALSE(norvalis_host_pixel_texture_lend(native, 2, 0, &data, &stride));
  EXPECT_FALSE(norvalis_host_pixel_texture_lend(native, 2, 2, nullptr, &stride));
  norvalis_host_pixel_texture_store(nullptr, 1);  // no lease: nothing happens

  const auto write = [&](std::uint32_t word) -> void* {
    void* lease = norvalis_host_pixel_texture_lend(native, 2, 2, &data, &stride);
    if (!lease) return nullptr;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) std::memcpy(data + y * stride + x * 4, &word, 4);
    return lease;
  };
  void* lease = write(0xFF102030u);
  ASSERT_TRUE(lease);
  EXPECT_EQ(t->frames(), 0u);
  EXPECT_FALSE(t->surface()) << "nothing shown while the image is lent";
  norvalis_host_pixel_texture_store(lease, 1);
  EXPECT_EQ(t->frames(), 1u);
  auto shown = t->surface();
  ASSERT_TRUE(shown);
  EXPECT_EQ(wordAt(shown, 1, 1), 0xFF102030u);

  lease = norvalis_host_pixel_texture_lend(native, 2, 2, &data, &stride);
  ASSERT_TRUE(lease);
  norvalis_host_pixel_texture_store(lease, 0);
  EXPECT_EQ(t->frames(), 1u);
  EXPECT_TRUE(t->image_ready()) << "the image given back waits for the next frame";
  EXPECT_EQ(t->surface(), shown);
  EXPECT_EQ(wordAt(shown, 0, 0), 0xFF102030u);

  lease = write(0xFF708090u);
  ASSERT_TRUE(lease);
  std::weak_ptr<PixelTexture> weak = t;
  t.reset();
  PixelTexture::close(1006);
  EXPECT_FALSE(weak.expired()) << "the lease holds the texture";
  norvalis_host_pixel_texture_store(lease, 1);
  EXPECT_TRUE(weak.expired());
  drain_main_context();
}

// A texture readied at the display's size (through the entry point the core
// calls) converts its first frame into the image made ahead; a refused size
// readies nothing and leaves the texture to a later call, and a texture that
// has frames is not readied again.
TEST(PixelTexture, ReadiedImageTakesTheFirstFrame) {
  auto t = PixelTexture::create(1004);
  void* native = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->native_pointer()));
  norvalis_host_pixel_texture_reserve(native, 20000, 2);
  norvalis_host_pixel_texture_reserve(native, 2, 0);
  EXPECT_FALSE(t->image_ready());
  norvalis_host_pixel_texture_reserve(native, 2, 2);
  ASSERT_TRUE(testsupport::wait_until([&] { return t->image_ready(); }));
  std::vector<std::uint8_t> rgba(2 * 2 * 4, 0xFF);
  rgba[0] = 0x12;
  ASSERT_TRUE(t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 2, 2, 0));
  EXPECT_FALSE(t->image_ready());
  auto s = t->surface();
  ASSERT_TRUE(s);
  std::uint32_t w;
  std::memcpy(&w, s->get_data(), 4);
  EXPECT_EQ(w, 0xFF12FFFFu);
  t->reserve(2, 2);
  t->make_spare(2, 2);  // as a late worker would
  EXPECT_EQ(t->surface(), s) << "the picture is kept";
  PixelTexture::close(1004);
}

TEST(PixelTexture, ClosingWhileADecoderWritesDropsLaterFrames) {
  std::vector<std::uint8_t> rgba(64 * 64 * 4, 0x80);
  for (int round = 0; round < 20; ++round) {
    auto t = PixelTexture::create(2000 + round);
    const std::uint64_t ptr = t->native_pointer();
    std::weak_ptr<PixelTexture> weak = t;
    t.reset();
    std::atomic<bool> stop{false};
    std::thread decoder([&] {
      while (!stop) {
        norvalis_host_pixel_texture_on_rgba(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)), rgba.data(),
                                            static_cast<std::int32_t>(rgba.size()), 64, 64, 0);
      }
    });
    while (true) {
      auto live = weak.lock();
      if (live && live->frames() > 0) break;
    }
    PixelTexture::close(2000 + round);
    // Once closed, the texture is freed as soon as a frame in progress ends,
    // and its pointer names nothing, also for newer textures.
    while (!weak.expired()) std::this_thread::yield();
    auto newer = PixelTexture::create(3000 + round);
    EXPECT_NE(newer->native_pointer(), ptr);
    stop = true;
    decoder.join();
    EXPECT_EQ(newer->frames(), 0u);
    PixelTexture::close(3000 + round);
  }
  drain_main_context();
}

}  // namespace
}  // namespace host
