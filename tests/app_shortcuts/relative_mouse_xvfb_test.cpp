// Relative mouse mode in a real window under Xvfb: the window's frame and
// the view's size decide the centre, and a pointer event near the view's
// edge moves the real cursor back there. The cursor is moved with GDK here,
// where the program moves it through the core (not loaded in this test).
#include <gtest/gtest.h>

#include <gtkmm.h>

#include "../app_views/gtk_fixture.h"
#include "common/scheduler.h"
#include "desktop/pages/remote_input_controllers.h"

namespace {

using namespace app::models;

void pointerAt(int& x, int& y) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
}

TEST(RelativeMouseXvfb, PointerNearTheEdgeGoesBackToTheCentre) {
  Gtk::Window window;
  Gtk::DrawingArea area;
  area.set_size_request(400, 300);
  window.add(area);
  gtktest::show_at(window, 100, 80, 400, 300);
  ASSERT_TRUE(gtktest::pump_until([&] { return area.get_allocated_width() == 400; }));

  std::vector<std::string> toasts;
  std::vector<std::string> sent;
  auto deps = app::desktop::relativeMouseWindowDeps(
      area,
      [](int x, int y) {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), x, y);
        gdk_display_flush(gdk_display_get_default());
        return true;
      },
      [&](const std::string& k) { toasts.push_back(k); });
  bool inside = true;
  deps.keyboardPerm = [] { return true; };
  deps.isCamera = [] { return false; };
  deps.peerVersion = [] { return std::string("1.4.6"); };
  deps.peerPlatform = [] { return std::string("Windows"); };
  deps.pointerInside = [&] { return inside; };
  deps.setPointerInside = [&](bool v) { inside = v; };
  deps.sendMouse = [&](const std::string& m) -> std::optional<std::string> {
    sent.push_back(m);
    return std::nullopt;
  };
  app::Observable<bool> on{false};
  RelativeMouseModel m(std::move(deps), on, app::glib_scheduler());
  m.updateImageWidgetSize({400, 300});
  m.updatePointerRegionTopLeftGlobal({0, 0}, {0, 0});
  ASSERT_TRUE(m.setRelativeMouseMode(true));
  ASSERT_TRUE(gtktest::pump_until([&] { return on.get(); }));
  ASSERT_TRUE(m.pointerLockCenterGlobal());
  EXPECT_EQ(*m.pointerLockCenterGlobal(), (Point{300, 230}));

  ASSERT_EQ(gtktest::xdotool({"mousemove", "110", "230"}), 0);
  gtktest::settle();
  m.handleRelativeMouseMove({10, 150});
  int x = 0, y = 0;
  EXPECT_TRUE(gtktest::pump_until([&] {
    pointerAt(x, y);
    return x == 300 && y == 230;
  })) << x << "," << y;
  // The jump back is not sent as motion.
  sent.clear();
  m.handleRelativeMouseMove({200, 150});
  gtktest::pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(sent.empty());
  m.dispose();
}

}  // namespace
