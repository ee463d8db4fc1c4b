// A GTK test process: an Xvfb display of its own, GTK and gtkmm initialised
// once, animations off (colour changes land at once), and helpers to run
// the main loop, read screen pixels and drive the pointer and keyboard with
// xdotool.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

}  // namespace gtktest
