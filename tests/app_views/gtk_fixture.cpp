/*
 * Gives the test process a private X display and drives real GTK windows on it with real pointer
 * events. The environment is registered before `main` and starts the display before the first
 * test. Everything that waits goes through `pump_until`, which runs the main loop until a
 * condition holds, or `settle`, which empties it. A click waits for its widget to be mapped, moves
 * the pointer, checks after a redraw that the widget stayed in place, and only then presses the
 * button.
 */
#include "gtk_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "test_support.h"

namespace gtktest {

namespace {

// The order in `SetUp` matters: GDK reads the display variables when GTK is initialised, so they
// are set first. A fatal failure here keeps googletest from running the tests.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<testsupport::Xvfb>(std::vector<std::string>{"1024x768x24"});
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // Only this display: never a Wayland session the test runner may have.
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // No session bus (GLib would otherwise start one through X11 that
    // outlives the test) and no accessibility bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/norvalis-test-bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << xvfb_->display();
    // `gtk_init_check` is the C call and knows nothing of gtkmm; this registers the C++ wrapper
    // types that the next line and the tests need.
    Gtk::Main::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }
  void TearDown() override {
    // What is still pending runs while the X server is there to answer it.
    settle();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<testsupport::Xvfb> xvfb_;
};

// Initialised before `main`, and so before the tests run. googletest owns the environment and
// deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up so a loop with nothing pending still checks `done`.
  // It runs below GTK's layout and drawing: at the default priority, once
  // an iteration takes longer than its period (a slow sanitizer build, a
  // loaded machine), it is always due and no widget is ever allocated.
  guint wake = g_timeout_add_full(
      G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  // Checked before the first iteration, so a condition that already holds runs no events.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // This call blocks until some source is ready; the wake-up bounds that wait, so the deadline
    // is looked at even when nothing happens.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  // The wake-up never ends by itself, as its callback asks to continue.
  g_source_remove(wake);
  return ok;
}

void settle() {
  if (auto display = Gdk::Display::get_default()) display->sync();
  // Handling events can send new requests to the server, whose replies arrive only after the next
  // sync; hence several rounds.
  for (int round = 0; round < 3; ++round) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (auto display = Gdk::Display::get_default()) display->sync();
  }
}

void wait_redraw(Gtk::Widget& widget) {
  bool drawn = false;
  auto c = widget.signal_draw().connect(
      [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        // False lets the drawing of the widget go on.
        return false;
      },
      true);
  widget.queue_draw();
  pump_until([&] { return drawn; });
  // The handler holds a reference to the local `drawn`, so it must go before this function
  // returns.
  c.disconnect();
  settle();
}

void show_at(Gtk::Window& window, int x, int y, int width, int height) {
  window.set_decorated(false);
  window.set_default_size(width, height);
  window.move(x, y);
  window.show_all();
  pump_until([&] { return window.get_mapped(); });
  wait_redraw(window);
}

Gtk::Widget* find_said(Gtk::Widget& root, const std::string& name) {
  if (auto acc = root.get_accessible(); acc && std::string(acc->get_name()) == name) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* f = find_said(*child, name)) return f;
  return nullptr;
}

// Reads the root window, so the answer is what is visible there, whichever window it belongs to.
// Bytes C0, 36, 2C give 0xC0362C. On failure the top byte is set, which no real colour has, white
// being 0x00FFFFFF.
uint32_t screen_pixel(int x, int y) {
  settle();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pb) return 0xFFFFFFFF;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  uint32_t rgb = (uint32_t(px[0]) << 16) | (uint32_t(px[1]) << 8) | px[2];
  g_object_unref(pb);
  return rgb;
}

