#include "widgets/remote_paint.h"

#include <cairomm/region.h>
#include <gdkmm/window.h>
#include <gtkmm/container.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "models/common/debug_print.h"
#include "widgets/opaque_cover.h"
#include "widgets/shared_picture.h"
#include "host/pixel_texture.h"
#include "host/window_host.h"

namespace app::desktop {

PaintFilter imagePainterFilter(double scale) {
  if (!(std::abs(scale - 1) > 0.001)) return PaintFilter::none;
  return scale > 10 ? PaintFilter::high : PaintFilter::medium;
}

namespace {

// The UI has no levelled log of its own: its frame-timeline line follows the
// core's log filter, on whenever that asks for trace records anywhere.
bool frameTraceOn() {
  static const bool on = [] {
    const char* f = std::getenv("SPDLOG_LEVEL");
    return f && std::string_view(f).find("trace") != std::string_view::npos;
  }();
  return on;
}

// The machine's monotonic time, the base the core's frame stamps count from.
std::int64_t steadyMicros() { return g_get_monotonic_time(); }

Cairo::Filter cairoFilter(PaintFilter f) {
  switch (f) {
    case PaintFilter::none:
      return Cairo::FILTER_NEAREST;
    case PaintFilter::high:
      return Cairo::FILTER_BEST;
    case PaintFilter::medium:
      break;
  }
  return Cairo::FILTER_GOOD;
}

}  // namespace

void paintImage(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::Surface>& image, double x,
                double y, double scale) {
  if (!image || std::isnan(x) || std::isnan(y) || !(scale > 0) || !std::isfinite(scale)) return;
  cr->save();
  cr->scale(scale, scale);
  cr->set_source(image, std::trunc(x), std::trunc(y));
  auto pattern = Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(cr->get_source());
  if (pattern) pattern->set_filter(cairoFilter(imagePainterFilter(scale)));
  cr->paint();
  cr->restore();
}

std::vector<DisplayPlacement> textureLayer(const std::vector<ShownDisplay>& displays, double rectLeft,
                                           double rectTop, double s, double originX, double originY,
                                           bool linuxPeer) {
  std::vector<DisplayPlacement> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    const double e = linuxPeer ? s / std::max(d.scale, 1.0) : s;
    out.push_back({(d.x - rectLeft) * s + originX, (d.y - rectTop) * s + originY, d.width * e, d.height * e});
  }
  return out;
}

std::optional<CursorPlacement> cursorPlacement(const CursorPaintInput& in) {
  double ox = in.canvasX, oy = in.canvasY;
  if (in.viewStyle == "original" && in.scrollbar) {
    if (!in.displaysRectWidth || !in.displaysRectHeight) {
      debugPrint("unreachable! The displays rect is null.");
      return std::nullopt;
    }
    if (ox < 0) ox = -*in.displaysRectWidth * in.scale * in.scrollX;
    if (oy < 0) oy = -*in.displaysRectHeight * in.scale * in.scrollY;
  }
  const double s = in.scale;
  const double rx = in.cursorX - in.displayOriginX - in.hotx;
  const double ry = in.cursorY - in.displayOriginY - in.hoty;
  if (in.zoomCursor || in.viewStyle == "original") return CursorPlacement{rx + ox / s, ry + oy / s, s};
  return CursorPlacement{rx * s + ox, ry * s + oy, 1};
}

// ---- ImagePaint -------------------------------------------------------------------

ImagePaint::ImagePaint() { set_name("image-paint"); }

// A view destroyed while realized is unrealized only after this body, when
// on_unrealize is no longer this class's: its offer goes here.
ImagePaint::~ImagePaint() {
  toplevel_mapped_.disconnect();
  withdrawOpaqueParts(*this);
}

