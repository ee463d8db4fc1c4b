// Screenshots: the PNG read back with libpng, the frame's repack into packed
// RGBA, the hand-over of a pending request (latest request wins, texture
// retries, conversion errors), and a real video run on Xvfb answering with
// the picture drawn on the screen.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <random>

#include "message.pb.h"
#include "scrap/common/capture.h"
#include "server/services/display_service.h"
#include "server/services/screenshot.h"
#include "server/services/video_service.h"
#include "test_support.h"
#include "video_test_util.h"

namespace {

namespace ss = server::screenshot;
namespace vs = server::video_service;
using namespace std::chrono_literals;

// libpng's reading of `png` as 8-bit RGBA; none when it refuses the file.
std::optional<ss::RgbaImage> decode_png(const std::vector<std::uint8_t>& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  ss::RgbaImage out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img)), img.width, img.height};
  if (!png_image_finish_read(&img, nullptr, out.data.data(), 0, nullptr)) return std::nullopt;
  return out;
}

ss::RgbaImage image_of(std::uint32_t w, std::uint32_t h, const std::function<std::uint8_t(std::size_t)>& byte) {
  ss::RgbaImage img{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = byte(i);
  return img;
}

TEST(ScreenshotPng, LibpngReadsBackEveryPixel) {
  std::mt19937 rng(7);
  const struct {
    const char* what;
    ss::RgbaImage image;
  } cases[] = {
      {"one pixel", image_of(1, 1, [](std::size_t i) { return std::uint8_t(0x40 + i); })},
      {"gradient (filters pay off)", image_of(64, 37, [](std::size_t i) { return std::uint8_t((i / 4) % 64 * 3 + i % 4); })},
      {"noise (no filter helps)", image_of(101, 50, [&](std::size_t) { return std::uint8_t(rng()); })},
      {"one column", image_of(1, 300, [](std::size_t i) { return std::uint8_t(i * 7); })},
      {"flat with alpha", image_of(40, 40, [](std::size_t i) { return std::uint8_t(i % 4 == 3 ? 0x80 : 0x11); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto png = ss::encode_png(c.image);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_png(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.image.width);
    EXPECT_EQ(back->height, c.image.height);
    EXPECT_TRUE(back->data == c.image.data);
  }
  // A flat picture compresses well (the level and filters are in use).
  auto flat = ss::encode_png(image_of(400, 300, [](std::size_t) { return std::uint8_t(0x55); }));
  ASSERT_TRUE(flat);
  EXPECT_LT(flat->size(), 2000u);
}

// The filter type byte that starts each row of `png`'s image data.
std::vector<int> row_filters(const std::vector<std::uint8_t>& png, std::size_t stride, std::size_t rows) {
  std::vector<std::uint8_t> z;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t len = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 | std::size_t(png[at + 2]) << 8 |
                            std::size_t(png[at + 3]);
    if (std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8) == "IDAT")
      z.insert(z.end(), png.begin() + long(at) + 8, png.begin() + long(at + 8 + len));
    at += 12 + len;
  }
  std::vector<std::uint8_t> raw((stride + 1) * rows);
  uLongf n = raw.size();
  if (uncompress(raw.data(), &n, z.data(), uLong(z.size())) != Z_OK || n != raw.size()) return {};
  std::vector<int> out;
  for (std::size_t r = 0; r < rows; ++r) out.push_back(raw[r * (stride + 1)]);
  return out;
}

// Each row takes the filter whose differences (-255..255, the raw bytes for
// None) have the least sum of squares, the earlier one on a tie.
TEST(ScreenshotPng, AdaptiveFilterChoice) {
  const struct {
    const char* what;
    ss::RgbaImage image;
    std::vector<int> filters;
  } cases[] = {
      // A bright row under a darker one: Up leaves differences of 150, which
      // beat the raw 250s (read as signed bytes they would look like -6).
      {"bright under dark", image_of(1, 2, [](std::size_t i) { return std::uint8_t(i < 4 ? 100 : 250); }), {0, 2}},
      {"one pixel: all sums equal", image_of(1, 1, [](std::size_t) { return std::uint8_t(9); }), {0}},
      // The first row sees zeros above: Up equals None, Sub wins a flat row.
      {"flat rows", image_of(3, 2, [](std::size_t) { return std::uint8_t(200); }), {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto png = ss::encode_png(c.image);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(row_filters(*png, std::size_t(c.image.width) * 4, c.image.height), c.filters);
  }
}

TEST(ScreenshotPng, ImpossibleSizesAreErrors) {
  EXPECT_FALSE(ss::encode_png(ss::RgbaImage{{}, 0, 0}));
  EXPECT_FALSE(ss::encode_png(ss::RgbaImage{std::vector<std::uint8_t>(4 * 4 * 4 - 1), 4, 4}));
  EXPECT_FALSE(ss::encode_png(ss::RgbaImage{std::vector<std::uint8_t>(4 * 4 * 4 + 4), 4, 4}));
  // The answer carries the encoder's error instead of an image.
  const auto msg = ss::screenshot_message("s1", ss::RgbaImage{std::vector<std::uint8_t>(3), 1, 1});
  EXPECT_EQ(msg.screenshot_response().sid(), "s1");
  EXPECT_TRUE(msg.screenshot_response().msg().starts_with("Error encoding png: ")) << msg.screenshot_response().msg();
  EXPECT_TRUE(msg.screenshot_response().data().empty());
  // No capture, and a capture of no pixels, are both answered as nothing taken.
  for (const auto& empty : {ss::Answer{}, ss::Answer{ss::RgbaImage{{}, 0, 0}}, ss::Answer{ss::RgbaImage{{}, 4, 0}}}) {
    const auto m = ss::screenshot_message("s2", empty);
    EXPECT_EQ(m.screenshot_response().msg(), "Failed to take screenshot, please try again later.");
    EXPECT_TRUE(m.screenshot_response().data().empty());
  }
}

scrap::PixelBuffer buffer(const std::vector<std::uint8_t>& bytes, std::uint32_t w, std::uint32_t h, std::size_t stride,
                          scrap::Pixfmt fmt) {
  scrap::PixelBuffer b;
  b.data = bytes.data();
  b.size = bytes.size();
  b.width = w;
  b.height = h;
  b.strides = {stride};
  b.pixfmt = fmt;
  return b;
}

TEST(ScreenshotFrames, PaddedBgraDropsThePaddingAndSwapsRedAndBlue) {
  constexpr std::uint32_t W = 1366, H = 768;
  constexpr std::size_t stride = 5504;  // 5464 bytes of pixels, 40 of padding
  std::vector<std::uint8_t> bgra(stride * H, 0xEE);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = &bgra[y * stride + x * 4];
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x + y), p[3] = 0xFF;
    }
  }
  auto img = ss::frame_to_rgba(buffer(bgra, W, H, stride, scrap::Pixfmt::BGRA));
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->data.size(), 4196352u);
  for (std::uint32_t y : {0u, 1u, 400u, H - 1}) {
    for (std::uint32_t x : {0u, 5u, W - 1}) {
      const std::uint8_t* p = &img->data[(std::size_t(y) * W + x) * 4];
      ASSERT_EQ(p[0], std::uint8_t(x + y)) << x << "," << y;
      ASSERT_EQ(p[1], std::uint8_t(y));
      ASSERT_EQ(p[2], std::uint8_t(x));
      ASSERT_EQ(p[3], 0xFF);
    }
  }
}

