#include "widgets/opaque_cover.h"

#include <cairomm/region.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace app::desktop {

namespace {

// The parts offered in one window, kept on its toplevel widget.
struct Offers {
  std::vector<std::pair<GtkWidget*, std::function<std::vector<Gdk::Rectangle>()>>> widgets;
};

constexpr const char* kOffersKey = "norvalis-opaque-parts";
constexpr const char* kPaintedKey = "norvalis-painted-parts";

Offers* offersOf(GtkWidget* toplevel, bool make, const char* key = kOffersKey) {
  if (!toplevel || !gtk_widget_is_toplevel(toplevel)) return nullptr;
  auto* offers = static_cast<Offers*>(g_object_get_data(G_OBJECT(toplevel), key));
  if (!offers && make) {
    offers = new Offers;
    g_object_set_data_full(G_OBJECT(toplevel), key, offers, [](gpointer p) { delete static_cast<Offers*>(p); });
  }
  return offers;
}

void withdraw(Gtk::Widget& widget, const char* key) {
  Offers* offers = offersOf(gtk_widget_get_toplevel(widget.gobj()), false, key);
  if (!offers) return;
  auto& v = offers->widgets;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& o) { return o.first == widget.gobj(); }), v.end());
}

void offer(Gtk::Widget& widget, std::function<std::vector<Gdk::Rectangle>()> parts, const char* key) {
  Offers* offers = offersOf(gtk_widget_get_toplevel(widget.gobj()), true, key);
  if (!offers) return;
  withdraw(widget, key);
  offers->widgets.emplace_back(widget.gobj(), std::move(parts));
}

std::optional<Gdk::Rectangle> intersection(const Gdk::Rectangle& a, const Gdk::Rectangle& b) {
  const int x0 = std::max(a.get_x(), b.get_x()), y0 = std::max(a.get_y(), b.get_y());
  const int x1 = std::min(a.get_x() + a.get_width(), b.get_x() + b.get_width());
  const int y1 = std::min(a.get_y() + a.get_height(), b.get_y() + b.get_height());
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Gdk::Rectangle(x0, y0, x1 - x0, y1 - y0);
}

// A rectangle of `from`'s coordinates in `to`'s.
std::optional<Gdk::Rectangle> translated(GtkWidget* from, GtkWidget* to, const Gdk::Rectangle& r) {
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(from, to, r.get_x(), r.get_y(), &x, &y)) return std::nullopt;
  return Gdk::Rectangle(x, y, r.get_width(), r.get_height());
}

bool finitePlacement(double left, double top, double width, double height) {
  return std::isfinite(left) && std::isfinite(top) && width > 0 && height > 0 && std::isfinite(width) &&
         std::isfinite(height);
}

}  // namespace

