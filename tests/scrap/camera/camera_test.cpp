// Camera capture through the real Video4Linux2 backend against the FAKE
// camera of tests/support/fake_v4l2 (no camera device exists on the test
// machines): the program runs itself again with the fake preloaded, and each
// test writes the fake's script of device nodes and frames.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_v4l2/fake_v4l2.h"
#include "fake_v4l2/under_fake.h"
#include "scrap/camera/camera.h"
#include "test_support.h"

namespace {

using namespace scrap::camera;

// Runs the program again under the fake, once.
const bool kUnderFake = fake_v4l2::run_under_fake(FAKE_V4L2_LIBRARY);

// Gives each test its own temporary directory, script and backend. A test calls script() first and
// then opens cameras by number. Members are destroyed in reverse order, so the backend goes before
// the directory it was created on. Inside this namespace the fixture's name hides
// scrap::camera::Camera, which is why that type is written in full further down.
class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnderFake);
    script_ = dir_.path() / "script";
    // Only the path is set here. The script is written later by each test, and may be rewritten
    // within one.
    setenv("NORVALIS_FAKE_V4L2", script_.c_str(), 1);
    devs_ = dir_.path() / "dev";
    std::filesystem::create_directories(devs_);
    backend_ = new_v4l2_backend(devs_.string());
  }
  void TearDown() override { unsetenv("NORVALIS_FAKE_V4L2"); }
  // "<n> <fourcc> <w> <h> <frames> <name>" lines, the node given by number.
  void script(const std::vector<std::string>& lines) {
    // Opening truncates, so each call replaces all nodes of the previous one. The stream closes on
    // return, before a following query can read the file. A line "0 YUYV 640 480 still Front cam"
    // becomes the node video0 under devs_.
    std::ofstream out(script_);
    for (const auto& l : lines) out << devs_.string() << "/video" << l << "\n";
  }
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto p = dir_.path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path goes into a script.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p.string();
  }
  std::unique_ptr<CameraCapturer> capturer(std::uint32_t n) {
    auto c = create_camera(CameraIndex{n}, *backend_);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A failure is recorded and a null pointer returned.
    EXPECT_TRUE(c) << c.error();
    return c ? std::make_unique<CameraCapturer>(std::move(c.value())) : nullptr;
  }
  testsupport::TempDir dir_;
  std::filesystem::path script_, devs_;
  std::unique_ptr<CameraBackend> backend_;
};

// A backend that lists the real one's cameras in another order.
struct Reordered : CameraBackend {
  // Borrowed, so the wrapped backend must outlive this one. Opening is passed through untouched:
  // only the listing order differs, and the device numbers keep their meaning.
  CameraBackend& real;
  explicit Reordered(CameraBackend& r) : real(r) {}
  Result<std::vector<CameraInfo>> query() override {
    auto l = real.query();
    if (l) std::reverse(l->begin(), l->end());
    return l;
  }
  Result<std::unique_ptr<scrap::camera::Camera>> open(const CameraIndex& i) override { return real.open(i); }
};

