// Painting a session's remote screen and the peer's cursor.
//
// `ImagePaint` draws the frames of the shown displays: each display's
// pixel-buffer texture (the host layer's cairo image that the core's frames
// fill) at its place in the canvas. `CursorPaint` draws the peer's cursor
// image over it while the peer moves its own pointer. Both are plain drawing
// areas: the page computes the placement from its canvas and cursor models
// and hands it over; the rules for that live here as functions, so they are
// tested without a display.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class PixelTexture;
}

namespace app::desktop {

// ---- rules --------------------------------------------------------------------------

// How an image is sampled when drawn at `scale`: none within 0.001 of 1,
// medium otherwise, high above 10.
enum class PaintFilter { none, medium, high };
PaintFilter imagePainterFilter(double scale);

// Draws `image` as the image painter does: the context scaled by `scale`,
// the image's top-left at (trunc(x), trunc(y)) of the scaled context. Nothing
// for a missing image or a NaN origin.
void paintImage(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::Surface>& image, double x,
                double y, double scale);

// One shown display as the texture layer places it, in view pixels.
struct DisplayPlacement {
  double left = 0, top = 0, width = 0, height = 0;
};
struct ShownDisplay {
  double x = 0, y = 0;  // remote coordinates
  double width = 0, height = 0;
  double scale = 1;  // the display's own scale (HiDPI peers)
};
// Where each shown display's texture goes: relative to the displays
// rectangle's top-left (`rectLeft`, `rectTop`), scaled by the canvas scale
// `s`, from `origin`; a Linux peer's HiDPI display is shown at its logical
// size.
std::vector<DisplayPlacement> textureLayer(const std::vector<ShownDisplay>& displays, double rectLeft,
                                           double rectTop, double s, double originX, double originY,
                                           bool linuxPeer);

// Where the peer's cursor image is drawn (point and scale for paintImage).
struct CursorPaintInput {
  double cursorX = 0, cursorY = 0;            // remote
  double displayOriginX = 0, displayOriginY = 0;
  double hotx = 0, hoty = 0;
  double canvasX = 0, canvasY = 0, scale = 1;
  double scrollX = 0, scrollY = 0;
  std::string viewStyle;
  bool scrollbar = false;  // scroll-bar or edge-scroll layout
  bool zoomCursor = false;
  std::optional<double> displaysRectWidth, displaysRectHeight;
};
struct CursorPlacement {
  double x = 0, y = 0, scale = 1;
  bool operator==(const CursorPlacement&) const = default;
};
// None when the displays rectangle is needed and unknown.
std::optional<CursorPlacement> cursorPlacement(const CursorPaintInput& in);

// ---- views -------------------------------------------------------------------------

class ImagePaint : public Gtk::DrawingArea {
 public:
  struct Layer {
    std::shared_ptr<host::PixelTexture> texture;
    DisplayPlacement place;
    bool nearest = false;  // "original" view style: no filtering
  };

  ImagePaint();
  ~ImagePaint() override;
  // The textures to show; each new frame of one of them is painted and
  // flushed to the display at once, without waiting for the window's frame
  // clock, unless the placement changed since the last paint (that paint
  // waits for the window's layout and comes with its next frame).
  void setLayers(std::vector<Layer> layers);
  const std::vector<Layer>& layers() const { return layers_; }
  // Painted frames, for the views that wait for the first one.
  std::uint64_t paints() const { return paints_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  // While realized, the backgrounds under the picture leave out what the
  // shown textures paint over whole.
  void on_realize() override;
  void on_unrealize() override;

 private:
  void paintNow();
  // A later picture of the layer of `texture`, painted straight to the
  // window over `touched` (whole pixels of this widget). False where that
  // cannot be (the caller paints it with GTK's own paint).
  bool paintDirect(const host::PixelTexture* texture, const Gdk::Rectangle& touched);
  // The toplevel's size changed and its layout has not followed yet.
  bool layoutPending();
  // Waits for the X server to have carried out the paints that read a
  // picture from shared memory: until then the texture's hold is kept, and
  // no frame is written into that picture.
  void serverDone();
  // Where the display reads pictures from shared memory, the shown
  // textures make their images there.
  void shareImages();
  void paintLayer(const Cairo::RefPtr<Cairo::Context>& cr, const Layer& l, const Cairo::RefPtr<Cairo::ImageSurface>& s);
  std::string timelineLine(const Layer& l) const;
  // Where each layer with a picture paints, in whole pixels of this widget.
  std::vector<Gdk::Rectangle> opaqueParts() const;

  std::vector<Layer> layers_;
  std::uint64_t paints_ = 0;
  bool placed_ = false;        // the current placement was painted
  bool in_paint_now_ = false;  // painting from paintNow, not the frame clock
  bool covering_ = false;      // GTK paints what is drawn over a picture painted straight
  bool sync_due_ = false;      // a paint read a shared picture, not yet waited for
  std::int64_t woke_us_ = 0;   // when the GTK thread last woke for a frame
  std::string painted_trace_;  // a paint's timeline line, completed once flushed
  bool paint_on_map_ = false;  // a picture came before the window was on the screen
  sigc::connection toplevel_mapped_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The arrow drawn for the peer's cursor while no shape of the peer's is known.
Cairo::RefPtr<Cairo::ImageSurface> defaultCursorImage();
// The local pointer's built-in pictures over the frame, 32 x 32 ARGB32, made
// once: before the peer has sent a cursor, a blue disc 16 pixels across
// (faint inside, a stronger rim, a 4 x 4 centre dot; its hotspot the
// centre); while the peer takes no input from here, a red prohibition sign
// in the upper left with a white arrow over its lower right (its hotspot the
// top-left corner).
const Cairo::RefPtr<Cairo::ImageSurface>& defaultPeerCursorImage();
const Cairo::RefPtr<Cairo::ImageSurface>& forbiddenCursorImage();

// The peer's cursor drawn over the frame; lets every pointer event through.

class CursorPaint : public Gtk::DrawingArea {
 public:
  CursorPaint();
  // `image` ARGB32 (premultiplied, as cairo takes it); none hides the cursor.
  void setCursor(Cairo::RefPtr<Cairo::ImageSurface> image, std::optional<CursorPlacement> place);
  // What is drawn and where (none: nothing).
  const Cairo::RefPtr<Cairo::ImageSurface>& image() const { return image_; }
  const std::optional<CursorPlacement>& placement() const { return place_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_realize() override;
  void on_unrealize() override;

 private:
  // What a paint of the cursor covers, in whole pixels of this view.
  std::optional<Gdk::Rectangle> drawnRect() const;

  Cairo::RefPtr<Cairo::ImageSurface> image_;
  std::optional<CursorPlacement> place_;
};

// The connection-quality panel: six rows of label and value over a dark
// translucent box, hidden while the session does not show it; a screen
// reader reads it by its rows.
struct QualityRow {
  std::string label, value;
  bool green = false;
};
std::vector<QualityRow> qualityRows(const std::optional<std::string>& speed, const std::optional<std::string>& fps,
                                    const std::optional<std::string>& delay,
                                    const std::optional<std::string>& targetBitrate,
                                    const std::optional<std::string>& codecFormat,
                                    const std::optional<std::string>& chroma);

class QualityMonitor : public Gtk::DrawingArea {
 public:
  QualityMonitor();
  // None hides the panel.
  void setRows(std::optional<std::vector<QualityRow>> rows);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::optional<std::vector<QualityRow>> rows_;
};

}  // namespace app::desktop
