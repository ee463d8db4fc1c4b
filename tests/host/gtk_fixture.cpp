#include "gtk_fixture.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <stdlib.h>

#include <chrono>
#include <memory>

#include "test_support.h"

namespace hosttest {

namespace {

std::unique_ptr<testsupport::Xvfb>& xvfb() {
  static std::unique_ptr<testsupport::Xvfb> server;
  return server;
}

class XvfbEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // GTK keeps its display open; the server goes with the process's tests.
    xvfb().reset();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

bool gtk_on_xvfb() {
  static const bool ok = [] {
    xvfb() = std::make_unique<testsupport::Xvfb>(std::vector<std::string>{"1280x800x24"});
    if (!xvfb()->ok()) return false;
    setenv("DISPLAY", xvfb()->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // No session bus (GLib would otherwise start one through X11 that
    // outlives the test) and no accessibility bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/norvalis-test-bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();  // the runner's Gtk::Application does this
    return true;
  }();
  return ok;
}

bool iterate_until(const std::function<bool()>& done, int max_iterations) {
  // X round trips arrive as events on the connection: a blocking iteration
  // waits for them. A deadline keeps a broken case from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < max_iterations && !done(); ++i) {
    if (std::chrono::steady_clock::now() > deadline) break;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      GdkDisplay* display = gdk_display_get_default();
      if (display) gdk_display_sync(display);
      g_main_context_iteration(nullptr, FALSE);
    }
  }
  return done();
}

}  // namespace hosttest
