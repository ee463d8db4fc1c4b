// The resize band of a frameless window.
#pragma once

#include <gtkmm.h>

#include <functional>

#include "models/common/observable.h"

namespace app::desktop {

// The frameless window's resize band around its content: the child sits
// inside a band as wide as the window state's resize-edge size (none in full
// screen, maximised or not resizable); a press of button 1 on the band
// resizes the window from that edge or corner, and the pointer over it shows
// that edge's resize cursor. The band is painted in the page colour.
class ResizeEdgeFrame : public Gtk::EventBox {
 public:
  // `edgeSize` null: no band. `startResizing` gets the edge as
  // host::ResizeEdge numbers it (0 top left ... 7 bottom right).
  ResizeEdgeFrame(const Observable<double>* edgeSize, std::function<void(int edge)> startResizing);
  ~ResizeEdgeFrame() override;
  // 0..7 as above, -1 inside the band.
  int edgeAt(double x, double y) const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_motion_notify_event(GdkEventMotion* e) override;
  void on_add(Gtk::Widget* child) override;

 private:
  void applyEdge();
  // As edgeAt for an event of `window`; -1 for a child's window.
  int edgeUnder(GdkWindow* window, double x, double y) const;
  std::function<void(int)> startResizing_;
  double edge_ = 0;
  Subscription edgeSub_;
};

}  // namespace app::desktop