TEST(ScreenshotFrames, PackedRgbaIsCopiedAndOtherFormatsAreRefused) {
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(i);
  auto copy = ss::frame_to_rgba(buffer(rgba, 3, 2, 12, scrap::Pixfmt::RGBA));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->data, rgba);

  auto i420 = ss::frame_to_rgba(buffer(rgba, 3, 2, 12, scrap::Pixfmt::I420));
  ASSERT_FALSE(i420);
  EXPECT_EQ(i420.error(), "unsupported pixfmt conversion: I420 -> RGBA");
  EXPECT_FALSE(ss::frame_to_rgba(buffer(rgba, 3, 2, 16, scrap::Pixfmt::RGBA)));  // padded RGBA: no repack defined
  // A buffer shorter than its geometry is refused, not read past its end.
  std::vector<std::uint8_t> short_one(3 * 4 * 2 - 1);
  EXPECT_FALSE(ss::frame_to_rgba(buffer(short_one, 3, 2, 12, scrap::Pixfmt::BGRA)));
}

// The answers a connection's queue received.
struct Inbox {
  vexo_common::Locked<std::vector<jqb::ScreenshotResponse>> got;
  server::MessageSender sender() {
    return [this](server::SharedMessage m) {
      got.with([&](auto& v) { v.push_back(m->screenshot_response()); });
      return vexo_common::Status(vexo_common::Ok());
    };
  }
  std::optional<jqb::ScreenshotResponse> wait_one() {
    if (!testsupport::wait_until([&] { return got.with([](auto& v) { return !v.empty(); }); })) return std::nullopt;
    return got.with([](auto& v) { return v.front(); });
  }
};

class ScreenshotHandOver : public ::testing::Test {
 protected:
  void SetUp() override { vs::SCREENSHOT_REQUESTS().set({}); }
  void TearDown() override { vs::SCREENSHOT_REQUESTS().set({}); }
  const vs::SourceKey key{vs::VideoSource::Monitor, 1};
};