void ImagePaint::setLayers(std::vector<Layer> layers) {
  for (auto& l : layers_) {
    if (l.texture) l.texture->set_on_frame(nullptr);
  }
  const auto samePlace = [](const Layer& a, const Layer& b) {
    return a.texture == b.texture && a.nearest == b.nearest && a.place.left == b.place.left &&
           a.place.top == b.place.top && a.place.width == b.place.width && a.place.height == b.place.height;
  };
  // A new placement is the page's layout at work: the next picture is
  // painted with the window's next frame, after that layout.
  if (!std::equal(layers.begin(), layers.end(), layers_.begin(), layers_.end(), samePlace)) placed_ = false;
  layers_ = std::move(layers);
  shareImages();
  std::weak_ptr<bool> alive = alive_;
  for (auto& l : layers_) {
    if (!l.texture) continue;
    const DisplayPlacement place = l.place;
    const host::PixelTexture* texture = l.texture.get();
    l.texture->set_on_frame([this, alive, place, texture] {
      if (alive.expired()) return;
      woke_us_ = steadyMicros();
      // A new picture repaints its own place, not the whole canvas: the rest
      // of the window is as it was.
      const auto touched = placed_ ? pixelsTouched(place.left, place.top, place.width, place.height,
                                                   get_allocated_width(), get_allocated_height())
                                   : std::nullopt;
      if (touched && paintDirect(texture, *touched)) return;
      if (touched) {
        queue_draw_area(touched->get_x(), touched->get_y(), touched->get_width(), touched->get_height());
      } else {
        queue_draw();
      }
      // The first picture and every later one in a settled window: at once.
      if (paints_ == 0 || placed_) paintNow();
    });
  }
  queue_draw();
}

bool ImagePaint::layoutPending() {
  auto* top = get_toplevel();
  if (!top || !top->get_is_toplevel()) return false;
  auto tw = top->get_window();
  return tw && (tw->get_width() != top->get_allocated_width() || tw->get_height() != top->get_allocated_height());
}

namespace {

bool onX11(GdkWindow* window) { return isX11Display(gdk_window_get_display(window)); }

}  // namespace

bool ImagePaint::paintDirect(const host::PixelTexture* texture, const Gdk::Rectangle& touched) {
  // Only a later picture in a settled window: the first one, a new
  // placement and a window laid out again go with GTK's own paint.
  if (!placed_ || paints_ == 0 || !get_is_drawable() || layoutPending()) return false;
  auto* top = get_toplevel();
  auto tw = top ? top->get_window() : Glib::RefPtr<Gdk::Window>();
  if (!tw || !onX11(tw->gobj())) return false;
  GdkWindow* native = gdk_window_get_effective_toplevel(tw->gobj());
  const Layer* layer = nullptr;
  for (const auto& l : layers_)
    if (l.texture.get() == texture) layer = &l;
  if (!layer) return false;
  const PaintedAbove above = paintedAbove(*this, touched);
  if (!above.visible) return true;  // nothing of it shows
  auto region = Cairo::Region::create(Cairo::RectangleInt{above.visible->get_x(), above.visible->get_y(),
                                                          above.visible->get_width(), above.visible->get_height()});
  for (const auto& c : above.covered)
    region->subtract(Cairo::RectangleInt{c.get_x(), c.get_y(), c.get_width(), c.get_height()});
  if (region->empty()) return false;
  // No frame is written into the picture until the server has read it.
  host::PixelTexture::Hold hold(*layer->texture);
  auto image = layer->texture->surface();
  if (!image || image->get_width() <= 0 || image->get_height() <= 0) return false;
  int ox = 0, oy = 0;
  if (!translate_coordinates(*top, 0, 0, ox, oy)) return false;
  {
    // Out of GTK's paint: GTK paints each change into a pixmap of its own
    // and then copies that to the window, which a display server without a
    // GPU does at some 5 ms a 1080p frame beyond the picture's own copy.
    // What GTK draws over the picture is left out and painted by GTK after.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Cairo::RefPtr<Cairo::Context> cr(new Cairo::Context(gdk_cairo_create(native), true));
#pragma GCC diagnostic pop
    cr->translate(ox, oy);
    gdk_cairo_region(cr->cobj(), region->cobj());
    cr->clip();
    paintLayer(cr, *layer, image);
  }
  std::string line;
  if (frameTraceOn()) line = timelineLine(*layer);
  for (const auto& c : above.covered) queue_draw_area(c.get_x(), c.get_y(), c.get_width(), c.get_height());
  if (!above.covered.empty()) {
    // The parts under what GTK draws over the picture: this picture still,
    // not another paint of it.
    covering_ = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    get_window()->process_updates(false);
#pragma GCC diagnostic pop
    covering_ = false;
  }
  // Waited for, not only sent: the picture's image may be written again
  // only once the X server has read it (and cairo, painting a private
  // image, reuses a part of its own segment only then; a picture sent while
  // the last was still being read took another part, 8 MB at 1080p).
  gdk_display_sync(gdk_window_get_display(native));
  sync_due_ = false;
  if (!line.empty()) tracePrint(line + " flushed " + std::to_string(steadyMicros()));
  ++paints_;
  return true;
}

