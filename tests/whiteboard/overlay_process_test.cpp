// `norvalis --whiteboard` on Xvfb, fed over its "_whiteboard" channel as the
// host's client feeds it: what shows on the screen, what a click on it
// reaches, and how it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "clicks.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "whiteboard/server.h"
#include "x11_picture.h"

#include <X11/Xlib.h>
#undef Status

namespace {

using namespace whiteboard;
using testsupport::wait_until;
using vexo_common::async_util::block_on;

// Red 0x33 (51) is far below blue 0x99 (153) here, so the click test's "red exceeds blue by more
// than 40" cannot hold on bare desktop.
constexpr std::uint32_t kBackground = 0x336699;

// Each test gets its own screen, painted desktop, overlay process and channel; the tests then send
// messages and judge the result from screen pixels.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    painter = std::make_unique<e2etest::SolidPainter>(xvfb.display());
    ASSERT_TRUE(painter->ok());
    painter->paint(kBackground);
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = xvfb.display();
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["XDG_SESSION_TYPE"] = "x11";
    overlay = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string(), "--whiteboard"}, o);
    // The overlay needs time to start listening, so connecting is retried until one attempt
    // succeeds, for up to 20 seconds.
    ASSERT_TRUE(wait_until(
        [&] {
          auto c = block_on(io, ipc::connect(1000, kChannelPostfix));
          if (c) conn.emplace(std::move(*c));
          return conn.has_value();
        },
        std::chrono::seconds(20)))
        << overlay->stderr_so_far();
  }

  // The overlay's log, for a failure's message.
  static std::string log_text() {
    return testsupport::read_file(std::string(std::getenv("HOME")) + "/.local/share/logs/NorValis/whiteboard/norvalis_rCURRENT.log");
  }
  // Needs a live conn, which it dereferences unchecked. A failed assertion here returns from this
  // helper, not from the test that called it.
  void send(WhiteboardMessage m) { ASSERT_TRUE(block_on(io, conn->send(ipc::Data(std::move(m)))).ok()); }
  std::uint32_t pixel(int x, int y) {
    auto pic = e2etest::grab_screen(xvfb.display());
    return pic.empty() ? 0xffffffff : pic.at(x, y);
  }
  // The overlay draws in another process some time after a send, so the pixel is polled until it
  // comes within the tolerance of 8 or ten seconds pass.
  bool shows(int x, int y, std::uint32_t rgb) {
    return wait_until([&] { return e2etest::colour_near(pixel(x, y), rgb, 8); }, std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order: the connection goes before the io_context it runs on,
  // and the screen goes last, after the painter and overlay that use it.
  testsupport::Xvfb xvfb;
  std::unique_ptr<e2etest::SolidPainter> painter;
  std::unique_ptr<testsupport::Child> overlay;
  boost::asio::io_context io;
  std::optional<ipc::IpcConnection> conn;
};

TEST_F(Overlay, ArrowsLabelsAndFadingClickMarksShowOverTheDesktop) {
  send({"7-cursor", whiteboard::Cursor{100, 100, 0xff0000ffu, 0, "support"}});
  ASSERT_TRUE(shows(103, 115, 0x0000ff)) << std::hex << pixel(103, 115) << overlay->stderr_so_far() << log_text();  // inside the arrow
  EXPECT_TRUE(shows(100 + 34, 100 + 36, 0xffffff));                       // the label box's left padding
  // Without a compositing manager the rest of the desktop stays visible.
  EXPECT_TRUE(e2etest::colour_near(pixel(600, 600), kBackground, 8)) << std::hex << pixel(600, 600);

  // A press leaves a red mark that is gone half a second later.
  send({"7-cursor", whiteboard::Cursor{300, 300, 0xff0000ffu, 1, "support"}});
  // The mark is translucent, so red is compared with blue instead of matching a fixed colour. The
  // pixel lies left of the click, clear of the arrow, and the mark grows 90 px a second, reaching
  // 10 px after about 111 ms. A failed grab gives equal channels and does not count as red.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::uint32_t p = pixel(300 - 10, 300);
        return ((p >> 16) & 0xff) > (p & 0xff) + 40;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(shows(300 - 10, 300, kBackground));

  // Clear takes the key's arrow away.
  send({"7-cursor", custom_event::Clear{}});
  EXPECT_TRUE(shows(303, 315, kBackground));
}

TEST_F(Overlay, UnderACompositingManagerClearPixelsShowTheDesktop) {
  if (access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed (scripts/install-deps)";
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = xvfb.display();
  testsupport::Child compositor({"/usr/bin/xcompmgr"}, o);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  // The compositing manager paints no root background: a window is the desktop.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = kBackground;
  Window desk = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1280, 800, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(dpy, desk);
  XLowerWindow(dpy, desk);
  XSync(dpy, False);
  const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
  // A compositing manager owns this selection for screen 0; waiting for an owner ensures the arrow
  // is judged with compositing active.
  ASSERT_TRUE(wait_until([&] { return XGetSelectionOwner(dpy, cm) != None; }));
  send({"7-cursor", whiteboard::Cursor{100, 100, 0xff00ff00u, 0, "support"}});
  ASSERT_TRUE(shows(103, 115, 0x00ff00)) << std::hex << pixel(103, 115);
  EXPECT_TRUE(shows(100 + 34, 100 + 36, 0xffffff));
  EXPECT_TRUE(e2etest::colour_near(pixel(600, 600), kBackground, 8)) << std::hex << pixel(600, 600);
  EXPECT_TRUE(e2etest::colour_near(pixel(100 + 20, 100 + 5), kBackground, 8));  // beside the arrow, inside its box
  XCloseDisplay(dpy);
}

TEST_F(Overlay, AClickOnTheArrowReachesTheWindowBelow) {
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x00ff00;
  // The server reports presses to this client just because the mask asks for them; without it the
  // loop below would see no ButtonPress.
  a.event_mask = ButtonPressMask;
  Window below = XCreateWindow(dpy, DefaultRootWindow(dpy), 380, 380, 100, 100, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy, below);
  XSync(dpy, False);
  // The overlay stays above it: its arrow shows over the green window.
  send({"7-cursor", whiteboard::Cursor{400, 400, 0xffff0000u, 0, ""}});
  ASSERT_TRUE(shows(403, 415, 0xff0000));
  ASSERT_TRUE(e2etest::click_at(xvfb.display(), 403, 415));
  EXPECT_TRUE(wait_until([&] {
    // XNextEvent blocks on an empty queue, so XPending guards it and lets wait_until keep its own
    // time limit.
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ButtonPress && e.xbutton.window == below) return true;
    }
    return false;
  }));
  XCloseDisplay(dpy);
}

