// A GTK test process: an Xvfb display of its own, GTK and gtkmm initialised
// once, animations off (colour changes land at once), and helpers to run
// the main loop, read screen pixels and drive the pointer and keyboard with
// xdotool.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aimed_click.h"

namespace gtktest {

// Runs the GLib main loop until `done` holds or `timeout` passes; answers
// whether it held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Runs whatever the main loop has pending, after the X server has caught up.
void settle();

// Shows a window at (x, y) of the screen and waits until it is drawn.
void show_at(Gtk::Window& window, int x, int y, int width, int height);
// Waits until `widget` has been drawn again after this call.
void wait_redraw(Gtk::Widget& widget);

// The first widget under `root`, depth first, that a screen reader says as
// `name` (rows that carry no widget name of their own); null when none.
Gtk::Widget* find_said(Gtk::Widget& root, const std::string& name);

// The 0xRRGGBB colour of a screen pixel.
uint32_t screen_pixel(int x, int y);
// The screen position of a point of a widget.
void widget_origin(Gtk::Widget& widget, int& x, int& y);

// Runs xdotool with the arguments; answers its exit status.
int xdotool(const std::vector<std::string>& args);

using testsupport::kMiddle;
using testsupport::ScreenPoint;

// Moves the pointer to the point (dx, dy) of `widget` once the widget's place
// holds: it is mapped and laid out, and it is still where it was, at the
// same size, once its window has been drawn again after the move. A widget
// laid out again meanwhile moves (a header's button once its loaded list is
// laid out), and a click at its first place finds nothing. Answers the
// screen point, or nothing (a failure of the test) when the widget never
// showed or never stopped moving.
std::optional<ScreenPoint> point_at(Gtk::Widget& widget, int dx = kMiddle, int dy = kMiddle);
// A click of `button` where the pointer is, and then what it set off run;
// false (a failure of the test) when xdotool could not click.
bool click_here(int button = 1);

// How a test clicks widgets, set once for its fixture: where in a widget a
// click goes unless the call says, whether the widget is first scrolled near
// the top of the view it is in (a card below the fold), and what runs
// beside the main loop while the click waits for its widget to show (the
// models' own clock: a widget they show on a timer is mapped only as that
// clock runs).
struct Clicker {
  int dx = kMiddle, dy = kMiddle;
  bool scroll = false;
  std::function<void()> meanwhile{};

  // A click of `button` at the point (dx, dy) of `widget`, aimed as
  // `point_at` aims, and then what it set off run; answers where it went,
  // or nothing (a failure of the test) as `point_at` does, or when there is
  // no widget.
  std::optional<ScreenPoint> operator()(Gtk::Widget& widget, int dx, int dy, int button = 1) const;
  std::optional<ScreenPoint> operator()(Gtk::Widget* widget, int dx, int dy, int button = 1) const;
  std::optional<ScreenPoint> operator()(Gtk::Widget& widget) const { return (*this)(widget, dx, dy); }
  std::optional<ScreenPoint> operator()(Gtk::Widget* widget) const { return (*this)(widget, dx, dy); }
};
// The click of a test that sets nothing: at the middle of the widget.
inline const Clicker click{};

// The nearest scrolled window above `w` scrolled so that `w` is near its
// top, and drawn there: a click lands on a card below the fold.
void scroll_into_view(Gtk::Widget& w);

// Sets `gone` once `w` is finalized: a view that builds its widgets anew
// must free the ones it replaced. `gone` must outlive the widget.
inline void watch_finalized(Gtk::Widget& w, bool& gone) {
  g_object_weak_ref(
      G_OBJECT(w.gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &gone);
}

}  // namespace gtktest