void ImagePaint::paintLayer(const Cairo::RefPtr<Cairo::Context>& cr, const Layer& l,
                            const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  cr->save();
  cr->rectangle(l.place.left, l.place.top, l.place.width, l.place.height);
  cr->clip();
  cr->translate(l.place.left, l.place.top);
  cr->scale(l.place.width / s->get_width(), l.place.height / s->get_height());
  // Onto the X server's own surfaces (the window, GTK's buffer of it) a
  // picture in shared memory is read by the server from its pixmap.
  cairo_surface_t* shared = nullptr;
  if (auto w = get_window(); w && cairo_surface_get_type(cairo_get_target(cr->cobj())) == CAIRO_SURFACE_TYPE_XLIB)
    shared = sharedPictureSource(gdk_window_get_display(w->gobj()), s->cobj());
  if (shared) {
    cr->set_source(Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(shared, false)), 0, 0);
    sync_due_ = true;
  } else {
    cr->set_source(s, 0, 0);
  }
  auto pattern = Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(cr->get_source());
  // Textures sample without filtering in "original" style, bilinear otherwise.
  if (pattern) pattern->set_filter(l.nearest ? Cairo::FILTER_NEAREST : Cairo::FILTER_BILINEAR);
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->paint();
  cr->restore();
}

std::string ImagePaint::timelineLine(const Layer& l) const {
  // The window's end of the frame timeline: the picture is named by when
  // its texture stored it (within its decoder's line), then when the GTK
  // thread woke for it and when it was painted; a picture painted at once
  // also says when it was flushed to the X server.
  const auto stamp = l.texture->shown();
  return "frame timeline: paint texture " + std::to_string(l.texture->key()) + " frame " +
         std::to_string(stamp.frame) + " stored " + std::to_string(stamp.stored_us) + " woke " +
         std::to_string(woke_us_) + " painted " + std::to_string(steadyMicros());
}

void ImagePaint::paintNow() {
  // A picture is painted inside the wake-up that announces it, not at the
  // frame clock's next paint: that paint runs at a lower priority than the
  // session's other work (the core's events, the overlays a picture
  // changes) and at most once a refresh interval after the last one, which
  // kept each picture waiting up to a frame and more. What else of the
  // window was invalid is painted with it.
  auto w = get_window();
  if (!w || !get_mapped()) return;
  // A window the window manager has just resized (a new window mapped
  // maximised) is laid out again at its next frame: painted now, the
  // picture would go where the old layout put it, and be painted again
  // at its new place with that frame.
  if (layoutPending()) return;
  const std::uint64_t before = paints_;
  in_paint_now_ = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  w->process_updates(false);
#pragma GCC diagnostic pop
  in_paint_now_ = false;
  // Until the window manager has put a new window on the screen, GDK holds
  // its paints back: a picture that came meanwhile is painted by the
  // window's map, not by the frame clock's next paint after it.
  paint_on_map_ = paints_ == before;
  // The window's new pixels go to the X server now, not when the main loop
  // next looks for events.
  gdk_display_flush(gdk_window_get_display(w->gobj()));
  if (frameTraceOn() && !painted_trace_.empty()) {
    tracePrint(painted_trace_ + " flushed " + std::to_string(steadyMicros()));
    painted_trace_.clear();
  }
}

