// The frame and cursor painting rules, the frame view painting a texture's
// frame (drawn into an image, as the window's draw would), the backgrounds
// under a shown picture leaving it alone, and each picture painted in a
// shown window and on the X server as soon as it is stored, the first one
// also when it came before the window manager put the window on the screen.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/overlay.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "widgets/opaque_cover.h"
#include "widgets/remote_paint.h"
#include "widgets/shared_picture.h"
#include "host/pixel_texture.h"
#include "test_support.h"

#include <sys/shm.h>
#include <set>

// After every gtkmm header: Xlib's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The built-in cursor pictures, read by their pixels: the forbidden one a
// red ring and bar in the upper left under a white arrow, clear elsewhere;
// the peer's default a blue disc with an opaque centre dot.
TEST(RemotePaint, BuiltInCursorPictures) {
  const auto pixel = [](const Cairo::RefPtr<Cairo::ImageSurface>& img, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, img->get_data() + y * img->get_stride() + x * 4, 4);
    return v;  // premultiplied 0xAARRGGBB
  };
  const auto& forbidden = forbiddenCursorImage();
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->get_width(), 32);
  EXPECT_EQ(forbidden->get_height(), 32);
  EXPECT_EQ(&forbiddenCursorImage(), &forbidden);  // made once
  // What a premultiplied pixel shows: "red", "white", "clear" or "other".
  const auto look = [&](int x, int y) -> std::string {
    const std::uint32_t v = pixel(forbidden, x, y);
    const int a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
    if (a == 0) return "clear";
    if (a == 255 && r > 200 && g < 40 && b < 40) return "red";
    if (a == 255 && r == 255 && g == 255 && b == 255) return "white";
    return "other";
  };
  struct Case {
    int x, y;
    const char* look;
  } cases[] = {
      {4, 11, "red"},     // the ring's left
      {11, 4, "red"},     // its top
      {11, 11, "red"},    // the bar through the sign's centre
      {17, 25, "white"},  // inside the arrow
      {31, 0, "clear"},   // the corners beside sign and arrow
      {0, 31, "clear"},
  };
  for (const auto& c : cases) EXPECT_EQ(look(c.x, c.y), c.look) << c.x << "," << c.y;
  const auto& peer = defaultPeerCursorImage();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->get_width(), 32);
  EXPECT_EQ(pixel(peer, 16, 16), 0xff0085ffu);
  EXPECT_EQ(pixel(peer, 0, 0), 0u);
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

// The panel is there only while the session shows it, and a screen reader
// reads it by its figures.
TEST(RemotePaint, TheQualityMonitorIsReadByItsFiguresWhileItShows) {
  Gtk::Overlay page;
  QualityMonitor monitor;
  page.add_overlay(monitor);
  page.show_all();
  EXPECT_FALSE(monitor.get_visible());
  monitor.setRows(qualityRows("1.2Mb/s", "30", "12", "2000", "VP9", "4:2:0"));
  EXPECT_TRUE(monitor.get_visible());
  EXPECT_EQ(monitor.get_accessible()->get_name(),
            "Speed 1.2Mb/s, FPS 30, Delay 12ms, Target Bitrate 2000kb, Codec VP9, Chroma 4:2:0");
  monitor.setRows(std::nullopt);
  EXPECT_FALSE(monitor.get_visible());
  page.show_all();
  EXPECT_FALSE(monitor.get_visible());
}