TEST_F(ScreenshotHandOver, OnlyTheLatestRequestIsAnsweredAndOnlyOnce) {
  Inbox first, second;
  vs::set_take_screenshot(false, 1, "old", first.sender());
  vs::set_take_screenshot(false, 1, "new", second.sender());
  std::vector<std::uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto frame = buffer(bgra, 2, 1, 8, scrap::Pixfmt::BGRA);
  // Another source's frame leaves the request waiting.
  EXPECT_FALSE(ss::take_pending(vs::SourceKey{vs::VideoSource::Camera, 1}, &frame));
  EXPECT_EQ(vs::SCREENSHOT_REQUESTS().get().size(), 1u);

  EXPECT_FALSE(ss::take_pending(key, &frame));  // answered without a restart
  auto answer = second.wait_one();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sid(), "new");
  auto png = decode_png(std::vector<std::uint8_t>(answer->data().begin(), answer->data().end()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->data, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
  EXPECT_TRUE(vs::SCREENSHOT_REQUESTS().get().empty());
  EXPECT_FALSE(ss::take_pending(key, &frame));
  std::this_thread::sleep_for(100ms);  // a wrong answer would have had time to come
  EXPECT_TRUE(first.got.get().empty());
  EXPECT_EQ(second.got.get().size(), 1u);
}

TEST_F(ScreenshotHandOver, TexturesRestartOnceThenAskForAnotherCodec) {
  Inbox inbox;
  vs::set_take_screenshot(false, 1, "t", inbox.sender());
  EXPECT_TRUE(ss::take_pending(key, nullptr));
  auto pending = vs::SCREENSHOT_REQUESTS().get();
  ASSERT_EQ(pending.count(key), 1u);
  EXPECT_TRUE(pending.at(key).switched);
  EXPECT_TRUE(inbox.got.get().empty());

  EXPECT_TRUE(ss::take_pending(key, nullptr));
  auto answer = inbox.wait_one();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg(), "Please change codec and try again.");
  EXPECT_TRUE(vs::SCREENSHOT_REQUESTS().get().empty());
}

TEST_F(ScreenshotHandOver, ConversionErrorsBecomeTheAnswer) {
  Inbox inbox;
  vs::set_take_screenshot(false, 1, "c", inbox.sender());
  std::vector<std::uint8_t> nv12(6 * 4);
  const auto frame = buffer(nv12, 4, 4, 4, scrap::Pixfmt::NV12);
  EXPECT_FALSE(ss::take_pending(key, &frame));
  auto answer = inbox.wait_one();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg(), "Convert pixfmt: unsupported pixfmt conversion: NV12 -> RGBA");
  EXPECT_TRUE(answer->data().empty());
}

TEST(ScreenshotVideoRun, TheRunAnswersWithThePictureOnTheScreen) {
  constexpr int W = 320, H = 200;
  testsupport::Xvfb xvfb({std::to_string(W) + "x" + std::to_string(H) + "x24"});
  ASSERT_TRUE(xvfb.ok());
  testsupport::ScopedEnv env("DISPLAY", xvfb.display());
  vs::SCREENSHOT_REQUESTS().set({});
  auto all = scrap::CaptureDisplay::all();
  ASSERT_TRUE(all);
  server::display_service::check_update_displays(*all);
  std::vector<std::uint8_t> bgra(std::size_t(W) * H * 4);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::uint8_t* p = &bgra[(std::size_t(y) * W + x) * 4];
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x ^ y), p[3] = 0;
    }
  }
  videotest::put_root_image(xvfb.display(), bgra, W, H);

  Inbox inbox;
  vs::set_take_screenshot(false, 0, "run", inbox.sender());
  auto clock = vexo_common::system_clock();
  videotest::Viewer viewer(31, clock);
  auto service = vs::new_video_service(false, 0, vs::VideoServiceOptions{clock, [](const std::string&) { return std::string(); }});
  service->on_subscribe(viewer.handle());
  auto answer = inbox.wait_one();
  // The frame also went on to the viewer: the run did not restart for it.
  EXPECT_TRUE(viewer.wait_frames(1));
  service->join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sid(), "run");
  EXPECT_EQ(answer->msg(), "");
  auto png = decode_png(std::vector<std::uint8_t>(answer->data().begin(), answer->data().end()));
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, std::uint32_t(W));
  ASSERT_EQ(png->height, std::uint32_t(H));
  std::size_t wrong = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::uint8_t* p = &png->data[(std::size_t(y) * W + x) * 4];
      if (p[0] != std::uint8_t(x ^ y) || p[1] != std::uint8_t(y) || p[2] != std::uint8_t(x)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