void ImagePaint::on_realize() {
  Gtk::DrawingArea::on_realize();
  shareImages();
  offerOpaqueParts(*this, [this] { return opaqueParts(); });
  if (auto* top = get_toplevel(); top && top->get_is_toplevel()) {
    toplevel_mapped_ = top->signal_map_event().connect(
        [this](GdkEventAny*) {
          if (paint_on_map_) paintNow();
          return false;
        },
        false);
  }
}

void ImagePaint::on_unrealize() {
  toplevel_mapped_.disconnect();
  paint_on_map_ = false;
  withdrawOpaqueParts(*this);
  Gtk::DrawingArea::on_unrealize();
}

std::vector<Gdk::Rectangle> ImagePaint::opaqueParts() const {
  // on_draw paints each such layer's place with the source operator: every
  // pixel of it is the picture's, whatever was under it.
  std::vector<Gdk::Rectangle> parts;
  for (const auto& l : layers_) {
    // Read without taking the waiting frame in: that is on_draw's to do.
    if (!l.texture || l.texture->frames() == 0 || l.texture->width() <= 0 || l.texture->height() <= 0) continue;
    if (auto r = wholePixelsInside(l.place.left, l.place.top, l.place.width, l.place.height, get_allocated_width(),
                                   get_allocated_height())) {
      parts.push_back(*r);
    }
  }
  return parts;
}

void ImagePaint::serverDone() {
  if (!sync_due_) return;
  sync_due_ = false;
  if (auto w = get_window()) gdk_display_sync(gdk_window_get_display(w->gobj()));
}

void ImagePaint::shareImages() {
  auto w = get_window();
  if (!w || !sharedPicturesUsable(gdk_window_get_display(w->gobj()))) return;
  for (auto& l : layers_)
    if (l.texture) l.texture->share_images(true);
}

bool ImagePaint::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  bool painted = false;
  for (const auto& l : layers_) {
    if (!l.texture) continue;
    host::PixelTexture::Hold hold(*l.texture);
    auto s = l.texture->surface();
    if (!s || s->get_width() <= 0 || s->get_height() <= 0) continue;
    if (!(l.place.width > 0) || !(l.place.height > 0)) continue;
    paintLayer(cr, l, s);
    serverDone();
    painted = true;
    if (frameTraceOn() && !covering_) {
      std::string line = timelineLine(l);
      if (in_paint_now_) {
        painted_trace_ = std::move(line);
      } else {
        tracePrint(line);
      }
    }
  }
  // The first picture is on the screen: the set-up other windows put off
  // for it may run.
  if (painted && paints_ == 0) host::WindowHost::instance().picture_painted();
  if (painted && !covering_) ++paints_;
  // The placement has been painted once: the window's layout is settled.
  placed_ = true;
  return true;
}

// ---- CursorPaint ------------------------------------------------------------------

Cairo::RefPtr<Cairo::ImageSurface> defaultCursorImage() {
  // A plain arrow: black with a white rim, 16 x 24.
  auto img = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 16, 24);
  auto cr = Cairo::Context::create(img);
  cr->move_to(1, 1);
  cr->line_to(1, 19);
  cr->line_to(5.5, 15);
  cr->line_to(9, 22.5);
  cr->line_to(12, 21);
  cr->line_to(8.5, 14);
  cr->line_to(14, 14);
  cr->close_path();
  cr->set_source_rgb(0, 0, 0);
  cr->fill_preserve();
  cr->set_source_rgb(1, 1, 1);
  cr->set_line_width(1.2);
  cr->stroke();
  img->flush();
  return img;
}

