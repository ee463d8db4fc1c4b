// The X11 sides of the cursor and window focus services on a real X server
// (Xvfb): the XFixes cursor reader and the focused-window query through
// libxdo; and the window focus pass on a given display list.
#include <gtest/gtest.h>

#include <thread>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "server/services/cursor_service.h"
#include "server/services/window_focus_service.h"
#include "test_support.h"
// Xlib defines Status and other short names as macros: after the project headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cs = server::cursor_service;
namespace wf = server::window_focus;
using server::ServiceCore;

namespace {

jqb::DisplayInfo display(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  jqb::DisplayInfo d;
  d.set_x(x);
  d.set_y(y);
  d.set_width(w);
  d.set_height(h);
  return d;
}

// A test X server with one client connection of the test's own.
struct XServer {
  testsupport::Xvfb x{{"320x240x24"}};
  Display* d = nullptr;
  XServer() {
    if (x.ok()) d = XOpenDisplay(x.display().c_str());
  }
  ~XServer() {
    if (d) XCloseDisplay(d);
  }
  Window window(int x0, int y0, unsigned w, unsigned h) {
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x0, y0, w, h, 0, 0, 0);
    XMapRaised(d, win);
    XSync(d, False);
    return win;
  }
  // What a window manager announces: it keeps _NET_ACTIVE_WINDOW, set to `active`.
  void set_active(Window active) {
    const Window root = DefaultRootWindow(d);
    Atom supported = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&supported), 1);
    XChangeProperty(d, root, supported, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
    XSync(d, False);
  }
};

}  // namespace