TEST(RemotePaint, ImagePaintPaintsTheTextureWhereItIsPlaced) {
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

// A placement and the rectangle wanted of it (none, or that one).
struct PlacementCase {
  double left, top, width, height;
  std::optional<Gdk::Rectangle> want;
};

void expectRectangle(const std::optional<Gdk::Rectangle>& got, const PlacementCase& c) {
  ASSERT_EQ(got.has_value(), c.want.has_value()) << c.left << "," << c.top;
  if (!got) return;
  EXPECT_EQ(got->get_x(), c.want->get_x()) << c.left << "," << c.top;
  EXPECT_EQ(got->get_y(), c.want->get_y()) << c.left << "," << c.top;
  EXPECT_EQ(got->get_width(), c.want->get_width()) << c.left << "," << c.top;
  EXPECT_EQ(got->get_height(), c.want->get_height()) << c.left << "," << c.top;
}

TEST(RemotePaint, WholePixelsInsideAPlacement) {
  const PlacementCase cases[] = {
      {2, 3, 8, 8, Gdk::Rectangle(2, 3, 8, 8)},
      {2.5, 3.2, 8, 8, Gdk::Rectangle(3, 4, 7, 7)},     // the part-covered edge pixels are left out
      {-4, -2, 30, 30, Gdk::Rectangle(0, 0, 20, 16)},   // cut to the widget
      {2.2, 3, 0.5, 8, std::nullopt},                   // no whole pixel
      {25, 0, 4, 4, std::nullopt},                      // beside the widget
      {std::nan(""), 0, 4, 4, std::nullopt},
      {0, 0, INFINITY, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    expectRectangle(wholePixelsInside(c.left, c.top, c.width, c.height, 20, 16), c);
  }
}

// What a new picture repaints: every pixel its placement touches, within
// the widget.
TEST(RemotePaint, PixelsTouchedByAPlacement) {
  const PlacementCase cases[] = {
      {2, 3, 8, 8, Gdk::Rectangle(2, 3, 8, 8)},
      {2.5, 3.2, 8, 8, Gdk::Rectangle(2, 3, 9, 9)},     // the part-covered edge pixels are in
      {-4, -2, 30, 30, Gdk::Rectangle(0, 0, 20, 16)},   // cut to the widget
      {25, 0, 4, 4, Gdk::Rectangle(20, 0, 0, 4)},       // beside the widget: nothing to repaint
      {std::nan(""), 0, 4, 4, std::nullopt},
      {0, 0, INFINITY, 4, std::nullopt},
      {0, 0, 0, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    expectRectangle(pixelsTouched(c.left, c.top, c.width, c.height, 20, 16), c);
  }
}

// The fill under a picture the window shows leaves the picture's whole
// pixels out (the picture paints them over anyway); a picture that is not
// drawn, or has no frame yet, leaves the background whole.
TEST(RemotePaint, BackgroundsLeaveOutTheShownPicture) {
  Gtk::Window window;
  Gtk::EventBox box;
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  ImagePaint view;
  auto other = std::make_unique<ImagePaint>();
  column.pack_start(view, Gtk::PACK_EXPAND_WIDGET);
  column.pack_start(*other, Gtk::PACK_EXPAND_WIDGET);
  box.add(column);
  window.add(box);
  gtktest::show_at(window, 0, 0, 32, 64);
  auto t = host::PixelTexture::create(81);
  view.setLayers({{t, {2.5, 3, 8, 8}, true}});
  gtktest::settle();

  auto target = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 32, 64);
  const auto paintRed = [&](std::optional<Gdk::Rectangle> bounds = std::nullopt) {
    auto cr = Cairo::Context::create(target);
    cr->set_source_rgb(0, 1, 0);
    cr->paint();
    cr->set_source_rgb(1, 0, 0);
    paintBesideOpaque(cr, box, bounds);
    target->flush();
  };
  const auto red = [&](int x, int y) {
    std::uint32_t w;
    std::memcpy(&w, target->get_data() + y * target->get_stride() + x * 4, 4);
    return w == 0xFFFF0000u;
  };
  int vx = 0, vy = 0, ox = 0, oy = 0;
  ASSERT_TRUE(view.translate_coordinates(box, 0, 0, vx, vy));
  ASSERT_TRUE(other->translate_coordinates(box, 0, 0, ox, oy));
  ASSERT_GE(oy, vy + 12);

  paintRed();  // no frame yet: nothing is covered
  EXPECT_TRUE(red(vx + 5, vy + 5));

  std::vector<std::uint8_t> rgba(4 * 4 * 4, 0xFF);
  ASSERT_TRUE(t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), 4, 4, 0));
  paintRed();
  EXPECT_FALSE(red(vx + 3, vy + 3));   // the picture's first whole pixel
  EXPECT_FALSE(red(vx + 9, vy + 10));  // and its last
  EXPECT_TRUE(red(vx + 2, vy + 5));    // half covered: filled
  EXPECT_TRUE(red(vx + 10, vy + 5));
  EXPECT_TRUE(red(vx + 5, vy + 11));
  EXPECT_TRUE(red(vx + 20, vy + 20));

  paintRed(Gdk::Rectangle(0, 0, vx + 16, vy + 16));  // bounded: nothing beyond the bounds
  EXPECT_FALSE(red(vx + 20, vy + 20));
  EXPECT_TRUE(red(vx + 12, vy + 12));
  EXPECT_FALSE(red(vx + 5, vy + 5));

  view.hide();  // not drawn in this pass: it covers nothing
  paintRed();
  EXPECT_TRUE(red(vx + 5, vy + 5));

  // A view that goes while shown takes its offer with it.
  other->setLayers({{t, {0, 0, 8, 8}, true}});
  paintRed();
  EXPECT_FALSE(red(ox + 4, oy + 4));
  other.reset();
  paintRed();
  EXPECT_TRUE(red(ox + 4, oy + 4));

  view.setLayers({});
  host::PixelTexture::close(81);
}

