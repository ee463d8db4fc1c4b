// Relative mouse mode in a real window under Xvfb: the window's frame and
// the view's size decide the centre, and a pointer event near the view's
// edge moves the real cursor back there. The cursor is moved with GDK here,
// where the program moves it through the core (not loaded in this test).
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <memory>

#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "fake_core_api.h"
#include "pages/remote_input_controllers.h"

// Last: its macros clash with the names of the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace {

using namespace app::models;

void pointerAt(int& x, int& y) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
}

// A 400 x 300 view filling a window at (100, 80), and the window side of
// relative mouse mode over it for a peer that supports the mode.
class RelativeMouseXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    area.set_size_request(400, 300);
    window.add(area);
    gtktest::show_at(window, 100, 80, 400, 300);
    ASSERT_TRUE(gtktest::pump_until([&] { return area.get_allocated_width() == 400; }));
  }
  RelativeMouseModel::Deps windowDeps() {
    auto deps = app::desktop::relativeMouseWindowDeps(
        area,
        [](int x, int y) {
          GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
          gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), x, y);
          gdk_display_flush(gdk_display_get_default());
          return true;
        },
        [this](const std::string& k) { toasts.push_back(k); });
    deps.keyboardPerm = [] { return true; };
    deps.isCamera = [] { return false; };
    deps.peerVersion = [] { return std::string("1.4.6"); };
    deps.peerPlatform = [] { return std::string("Windows"); };
    deps.pointerInside = [this] { return inside; };
    deps.setPointerInside = [this](bool v) { inside = v; };
    return deps;
  }
  // The session's core: the mouse messages as sent.
  struct MouseCore final : app_test::FakeCoreApi {
    std::vector<std::string> sent;
    app::Task<void> sessionSendMouse(const std::string&, const std::string& msg) override {
      sent.push_back(msg);
      return app::Task<void>::ready({});
    }
  };
  Gtk::Window window;
  Gtk::DrawingArea area;
  bool inside = true;
  std::vector<std::string> toasts;
  MouseCore core;
  std::vector<std::string>& sent = core.sent;
};

TEST_F(RelativeMouseXvfb, PointerNearTheEdgeGoesBackToTheCentre) {
  auto deps = windowDeps();
  app::Observable<bool> on{false};
  RelativeMouseModel m(std::move(deps), core, "sid", on, app::glib_scheduler());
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

// Where the X server has the pointer.
Point xPointer() {
  ::Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {double(rx), double(ry)};
}

TEST_F(RelativeMouseXvfb, CentreFollowsTheWindowItsMovedOrResizedTo) {
  auto deps = windowDeps();
  app::Observable<bool> on{false};
  std::unique_ptr<RelativeMouseModel> m;
  // As the session window wires it.
  auto recentre = app::desktop::followWindowForPointerLock(
      area, deps, [&] { return on.get(); }, [&] { return m.get(); }, app::glib_scheduler());
  m = std::make_unique<RelativeMouseModel>(std::move(deps), core, "sid", on, app::glib_scheduler());
  m->updateImageWidgetSize({400, 300});
  m->updatePointerRegionTopLeftGlobal({0, 0}, {0, 0});

  // Off: a move starts nothing.
  window.move(120, 90);
  ASSERT_TRUE(gtktest::pump_until([&] {
    int x = 0, y = 0;
    window.get_position(x, y);
    return x == 120 && y == 90;
  }));
  gtktest::settle();
  EXPECT_FALSE(recentre->pending());

  ASSERT_TRUE(m->setRelativeMouseMode(true));
  ASSERT_TRUE(gtktest::pump_until([&] { return on.get(); }));
  ASSERT_EQ(m->pointerLockCenterGlobal(), (Point{320, 240}));

  // Moved while on: the centre is the new frame's, and the pointer that
  // nears the view's edge goes back there.
  window.move(500, 400);
  ASSERT_TRUE(gtktest::pump_until([&] { return m->pointerLockCenterGlobal() == Point{700, 550}; }));
  ASSERT_EQ(gtktest::xdotool({"mousemove", "510", "550"}), 0);
  gtktest::settle();
  m->handleRelativeMouseMove({10, 150});
  EXPECT_TRUE(gtktest::pump_until([&] { return xPointer() == Point{700, 550}; }))
      << xPointer().x << "," << xPointer().y;

  // Resized: the same, with the view's new size as the window reports it.
  sigc::connection sized = area.signal_size_allocate().connect(
      [&](Gtk::Allocation& a) { m->updateImageWidgetSize({double(a.get_width()), double(a.get_height())}); });
  window.resize(600, 300);
  EXPECT_TRUE(gtktest::pump_until([&] { return m->pointerLockCenterGlobal() == Point{800, 550}; }))
      << m->pointerLockCenterGlobal()->x;

  // Leaving the mode drops a computation still to come.
  window.move(300, 200);
  ASSERT_TRUE(gtktest::pump_until([&] { return recentre->pending(); }));
  m->setRelativeMouseMode(false);
  EXPECT_FALSE(recentre->pending());
  sized.disconnect();
  m->dispose();
}

}  // namespace