const Cairo::RefPtr<Cairo::ImageSurface>& defaultPeerCursorImage() {
  static const auto image = [] {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 32, 32);
    auto cr = Cairo::Context::create(surface);
    const double r = 0, g = 133 / 255.0, b = 1;
    cr->arc(16, 16, 7.25, 0, 2 * M_PI);
    cr->set_source_rgba(r, g, b, 0.4);
    cr->fill_preserve();
    cr->set_line_width(1.5);
    cr->set_source_rgba(r, g, b, 0.85);
    cr->stroke();
    cr->rectangle(14, 14, 4, 4);
    cr->set_source_rgba(r, g, b, 1);
    cr->fill();
    surface->flush();
    return surface;
  }();
  return image;
}

const Cairo::RefPtr<Cairo::ImageSurface>& forbiddenCursorImage() {
  static const auto image = [] {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 32, 32);
    auto cr = Cairo::Context::create(surface);
    // The sign: a red ring with its bar from upper left to lower right, on
    // a white disc so that it reads over any picture.
    const double cx = 11, cy = 11, radius = 9;
    cr->arc(cx, cy, radius + 1, 0, 2 * M_PI);
    cr->set_source_rgb(1, 1, 1);
    cr->fill();
    cr->set_source_rgb(0.86, 0.08, 0.08);
    cr->set_line_width(3);
    cr->arc(cx, cy, radius - 1.5, 0, 2 * M_PI);
    cr->stroke();
    const double d = (radius - 1.5) * M_SQRT1_2;
    cr->move_to(cx - d, cy - d);
    cr->line_to(cx + d, cy + d);
    cr->stroke();
    // The arrow over the sign's lower right, its tip at the sign's centre.
    cr->move_to(15, 15);
    cr->line_to(15, 31);
    cr->line_to(19, 27);
    cr->line_to(22, 31.5);
    cr->line_to(25, 30);
    cr->line_to(22, 26);
    cr->line_to(28, 26);
    cr->close_path();
    cr->set_source_rgb(1, 1, 1);
    cr->fill_preserve();
    cr->set_source_rgb(0, 0, 0);
    cr->set_line_width(1);
    cr->stroke();
    surface->flush();
    return surface;
  }();
  return image;
}

CursorPaint::CursorPaint() {
  set_name("cursor-paint");
  set_can_focus(false);
}

void CursorPaint::on_realize() {
  Gtk::DrawingArea::on_realize();
  // Pointer events go to the frame below.
  if (auto w = get_window()) gdk_window_set_pass_through(w->gobj(), TRUE);
  // The view spans the whole picture but paints only the cursor: a picture
  // painted straight to the window leaves out only that.
  offerPaintedParts(*this, [this] {
    std::vector<Gdk::Rectangle> parts;
    if (auto r = drawnRect()) parts.push_back(*r);
    return parts;
  });
}

std::optional<Gdk::Rectangle> CursorPaint::drawnRect() const {
  if (!image_ || !place_ || !(place_->scale > 0) || !std::isfinite(place_->scale)) return std::nullopt;
  const double s = place_->scale;
  // paintImage's source origin, in whole pixels, with a pixel around it
  // for filtering.
  const double x = std::trunc(place_->x) * s, y = std::trunc(place_->y) * s;
  const double w = std::ceil(image_->get_width() * s), h = std::ceil(image_->get_height() * s);
  if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1e6 || std::abs(y) > 1e6 || w > 1e6 || h > 1e6)
    return std::nullopt;
  return Gdk::Rectangle(static_cast<int>(std::floor(x)) - 1, static_cast<int>(std::floor(y)) - 1,
                        static_cast<int>(w) + 3, static_cast<int>(h) + 3);
}

void CursorPaint::on_unrealize() {
  withdrawPaintedParts(*this);
  Gtk::DrawingArea::on_unrealize();
}