// A stored picture reaches the X server by the wake-up that announces it,
// not at the window's frame clock's next paint: that paint runs below the
// session's other work (here a default-priority source that is always due,
// as the core's events are at a session's start, so the clock never ticks)
// and at most once a refresh interval.
// Stores a grey square picture of `side` pixels from another thread, as the
// core's decoder stores its frames.
void storeGrey(host::PixelTexture& t, std::uint8_t grey, int side = 16) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4, grey);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xFF;
  std::thread([&] { t.on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), side, side, 0); }).join();
}

// A pixel of the screen as the X server holds it, read through a connection
// of its own (`other`): the window's own connection would flush its
// requests on the way.
std::uint32_t rootPixel(GdkDisplay* other, int x, int y) {
  GdkPixbuf* pb =
      gdk_pixbuf_get_from_window(gdk_screen_get_root_window(gdk_display_get_default_screen(other)), x, y, 1, 1);
  if (!pb) return 0xFFFFFFFFu;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  const std::uint32_t rgb = (std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2];
  g_object_unref(pb);
  return rgb;
}

TEST(RemotePaint, EveryPictureReachesTheDisplayWithoutAFrameClockTick) {
  Gtk::Window window;
  ImagePaint view;
  window.add(view);
  gtktest::show_at(window, 0, 0, 32, 32);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view.gobj()));
  ASSERT_TRUE(clock);
  int ticks = 0;
  const gulong onPaint =
      g_signal_connect(clock, "paint", G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }), &ticks);
  GdkDisplay* other = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
  ASSERT_TRUE(other);
  int x = 0, y = 0;
  gtktest::widget_origin(view, x, y);
  const auto serverPixel = [&] { return rootPixel(other, x + 4, y + 4); };

  auto t = host::PixelTexture::create(79);
  view.setLayers({{t, {0, 0, 16, 16}, true}});
  gtktest::settle();
  EXPECT_EQ(view.paints(), 0u);  // nothing stored yet
  const auto store = [&](std::uint8_t grey) { storeGrey(*t, grey); };
  const guint starve = g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  const int ticksBefore = ticks;
  // The first picture, then later ones in the settled window.
  for (const std::uint8_t grey : {0x40, 0xC0, 0x60}) {
    store(grey);
    const std::uint32_t want = grey * 0x010101u;
    EXPECT_TRUE(gtktest::pump_until([&] { return serverPixel() == want; })) << std::hex << want;
  }
  EXPECT_EQ(ticks, ticksBefore);
  EXPECT_EQ(view.paints(), 3u);
  g_source_remove(starve);

  g_signal_handler_disconnect(clock, onPaint);
  gdk_display_close(other);
  view.setLayers({});
  host::PixelTexture::close(79);
}