TEST_F(Overlay, ExitOrTheConnectionsEndEndsTheProcess) {
  for (bool by_exit : {true, false}) {
    SCOPED_TRACE(by_exit);
    // The first pass uses the overlay the fixture started; that one has exited by now, so the
    // second pass starts another on the same screen.
    if (!by_exit) SetUp();
    send({"7-cursor", whiteboard::Cursor{100, 100, 0xff0000ffu, 0, ""}});
    ASSERT_TRUE(shows(103, 115, 0x0000ff));
    if (by_exit) {
      send({"", custom_event::Exit{}});
    } else {
      conn.reset();
    }
    auto result = overlay->wait(std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(shows(103, 115, kBackground));
    // After the Exit pass conn still holds the old connection. Left set, it would make has_value()
    // true in the next SetUp before the new overlay had been reached.
    conn.reset();
  }
}

// Uses no fixture, so no Xvfb is started; the expected error depends on no X server answering at
// :93.
TEST(OverlayStart, WithoutADisplayTheProcessSaysWhyAndFails) {
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = ":93";
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["XDG_SESSION_TYPE"] = "x11";
  auto r = testsupport::run_process({testsupport::build_path("runner/norvalis").string(), "--whiteboard"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to create event loop: cannot open display :93"), std::string::npos) << r.err;
}

}  // namespace
