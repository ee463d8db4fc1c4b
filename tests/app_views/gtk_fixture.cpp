#include "gtk_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "test_support.h"

namespace gtktest {

namespace {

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
    Gtk::Main::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }
  void TearDown() override {
    settle();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<testsupport::Xvfb> xvfb_;
};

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
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(wake);
  return ok;
}

void settle() {
  if (auto display = Gdk::Display::get_default()) display->sync();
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
        return false;
      },
      true);
  widget.queue_draw();
  pump_until([&] { return drawn; });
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

uint32_t screen_pixel(int x, int y) {
  settle();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pb) return 0xFFFFFFFF;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  uint32_t rgb = (uint32_t(px[0]) << 16) | (uint32_t(px[1]) << 8) | px[2];
  g_object_unref(pb);
  return rgb;
}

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

struct Place {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Place&) const = default;
};

Place place_of(Gtk::Widget& widget) {
  Place p;
  widget_origin(widget, p.x, p.y);
  p.width = widget.get_allocated_width();
  p.height = widget.get_allocated_height();
  return p;
}

}  // namespace

std::optional<ScreenPoint> point_at(Gtk::Widget& widget, int dx, int dy) {
  if (!pump_until([&] { return widget.get_mapped() && widget.get_allocated_width() > 1; })) {
    ADD_FAILURE() << "no place to aim at: " << widget.get_name() << " was never shown";
    return std::nullopt;
  }
  // Each round aims at where the widget is now and looks again once its
  // window has been drawn again, which has laid out whatever was queued
  // before (the frame clock lays out before it paints); one that keeps
  // moving keeps the pointer chasing it, until the rounds run out.
  Gtk::Widget& window = *widget.get_toplevel();
  settle();
  Place before = place_of(widget);
  for (int round = 0; round < 50; ++round) {
    const ScreenPoint at{before.x + (dx == kMiddle ? before.width / 2 : dx),
                         before.y + (dy == kMiddle ? before.height / 2 : dy)};
    if (xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)}) != 0) {
      ADD_FAILURE() << "xdotool could not move the pointer";
      return std::nullopt;
    }
    wait_redraw(window);
    const Place now = place_of(widget);
    if (now == before) return at;
    before = now;
  }
  ADD_FAILURE() << "the place of " << widget.get_name() << " never held";
  return std::nullopt;
}

std::optional<ScreenPoint> click(Gtk::Widget& widget, int dx, int dy, int button) {
  auto at = point_at(widget, dx, dy);
  if (!at) return std::nullopt;
  if (xdotool({"click", std::to_string(button)}) != 0) {
    ADD_FAILURE() << "xdotool could not click";
    return std::nullopt;
  }
  settle();
  return at;
}

}  // namespace gtktest