// Later pictures of a settled window go straight to the window, not through
// GTK's paint of their whole place; what GTK draws over the picture (a box
// of an overlay, the peer's cursor over the whole view) is left as it was
// and painted again over each new picture by GTK. A cursor that moves or
// goes has only its old and new places painted again.
TEST(RemotePaint, LaterPicturesGoStraightToTheWindowAndKeepWhatIsDrawnOverThem) {
  struct Probe : ImagePaint {
    int wholeDraws = 0;  // draws whose clip held the whole picture
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
      double x1, y1, x2, y2;
      cr->get_clip_extents(x1, y1, x2, y2);
      if (x2 - x1 >= 48 && y2 - y1 >= 48) ++wholeDraws;
      return ImagePaint::on_draw(cr);
    }
  };
  struct Box : Gtk::DrawingArea {
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
      cr->set_source_rgb(0, 1, 0);
      cr->paint();
      return true;
    }
  };
  Gtk::Window window;
  Gtk::Overlay overlay;
  Probe view;
  CursorPaint cursor;
  Box box;
  box.set_size_request(10, 10);
  box.set_halign(Gtk::ALIGN_START);
  box.set_valign(Gtk::ALIGN_START);
  overlay.add(view);
  overlay.add_overlay(cursor);
  overlay.set_overlay_pass_through(cursor, true);
  overlay.add_overlay(box);
  window.add(overlay);
  gtktest::show_at(window, 0, 0, 48, 48);
  auto arrow = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 4, 4);
  {
    auto cr = Cairo::Context::create(arrow);
    cr->set_source_rgb(1, 0, 1);
    cr->paint();
  }
  cursor.setCursor(arrow, CursorPlacement{30, 30, 1});
  GdkDisplay* other = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
  ASSERT_TRUE(other);
  int x = 0, y = 0;
  gtktest::widget_origin(view, x, y);
  const auto serverPixel = [&](int px, int py) { return rootPixel(other, x + px, y + py); };
  auto t = host::PixelTexture::create(85);
  view.setLayers({{t, {0, 0, 48, 48}, true}});
  gtktest::settle();
  const auto store = [&](std::uint8_t grey) { storeGrey(*t, grey, 48); };
  store(0x30);
  ASSERT_TRUE(gtktest::pump_until([&] { return serverPixel(20, 20) == 0x303030u; }));
  gtktest::settle();
  const int wholeBefore = view.wholeDraws;
  for (const std::uint8_t grey : {0x90, 0x50}) {
    store(grey);
    EXPECT_TRUE(gtktest::pump_until([&] { return serverPixel(20, 20) == grey * 0x010101u; })) << int(grey);
    gtktest::settle();
    EXPECT_EQ(serverPixel(5, 5), 0x00FF00u) << "the box over the picture";
    EXPECT_EQ(serverPixel(31, 31), 0xFF00FFu) << "the cursor over the picture";
    EXPECT_EQ(serverPixel(12, 40), grey * 0x010101u) << "beside them";
  }
  EXPECT_EQ(view.wholeDraws, wholeBefore);
  EXPECT_EQ(view.paints(), 3u);
  // The cursor moves: painted where it goes, the picture where it was.
  cursor.setCursor(arrow, CursorPlacement{36, 8, 1});
  EXPECT_TRUE(gtktest::pump_until([&] { return serverPixel(37, 9) == 0xFF00FFu; }));
  EXPECT_EQ(serverPixel(31, 31), 0x505050u);
  cursor.setCursor({}, std::nullopt);
  EXPECT_TRUE(gtktest::pump_until([&] { return serverPixel(37, 9) == 0x505050u; }));
  EXPECT_EQ(view.wholeDraws, wholeBefore);
  gdk_display_close(other);
  view.setLayers({});
  host::PixelTexture::close(85);
}

// How many processes hold shared-memory segment `id`; -1 once it is gone.
int segmentHolders(int id) {
  shmid_ds ds{};
  return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_nattch) : -1;
}

