/*
 * Paints the overlay's picture with cairo into pixels the caller supplies. Label text comes from
 * font outlines: fontconfig finds a face, FreeType opens it, and its glyph curves pass through an
 * OutlineSink that scales them and adds them to the cairo path. A Canvas ties a cairo context to
 * one pixel buffer and remembers the boxes drawn last, so the next draw_frame clears just those
 * before it paints click marks, arrows and labels. The boxes it returns can then go to
 * opaque_runs, which narrows them to the painted pixels.
 */
#include "whiteboard/draw.h"

#include <cairo.h>
#include <glib.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
// The headers FreeType's macros (FT_FREETYPE_H, ...) name, spelled out so
// that every include of the tree is a path a reader can follow.
#include <freetype/freetype.h>
#include <freetype/ftadvanc.h>
#include <freetype/ftoutln.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>


namespace whiteboard::linux {

using vexo_common::Err;
using vexo_common::Result;

// ---- outlines -------------------------------------------------------------------

void OutlineSink::move_to(double x, double y) {
  const Point p = map(x, y);
  cairo_move_to(cr_, p.x, p.y);
  // A bare move has no segment yet, so close() has nothing to do until a line or curve follows.
  open_ = false;
}

void OutlineSink::line_to(double x, double y) {
  const Point p = map(x, y);
  cairo_line_to(cr_, p.x, p.y);
  open_ = true;
}

void OutlineSink::quad_to(double x1, double y1, double x, double y) {
  // cairo has cubic curves only: the same curve with its control points
  // two thirds of the way to the quadratic one.
  double x0 = 0, y0 = 0;
  // The current point was mapped when it was set, so only the new points go through map(). From
  // (0,0) with control (3,3) and end (6,0), the cubic gets controls (2,2) and (4,2).
  cairo_get_current_point(cr_, &x0, &y0);
  const Point c = map(x1, y1);
  const Point e = map(x, y);
  cairo_curve_to(cr_, x0 + 2.0 / 3.0 * (c.x - x0), y0 + 2.0 / 3.0 * (c.y - y0), e.x + 2.0 / 3.0 * (c.x - e.x),
                 e.y + 2.0 / 3.0 * (c.y - e.y), e.x, e.y);
  open_ = true;
}

void OutlineSink::curve_to(double x1, double y1, double x2, double y2, double x, double y) {
  const Point a = map(x1, y1);
  const Point b = map(x2, y2);
  const Point e = map(x, y);
  cairo_curve_to(cr_, a.x, a.y, b.x, b.y, e.x, e.y);
  open_ = true;
}

void OutlineSink::close() {
  // Closing twice, or after a bare move, adds nothing to the path.
  if (open_) cairo_close_path(cr_);
  open_ = false;
}

// ---- FreeType faces ---------------------------------------------------------------

namespace {

// The library is set up once, on first use, and kept for the life of the process. A failed set-up
// is kept as well: later calls return null again instead of retrying.
FT_Library freetype() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

class FreeTypeFace : public FontFace {
 public:
  FreeTypeFace(FT_Face face, std::vector<unsigned char>* bytes) : face_(face), bytes_(bytes) {}
  ~FreeTypeFace() override {
    // The face goes first: FreeType does not copy a memory font and may read the bytes until the
    // face is done.
    FT_Done_Face(face_);
    delete bytes_;
  }
  double units_per_em() const override { return face_->units_per_EM; }
  double ascender() const override { return face_->ascender; }
  double descender() const override { return face_->descender; }
  std::uint32_t glyph(char32_t c) const override { return FT_Get_Char_Index(face_, c); }
  std::optional<double> advance(std::uint32_t glyph) const override {
    FT_Fixed adv = 0;
    // With FT_LOAD_NO_SCALE the advance is in font units, not 16.16 pixels, so the caller's scale
    // applies to it just as it does to the outline.
    if (FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return std::nullopt;
    return double(adv);
  }
  void outline(std::uint32_t glyph, OutlineSink& sink) const override {
    // Unscaled loading keeps the points in font units and leaves all scaling to the sink's
    // transform. The load overwrites the face's one glyph slot, so two threads must not walk the
    // same face at once.
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) return;
    if (face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return;
    struct Walk {
      OutlineSink& sink;
      bool started = false;
    } walk{sink};
    FT_Outline_Funcs funcs{};
    funcs.move_to = [](const FT_Vector* to, void* u) {
      auto& w = *static_cast<Walk*>(u);
      // FreeType reports where a contour starts but not where it ends, so a new start closes the
      // one before. The last contour has no successor and is closed after the walk. The zero these
      // callbacks return tells FreeType to go on.
      if (w.started) w.sink.close();
      w.started = true;
      w.sink.move_to(to->x, to->y);
      return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* u) {
      static_cast<Walk*>(u)->sink.line_to(to->x, to->y);
      return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
      static_cast<Walk*>(u)->sink.quad_to(c->x, c->y, to->x, to->y);
      return 0;
    };
    funcs.cubic_to = [](const FT_Vector* a, const FT_Vector* b, const FT_Vector* to, void* u) {
      static_cast<Walk*>(u)->sink.curve_to(a->x, a->y, b->x, b->y, to->x, to->y);
      return 0;
    };
    FT_Outline_Decompose(&face_->glyph->outline, &funcs, &walk);
    if (walk.started) sink.close();
  }

 private:
  FT_Face face_;
  std::vector<unsigned char>* bytes_;  // what the face reads from; outlives it
};

std::mutex& freetype_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The bytes belong to this function until a FreeTypeFace takes them over, so each failure after
// the read has to delete them itself.
Result<std::unique_ptr<FontFace>> load_font_file(const std::string& path, int index) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string(std::strerror(errno)));
  auto* bytes = new std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    delete bytes;
    return Err(std::string(std::strerror(errno)));
  }
  // Taken after the file is read, so a slow disk does not hold up another load. It covers the
  // library's set-up and the opening of the face, which changes the shared library object.
  std::lock_guard lk(freetype_lock());
  FT_Library lib = freetype();
  if (!lib) {
    delete bytes;
    return Err("FreeType cannot be initialised");
  }
  FT_Face face = nullptr;
  if (const FT_Error e = FT_New_Memory_Face(lib, bytes->data(), FT_Long(bytes->size()), index, &face); e != 0) {
    delete bytes;
    // The text is null when FreeType was built without its error strings; the number is reported
    // then.
    const char* text = FT_Error_String(e);
    return Err(text ? std::string(text) : "FreeType error " + std::to_string(e));
  }
  // draw_label divides by the units per em, and outline() can only walk outlines, so a bitmap-only
  // face is refused here.
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
    FT_Done_Face(face);
    delete bytes;
    return Err("the face has no outlines");
  }
  return std::unique_ptr<FontFace>(std::make_unique<FreeTypeFace>(face, bytes));
}

