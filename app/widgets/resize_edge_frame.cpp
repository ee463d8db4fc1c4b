/*
 * Turns the margin around a frameless window's child into a band that resizes the window. The
 * band's width comes from an observable and becomes the child's margins, which leaves the strip to
 * this widget's own window. The press and motion handlers ask edgeUnder for the edge; it turns
 * away events of other windows and leaves the geometry to edgeAt.
 */
#include "widgets/resize_edge_frame.h"

#include "widgets/opaque_cover.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

ResizeEdgeFrame::ResizeEdgeFrame(const Observable<double>* edgeSize, std::function<void(int edge)> startResizing)
    : startResizing_(std::move(startResizing)) {
  set_visible_window(true);
  set_app_paintable(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::POINTER_MOTION_MASK);
  if (edgeSize) {
    edgeSub_ = edgeSize->listen([this](const double& w) {
      edge_ = w;
      applyEdge();
    });
    edge_ = edgeSize->get();
  }
}

// The listener holds a bare `this`, so it must end with the widget.
ResizeEdgeFrame::~ResizeEdgeFrame() { edgeSub_.cancel(); }

void ResizeEdgeFrame::on_add(Gtk::Widget* child) {
  Gtk::EventBox::on_add(child);
  applyEdge();
}

void ResizeEdgeFrame::applyEdge() {
  Gtk::Widget* child = get_child();
  if (!child) return;
  const int m = static_cast<int>(edge_);
  child->set_margin_start(m);
  child->set_margin_end(m);
  child->set_margin_top(m);
  child->set_margin_bottom(m);
}

int ResizeEdgeFrame::edgeAt(double x, double y) const {
  if (edge_ <= 0) return -1;
  const double w = get_allocated_width(), h = get_allocated_height();
  // With a width of 100 and an edge of 5, x below 5 is left and x from 95 on is right. The point x
  // = 97, y = 2 is both right and top, which gives 2.
  const bool l = x < edge_, r = x >= w - edge_, t = y < edge_, b = y >= h - edge_;
  // Corners are tested before sides, or a corner would be taken for one of its two sides.
  if (t && l) return 0;
  if (t && r) return 2;
  if (b && l) return 5;
  if (b && r) return 7;
  if (t) return 1;
  if (l) return 3;
  if (r) return 4;
  if (b) return 6;
  return -1;
}

bool ResizeEdgeFrame::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  setSourceColor(cr, paletteOf(*this).canvas);
  paintBesideOpaque(cr, *this);
  return Gtk::EventBox::on_draw(cr);
}

int ResizeEdgeFrame::edgeUnder(GdkWindow* window, double x, double y) const {
  // An event that a child's own window got (a dialog's button, the peer's
  // picture) comes here with that window's coordinates, and when it goes
  // unhandled it must not start a resize: the band is this window's only.
  auto own = get_window();
  if (!own || window != own->gobj()) return -1;
  return edgeAt(x, y);
}

bool ResizeEdgeFrame::on_button_press_event(GdkEventButton* e) {
  const int edge = edgeUnder(e->window, e->x, e->y);
  // A double click also sends a GDK_2BUTTON_PRESS; it is left out here.
  if (edge < 0 || e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
  if (startResizing_) startResizing_(edge);
  return true;
}

bool ResizeEdgeFrame::on_motion_notify_event(GdkEventMotion* e) {
  static const char* const kCursors[] = {"nw-resize", "n-resize", "ne-resize", "w-resize",
                                         "e-resize",  "sw-resize", "s-resize", "se-resize"};
  const int edge = edgeUnder(e->window, e->x, e->y);
  if (auto win = get_window()) {
    // A null cursor brings back the one of the parent window.
    win->set_cursor(edge < 0 ? Glib::RefPtr<Gdk::Cursor>() : Gdk::Cursor::create(get_display(), kCursors[edge]));
  }
  return false;
}

}  // namespace app::desktop
