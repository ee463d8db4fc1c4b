#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "fake_drmtap_script.h"
#include "log_capture.h"
#include "scrap/drm/reader.h"

using namespace scrap::drm;
using testsupport::LogCapture;
using vexo_common::ErrorKind;
namespace fs = std::filesystem;

namespace {

// The full stand-in, loaded once for the whole program.
const Drmtap& fake() {
  // Initialised by the first caller and kept until the program ends, so the handle whose counters
  // TearDown reads belongs to the load the readers were opened with.
  static const Drmtap t = load_drmtap_from({FAKE_DRMTAP});
  return t;
}

class DrmReaderTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with an empty
  // function table.
  void SetUp() override { ASSERT_TRUE(fake().loaded()); }
  // The test body's locals are gone by now, so a count above zero means something was still held
  // after its owner was destroyed. A reader kept in a static or in the fixture would fail this
  // check.
  void TearDown() override {
    const auto s = drmtest::fake_stats(fake().handle);
    EXPECT_EQ(s.contexts, 0) << "a context was not closed";
    EXPECT_EQ(s.frames, 0) << "a frame was not released";
    EXPECT_EQ(s.cursors, 0) << "a cursor was not released";
  }
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns one. The reader is moved out of the result, since returning `*r` by
  // itself would ask for a copy.
  DrmReader open() {
    auto r = DrmReader::open(fake(), std::nullopt, 0);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // Constructed before SetUp, so the environment variable is set and the file empty before the
  // fixture touches the library, and destroyed after TearDown.
  drmtest::FakeScript script;
};

}  // namespace

TEST(DrmPath, UnderDevDriTable) {
  // Plain empty files take the place of device nodes, so the path alone decides the answer.
  testsupport::TempDir dir("drm-path");
  const fs::path dri = dir / "dri";
  fs::create_directories(dri / "by-path");
  fs::create_directories(dir / "drifoo");
  for (const auto& f : {dri / "card0", dri / "by-path" / "pci-0", dir / "drifoo" / "card0", dir / "elsewhere"})
    std::ofstream(f.string()) << "";
  fs::create_symlink(dri / "card0", dir / "link-in");
  fs::create_symlink(dir / "elsewhere", dri / "link-out");
  // The expected paths start from the resolved folder because the answer has its links resolved,
  // and the temporary folder may itself lie behind a link.
  const fs::path real_dri = fs::canonical(dri);
  struct Case {
    fs::path path;
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {dri / "card0", real_dri / "card0"},
      {dir / "link-in", real_dri / "card0"},  // a link into the folder is resolved
      {dri / "by-path" / "pci-0", real_dri / "by-path" / "pci-0"},
      {dri, std::nullopt},                      // the folder itself
      {dir / "drifoo" / "card0", std::nullopt},  // a sibling sharing the prefix
      {dri / "link-out", std::nullopt},          // a link out of it
      {dir / "elsewhere", std::nullopt},
      {dri / "card9", std::nullopt},  // missing
  };
  for (const auto& c : cases) EXPECT_EQ(drm_path_under_dev_dri(c.path, dri), c.want) << c.path;
  // Without a folder argument, both answers must hold whether or not the machine has a /dev/dri.
  EXPECT_FALSE(drm_path_under_dev_dri("/dev/dri"));
  EXPECT_FALSE(drm_path_under_dev_dri("/tmp"));
}

TEST(DrmPath, NamesOfFixedFields) {
  std::array<char, 64> f{};
  // 13 bytes are the 8 of the name, the NUL and the 4 after it, which must not reach the result.
  std::memcpy(f.data(), "HDMI-A-1\0junk", 13);
  EXPECT_EQ(c_name_to_string(f), "HDMI-A-1");
  // A field filled to its last byte has no NUL, so the length of the array has to stop the read at
  // 64.
  f.fill('x');
  EXPECT_EQ(c_name_to_string(f), std::string(64, 'x'));
  f.fill(0);
  // 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, whose encoding is EF BF BD.
  std::memcpy(f.data(), "eDP\xff", 4);
  EXPECT_EQ(c_name_to_string(f), "eDP\xEF\xBF\xBD");
}