Result<std::unique_ptr<FontFace>> load_font_face() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return Err("No monospace or sans-serif font found!");
  std::string file;
  int index = 0;
  bool found_family = false;
  for (const char* family : {"monospace", "sans-serif"}) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
    // FcFontMatch expects both substitutions first: the configured rules, then defaults for
    // whatever the pattern leaves unset.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    // The second family is tried only when the first gives no match at all. A match that names no
    // file still ends the search, with the "No face found" error below.
    if (!match) continue;
    found_family = true;
    FcChar8* path = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
      // The path string belongs to the match, so it is copied before the match is destroyed.
      file = reinterpret_cast<const char*>(path);
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    }
    FcPatternDestroy(match);
    break;
  }
  FcConfigDestroy(config);
  if (!found_family) return Err("No monospace or sans-serif font found!");
  if (file.empty()) return Err("No face found for font!");
  return load_font_file(file, index);
}

// ---- the frame --------------------------------------------------------------------

namespace {

// Calls `f` with each Unicode scalar value of the text (it arrived as JSON,
// so it is UTF-8), up to the first invalid sequence.
template <class F>
void for_each_scalar(const std::string& text, F&& f) {
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    // Checked before the loop steps on, because g_utf8_next_char trusts the lead byte and could
    // jump past the terminator on a broken sequence. The two values mean an invalid and a cut-off
    // character.
    if (c == gunichar(-1) || c == gunichar(-2)) break;
    f(char32_t(c));
  }
}