// On an X server that attaches this process's segments, a shown texture's
// pictures are written into shared memory and the server reads them from
// there, one segment whatever the number of frames; a picture of another
// size replaces it, and a texture let go takes its segment with it, the
// server's hold included.
TEST(RemotePaint, PicturesInSharedMemoryAreReadByTheServerAndGoWithTheirImages) {
  ASSERT_TRUE(sharedPicturesUsable(gdk_display_get_default()));
  Gtk::Window window;
  ImagePaint view;
  window.add(view);
  gtktest::show_at(window, 0, 0, 32, 32);
  GdkDisplay* other = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
  ASSERT_TRUE(other);
  int x = 0, y = 0;
  gtktest::widget_origin(view, x, y);
  auto t = host::PixelTexture::create(86);
  view.setLayers({{t, {0, 0, 32, 32}, true}});
  gtktest::settle();
  std::set<int> segments;
  const auto showGrey = [&](std::uint8_t grey, int side) {
    storeGrey(*t, grey, side);
    const std::uint32_t want = grey * 0x010101u;
    EXPECT_TRUE(gtktest::pump_until([&] { return rootPixel(other, x + 4, y + 4) == want; })) << std::hex << want;
    const int id = host::PixelTexture::shared_segment(t->surface()->cobj());
    EXPECT_GE(id, 0) << "a private image";
    EXPECT_EQ(segmentHolders(id), 2) << "this process and the server";
    segments.insert(id);
  };
  for (const std::uint8_t grey : {0x20, 0xA0, 0x40, 0xE0, 0x60}) showGrey(grey, 16);
  EXPECT_EQ(segments.size(), 1u);
  // A picture of another size, scaled to the same place: the old size's
  // segment goes, here and on the server.
  const std::set<int> old = segments;
  segments.clear();
  for (const std::uint8_t grey : {0x30, 0xB0}) showGrey(grey, 24);
  EXPECT_EQ(segments.size(), 1u);
  EXPECT_TRUE(gtktest::pump_until([&] {
    gdk_display_sync(gdk_display_get_default());
    for (int id : old)
      if (segmentHolders(id) != -1) return false;
    return true;
  }));
  view.setLayers({});
  host::PixelTexture::close(86);
  t.reset();
  EXPECT_TRUE(gtktest::pump_until([&] {
    gdk_display_sync(gdk_display_get_default());
    for (int id : segments)
      if (segmentHolders(id) != -1) return false;
    return true;
  }));
  gdk_display_close(other);
}

