// Backgrounds that leave alone what a widget above them paints whole.
//
// A session's picture is painted with every frame, and GTK paints a frame's
// area from the window down: each background of the widgets under the
// picture (the window's canvas, the tab's black, the page's black) was
// filled over it first, then the picture over those. On the X server those
// fills of the whole picture were most of a frame's paint. A widget that
// paints parts of its area opaque, every pixel, names those parts here;
// the backgrounds under it fill only beside them.
//
// The other way round, a picture painted straight to the window, outside
// GTK's paint, must leave out what the widgets above it paint: those that
// paint only part of their area name that part here.
#pragma once

#include <cairomm/context.h>
#include <gdkmm/rectangle.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <vector>

namespace app::desktop {

// The whole-pixel rectangle inside a placement given in fractional pixels,
// cut to a widget of `width` x `height`: what a paint of that placement
// covers in full. None when nothing whole is left.
std::optional<Gdk::Rectangle> wholePixelsInside(double left, double top, double width, double height, int width_limit,
                                                int height_limit);
// The whole-pixel rectangle a paint of that placement touches at all, cut to
// the widget (empty when it lies beside it). None when the placement is not
// a finite, non-empty one.
std::optional<Gdk::Rectangle> pixelsTouched(double left, double top, double width, double height, int width_limit,
                                            int height_limit);

// Names `widget`'s opaque parts, in its own coordinates, to the backgrounds
// of its window for as long as it is realized (call from on_realize, and
// withdraw from on_unrealize). `parts` is asked at each background paint; it
// must name only what the widget's draw paints over whole (the source
// operator, or opaque pixels), whatever was under it.
void offerOpaqueParts(Gtk::Widget& widget, std::function<std::vector<Gdk::Rectangle>()> parts);
void withdrawOpaqueParts(Gtk::Widget& widget);

// Paints `cr`'s current source over what cr->paint() would cover, or over
// `bounds` of `self` (its own coordinates) within the clip, except the opaque
// parts that drawable widgets inside `self` offered. The path is used up.
void paintBesideOpaque(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget& self,
                       std::optional<Gdk::Rectangle> bounds = std::nullopt);

// Names the parts `widget` paints at all, in its own coordinates, for as
// long as it is realized: a picture under it that is painted straight to
// the window leaves out only those. A widget that names none is taken to
// paint its whole clip (call from on_realize, withdraw from on_unrealize).
void offerPaintedParts(Gtk::Widget& widget, std::function<std::vector<Gdk::Rectangle>()> parts);
void withdrawPaintedParts(Gtk::Widget& widget);

// What a paint of `area` (whole pixels of `self`, its own coordinates)
// straight to the window may cover: `area` cut to what `self`'s ancestors
// show of it (`visible`), and the parts of that which the widgets GTK draws
// after `self` in its window paint over (`covered`, each cut to `visible`;
// a shown widget's whole clip unless it named its painted parts).
struct PaintedAbove {
  std::optional<Gdk::Rectangle> visible;
  std::vector<Gdk::Rectangle> covered;
};
PaintedAbove paintedAbove(Gtk::Widget& self, const Gdk::Rectangle& area);

}  // namespace app::desktop
