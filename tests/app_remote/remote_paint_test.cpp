// The frame and cursor painting rules, the frame view painting a texture's
// frame (drawn into an image, as the window's draw would), and the first
// picture painted in a shown window as soon as it is stored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "desktop/widgets/remote_paint.h"
#include "host/pixel_texture.h"

namespace app::desktop {
namespace {

TEST(RemotePaint, FilterByScale) {
  struct Case {
    double scale;
    PaintFilter f;
  } cases[] = {{1.0005, PaintFilter::none}, {1.002, PaintFilter::medium}, {10, PaintFilter::medium},
               {10.5, PaintFilter::high},   {0.5, PaintFilter::medium},   {1, PaintFilter::none}};
  for (const auto& c : cases) EXPECT_EQ(imagePainterFilter(c.scale), c.f) << c.scale;
}

TEST(RemotePaint, TextureLayerPlacesEachDisplay) {
  // Two displays side by side shown together at half size, from (10, 20).
  auto p = textureLayer({{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 1024, 2}}, 0, 0, 0.5, 10, 20, true);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_DOUBLE_EQ(p[0].left, 10);
  EXPECT_DOUBLE_EQ(p[0].width, 960);
  EXPECT_DOUBLE_EQ(p[1].left, 970);
  EXPECT_DOUBLE_EQ(p[1].width, 320);  // a Linux peer's HiDPI display at its logical size
  EXPECT_DOUBLE_EQ(textureLayer({{1920, 0, 1280, 1024, 2}}, 1920, 0, 0.5, 0, 0, false)[0].width, 640);
}

TEST(RemotePaint, CursorPlacement) {
  CursorPaintInput in;
  in.canvasX = 10;
  in.canvasY = 20;
  in.scale = 2;
  auto p = cursorPlacement(in);
  EXPECT_EQ(p->x, 10);
  EXPECT_EQ(p->y, 20);
  EXPECT_EQ(p->scale, 1);
  in.zoomCursor = true;
  p = cursorPlacement(in);
  EXPECT_EQ(p->x, 5);
  EXPECT_EQ(p->y, 10);
  EXPECT_EQ(p->scale, 2);

  CursorPaintInput orig;
  orig.viewStyle = "original";
  orig.scrollbar = true;
  orig.canvasX = -5;
  orig.scrollX = 0.5;
  EXPECT_FALSE(cursorPlacement(orig));  // no displays rectangle
  orig.displaysRectWidth = 2000;
  orig.displaysRectHeight = 1000;
  EXPECT_EQ(cursorPlacement(orig)->x, -1000);
}

TEST(RemotePaint, QualityRows) {
  auto rows = qualityRows("1.2Mb/s", "30", "12", "2000", "VP9", "4:2:0");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].label, "Speed");
  EXPECT_EQ(rows[2].value, "12ms");
  EXPECT_TRUE(rows[2].green);
  EXPECT_EQ(rows[3].value, "2000kb");
  EXPECT_EQ(qualityRows({}, " 0 0", "40", {}, {}, {})[2].value, "0ms");  // no frames: no delay
  auto none = qualityRows({}, {}, {}, {}, {}, {});
  EXPECT_EQ(none[0].value, "-");
  EXPECT_EQ(none[2].value, "-ms");
  EXPECT_EQ(none[3].value, "-kb");
}

TEST(RemotePaint, CursorImageIsPremultiplied) {
  std::vector<std::uint8_t> rgba = {0xFF, 0x80, 0x00, 0x80, 0x10, 0x20, 0x30, 0xFF};
  auto s = cursorImageFromRgba(rgba, 2, 1);
  ASSERT_TRUE(s);
  std::uint32_t w0, w1;
  std::memcpy(&w0, s->get_data(), 4);
  std::memcpy(&w1, s->get_data() + 4, 4);
  EXPECT_EQ(w0 >> 24, 0x80u);
  EXPECT_NEAR(static_cast<int>((w0 >> 16) & 0xFF), 0x80, 1);  // red 0xFF at half alpha
  EXPECT_NEAR(static_cast<int>((w0 >> 8) & 0xFF), 0x40, 1);
  EXPECT_EQ(w1, 0xFF102030u);  // opaque pixels stay as they are
  EXPECT_FALSE(cursorImageFromRgba(rgba, 3, 1));  // wrong-sized data
  EXPECT_FALSE(cursorImageFromRgba({}, 0, 0));
}