// The widget must be in a realized window. A widget at (20, 30) in a window at (100, 50) gives
// (120, 80).
void widget_origin(Gtk::Widget& widget, int& x, int& y) {
  int wx = 0, wy = 0;
  widget.translate_coordinates(*widget.get_toplevel(), 0, 0, wx, wy);
  int ox = 0, oy = 0;
  widget.get_toplevel()->get_window()->get_origin(ox, oy);
  x = ox + wx;
  y = oy + wy;
}

int xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run_process(argv);
  return r.exit_code;
}

namespace {

using testsupport::ScreenBox;

ScreenBox place_of(Gtk::Widget& widget) {
  ScreenBox p;
  widget_origin(widget, p.x, p.y);
  p.width = widget.get_allocated_width();
  p.height = widget.get_allocated_height();
  return p;
}

std::optional<ScreenPoint> aim(Gtk::Widget& widget, int dx, int dy, const std::function<void()>& meanwhile) {
  if (!pump_until([&] {
        if (meanwhile) meanwhile();
        // GTK 3 gives a widget a 1 x 1 allocation before its first layout, so a width of 1 is no
        // place yet.
        return widget.get_mapped() && widget.get_allocated_width() > 1;
      })) {
    ADD_FAILURE() << "no place to aim at: " << widget.get_name() << " was never shown";
    return std::nullopt;
  }
  // Its window drawn again after the move has laid out whatever was queued
  // before (the frame clock lays out before it paints).
  Gtk::Widget& window = *widget.get_toplevel();
  settle();
  const testsupport::Aim aimed = testsupport::aim_once_placed(
      [&] { return std::optional<ScreenBox>(place_of(widget)); },
      [](ScreenPoint at) { return xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)}) == 0; },
      [&] { wait_redraw(window); }, dx, dy);
  if (!aimed.at) {
    ADD_FAILURE() << "xdotool could not move the pointer";
    return std::nullopt;
  }
  if (!aimed.held) {
    ADD_FAILURE() << "the place of " << widget.get_name() << " never held";
    return std::nullopt;
  }
  return aimed.at;
}

}  // namespace

std::optional<ScreenPoint> point_at(Gtk::Widget& widget, int dx, int dy) { return aim(widget, dx, dy, {}); }

bool click_here(int button) {
  if (xdotool({"click", std::to_string(button)}) != 0) {
    ADD_FAILURE() << "xdotool could not click";
    return false;
  }
  settle();
  return true;
}

std::optional<ScreenPoint> Clicker::operator()(Gtk::Widget& widget, int x, int y, int button) const {
  if (scroll) {
    if (!pump_until([&] {
          if (meanwhile) meanwhile();
          return widget.get_mapped() && widget.get_allocated_width() > 1;
        })) {
      ADD_FAILURE() << "nothing to scroll to: " << widget.get_name() << " was never shown";
      return std::nullopt;
    }
    scroll_into_view(widget);
  }
  // Aimed after the scrolling, which moves the widget on the screen.
  auto at = aim(widget, x, y, meanwhile);
  if (!at || !click_here(button)) return std::nullopt;
  return at;
}

std::optional<ScreenPoint> Clicker::operator()(Gtk::Widget* widget, int x, int y, int button) const {
  if (!widget) {
    // The lookup that found nothing has said so, as a rule.
    if (!::testing::Test::HasFailure()) ADD_FAILURE() << "no widget to click";
    return std::nullopt;
  }
  return (*this)(*widget, x, y, button);
}

void scroll_into_view(Gtk::Widget& w) {
  for (Gtk::Widget* p = w.get_parent(); p; p = p->get_parent()) {
    if (auto* sw = dynamic_cast<Gtk::ScrolledWindow*>(p)) {
      int x = 0, y = 0;
      if (sw->get_child() && w.translate_coordinates(*sw->get_child(), 0, 0, x, y)) {
        sw->get_vadjustment()->set_value(std::max(0, y - 40));
      }
      // Only the nearest scrolled window is moved; those further out stay as they are.
      break;
    }
  }
  settle();
  wait_redraw(w);
}

}  // namespace gtktest