TEST(CursorX11Source, ReadsTheCursorOfTheWindowUnderThePointer) {
  testsupport::Xvfb x({"320x240x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  const Window root = DefaultRootWindow(d);
  const Window win = XCreateSimpleWindow(d, root, 0, 0, 320, 240, 0, 0, 0);
  XMapRaised(d, win);
  // An 8x8 opaque red square with its hot spot at (3, 4).
  const char ones[8] = {char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF)};
  Pixmap bits = XCreateBitmapFromData(d, win, ones, 8, 8);
  XColor red{0, 0xFFFF, 0, 0, DoRed | DoGreen | DoBlue, 0}, black{};
  Cursor cur = XCreatePixmapCursor(d, bits, bits, &red, &black, 3, 4);
  XDefineCursor(d, win, cur);
  XWarpPointer(d, None, win, 0, 0, 0, 0, 100, 100);
  XSync(d, False);

  // The reader opens the default display, on its own thread.
  testsupport::ScopedEnv display("DISPLAY", x.display());
  std::optional<std::uint64_t> h;
  auto shape = vexo_common::Result<cs::CursorPixels>(vexo_common::Err("not read"));
  std::thread([&] {
    cs::X11CursorSource src;
    for (int i = 0; i < 100 && !h; ++i) {
      h = src.current();
      if (h) shape = src.shape(*h);
    }
  }).join();
  ASSERT_TRUE(h);
  ASSERT_TRUE(shape) << shape.err().text;
  EXPECT_EQ(shape->width, 8);
  EXPECT_EQ(shape->height, 8);
  EXPECT_EQ(shape->hotx, 3);
  EXPECT_EQ(shape->hoty, 4);
  std::string red_px;
  for (int i = 0; i < 64; ++i) red_px += std::string("\xFF\x00\x00\xFF", 4);
  EXPECT_EQ(shape->rgba, red_px);
  XFreeCursor(d, cur);
  XFreePixmap(d, bits);
  XCloseDisplay(d);
}

TEST(WindowFocus, QueryReadsTheActiveWindowAndAbsorbsAVanishedOne) {
  XServer xs;
  if (!xs.d) GTEST_SKIP() << "no Xvfb";
  const Window win = xs.window(200, 50, 40, 30);
  const Window gone = xs.window(0, 0, 10, 10);
  XDestroyWindow(xs.d, gone);
  XSync(xs.d, False);
  testsupport::ScopedEnv env("DISPLAY", xs.x.display());

  std::optional<wf::WindowRect> found, vanished;
  std::thread([&] {
    // This thread's libxdo context is made on its first query.
    xs.set_active(win);
    found = wf::query_active_window();
    // The focus names a window that no longer exists: the X error stays
    // inside the query (Xlib's default handler would end the process).
    xs.set_active(gone);
    vanished = wf::query_active_window();
  }).join();
  ASSERT_TRUE(found) << "libxdo or its window calls are missing";
  EXPECT_EQ(found->x, 200);
  EXPECT_EQ(found->y, 50);
  EXPECT_EQ(found->width, 40u);
  EXPECT_EQ(found->height, 30u);
  EXPECT_FALSE(vanished);
}

TEST(WindowFocus, CentreDecidesTheDisplayAndOnlyChangesAreSent) {
  const std::vector<jqb::DisplayInfo> two = {display(0, 0, 100, 100), display(100, 0, 100, 100)};
  struct Case {
    wf::WindowRect w;
    std::optional<std::int32_t> idx;
  };
  const std::vector<Case> cases = {
      {{10, 10, 20, 20}, 0},
      {{60, 10, 60, 20}, 0},              // straddles both: its centre (90, 20) is on the left one
      {{70, 10, 61, 20}, 1},              // centre x 100 (half rounded down): the right one's left edge
      {{-300, -300, 10, 10}, std::nullopt},
      {{190, 90, 21, 21}, std::nullopt},  // centre (200, 100): past both right and bottom edges
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(wf::display_of(two, cases[i].w), cases[i].idx) << i;

  auto core = std::make_shared<ServiceCore>(wf::NAME, false);
  std::vector<std::int32_t> sent;
  core->on_subscribe(
      testsupport::conn_handle(5, [&](server::SharedMessage m) { sent.push_back(m->misc().follow_current_display()); }));
  int queries = 0;
  std::optional<wf::WindowRect> focused;
  auto query = [&] {
    ++queries;
    return focused;
  };
  wf::WindowFocusState st;  // 0 at start
  auto on = [&](std::int32_t x) { focused = wf::WindowRect{x, 10, 20, 20}; };

  wf::run(core, st, {display(0, 0, 100, 100)}, query);  // one display: nothing asked
  EXPECT_EQ(queries, 0);
  for (std::int32_t x : {10, 150, 160, 10, 10, 150}) {
    on(x);
    wf::run(core, st, two, query);
  }
  focused.reset();  // the query failed: no change
  wf::run(core, st, two, query);
  EXPECT_EQ(sent, (std::vector<std::int32_t>{1, 0, 1}));

  // After the last subscriber left, the first display found is only noted.
  st.display_idx = -1;
  sent.clear();
  on(10);
  wf::run(core, st, two, query);
  on(150);
  wf::run(core, st, two, query);
  EXPECT_EQ(sent, (std::vector<std::int32_t>{1}));
}

// The reader asks for the image only when the X server reports a change of
// the displayed cursor: a new shape must still reach it, and a still one
// keeps its serial.
TEST(CursorX11Source, ReaderFollowsShapeChangesReportedByTheServer) {
  XServer xs;
  if (!xs.d) GTEST_SKIP() << "no Xvfb";
  const Window win = xs.window(0, 0, 320, 240);
  XWarpPointer(xs.d, None, win, 0, 0, 0, 0, 50, 50);
  auto make_cursor = [&](int size, int hot) {
    const std::string ones(size * size / 8 + 8, char(0xFF));
    Pixmap bits = XCreateBitmapFromData(xs.d, win, ones.data(), size, size);
    XColor white{0, 0xFFFF, 0xFFFF, 0xFFFF, DoRed | DoGreen | DoBlue, 0}, black{};
    Cursor c = XCreatePixmapCursor(xs.d, bits, bits, &white, &black, hot, hot);
    XFreePixmap(xs.d, bits);
    return c;
  };
  const Cursor first = make_cursor(8, 1), second = make_cursor(16, 5);
  XDefineCursor(xs.d, win, first);
  XSync(xs.d, False);

  testsupport::ScopedEnv display("DISPLAY", xs.x.display());
  std::thread([&] {
    scrap::x11::CursorReader reader;
    // The shape the reader sees, once it has settled on `width`.
    auto read_until = [&](int width) -> std::optional<scrap::x11::CursorImage> {
      for (int i = 0; i < 200; ++i) {
        auto img = reader.read();
        if (img && img->width == width) return img;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::nullopt;
    };
    const auto a = read_until(8);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hotx, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.read()->serial, a->serial) << "a still cursor keeps its serial";

    XDefineCursor(xs.d, win, second);
    XSync(xs.d, False);
    const auto b = read_until(16);
    ASSERT_TRUE(b) << "the changed shape was not read";
    EXPECT_NE(b->serial, a->serial);
    EXPECT_EQ(b->hotx, 5);

    XDefineCursor(xs.d, win, first);
    XSync(xs.d, False);
    const auto back = read_until(8);
    ASSERT_TRUE(back) << "the shape changed back was not read";
    EXPECT_EQ(back->hotx, 1);
  }).join();
  XFreeCursor(xs.d, first);
  XFreeCursor(xs.d, second);
}