TEST_F(DrmReaderTest, OpenRefusesPathsOutsideAndReportsAFailedOpen) {
  testsupport::TempDir dir("drm-open");
  fs::create_directories(dir / "dri");
  std::ofstream((dir / "dri" / "card0").string()) << "";
  std::ofstream((dir / "card0").string()) << "";
  LogCapture log;
  EXPECT_FALSE(DrmReader::open(fake(), (dir / "card0").string(), 0, dir / "dri"));
  EXPECT_EQ(log.count_equal("DRM device " + (dir / "card0").string() + " is not under " + (dir / "dri").string() +
                            "; refusing to open"),
            1);
  // The returned reader is a temporary, closed at the end of this statement, so it does not show
  // in TearDown's counts.
  EXPECT_TRUE(DrmReader::open(fake(), (dir / "dri" / "card0").string(), 7, dir / "dri"));
  script.set("open fail\n");
  EXPECT_FALSE(DrmReader::open(fake(), std::nullopt, 0));
  EXPECT_EQ(log.count_equal("drmtap_open failed; DRM capture unavailable"), 1);
  EXPECT_FALSE(DrmReader::open(Drmtap{}, std::nullopt, 0));  // no library: silent
}

TEST_F(DrmReaderTest, GrabDescTable) {
  // A text of "-" means that only the kind is compared. `planes` is looked at in the successful
  // rows alone.
  struct Case {
    std::string name, script;
    ErrorKind kind;  // Other with an empty text: success
    std::string text;
    uint32_t planes = 1;
  };
  // The numbers after `frame` are width, height, pitch, format and plane count. The rows at the
  // cap are exact: 65536 bytes by 4096 rows is 268435456, which is accepted, and an offset of 1
  // makes it 268435457, which is refused. A side of 16384 passes and 16385 does not.
  const std::vector<Case> cases = {
      {"plain", "frame 64 32 256 34325258 1\n", ErrorKind::Other, ""},
      {"0 planes read as 1", "frame 64 32 256 34325258 0\n", ErrorKind::Other, "", 1},
      {"4 planes", "frame 64 32 256 34325258 4\n", ErrorKind::Other, "", 4},
      {"5 planes", "frame 64 32 256 34325258 5\n", ErrorKind::Other, "DRM scanout num_planes 5 out of range (1..=4)"},
      {"plane ends at the cap", "frame 16384 4096 65536 34325258 1\n", ErrorKind::Other, ""},
      {"plane one byte past", "frame 16384 4096 65536 34325258 1\nplane 0 1 65536\n", ErrorKind::Other,
       "DRM scanout plane 0 out of range (offset 1 pitch 65536 over 4096 rows -> Some(268435457), cap 268435456)"},
      {"zero width", "frame 0 32 256 34325258 1\n", ErrorKind::Other, "DRM scanout geometry 0x32 out of range"},
      {"too tall", "frame 64 16385 256 34325258 1\n", ErrorKind::Other, "DRM scanout geometry 64x16385 out of range"},
      {"EAGAIN", "grab_desc -11\n", ErrorKind::WouldBlock, "-"},
      {"EBUSY", "grab_desc -16\n", ErrorKind::WouldBlock, "-"},
      {"EINTR", "grab_desc -4\n", ErrorKind::WouldBlock, "-"},
      {"EOPNOTSUPP", "grab_desc -95\n", ErrorKind::Unsupported, "drmtap_grab_desc: no transferable dma-buf (ENOTSUP)"},
      {"EIO", "grab_desc -5\n", ErrorKind::Other, "drmtap_grab_desc failed: errno 5"},
      {"fd from the frame record", "desc_fd frame\n", ErrorKind::Other, ""},
      {"no fd at all", "desc_fd none\n", ErrorKind::WouldBlock, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.set(c.script);
    DrmReader reader = open();
    auto r = reader.grab_desc();
    if (c.kind == ErrorKind::Other && c.text.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Ownership of the descriptor is in `r->fd`. The raw field reads -1, so code that looks at
      // the struct has no second copy to close.
      EXPECT_EQ(r->desc.fd, -1);
      EXPECT_EQ(r->desc.num_planes, c.planes);
      ASSERT_TRUE(r->fd.valid());
      // Close-on-exec keeps the buffer from being inherited by a program this process starts.
      EXPECT_EQ(::fcntl(r->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.kind(), c.kind);
      if (c.text != "-") {
        EXPECT_EQ(r.error(), c.text);
      }
    }
  }
}

TEST_F(DrmReaderTest, DescriptorOutlivesTheLibrarysFrame) {
  // The pitch of 32 is wider than the 16 bytes that four pixels take, so a reader of the pixels
  // must step by pitch and not by width.
  script.set("frame 4 2 32 34325258 1\n");
  DrmReader reader = open();
  auto r = reader.grab_desc();
  ASSERT_TRUE(r);
  EXPECT_EQ(drmtest::fake_stats(fake().handle).frames, 0);  // released at once
  uint8_t px[8];
  // Reads the pixels (0, 1) and (1, 1), four bytes each, through the descriptor alone, after the
  // library's own frame has been released.
  ASSERT_EQ(::pread(r->fd.get(), px, sizeof px, 32), 8);  // row 1
  EXPECT_EQ(px[0], 0);     // B = x
  EXPECT_EQ(px[1], 1);     // G = y
  EXPECT_EQ(px[4 + 0], 1);  // next pixel
  EXPECT_EQ(px[4 + 2], 2);  // R = x + y
  EXPECT_EQ(px[3], 0xFF);
}

TEST_F(DrmReaderTest, RotationFollowsTheQuery) {
  struct Case {
    std::string script;
    std::optional<uint32_t> want;
  };
  // The first number is the query's result and the second its value. Error -95, the unsupported
  // case of the grab table, reads as 1, while another error such as -5 leaves the rotation
  // unknown.
  for (const auto& c : std::vector<Case>{{"rotation 0 4\n", 4u}, {"rotation -95 0\n", 1u}, {"rotation -5 0\n", {}}}) {
    script.set(c.script);
    DrmReader reader = open();
    EXPECT_FALSE(reader.rotation());
    // The rotation is learned during a grab, which is why it is empty before this line. A failed
    // rotation query must not fail the grab.
    ASSERT_TRUE(reader.grab_desc());
    EXPECT_EQ(reader.rotation(), c.want) << c.script;
  }
}

TEST(DrmHotspot, InferenceShapes) {
  struct Shape {
    std::string name;
    uint32_t w, h;
    std::function<bool(uint32_t, uint32_t)> opaque;
    std::pair<int32_t, int32_t> want;
  };
  // Expected points come from the opaque area. The bar covers x 3 to 26 and y 2 to 9, so its
  // middle is (14, 5) with halves dropped. The I-beam covers x 2 to 11, yet x is expected at its
  // right edge, 11, and not at the middle, 6; y is the middle of 0 to 11, which is 5.
  const std::vector<Shape> shapes = {
      {"right triangle, corner top-left", 16, 16, [](uint32_t x, uint32_t y) { return x + y <= 11; }, {0, 0}},
      {"triangle shifted into the image", 16, 16,
       [](uint32_t x, uint32_t y) { return x >= 3 && y >= 2 && (x - 3) + (y - 2) <= 9; }, {3, 2}},
      {"plus", 15, 15, [](uint32_t x, uint32_t y) { return (x >= 6 && x <= 8) || (y >= 6 && y <= 8); }, {7, 7}},
      {"bar three times wider", 30, 10, [](uint32_t x, uint32_t y) { return x >= 3 && x < 27 && y >= 2 && y < 10; },
       {(3 + 26) / 2, (2 + 9) / 2}},
      {"transparent", 8, 8, [](uint32_t, uint32_t) { return false; }, {0, 0}},
      {"vertical I-beam with its weight right", 12, 12,
       [](uint32_t x, uint32_t y) { return (x >= 8 && x <= 10 && y <= 11) || (y >= 5 && y <= 6 && x >= 2); },
       {11, 5}},
  };
  for (const auto& s : shapes) {
    // Colours stay zero and only alpha is written, so the shape must be found from alpha alone.
    std::vector<uint8_t> rgba(size_t{s.w} * s.h * 4, 0);
    for (uint32_t y = 0; y < s.h; ++y)
      for (uint32_t x = 0; x < s.w; ++x)
        if (s.opaque(x, y)) rgba[(y * s.w + x) * 4 + 3] = 200;
    EXPECT_EQ(infer_cursor_hotspot(rgba, s.w, s.h), s.want) << s.name;
  }
  // Alpha 127 is transparent; a buffer shorter than the image reads as
  // transparent past its end.
  std::vector<uint8_t> faint(4 * 4 * 4, 0);
  for (size_t i = 3; i < faint.size(); i += 4) faint[i] = 127;
  EXPECT_EQ(infer_cursor_hotspot(faint, 4, 4), std::make_pair(0, 0));
  // Eight bytes hold the first two pixels of the sixteen that a 4x4 image needs.
  EXPECT_EQ(infer_cursor_hotspot(std::vector<uint8_t>(8, 0xFF), 4, 4), std::make_pair(0, 0));
}

TEST_F(DrmReaderTest, CursorTable) {
  LogCapture log;
  {
    // A first number of 0 hides the cursor. Its size, position and colour in the script must then
    // be ignored in favour of one transparent pixel at (0, 0).
    script.set("cursor 0 32 32 0 0 10 20 ffffffff\n");
    DrmReader reader = open();
    auto c = reader.cursor();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, kHiddenCursorId);
    EXPECT_EQ(c->width, 1u);
    EXPECT_EQ(c->height, 1u);
    EXPECT_EQ(c->rgba, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(std::make_pair(c->x, c->y), std::make_pair(0, 0));
    EXPECT_FALSE(c->hot_measured);
  }
  // One column over 256, a zero width and a failed call each give no cursor at all, which differs
  // from the hidden cursor above.
  for (const char* unusable : {"cursor 1 257 256 0 0 0 0 ff000000\n", "cursor 1 0 4 0 0 0 0 ff000000\n", "cursor_fail\n"}) {
    script.set(unusable);
    DrmReader reader = open();
    EXPECT_FALSE(reader.cursor()) << unusable;
  }
  {
    // Without the hotspot query: a non-zero hotspot is taken as measured.
    script.set("cursor 1 2 1 1 0 5 6 80102030\n");
    DrmReader reader = open();
    auto c = reader.cursor();
    ASSERT_TRUE(c);
    // The script's colour is alpha first, 80 10 20 30, and the result has alpha last. The colour
    // bytes are passed on unscaled.
    EXPECT_EQ(c->rgba, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x80, 0x10, 0x20, 0x30, 0x80}));
    EXPECT_TRUE(c->hot_measured);
    EXPECT_EQ(std::make_pair(c->hotx, c->hoty), std::make_pair(1, 0));
    EXPECT_EQ(std::make_pair(c->x, c->y), std::make_pair(5, 6));
    auto again = reader.cursor();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, c->id);
    // The log capture spans the whole test, so its counts are totals over the blocks run so far.
    EXPECT_EQ(log.count_starting("drm: cursor hotspot provenance: unavailable"), 1);  // once per change
    EXPECT_EQ(log.count_containing("hot_measured=true"), 1);
    // The same bitmap with another hotspot is another cursor.
    script.set("cursor 1 2 1 0 0 5 6 80102030\n");
    auto moved = reader.cursor();
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->id, c->id);
    // With no query to ask, a hotspot of (0, 0) cannot be told from one never set, so it is not
    // counted as measured.
    EXPECT_FALSE(moved->hot_measured);
  }
  {
    // The query says the plane has no HOTSPOT_X/Y: the bitmap decides.
    script.set("cursor 1 16 16 9 9 0 0 ff000000\nhotspot_valid 0 0\ncursor_shape" + [] {
      std::string s;
      // Written row by row, this is the first triangle of InferenceShapes, whose hotspot is its
      // corner.
      for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) s += x + y <= 11 ? " ff000000" : " 0";
      return s;
    }() + "\n");
    DrmReader reader = open();
    auto c = reader.cursor();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->hot_measured);
    // The reported (9, 9) is dropped for the inferred corner.
    EXPECT_EQ(std::make_pair(c->hotx, c->hoty), std::make_pair(0, 0));
    EXPECT_EQ(log.count_equal(
                  "drm: cursor hotspot provenance: the plane exposes no HOTSPOT_X/Y, inferring the hotspot from the bitmap"),
              1);
    // The driver publishes them: its (0, 0) is trusted.
    script.set("cursor 1 4 4 0 0 0 0 ff000000\nhotspot_valid 0 1\n");
    auto t = reader.cursor();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->hot_measured);
    EXPECT_EQ(std::make_pair(t->hotx, t->hoty), std::make_pair(0, 0));
    EXPECT_EQ(log.count_equal("drm: cursor hotspot provenance: the driver published HOTSPOT_X/Y, using its value"), 1);
  }
}