// Compresses a picture of one flat colour into memory, so tests can predict its pixels up to JPEG
// loss.
std::vector<std::uint8_t> jpeg(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output with malloc and enlarges it as
  // needed. The caller owns it.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Reads in_color_space to choose its defaults, so it comes after the input fields and before the
  // quality, which it would otherwise reset.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // One row serves for every scanline, as the picture has a single colour.
  std::vector<std::uint8_t> row(w * 3);
  for (int x = 0; x < w; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  // Pointer and size are final only after jpeg_finish_compress. The bytes are copied before the
  // free below, since jpeg_destroy_compress does not release this buffer.
  std::vector<std::uint8_t> v(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return v;
}

TEST_F(Camera, TheListHoldsOneCameraPreferringNumberZero) {
  script({});
  auto none = query_camera_displays(*backend_);
  EXPECT_EQ(none.error(), "No camera found");
  // A failed query also leaves the shared list empty. That list outlives each call, so the steps
  // of this test depend on their order.
  EXPECT_TRUE(camera_displays().empty());

  script({"2 YUYV 320 240 still Side cam", "0 YUYV 640 480 still Front cam"});
  Reordered listed(*backend_);  // 2, then 0
  auto two = query_camera_displays(listed);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 1u);
  // Number 0 was opened (its size); the name is the first listed camera's.
  EXPECT_EQ((*two)[0].width(), 640);
  EXPECT_EQ((*two)[0].height(), 480);
  EXPECT_EQ((*two)[0].name(), "Side cam");
  EXPECT_TRUE((*two)[0].online());
  EXPECT_FALSE((*two)[0].cursor_embedded());
  EXPECT_EQ((*two)[0].original_resolution().width(), 640);
  EXPECT_EQ((*two)[0].scale(), 1.0);
  EXPECT_EQ(camera_displays().size(), 1u);

  script({"3 RGB3 160 120 still Only cam"});
  auto three = query_camera_displays(*backend_);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ((*three)[0].width(), 160);
  EXPECT_EQ((*three)[0].name(), "Only cam");
  // The list's camera 0 is the device number 3.
  EXPECT_EQ(camera_index_at(0), (CameraIndex{3u}));
  EXPECT_FALSE(camera_index_at(1));
  // Takes the device number, 3, and not the position in the list, which would be 0.
  auto r = get_camera_resolution(3, *backend_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->height(), 120);

  // A camera that cannot be opened: the list is emptied.
  script({"1 GREY 64 64 still Grey cam"});
  // The grey camera is listed but cannot be opened, so the failure comes from the second stage and
  // its message carries the device number. Number 5 below is in no script and fails with the same
  // wording.
  auto grey = query_camera_displays(*backend_);
  EXPECT_EQ(grey.error().rfind("create camera1 error: ", 0), 0u) << grey.error();
  EXPECT_TRUE(camera_displays().empty());
  EXPECT_EQ(create_camera(CameraIndex{5u}, *backend_).error().rfind("create camera5 error: ", 0), 0u);
  EXPECT_EQ(CameraIndex{std::string("usb-cam")}.text(), "usb-cam");
}

TEST_F(Camera, StillCameraSendsOneFrameThenWouldBlockAndAMovingOneEveryFrame) {
  script({"0 YUYV 640 480 still Still", "2 YUYV 640 480 moving Moving"});
  auto still = capturer(0);
  auto first = still->frame({});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 480u);
  // RGBA takes four bytes per pixel, so 1,228,800 bytes leave the converter for the 614,400 of the
  // YUYV source.
  EXPECT_EQ(first->size, 640u * 480 * 4);
  EXPECT_EQ(first->strides, std::vector<std::size_t>{640 * 4});
  EXPECT_EQ(first->pixfmt, scrap::Pixfmt::RGBA);
  // Top-left red, bottom-right yellow.
  EXPECT_EQ(std::vector<std::uint8_t>(first->data, first->data + 4), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // The last four bytes are the bottom-right pixel because the stride checked above is exactly
  // width * 4, with no padding after the row.
  const std::uint8_t* br = first->data + first->size - 4;
  EXPECT_EQ(std::vector<std::uint8_t>(br, br + 4), (std::vector<std::uint8_t>{255, 255, 0, 255}));
  // Having no new picture is reported as WouldBlock, a kind of its own that a caller can tell from
  // a broken camera.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(still->frame({}).is(vexo_common::ErrorKind::WouldBlock));

  auto moving = capturer(2);
  for (int i = 0; i < 3; ++i) {
    auto f = moving->frame({});
    EXPECT_TRUE(f) << f.error();
  }
}

TEST_F(Camera, BadFramesAreDecodeErrorsAndTheCapturerGoesOn) {
  const auto good = fake_v4l2::quadrant_pattern(4, 2);
  // A 4x2 YUYV frame needs 16 bytes. Seven fail the test for whole 4-byte groups, while eight pass
  // it and then fail on size, so each vector reaches a different check.
  const std::vector<std::uint8_t> seven(7, 16), eight(8, 16);
  // The fake hands out the listed files one per frame, in order. The NV12 file has the right
  // length for 3x2 (9 bytes), so only the odd width can be at fault. The second JPEG is valid but
  // 32 pixels wide on a 16-pixel camera, and the third has a JPEG start marker with no usable data
  // behind it.
  script({"0 YUYV 4 2 file:" + file("seven", seven) + "," + file("short", eight) + "," + file("good", good) +
              " Bad",
          "2 NV12 3 2 file:" + file("nv12", std::vector<std::uint8_t>(9, 16)) + " Odd",
          "3 MJPG 16 8 file:" + file("j1", jpeg(16, 8, 200, 20, 20)) + "," + file("j2", jpeg(32, 8, 0, 0, 0)) +
              "," + file("j3", {0xff, 0xd8, 0xff, 0x00, 1, 2, 3}) + " Jpeg"});
  auto yuyv = capturer(0);
  for (const char* want : {"not made of 4-byte groups", "needs 16"}) {
    auto f = yuyv->frame({});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().rfind("Camera frame decode error: ", 0), 0u) << f.error();
    EXPECT_NE(f.error().find(want), std::string::npos) << f.error();
  }
  // The third frame comes through the same capturer that has just reported two errors.
  EXPECT_TRUE(yuyv->frame({}));

  auto nv12 = capturer(2);
  EXPECT_EQ(nv12->frame({}).error().rfind("Camera frame decode error: NV12 frame of odd size", 0), 0u);

  auto mjpeg = capturer(3);
  auto j = mjpeg->frame({});
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->size, 16u * 8 * 4);
  // JPEG is lossy, so the colour gets a tolerance. Alpha is added by the decoder and must be
  // exact.
  EXPECT_NEAR(j->data[0], 200, 6);
  EXPECT_EQ(j->data[3], 255);
  // A JPEG of another size, then a broken stream.
  EXPECT_EQ(mjpeg->frame({}).error(), "Camera frame decode error: JPEG of 32x8 for 16x8");
  EXPECT_EQ(mjpeg->frame({}).error().rfind("Camera frame decode error: ", 0), 0u);
}

