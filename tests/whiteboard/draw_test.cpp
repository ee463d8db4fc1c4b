// The overlay's frames drawn into plain memory (no display), the window's
// place over the displays and the Xwayland probe's reading.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <vector>

#include "whiteboard/linux.h"

namespace {

using namespace whiteboard;
using namespace whiteboard::linux;
using namespace std::chrono_literals;

TEST(OverlayPlace, TheWindowCoversTheUnionOfTheDisplays) {
  struct Case {
    std::vector<DisplayRect> displays;
    DisplayRect want;
  } cases[] = {
      {{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {0, 0, 3200, 1080}},
      {{{0, 0, 1920, 1080}, {-1920, 200, 1920, 1080}}, {-1920, 0, 3840, 1280}},
      {{{100, 50, 800, 600}}, {100, 50, 800, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(union_of(c.displays), c.want);
}

TEST(OverlayPlace, XwaylandDisplayIsTheFirstListedProcesssFirstArgument) {
  struct Case {
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {"2041 /usr/bin/Xwayland :1 -rootless\n", ":1"},
      {"2041 Xwayland\n2050 /usr/bin/Xwayland :2\n", std::nullopt},  // the third word is 2050
      {"", std::nullopt},
      {"2041 /usr/bin/Xorg :0\n", std::nullopt},
      {"2041 /usr/bin/Xwayland\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xwayland_display_from(c.output), c.want) << c.output;
}

// A face with one glyph, 0, a 500-unit square drawn for every character.
class SquareFace : public FontFace {
 public:
  double units_per_em() const override { return 1000; }
  double ascender() const override { return 800; }
  double descender() const override { return -200; }
  std::uint32_t glyph(char32_t) const override { return 0; }
  std::optional<double> advance(std::uint32_t) const override { return 500; }
  void outline(std::uint32_t, OutlineSink& sink) const override {
    sink.move_to(0, 0);
    sink.line_to(500, 0);
    sink.line_to(500, 500);
    sink.line_to(0, 500);
    sink.close();
  }
};

struct Frame {
  Frame(std::uint32_t w = 200, std::uint32_t h = 200) : w(w), h(h), px(size_t(w) * h, 0xdeadbeef) {}
  FrameBuffer buffer() { return {reinterpret_cast<std::uint8_t*>(px.data()), w, h, w * 4}; }
  std::uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
  int alpha(int x, int y) const { return int(at(x, y) >> 24); }
  std::uint32_t w, h;
  std::vector<std::uint32_t> px;
};

struct Drawing {
  vexo_common::Result<std::vector<Rect>> draw(const FontFace* face = nullptr, Point origin = {}) {
    return draw_frame(frame.buffer(), state, face, clock, origin);
  }
  vexo_common::ManualClock clock;
  OverlayState state;
  Frame frame;
};

TEST(OverlayDraw, AnEmptyFrameIsTransparentAndAZeroSizeIsRefused) {
  Drawing d;
  auto covered = d.draw();
  ASSERT_TRUE(covered.ok()) << covered.error();
  EXPECT_TRUE(covered->empty());
  for (auto p : d.frame.px) ASSERT_EQ(p, 0u);

  d.state.clicks.push_back({d.clock.now() - 600ms, 10, 10});
  Frame none(0, 600);
  auto refused = draw_frame(none.buffer(), d.state, nullptr, d.clock, {});
  EXPECT_EQ(refused.error(), "Invalid window size, 0x600");
  EXPECT_EQ(d.state.clicks.size(), 1u);  // not pruned
}

TEST(OverlayDraw, ClickMarksGrowFadeAndArePrunedAtHalfASecond) {
  struct Case {
    std::chrono::milliseconds age;  // negative: stamped ahead of now
    bool kept;
    int centre_alpha;     // at the click
    int inside_alpha;     // 21 px from it
    int outside_alpha;    // 24 px from it
  } cases[] = {
      {250ms, true, 64, 64, 0},   // radius 22.5, alpha 64
      {499ms, true, 0, 0, 0},     // radius 44.91, alpha 0
      {500ms, false, 0, 0, 0},
      {0ms, true, 0, 0, 0},       // radius 0
      {-100ms, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    Drawing d;
    d.state.clicks.push_back({d.clock.now() - c.age, 100, 100});
    ASSERT_TRUE(d.draw().ok());
    EXPECT_EQ(d.state.clicks.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(d.frame.alpha(100, 100), c.centre_alpha);
    EXPECT_EQ(d.frame.alpha(121, 100), c.inside_alpha);
    EXPECT_EQ(d.frame.alpha(124, 100), c.outside_alpha);
  }
  // The mark shows red: premultiplied (255, 64, 64) at alpha 64.
  Drawing d;
  d.state.clicks.push_back({d.clock.now() - 250ms, 100, 100});
  ASSERT_TRUE(d.draw().ok());
  const std::uint32_t p = d.frame.at(100, 100);
  EXPECT_EQ((p >> 16) & 0xff, 64u);
  EXPECT_EQ((p >> 8) & 0xff, 16u);
  EXPECT_EQ(p & 0xff, 16u);
}

TEST(OverlayDraw, TheArrowShowsTheColourItsArgbNamesAtThePositionLessTheOrigin) {
  Drawing d;
  d.state.cursors["7-cursor"] = Cursor{-1900, 20, 0xff0000ffu, 0, "x"};
  auto covered = d.draw(nullptr, {-1920, 0});
  ASSERT_TRUE(covered.ok());
  EXPECT_EQ(d.frame.at(23, 35), 0xff0000ffu);       // inside the arrow at window (20, 20)
  EXPECT_EQ(d.frame.at(20 + 12, 20 + 8), 0u);       // right of its edge
  EXPECT_EQ(d.frame.alpha(20, 20 + 12), 255);       // the black outline along x = 0
  // No face: no label.
  for (int y = 40; y < 80; ++y) {
    for (int x = 50; x < 100; ++x) ASSERT_EQ(d.frame.at(x, y), 0u) << x << "," << y;
  }
  ASSERT_EQ(covered->size(), 1u);
  const Rect r = (*covered)[0];
  EXPECT_LE(r.x, 19);
  EXPECT_LE(r.y, 19);
  EXPECT_GE(r.x + r.width, 37);
  EXPECT_GE(r.y + r.height, 51);

  // Not finite: skipped whole.
  Drawing n;
  n.state.cursors["7-cursor"] = Cursor{std::nanf(""), 20, 0xff0000ffu, 0, "x"};
  ASSERT_TRUE(n.draw().ok());
  for (auto p : n.frame.px) ASSERT_EQ(p, 0u);
}

TEST(OverlayDraw, LabelsSitOnAWhiteBoxSizedByTheGlyphAdvances) {
  SquareFace face;  // s = 0.014: ascender 11.2 px, height 14 px, advance 7 px
  struct Case {
    std::string text;
    int box_width;  // w + 6
  } cases[] = {
      {"", 6},
      {"\U0010FFFD", 13},  // a character the face lacks: glyph 0 and its advance
      {"ab", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Drawing d;
    d.state.cursors["k"] = Cursor{20, 50, 0xff00ff00u, 0, c.text};
    ASSERT_TRUE(d.draw(&face).ok());
    // Box: left x + 33, top y + 33 - 11.2, 20 px tall.
    const int left = 53, mid_y = 50 + 33 - 11 + 10;
    EXPECT_EQ(d.frame.at(left + 1, mid_y), 0xffffffffu);
    EXPECT_EQ(d.frame.at(left + c.box_width - 2, mid_y), 0xffffffffu);
    EXPECT_EQ(d.frame.at(left + c.box_width + 1, mid_y), 0u);
    EXPECT_EQ(d.frame.at(left - 2, mid_y), 0u);
    // Glyphs are black squares on the baseline (y + 36), 7 px each.
    if (!c.text.empty()) {
      EXPECT_EQ(d.frame.at(56 + 3, 86 - 3), 0xff000000u);
    }
  }
}

// The overlay draws every frame into one canvas and clears only what the
// last frame covered: each frame must still equal the same state drawn into
// fresh memory, and an empty one must leave nothing behind.
TEST(OverlayDraw, FramesDrawnIntoOneCanvasEqualFramesDrawnAfresh) {
  auto face = load_font_face();
  ASSERT_TRUE(face.ok()) << face.error();
  Frame reused(400, 300);
  auto canvas = Canvas::wrap(reused.buffer());
  ASSERT_TRUE(canvas.ok()) << canvas.error();
  vexo_common::ManualClock clock;
  const auto state_at = [&](float dx, bool marks) {
    OverlayState s;
    s.cursors["1-cursor"] = Cursor{10 + dx, 20, 0xff2060c0u, 0, "Wg@"};
    s.cursors["2-cursor"] = Cursor{250 - dx, 150, 0xffc02060u, 0, ""};
    s.cursors["3-cursor"] = Cursor{380, 290, 0xff00ff00u, 0, "edge"};  // cut by the frame's corner
    if (marks) {
      for (int i = 0; i < 3; ++i) s.clicks.push_back({clock.now() - std::chrono::milliseconds(100 * i + 60), 60.0f * i, 200});
    }
    return s;
  };
  std::vector<OverlayState> frames = {state_at(0, true), state_at(37.5f, false), state_at(90, true), OverlayState{}};
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    OverlayState fresh_state = frames[i];
    Frame fresh(400, 300);
    ASSERT_TRUE(draw_frame(fresh.buffer(), fresh_state, face->get(), clock, {}).ok());
    const auto& covered = draw_frame(*canvas, frames[i], face->get(), clock, {});
    size_t differ = 0, first = 0;
    for (size_t p = 0; p < fresh.px.size(); ++p) {
      if (reused.px[p] != fresh.px[p] && differ++ == 0) first = p;
    }
    EXPECT_EQ(differ, 0u) << "first at " << first % 400 << "," << first / 400;
    EXPECT_EQ(covered.empty(), frames[i].cursors.empty());
    clock.advance(30ms);
  }
  for (auto p : reused.px) ASSERT_EQ(p, 0u);
}

TEST(OverlayDraw, TheSystemsMonospaceFaceGivesLabelsOutlines) {
  auto face = load_font_face();
  ASSERT_TRUE(face.ok()) << face.error();
  EXPECT_NE((*face)->glyph(U'A'), 0u);
  Drawing d;
  d.state.cursors["k"] = Cursor{20, 20, 0xff00ff00u, 0, "WW"};
  ASSERT_TRUE(d.draw(face->get()).ok());
  int dark = 0;
  for (int y = 40; y < 60; ++y) {
    for (int x = 56; x < 80; ++x) dark += d.frame.at(x, y) == 0xff000000u;
  }
  EXPECT_GT(dark, 10);
}

}  // namespace