// Collects the bounding boxes of what a frame draws, padded by a pixel for
// anti-aliasing and clipped to the frame.
class Covered {
 public:
  Covered(std::vector<Rect>& rects, std::uint32_t w, std::uint32_t h) : rects_(rects), w_(int(w)), h_(int(h)) {
    // This empties the canvas's own list, so the last frame's boxes must have been used for
    // clearing before a Covered is made.
    rects_.clear();
  }
  void add(double x0, double y0, double x1, double y1) {
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
    // Edges round outwards. From x 10.2 to 20.5 in a frame 100 wide, the left edge is floor(9.2) =
    // 9 and the right one ceil(21.5) = 22, a box 13 wide. A box left empty by the clipping is
    // dropped below.
    const int l = std::max(0, int(std::floor(std::max(x0 - 1, -1.0))));
    const int t = std::max(0, int(std::floor(std::max(y0 - 1, -1.0))));
    const int r = std::min(w_, int(std::ceil(std::min(x1 + 1, double(w_)))));
    const int b = std::min(h_, int(std::ceil(std::min(y1 + 1, double(h_)))));
    if (r > l && b > t) rects_.push_back({l, t, r - l, b - t});
  }
  // The path's points bound its fill; a stroke reaches `pad` further (half
  // the line width, times the miter limit at a sharp corner). cairo's exact
  // fill and stroke extents would rasterise the path a second time.
  void add_path(cairo_t* cr, double pad = 0) {
    double x0, y0, x1, y1;
    // Must run before the fill or stroke that consumes the path. An empty path, such as a label of
    // spaces, has all-zero extents and still records the pixel at 0,0.
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    add(x0 - pad, y0 - pad, x1 + pad, y1 + pad);
  }

 private:
  std::vector<Rect>& rects_;
  int w_, h_;
};

void set_argb(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                        ((argb >> 24) & 0xff) / 255.0);
}

void rounded_box(cairo_t* cr, double l, double t, double w, double h) {
  // The default transform is the identity, so these are window pixels; the sink serves only for
  // its quadratic corners.
  OutlineSink box(cr, {});
  box.move_to(l + 5, t);
  box.line_to(l + w - 5, t);
  box.quad_to(l + w, t, l + w, t + 5);
  box.line_to(l + w, t + h - 5);
  box.quad_to(l + w, t + h, l + w - 5, t + h);
  box.line_to(l + 5, t + h);
  box.quad_to(l, t + h, l, t + h - 5);
  box.line_to(l, t + 5);
  box.quad_to(l, t, l + 5, t);
  box.close();
}

void draw_label(cairo_t* cr, const Cursor& c, double x, double y, const FontFace& face, Covered& covered) {
  // Scales the em to 14 pixels. With 1000 units per em, ascender 800, descender -200 and 50 pixels
  // of text, a tip at (100,200) puts the baseline start at (136,236) and the box from (133,221.8)
  // to (189,241.8).
  const double s = 14.0 / face.units_per_em();
  const double lx = x + 36, ly = y + 36;
  double w = 0;
  // The width is measured in a pass of its own because the box has to be painted before the text
  // on it. Both passes count a glyph without an advance as zero, so they agree.
  for_each_scalar(c.text, [&](char32_t ch) { w += face.advance(face.glyph(ch)).value_or(0) * s; });
  const double left = lx - 3;
  const double top = ly - face.ascender() * s - 3;
  const double right = left + w + 6;
  const double bottom = top + (face.ascender() - face.descender()) * s + 6;
  const bool box = std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom) &&
                   right >= left && bottom >= top;
  if (box) {
    cairo_new_path(cr);
    rounded_box(cr, left, top, right - left, bottom - top);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    covered.add_path(cr);
    cairo_fill(cr);
    // The text that follows is black on the box; without a box it takes the pointer's own colour.
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
  } else {
    set_argb(cr, c.argb);
  }
  if (c.text.empty()) return;
  cairo_new_path(cr);
  OutlineSink sink(cr, {});
  double pen = 0;
  for_each_scalar(c.text, [&](char32_t ch) {
    const std::uint32_t g = face.glyph(ch);
    // The negative y scale turns the font's upward axis into the window's downward one, and the
    // pen shifts each glyph along the baseline.
    sink.set_transform({s, 0, 0, -s, lx + pen, ly});
    face.outline(g, sink);
    pen += face.advance(g).value_or(0) * s;
  });
  covered.add_path(cr);
  cairo_fill(cr);
}

}  // namespace

