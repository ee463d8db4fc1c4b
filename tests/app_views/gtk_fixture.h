// A GTK test process: an Xvfb display of its own, GTK and gtkmm initialised
// once, animations off (colour changes land at once), and helpers to run
// the main loop, read screen pixels and drive the pointer and keyboard with
// xdotool.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

// A point of the screen.
struct ScreenPoint {
  int x = 0, y = 0;
};
// As an offset into a widget: its middle along that axis.
inline constexpr int kMiddle = std::numeric_limits<int>::min();

// Moves the pointer to the point (dx, dy) of `widget` once the widget's place
// holds: it is mapped and laid out, and it is still where it was, at the
// same size, once its window has been drawn again after the move. A widget
// laid out again meanwhile moves (a header's button once its loaded list is
// laid out), and a click at its first place finds nothing. Answers the
// screen point, or nothing (a failure of the test) when the widget never
// showed or never stopped moving.
std::optional<ScreenPoint> point_at(Gtk::Widget& widget, int dx = kMiddle, int dy = kMiddle);
// A click of `button` at the point (dx, dy) of `widget`, aimed as `point_at`
// aims, and then what it set off run; answers where it went, or nothing as
// `point_at` does.
std::optional<ScreenPoint> click(Gtk::Widget& widget, int dx = kMiddle, int dy = kMiddle, int button = 1);

}  // namespace gtktest
