// What the overlay shows and how one frame of it is drawn: a growing, fading
// red circle for every recent click and, for every remote pointer, an arrow
// in its colour with its label on a white rounded box. Frames are drawn by
// cairo into 32-bit premultiplied ARGB pixels, which the 32-bit TrueColor
// visual of the overlay window shows as they are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "whiteboard/server.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace whiteboard::linux {

inline constexpr const char* LOG_TARGET = "libnorvalis::whiteboard::linux";

// A click mark is shown while younger than this.
inline constexpr std::chrono::milliseconds kClickLifetime{500};

struct ClickMark {
  vexo_common::Instant time;
  float x = 0;  // centre, in desktop pixels
  float y = 0;
};

// A point or rectangle edge in window pixels.
struct Point {
  double x = 0;
  double y = 0;
};

// The state one overlay window draws.
struct OverlayState {
  std::vector<ClickMark> clicks;         // oldest first
  std::map<std::string, Cursor> cursors;  // the latest pointer of each key
};

// Receives a glyph outline, in font units, mapped through `transform`.
class OutlineSink {
 public:
  // sx, ky, kx, sy, tx, ty: (x, y) -> (sx x + kx y + tx, ky x + sy y + ty).
  struct Transform {
    double sx = 1, ky = 0, kx = 0, sy = 1, tx = 0, ty = 0;
  };
  OutlineSink(cairo_t* cr, Transform t) : cr_(cr), t_(t) {}
  void set_transform(Transform t) { t_ = t; }
  void move_to(double x, double y);
  void line_to(double x, double y);
  void quad_to(double x1, double y1, double x, double y);
  void curve_to(double x1, double y1, double x2, double y2, double x, double y);
  void close();

 private:
  Point map(double x, double y) const { return {t_.sx * x + t_.kx * y + t_.tx, t_.ky * x + t_.sy * y + t_.ty}; }
  cairo_t* cr_;
  Transform t_;
  bool open_ = false;  // a contour has segments not yet closed
};

// A parsed font face whose glyphs are drawn from their outlines.
class FontFace {
 public:
  virtual ~FontFace() = default;
  virtual double units_per_em() const = 0;
  virtual double ascender() const = 0;   // font units, y up
  virtual double descender() const = 0;  // negative below the baseline
  // The glyph of `c`, 0 when the face has none.
  virtual std::uint32_t glyph(char32_t c) const = 0;
  virtual std::optional<double> advance(std::uint32_t glyph) const = 0;
  // Walks the glyph's outline into `sink`; nothing for a glyph without one.
  virtual void outline(std::uint32_t glyph, OutlineSink& sink) const = 0;
};

// The face of the system's "monospace" family, else "sans-serif", parsed by
// FreeType from a private copy of its bytes.
vexo_common::Result<std::unique_ptr<FontFace>> load_font_face();
// The same from a font file (tests and the loader).
vexo_common::Result<std::unique_ptr<FontFace>> load_font_file(const std::string& path, int index);

// One frame's pixels: width x height premultiplied ARGB words, rows
// `stride` bytes apart.
struct FrameBuffer {
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// What one frame covered: the bounding boxes of the shapes it drew, in
// window pixels (whole pixels, clipped to the frame).
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// A frame's pixels wrapped for cairo once and drawn into frame after
// frame: the overlay redraws up to 60 times a second and allocates nothing
// per frame.
class Canvas {
 public:
  // Fails with "Invalid window size, WxH" for a zero side and with "Failed
  // to create pixmap from buffer" when cairo refuses the memory.
  static vexo_common::Result<Canvas> wrap(const FrameBuffer& frame);
  Canvas(Canvas&& other) noexcept;
  Canvas& operator=(Canvas&& other) noexcept;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas();

  const FrameBuffer& frame() const { return frame_; }

 private:
  friend const std::vector<Rect>& draw_frame(Canvas&, OverlayState&, const FontFace*, const vexo_common::Clock&,
                                             Point);
  Canvas(const FrameBuffer& frame, cairo_surface_t* surface, cairo_t* cr) : frame_(frame), surface_(surface), cr_(cr) {}
  void release();
  FrameBuffer frame_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::vector<Rect> covered_;  // the last frame's, its capacity kept
  bool drawn_ = false;         // a frame has cleared every pixel once
};

// Draws the whole frame: cleared to transparent, click marks (pruned to
// those younger than kClickLifetime), then every cursor. `origin` is the
// desktop position of the window's top-left corner. The result is what the
// frame covered, valid until the canvas draws again.
const std::vector<Rect>& draw_frame(Canvas& canvas, OverlayState& state, const FontFace* face,
                                    const vexo_common::Clock& clock, Point origin);
// The same into memory wrapped for this one frame.
vexo_common::Result<std::vector<Rect>> draw_frame(const FrameBuffer& frame, OverlayState& state, const FontFace* face,
                                                 const vexo_common::Clock& clock, Point origin);

// The pixels of `covered` that a frame painted (any opacity), as
// rows of whole runs (into `out`, emptied first): the window's shape where
// no compositing manager blends its transparent pixels, so that only the
// drawn shapes show and not the boxes around them.
void opaque_runs(const FrameBuffer& frame, const std::vector<Rect>& covered, std::vector<Rect>& out);

// The arrow's outline relative to the tip, in path order.
inline constexpr Point kArrowPoints[] = {{0, 0}, {0, 24}, {6, 19.5}, {10.5, 30}, {13.5, 28.5}, {9, 18}, {16.5, 18}};

}  // namespace whiteboard::linux