std::optional<Gdk::Rectangle> wholePixelsInside(double left, double top, double width, double height, int width_limit,
                                                int height_limit) {
  if (!finitePlacement(left, top, width, height)) return std::nullopt;
  const double x0 = std::max(std::ceil(left), 0.0), y0 = std::max(std::ceil(top), 0.0);
  const double x1 = std::min(std::floor(left + width), double(width_limit));
  const double y1 = std::min(std::floor(top + height), double(height_limit));
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return Gdk::Rectangle(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
}

std::optional<Gdk::Rectangle> pixelsTouched(double left, double top, double width, double height, int width_limit,
                                            int height_limit) {
  if (!finitePlacement(left, top, width, height)) return std::nullopt;
  const double x0 = std::clamp(std::floor(left), 0.0, double(width_limit));
  const double y0 = std::clamp(std::floor(top), 0.0, double(height_limit));
  const double x1 = std::clamp(std::ceil(left + width), x0, double(width_limit));
  const double y1 = std::clamp(std::ceil(top + height), y0, double(height_limit));
  return Gdk::Rectangle(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
}

void offerOpaqueParts(Gtk::Widget& widget, std::function<std::vector<Gdk::Rectangle>()> parts) {
  offer(widget, std::move(parts), kOffersKey);
}

void withdrawOpaqueParts(Gtk::Widget& widget) { withdraw(widget, kOffersKey); }

void offerPaintedParts(Gtk::Widget& widget, std::function<std::vector<Gdk::Rectangle>()> parts) {
  offer(widget, std::move(parts), kPaintedKey);
}

void withdrawPaintedParts(Gtk::Widget& widget) { withdraw(widget, kPaintedKey); }

PaintedAbove paintedAbove(Gtk::Widget& self, const Gdk::Rectangle& area) {
  PaintedAbove out;
  GtkWidget* me = self.gobj();
  std::optional<Gdk::Rectangle> visible = area;
  Offers* named = offersOf(gtk_widget_get_toplevel(me), false, kPaintedKey);
  const auto namedParts = [&](GtkWidget* w) -> const std::function<std::vector<Gdk::Rectangle>()>* {
    if (!named) return nullptr;
    for (const auto& [o, parts] : named->widgets)
      if (o == w) return &parts;
    return nullptr;
  };
  std::vector<std::pair<GtkWidget*, Gdk::Rectangle>> above;  // in their own coordinates
  GtkWidget* child = me;
  for (GtkWidget* parent = gtk_widget_get_parent(me); parent && visible;
       child = parent, parent = gtk_widget_get_parent(parent)) {
    // An ancestor shows its children within its own allocation.
    const Gdk::Rectangle box(0, 0, gtk_widget_get_allocated_width(parent), gtk_widget_get_allocated_height(parent));
    if (auto b = translated(parent, me, box)) visible = intersection(*visible, *b);
    if (!GTK_IS_CONTAINER(parent)) continue;
    // GTK draws a container's children in this order (internal ones, as a
    // window's popovers, included): those after the one on the way down
    // are drawn over it.
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(parent),
        [](GtkWidget* w, gpointer v) { static_cast<std::vector<GtkWidget*>*>(v)->push_back(w); }, &children);
    const auto at = std::find(children.begin(), children.end(), child);
    if (at == children.end()) continue;
    for (auto it = at + 1; it != children.end(); ++it) {
      GtkWidget* w = *it;
      if (!gtk_widget_is_drawable(w)) continue;
      if (const auto* parts = namedParts(w)) {
        for (const Gdk::Rectangle& r : (*parts)()) above.emplace_back(w, r);
        continue;
      }
      GtkAllocation alloc, clip;
      gtk_widget_get_allocation(w, &alloc);
      gtk_widget_get_clip(w, &clip);
      above.emplace_back(w, Gdk::Rectangle(clip.x - alloc.x, clip.y - alloc.y, clip.width, clip.height));
    }
  }
  out.visible = visible;
  if (!visible) return out;
  for (const auto& [w, r] : above) {
    if (auto t = translated(w, me, r))
      if (auto c = intersection(*t, *visible)) out.covered.push_back(*c);
  }
  return out;
}

void paintBesideOpaque(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget& self, std::optional<Gdk::Rectangle> bounds) {
  cr->begin_new_path();
  std::vector<Gdk::Rectangle> covered;
  if (Offers* offers = offersOf(gtk_widget_get_toplevel(self.gobj()), false)) {
    for (const auto& [w, parts] : offers->widgets) {
      // Only a widget drawn after this background in the same pass covers
      // it: one inside this widget, shown.
      if (w == self.gobj() || !gtk_widget_is_ancestor(w, self.gobj()) || !gtk_widget_is_drawable(w)) continue;
      for (const Gdk::Rectangle& r : parts()) {
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(w, self.gobj(), r.get_x(), r.get_y(), &x, &y)) continue;
        covered.emplace_back(x, y, r.get_width(), r.get_height());
      }
    }
  }
  if (covered.empty()) {
    if (bounds) {
      cr->rectangle(bounds->get_x(), bounds->get_y(), bounds->get_width(), bounds->get_height());
      cr->fill();
    } else {
      cr->paint();
    }
    return;
  }
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cr->get_clip_extents(x1, y1, x2, y2);
  Cairo::RectangleInt area{int(std::floor(x1)), int(std::floor(y1)), int(std::ceil(x2) - std::floor(x1)),
                           int(std::ceil(y2) - std::floor(y1))};
  auto region = Cairo::Region::create(area);
  if (bounds) {
    region->intersect(Cairo::RectangleInt{bounds->get_x(), bounds->get_y(), bounds->get_width(), bounds->get_height()});
  }
  for (const Gdk::Rectangle& r : covered) {
    region->subtract(Cairo::RectangleInt{r.get_x(), r.get_y(), r.get_width(), r.get_height()});
  }
  if (region->empty()) return;
  gdk_cairo_region(cr->cobj(), region->cobj());
  cr->fill();
}

}  // namespace app::desktop