Result<Canvas> Canvas::wrap(const FrameBuffer& frame) {
  if (frame.width == 0 || frame.height == 0) {
    return Err("Invalid window size, " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
  }
  // The width limit is tested first, so width * 4 is at most 131068 and cannot wrap. 32767 is the
  // largest side cairo's image surfaces take.
  if (frame.width > 32767 || frame.height > 32767 || frame.stride < frame.width * 4 || !frame.pixels) {
    return Err("Failed to create pixmap from buffer");
  }
  // cairo borrows the pixels and does not free them, so the buffer must outlive the canvas.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(frame.pixels, CAIRO_FORMAT_ARGB32, int(frame.width),
                                                                 int(frame.height), int(frame.stride));
  // cairo reports failure through an error object, not a null pointer, so the status has to be
  // asked for.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Err("Failed to create pixmap from buffer");
  }
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return Err("Failed to create pixmap from buffer");
  }
  return Canvas(frame, surface, cr);
}

// The source keeps null handles, so its destructor releases nothing. The clearing record moves
// along because it describes the pixels, which now belong to this canvas.
Canvas::Canvas(Canvas&& other) noexcept
    : frame_(other.frame_), surface_(std::exchange(other.surface_, nullptr)), cr_(std::exchange(other.cr_, nullptr)),
      covered_(std::move(other.covered_)), drawn_(std::exchange(other.drawn_, false)) {}

Canvas& Canvas::operator=(Canvas&& other) noexcept {
  if (this != &other) {
    release();
    frame_ = other.frame_;
    surface_ = std::exchange(other.surface_, nullptr);
    cr_ = std::exchange(other.cr_, nullptr);
    covered_ = std::move(other.covered_);
    drawn_ = std::exchange(other.drawn_, false);
  }
  return *this;
}

Canvas::~Canvas() { release(); }

void Canvas::release() {
  if (cr_) cairo_destroy(std::exchange(cr_, nullptr));
  if (surface_) cairo_surface_destroy(std::exchange(surface_, nullptr));
}