TEST_F(DrmReaderTest, RenderContextLogs) {
  testsupport::TempDir dir("drm-render");
  fs::create_directories(dir / "dri");
  std::ofstream((dir / "dri" / "renderD128").string()) << "";
  LogCapture log;
  // A path outside the folder does not stop the render context, unlike DrmReader::open: it logs
  // the path and picks a node itself.
  EXPECT_TRUE(DrmRenderContext::open(fake(), "/tmp", dir / "dri"));
  EXPECT_EQ(log.count_equal("drm: render node /tmp is not under " + (dir / "dri").string() + "; auto-selecting"), 1);
  EXPECT_EQ(log.count_equal("drm: opened unprivileged render-node convert context (auto-selected)"), 1);
  const std::string node = fs::canonical(dir / "dri" / "renderD128").string();
  EXPECT_TRUE(DrmRenderContext::open(fake(), node, dir / "dri"));
  EXPECT_EQ(log.count_equal("drm: opened unprivileged convert context on the exporting GPU (" + node + ")"), 1);
  script.set("open_render fail\n");
  EXPECT_FALSE(DrmRenderContext::open(fake(), node, dir / "dri"));
  EXPECT_EQ(log.count_equal("drmtap_open_render(\"" + node + "\") failed; no usable DRM render node"), 1);
  EXPECT_FALSE(DrmRenderContext::open(fake(), std::nullopt, dir / "dri"));
  // A count of one also shows that the failed open of the named node did not fall back to NULL.
  EXPECT_EQ(log.count_equal("drmtap_open_render(NULL) failed; no usable DRM render node"), 1);
}