// Where the server has no shared memory, or cannot reach this process's
// segments (a display of another machine, here a server in a namespace of
// its own), the texture keeps private images and cairo paints them as
// before.
TEST(RemotePaint, PicturesFallBackToPrivateImagesWhereTheServerCannotShareMemory) {
  struct Case {
    const char* what;
    std::vector<std::string> options, launcher;
  };
  const Case cases[] = {
      {"no MIT-SHM", {"-extension", "MIT-SHM"}, {}},
      {"segments out of reach", {}, {"/usr/bin/unshare", "--ipc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::Xvfb plain({"64x64x24"}, c.options, c.launcher);
    ASSERT_TRUE(plain.ok());
    GdkDisplay* display = gdk_display_open(plain.display().c_str());
    ASSERT_TRUE(display);
    EXPECT_FALSE(sharedPicturesUsable(display));
    {
      Gtk::Window window;
      window.set_screen(Glib::wrap(gdk_display_get_default_screen(display), true));
      window.set_decorated(false);
      ImagePaint view;
      window.add(view);
      window.move(0, 0);
      window.set_default_size(32, 32);
      window.show_all();
      auto t = host::PixelTexture::create(87);
      view.setLayers({{t, {0, 0, 32, 32}, true}});
      for (const std::uint8_t grey : {0x50, 0xC0}) {
        storeGrey(*t, grey, 16);
        EXPECT_TRUE(gtktest::pump_until([&] { return rootPixel(display, 4, 4) == grey * 0x010101u; })) << int(grey);
      }
      EXPECT_EQ(host::PixelTexture::shared_segment(t->surface()->cobj()), -1);
      view.setLayers({});
      host::PixelTexture::close(87);
    }
    gtktest::settle();
    gdk_display_close(display);
  }
}

// A window manager of the test's own: a connection that takes the windows'
// map requests, holding each until the test grants it.
struct HeldMaps {
  Display* wm = XOpenDisplay(gdk_display_get_name(gdk_display_get_default()));
  Window asked = 0;

  HeldMaps() {
    XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
    XSync(wm, False);
  }
  ~HeldMaps() { XCloseDisplay(wm); }
  bool waitForRequest() {
    return gtktest::pump_until([&] {
      while (XPending(wm) > 0) {
        XEvent ev;
        XNextEvent(wm, &ev);
        if (ev.type == MapRequest) asked = ev.xmaprequest.window;
      }
      return asked != 0;
    });
  }
  // Maps the window, first resized as a window manager does that maps a
  // window maximised.
  void grant(int width = 0, int height = 0) {
    if (width > 0) XResizeWindow(wm, asked, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XMapWindow(wm, asked);
    XSync(wm, False);
  }
  // The window's pixel as the X server holds it.
  unsigned long pixel(int x, int y) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(wm, asked, &a) || a.map_state != IsViewable) return 0xFFFFFFFFul;
    XImage* img = XGetImage(wm, asked, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFFul;
    const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return px;
  }
};

// A 32x32 window without decorations holding a frame view.
struct SmallWindow {
  Gtk::Window window;
  ImagePaint view;
  SmallWindow() {
    window.add(view);
    window.set_decorated(false);
    window.set_default_size(32, 32);
  }
};

// A picture stored while the window manager has not yet mapped the window
// (GDK holds paints back until then) is painted by the window's map, not by
// the frame clock after it: that clock is starved here, as in the case above.
TEST(RemotePaint, APictureStoredBeforeTheWindowIsMappedIsPaintedByTheMap) {
  HeldMaps wm;
  ASSERT_TRUE(wm.wm);
  SmallWindow w;
  ImagePaint& view = w.view;
  auto t = host::PixelTexture::create(83);
  view.setLayers({{t, {0, 0, 16, 16}, true}});
  w.window.show_all();
  ASSERT_TRUE(wm.waitForRequest());
  storeGrey(*t, 0x50);
  ASSERT_TRUE(gtktest::pump_until([&] { return t->frames() == 1; }));
  gtktest::settle();
  const guint starve = g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  wm.grant();
  EXPECT_TRUE(gtktest::pump_until([&] { return wm.pixel(4, 4) == 0x505050ul; }));
  g_source_remove(starve);
  view.setLayers({});
  host::PixelTexture::close(83);
}

// A window the window manager resizes as it maps it (a window mapped
// maximised) is laid out again for its new size after the map: a picture
// that came before is painted once, at the place of the new layout, not
// first where the old one had it.
TEST(RemotePaint, APictureStoredBeforeAResizingMapIsPaintedOnceAtItsNewPlace) {
  HeldMaps wm;
  ASSERT_TRUE(wm.wm);
  SmallWindow w;
  ImagePaint& view = w.view;
  auto t = host::PixelTexture::create(84);
  // Centred in the view, as the session page places its picture.
  sigc::connection relayout = view.signal_size_allocate().connect([&](Gtk::Allocation& a) {
    view.setLayers({{t, {(a.get_width() - 16) / 2.0, (a.get_height() - 16) / 2.0, 16, 16}, true}});
  });
  w.window.show_all();
  ASSERT_TRUE(wm.waitForRequest());
  storeGrey(*t, 0x70);
  ASSERT_TRUE(gtktest::pump_until([&] { return t->frames() == 1; }));
  gtktest::settle();
  wm.grant(96, 64);
  // The new place's middle: (40..56, 24..40).
  EXPECT_TRUE(gtktest::pump_until([&] { return wm.pixel(48, 32) == 0x707070ul; }));
  gtktest::settle();
  EXPECT_EQ(view.paints(), 1u);
  relayout.disconnect();
  view.setLayers({});
  host::PixelTexture::close(84);
}

}  // namespace
}  // namespace app::desktop