void CursorPaint::setCursor(Cairo::RefPtr<Cairo::ImageSurface> image, std::optional<CursorPlacement> place) {
  if (image == image_ && place == place_) return;
  // Only where the cursor was and where it goes: the view spans the whole
  // picture, and painting all of it for a cursor's move paints the picture
  // again under it.
  const auto before = drawnRect();
  image_ = std::move(image);
  place_ = place;
  const auto after = drawnRect();
  if (!before && !after && image_ && place_) {
    queue_draw();  // a placement too far out to name: all of it
    return;
  }
  for (const auto& r : {before, after})
    if (r) queue_draw_area(r->get_x(), r->get_y(), r->get_width(), r->get_height());
}

bool CursorPaint::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (image_ && place_) paintImage(cr, image_, place_->x, place_->y, place_->scale);
  return true;
}

std::vector<QualityRow> qualityRows(const std::optional<std::string>& speed, const std::optional<std::string>& fps,
                                    const std::optional<std::string>& delay,
                                    const std::optional<std::string>& targetBitrate,
                                    const std::optional<std::string>& codecFormat,
                                    const std::optional<std::string>& chroma) {
  const auto orDash = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  // No frames (an fps text of only spaces and zeros) means no delay either.
  std::string d = "-";
  if (delay) {
    std::string f = fps.value_or("");
    f.erase(std::remove_if(f.begin(), f.end(), [](char c) { return c == ' ' || c == '0'; }), f.end());
    d = f.empty() ? "0" : *delay;
  }
  return {{"Speed", orDash(speed)},
          {"FPS", orDash(fps)},
          {"Delay", d + "ms", true},
          {"Target Bitrate", orDash(targetBitrate) + "kb"},
          {"Codec", orDash(codecFormat)},
          {"Chroma", orDash(chroma)}};
}

QualityMonitor::QualityMonitor() {
  set_name("quality-monitor");
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  set_size_request(0, 0);
  // Not there (for a screen reader too) until the session shows it.
  set_no_show_all(true);
}

void QualityMonitor::setRows(std::optional<std::vector<QualityRow>> rows) {
  rows_ = std::move(rows);
  set_visible(rows_.has_value());
  // A screen reader reads the figures the panel shows.
  std::string said;
  if (rows_)
    for (const auto& r : *rows_) said += (said.empty() ? "" : ", ") + r.label + " " + r.value;
  if (auto acc = get_accessible(); acc && acc->get_name() != said) acc->set_name(said);
  if (rows_) {
    set_size_request(200, 8 * 2 + static_cast<int>(rows_->size()) * 18);
  } else {
    set_size_request(0, 0);
  }
  queue_resize();
  queue_draw();
}

bool QualityMonitor::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!rows_) return true;
  const double w = get_allocated_width(), h = get_allocated_height();
  cr->set_source_rgba(0x13 / 255.0, 0x13 / 255.0, 0x15 / 255.0, 150 / 255.0);
  cr->rectangle(0, 0, w, h);
  cr->fill();
  auto layout = create_pango_layout("");
  const double cell = (w - 16) * 8 / 17;
  double y = 8;
  for (const auto& r : *rows_) {
    layout->set_text(r.label);
    int lw = 0, lh = 0;
    layout->get_pixel_size(lw, lh);
    cr->set_source_rgb(0xD2 / 255.0, 0xD2 / 255.0, 0xD2 / 255.0);
    cr->move_to(8 + cell - lw, y);
    layout->show_in_cairo_context(cr);
    layout->set_text(r.value);
    if (r.green) {
      cr->set_source_rgb(0.3, 0.85, 0.4);
    } else {
      cr->set_source_rgb(1, 1, 1);
    }
    cr->move_to(8 + cell + (w - 16) / 17, y);
    layout->show_in_cairo_context(cr);
    y += 18;
  }
  return true;
}

}  // namespace app::desktop