TEST(RemotePaint, FrameViewPaintsTheTextureWhereItIsPlaced) {
  auto t = host::PixelTexture::create(77);
  std::vector<std::uint8_t> rgba(4 * 4 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0x11;
    rgba[i + 1] = 0x22;
    rgba[i + 2] = 0x33;
    rgba[i + 3] = 0xFF;
  }
  ASSERT_TRUE(t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 4, 4, 0));
  struct Probe : ImagePaint {
    using ImagePaint::on_draw;
  } view;
  view.setLayers({{t, {2, 3, 8, 8}, true}});
  auto target = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 16, 16);
  auto cr = Cairo::Context::create(target);
  view.on_draw(cr);
  target->flush();
  const auto px = [&](int x, int y) {
    std::uint32_t w;
    std::memcpy(&w, target->get_data() + y * target->get_stride() + x * 4, 4);
    return w;
  };
  EXPECT_EQ(px(2, 3), 0xFF112233u);
  EXPECT_EQ(px(9, 10), 0xFF112233u);
  EXPECT_EQ(px(1, 3), 0u);
  EXPECT_EQ(px(10, 10), 0u);
  EXPECT_EQ(view.paints(), 1u);
  host::PixelTexture::close(77);
}

// The first picture is painted by the wake-up that announces it, not at the
// frame clock's next paint (which the session's start-up work delays);
// later ones follow the frame clock.
TEST(RemotePaint, FirstPictureIsPaintedOutsideTheFrameClock) {
  struct Probe : ImagePaint {
    bool inClockPaint = false;
    std::vector<bool> paintedInClock;  // one entry per paint
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
      const auto before = paints();
      ImagePaint::on_draw(cr);
      if (paints() != before) paintedInClock.push_back(inClockPaint);
      return true;
    }
  };
  Gtk::Window window;
  Probe view;
  window.add(view);
  gtktest::show_at(window, 0, 0, 32, 32);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view.gobj()));
  ASSERT_TRUE(clock);
  const auto flag = +[](GdkFrameClock*, gpointer p) { static_cast<Probe*>(p)->inClockPaint = true; };
  const auto unflag = +[](GdkFrameClock*, gpointer p) { static_cast<Probe*>(p)->inClockPaint = false; };
  const gulong before = g_signal_connect(clock, "before-paint", G_CALLBACK(flag), &view);
  const gulong after = g_signal_connect(clock, "after-paint", G_CALLBACK(unflag), &view);

  auto t = host::PixelTexture::create(79);
  view.setLayers({{t, {0, 0, 16, 16}, true}});
  gtktest::settle();
  EXPECT_EQ(view.paints(), 0u);  // nothing stored yet
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 0x80);
  std::thread([&] { t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 16, 16, 0); }).join();
  EXPECT_TRUE(gtktest::pump_until([&] { return view.paints() >= 1; }));
  t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 16, 16, 0);
  EXPECT_TRUE(gtktest::pump_until([&] { return view.paints() >= 2; }));
  ASSERT_GE(view.paintedInClock.size(), 2u);
  EXPECT_FALSE(view.paintedInClock[0]);
  EXPECT_TRUE(view.paintedInClock[1]);

  g_signal_handler_disconnect(clock, before);
  g_signal_handler_disconnect(clock, after);
  view.setLayers({});
  host::PixelTexture::close(79);
}

}  // namespace
}  // namespace app::desktop
