// A peer's own pointer over the host's screen: a host server
// (`norvalis --server`) on an X server with a compositing manager, and a
// client session in this process that logs in with "show my cursor". The
// host starts its "--whiteboard" overlay, which draws the peer's arrow
// where the peer's pointer is and a fading mark where it clicked.
#include <gtest/gtest.h>

#include "client/core/session.h"
#include "host_session_test.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "x11_picture.h"
// Xlib defines Status and other short names as macros: after the project headers.
#include <X11/Xlib.h>

namespace cfg = vexo_common::config;

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

constexpr std::uint32_t kBackground = 0x336699;

// The colour the host gives a peer's arrow: its ID and platform hashed.
std::uint32_t peer_rgb(const std::string& id_and_platform) {
  std::uint32_t h = 0;
  for (unsigned char c : id_and_platform) h = h * 31 + c;
  return h & 0xFF7FFF;
}

// Whether the host's display has a window of that name.
bool has_window(const std::string& display, const char* name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      char* title = nullptr;
      if (XFetchName(d, children[i], &title) && title) {
        found = std::string(title) == name;
        XFree(title);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

class WhiteboardE2E : public e2etest::HostSessionTest {
 protected:
  WhiteboardE2E() : HostSessionTest("800x600x24") {}
  void SetUp() override {
    if (access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed (scripts/install-deps)";
    if (!start_host(kPassword)) return;
    // A viewer that shows its own pointer (asked for in its login): the host
    // draws it and injects nothing.
    auto peer = cfg::PeerConfig::load(host_.address());
    peer.view_only = true;
    peer.show_my_cursor = true;
    peer.store(host_.address());
  }
  // What the overlay process logged (its own log folder in the host's home).
  std::string overlay_log() const {
    const auto log = host_.home() / ".local/share/logs/NorValis/whiteboard/norvalis_rCURRENT.log";
    std::error_code ec;
    return std::filesystem::exists(log, ec) ? testsupport::read_file(log) : "no overlay log\n";
  }
  std::uint32_t pixel(int x, int y) {
    auto pic = e2etest::grab_screen(host_.display());
    return pic.empty() ? 0xFFFFFFFF : pic.at(x, y);
  }
  bool shows(int x, int y, std::uint32_t rgb, std::chrono::milliseconds within = 20s) {
    return wait_until([&] { return e2etest::colour_near(pixel(x, y), rgb, 8); }, within);
  }

  // A window of the desktop's colour over the whole screen, what the
  // overlay shows over; its connection (the caller closes it) keeps it.
  Display* cover_the_screen() {
    Display* dpy = XOpenDisplay(host_.display().c_str());
    if (!dpy) return nullptr;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kBackground;
    Window desk = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(dpy, desk);
    XSync(dpy, False);
    return dpy;
  }

  static constexpr const char* kPassword = "Whiteboard-Pass-3";
};

TEST_F(WhiteboardE2E, ThePeersArrowAndClickMarksShowWhereItsPointerIs) {
  testsupport::ProcessOptions on_host;
  on_host.env["DISPLAY"] = host_.display();
  testsupport::Child compositor({"/usr/bin/xcompmgr"}, on_host);
  // The compositing manager paints no root background: a window is the desktop.
  Display* dpy = cover_the_screen();
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(shows(600, 500, kBackground));

  client::Session s = open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, {});
  const std::uint32_t rgb = peer_rgb(cfg::Config::get_id() + "Linux");
  auto move = [&](int x, int y) {
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), x, y, false, false, false, false, s);
  };
  // The overlay starts on the first move; moves are sent until the arrow
  // stands at the pointer: its inside, just right of the tip's edge.
  ASSERT_TRUE(wait_until(
      [&] {
        move(200, 150);
        return e2etest::colour_near(pixel(203, 165), rgb, 8);
      },
      60s, 300ms))
      << std::hex << pixel(203, 165) << " want " << rgb << "\n" << host_.logs() << overlay_log();
  EXPECT_TRUE(shows(200 + 34, 150 + 36, 0xFFFFFF));  // the label's white box
  // Under the compositing manager the overlay's clear pixels show the desktop.
  EXPECT_TRUE(e2etest::colour_near(pixel(600, 500), kBackground, 8)) << std::hex << pixel(600, 500);

  // A left-button event: a red mark at the pointer that is gone half a second later.
  move(400, 300);
  client::send_mouse(client::mouse_mask(client::kMouseTypeUp, client::kMouseButtonLeft), 400, 300, false, false, false,
                     false, s);
  // Blended over the desktop: its red rises well above the desktop's.
  ASSERT_TRUE(wait_until([&] { return ((pixel(400 - 6, 300) >> 16) & 0xFF) > ((kBackground >> 16) & 0xFF) + 40; },
                         20s, 1ms))
      << std::hex << pixel(400 - 6, 300);
  EXPECT_TRUE(shows(400 - 6, 300, kBackground, 5s));

  // The peer leaves: the overlay is told to end, and does.
  s.close_and_join();
  EXPECT_TRUE(wait_until([&] { return !has_window(host_.display(), "NorValis whiteboard"); }, 20s)) << host_.logs();
  XCloseDisplay(dpy);
}

// Without a compositing manager nothing blends the overlay's clear pixels:
// the arrow shows in its colour and, around it within its box, the desktop
// shows as it is, not a black box.
TEST_F(WhiteboardE2E, WithoutACompositorTheArrowShowsWithoutABoxAroundIt) {
  Display* dpy = cover_the_screen();
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(shows(600, 500, kBackground));

  client::Session s = open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, {});
  const std::uint32_t rgb = peer_rgb(cfg::Config::get_id() + "Linux");
  ASSERT_TRUE(wait_until(
      [&] {
        client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), 200, 150, false, false, false, false, s);
        return e2etest::colour_near(pixel(203, 165), rgb, 8);
      },
      60s, 300ms))
      << std::hex << pixel(203, 165) << " want " << rgb << "\n" << host_.logs() << overlay_log();
  // Right of the arrow's upper edge and left of its tail, inside the box the
  // arrow fills: the desktop.
  for (const auto& [x, y] : {std::pair{200 + 14, 150 + 4}, std::pair{200 + 2, 150 + 29}, std::pair{200 + 16, 150 + 26}})
    EXPECT_TRUE(e2etest::colour_near(pixel(x, y), kBackground, 8)) << x << "," << y << ": " << std::hex << pixel(x, y);
  EXPECT_TRUE(shows(200 + 34, 150 + 36, 0xFFFFFF));  // the label's white box
  s.close_and_join();
  XCloseDisplay(dpy);
}

}  // namespace