TEST(CameraDecode, PixelsFollowTheIntegerFormulaAndSizesMustFit) {
  struct Case {
    FrameFormat f;
    std::vector<std::uint8_t> in;
    std::uint32_t w, h;
    std::vector<std::uint8_t> out;  // empty: an error
  };
  // The failing rows sit just below the needed size or at an edge: NV12 at 2x2 needs 4 + 2 = 6
  // bytes and gets 5, RAWRGB at 2x1 needs 6 and gets 3. Seven RAWRGB bytes are accepted because
  // only a shortage is an error. YUYV bytes are ordered Y, U, Y, V, with both pixels sharing U and
  // V.
  const Case cases[] = {
      {FrameFormat::YUYV, {16, 128, 16, 128}, 2, 1, {0, 0, 0, 255, 0, 0, 0, 255}},
      {FrameFormat::YUYV, {235, 128, 235, 128}, 2, 1, {255, 255, 255, 255, 255, 255, 255, 255}},
      // Y 81, U 90, V 240: red as the formula gives it (not quite 255, 0, 0).
      {FrameFormat::YUYV, {81, 90, 145, 240}, 2, 1, {255, 0, 0, 255, 255, 74, 74, 255}},
      {FrameFormat::YUYV, {16, 128, 16, 128}, 2, 2, {}},  // short
      {FrameFormat::YUYV, {16, 128, 16, 128}, 2, 0, {}},  // no rows
      {FrameFormat::NV12, {16, 235, 16, 235, 128, 128}, 2, 2,
       {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {FrameFormat::NV12, {16, 16, 16, 16, 128}, 2, 2, {}},
      {FrameFormat::GRAY, {0, 7, 255}, 3, 1, {0, 0, 0, 255, 7, 7, 7, 255, 255, 255, 255, 255}},
      {FrameFormat::GRAY, {0, 7}, 3, 1, {}},
      // A trailing incomplete group is ignored.
      {FrameFormat::RAWRGB, {1, 2, 3, 4, 5, 6, 9}, 2, 1, {1, 2, 3, 255, 4, 5, 6, 255}},
      {FrameFormat::RAWRGB, {1, 2, 3}, 2, 1, {}},
      {FrameFormat::MJPEG, {}, 2, 1, {}},
  };
  for (const Case& c : cases) {
    auto r = decode_to_rgba(c.f, c.in, c.w, c.h);
    if (c.out.empty()) {
      EXPECT_FALSE(r) << frame_format_name(c.f) << " " << c.w << "x" << c.h;
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.out) << frame_format_name(c.f);
    }
  }
  // A grey JPEG decodes to RGBA too.
  auto g = jpeg(8, 8, 128, 128, 128);
  auto r = decode_to_rgba(FrameFormat::MJPEG, g, 8, 8);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR((*r)[0], 128, 3);
}

// Every Y, U and V through the YUYV path (sixteen or eight pixels at a
// time, then the rest one group at a time) and NV12 rows of widths with a tail, against the
// integer formula.
TEST(CameraDecode, EveryYuvValueGivesTheFormulasPixel) {
  auto px = [](int y, int u, int v) {
    const int c = y - 16, d = u - 128, e = v - 128;
    auto cl = [](int x) { return static_cast<std::uint8_t>(std::clamp(x, 0, 255)); };
    // Fixed point with 8 fraction bits; 128 rounds and the clamp comes last. Y 81, U 90, V 240
    // give c 65, d -38, e 112: red 65306 >> 8 = 255, green 2 >> 8 = 0, blue -110 >> 8 = -1,
    // clamped to 0. This is the red row of the table above.
    return std::array<std::uint8_t, 4>{cl((298 * c + 409 * e + 128) >> 8),
                                       cl((298 * c - 100 * d - 208 * e + 128) >> 8),
                                       cl((298 * c + 516 * d + 128) >> 8), 255};
  };
  std::vector<std::uint8_t> in;
  // 65,536 pairs of U and V times 128 groups of 4 bytes, as each group carries two neighbouring Y
  // values: 33,554,432 bytes.
  in.reserve(256u * 256 * 256 * 2);
  for (int u = 0; u < 256; ++u)
    for (int v = 0; v < 256; ++v)
      for (int y = 0; y < 256; y += 2) in.insert(in.end(), {std::uint8_t(y), std::uint8_t(u), std::uint8_t(y + 1), std::uint8_t(v)});
  // Leaves 8,388,607 groups, which divides by neither 8 nor 4, so the one-group path has work to
  // do.
  in.resize(in.size() - 4);  // a last group the eight-pixel steps leave over
  const std::uint32_t w = 2, h = static_cast<std::uint32_t>(in.size() / 4);
  auto out = decode_to_rgba(FrameFormat::YUYV, in, w, h);
  ASSERT_TRUE(out) << out.error();
  // Mismatches are counted and checked once, so a wrong formula gives one failure instead of
  // millions.
  std::size_t bad = 0;
  for (std::size_t g = 0; g < in.size() / 4; ++g) {
    const auto a = px(in[g * 4], in[g * 4 + 1], in[g * 4 + 3]), b = px(in[g * 4 + 2], in[g * 4 + 1], in[g * 4 + 3]);
    bad += !std::equal(a.begin(), a.end(), out->begin() + g * 8) || !std::equal(b.begin(), b.end(), out->begin() + g * 8 + 4);
  }
  EXPECT_EQ(bad, 0u);

  // All widths are even, as NV12 requires. 8 fits an eight-pixel step exactly, 2 is shorter than
  // one, 10 leaves 2 pixels over, 30 is 16 + 8 + 6 and 58 is 3 * 16 + 8 + 2.
  for (std::uint32_t nw : {2u, 8u, 10u, 30u, 58u}) {
    const std::uint32_t nh = 4;
    std::vector<std::uint8_t> f(nw * nh * 3 / 2);
    // The factor is odd, so values repeat only after 256 bytes and a read from a wrong nearby
    // offset shows up as a wrong pixel.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto o = decode_to_rgba(FrameFormat::NV12, f, nw, nh);
    ASSERT_TRUE(o) << o.error();
    for (std::uint32_t y = 0; y < nh; ++y)
      for (std::uint32_t x = 0; x < nw; ++x) {
        // Two rows and two columns share one UV pair. At width 10, pixel x 5, y 3 uses 40 + 1 * 10
        // + 4 = byte 54 for U and 55 for V.
        const std::uint8_t* uv = f.data() + nw * nh + (y / 2) * nw + (x & ~1u);
        const auto want = px(f[y * nw + x], uv[0], uv[1]);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), o->begin() + (y * nw + x) * 4)) << nw << ": " << x << "," << y;
      }
  }
}

}  // namespace