const std::vector<Rect>& draw_frame(Canvas& canvas, OverlayState& state, const FontFace* face,
                                    const vexo_common::Clock& clock, Point origin) {
  cairo_t* cr = canvas.cr_;
  // Every pixel starts transparent. Only this canvas writes its pixels, so
  // after the first frame only what the last one covered can be other than
  // clear: clearing the rest again would double the cost of a busy frame.
  cairo_new_path(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  if (canvas.drawn_) {
    // Whole-pixel boxes clear without soft edges. They may overlap, which the winding rule
    // handles; even-odd filling would leave the overlaps uncleared.
    for (const Rect& r : canvas.covered_) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
  } else {
    cairo_paint(cr);
    canvas.drawn_ = true;
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  Covered covered(canvas.covered_, canvas.frame_.width, canvas.frame_.height);
  // The fast anti-aliasing: a 14-pixel label and 1-pixel outlines look the
  // same, at two thirds of the cost.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_FAST);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);

  const auto age_of = [&](const ClickMark& m) {
    const auto now = clock.now();
    // A mark newer than the clock's reading counts as just made, not as having a negative age.
    return now > m.time ? now - m.time : vexo_common::Instant::duration::zero();
  };
  std::erase_if(state.clicks, [&](const ClickMark& m) { return age_of(m) >= kClickLifetime; });
  for (const ClickMark& m : state.clicks) {
    const float t = std::chrono::duration<float>(age_of(m)).count();
    // The radius grows to 45 pixels as the opacity falls to zero: at 250 ms p is 0.5, the radius
    // 22.5 and the alpha 64. The clock is read again after the pruning, so a mark may be slightly
    // past its lifetime here; the cap keeps p at 1.
    const float p = std::min(2 * t, 1.0f);
    const double r = 45.0 * p;
    const int a8 = int(std::clamp((1 - p) * 128.0f, 0.0f, 255.0f));
    const double cx = m.x - origin.x, cy = m.y - origin.y;
    // A mark of age zero has no radius yet and is skipped, but it stays in the state for the next
    // frame.
    if (!std::isfinite(cx - r) || !std::isfinite(cy - r) || !std::isfinite(2 * r) || r <= 0) continue;
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 255 / 255.0, 64 / 255.0, 64 / 255.0, a8 / 255.0);
    if (a8 > 0) covered.add(cx - r, cy - r, cx + r, cy + r);
    cairo_fill(cr);
  }

  constexpr double kLineWidth = 1, kMiterLimit = 4;
  cairo_set_line_width(cr, kLineWidth);
  cairo_set_miter_limit(cr, kMiterLimit);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  // Drawn after the clicks, so pointers lie on top of them. The map's key order decides which of
  // two overlapping pointers is in front, the same one in every frame.
  for (const auto& [key, c] : state.cursors) {
    const double x = c.x - origin.x, y = c.y - origin.y;
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    cairo_new_path(cr);
    cairo_move_to(cr, x + kArrowPoints[0].x, y + kArrowPoints[0].y);
    for (size_t i = 1; i < std::size(kArrowPoints); ++i) cairo_line_to(cr, x + kArrowPoints[i].x, y + kArrowPoints[i].y);
    cairo_close_path(cr);
    set_argb(cr, c.argb);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // Measured between the preserving fill and the stroke, which clears the path. The pad is 1 / 2
    // * 4 = 2 pixels, the furthest a mitred corner can reach.
    covered.add_path(cr, kLineWidth / 2 * kMiterLimit);
    cairo_stroke(cr);
    // Without a font the arrows still appear, just unlabelled.
    if (face) draw_label(cr, c, x, y, *face, covered);
  }
  // Completes cairo's pending drawing, so the memory holds the finished frame when the caller
  // reads it.
  cairo_surface_flush(canvas.surface_);
  return canvas.covered_;
}

Result<std::vector<Rect>> draw_frame(const FrameBuffer& frame, OverlayState& state, const FontFace* face,
                                     const vexo_common::Clock& clock, Point origin) {
  auto canvas = Canvas::wrap(frame);
  if (!canvas) return canvas.err();
  // The boxes are copied into the result because the list itself ends with the local canvas.
  return draw_frame(*canvas, state, face, clock, origin);
}

void opaque_runs(const FrameBuffer& frame, const std::vector<Rect>& covered, std::vector<Rect>& out) {
  out.clear();
  // Premultiplied ARGB in native order: the alpha is the top byte. Every
  // painted pixel counts, a fading click mark's too (it starts at half
  // opacity and goes down from there); only what nothing painted is cut.
  constexpr std::uint32_t kOpaqueEnough = 1;
  for (const Rect& r : covered) {
    // Clamped again because the boxes come from the caller, and a row must not be read outside the
    // frame.
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min<int>(r.x + r.width, int(frame.width)), y1 = std::min<int>(r.y + r.height, int(frame.height));
    for (int y = y0; y < y1; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(frame.pixels + std::size_t(y) * frame.stride);
      for (int x = x0; x < x1;) {
        if ((row[x] >> 24) < kOpaqueEnough) {
          ++x;
          continue;
        }
        const int from = x;
        while (x < x1 && (row[x] >> 24) >= kOpaqueEnough) ++x;
        // A row painted at x 3 to 6 and at 9 gives {3, y, 4, 1} and {9, y, 1, 1}. Overlapping
        // boxes repeat their shared pixels, so the runs are to be read as a union.
        out.push_back({from, y, x - from, 1});
      }
    }
  }
}

}  // namespace whiteboard::linux
