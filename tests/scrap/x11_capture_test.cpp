// X11 capture against a real Xvfb server with two screens of different depth.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "scrap/common/capture.h"
#include "scrap/x11/capture.h"
#include "test_support.h"

// Xlib last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using scrap::CaptureDisplay;
using scrap::Capturer;
using scrap::Pixfmt;
using scrap::x11::X11Capturer;
using scrap::x11::X11Display;
using vexo_common::ErrorKind;

class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testsupport::Xvfb({"320x200x24", "256x160x16"});
    ASSERT_TRUE(xvfb_->ok());
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { env_.emplace("DISPLAY", xvfb_->display()); }

  // Paints the whole root window of a screen in one colour, the way a tiny
  // X client (xsetroot -solid) does, and waits until the server has done it.
  static void paint_root(int screen, uint8_t r, uint8_t g, uint8_t b) {
    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    uint32_t pixel = it.data->root_depth == 16 ? uint32_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3))
                                                : uint32_t(r << 16 | g << 8 | b);
    xcb_change_window_attributes(c, it.data->root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, it.data->root, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }

  static testsupport::Xvfb* xvfb_;
  std::optional<testsupport::ScopedEnv> env_;
};
testsupport::Xvfb* X11CaptureTest::xvfb_ = nullptr;

TEST_F(X11CaptureTest, ListsMonitorsOfEveryScreenInOrder) {
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  const auto& a = (*all)[0];
  const auto& b = (*all)[1];
  EXPECT_EQ(a.x(), 0);
  EXPECT_EQ(a.y(), 0);
  EXPECT_EQ(a.width(), 320u);
  EXPECT_EQ(a.height(), 200u);
  EXPECT_EQ(a.pixfmt(), Pixfmt::BGRA);
  EXPECT_EQ(b.width(), 256u);
  EXPECT_EQ(b.height(), 160u);
  EXPECT_EQ(b.pixfmt(), Pixfmt::RGB565LE);
  EXPECT_NE(a.as<X11Display>()->root, b.as<X11Display>()->root);
}

TEST_F(X11CaptureTest, FrameShowsColourAndUnchangedScreenWouldBlock) {
  for (int screen : {0, 1}) {
    SCOPED_TRACE(screen);
    auto all = CaptureDisplay::all();
    ASSERT_TRUE(all);
    auto cap = Capturer::create(std::move((*all)[screen]));
    ASSERT_TRUE(cap) << cap.error();

    paint_root(screen, 255, 0, 0);
    auto f = (*cap)->frame(std::chrono::milliseconds(0));
    ASSERT_TRUE(f) << f.error();
    const bool is16 = f->pixfmt == Pixfmt::RGB565LE;
    const size_t bpp = is16 ? 2 : 4;
    EXPECT_EQ(f->strides.size(), 1u);
    EXPECT_EQ(f->strides[0], f->width * bpp);
    EXPECT_EQ(f->size, f->strides[0] * f->height);
    auto pixel = [&](const scrap::PixelBuffer& pb, uint32_t x, uint32_t y) {
      uint32_t v = 0;
      std::memcpy(&v, pb.data + y * pb.strides[0] + x * bpp, bpp);
      return is16 ? v : (v & 0xFFFFFF);
    };
    const uint32_t red = is16 ? 0xF800 : 0xFF0000;
    EXPECT_EQ(pixel(*f, 0, 0), red);
    EXPECT_EQ(pixel(*f, f->width - 1, f->height - 1), red);

    auto again = (*cap)->frame(std::chrono::milliseconds(0));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.kind(), ErrorKind::WouldBlock);

    paint_root(screen, 0, 0, 255);
    auto blue = (*cap)->frame(std::chrono::milliseconds(0));
    ASSERT_TRUE(blue) << blue.error();
    EXPECT_EQ(pixel(*blue, 10, 10), is16 ? 0x001Fu : 0x0000FFu);
    EXPECT_EQ(pixel(*f, 10, 10), red) << "a frame given out stays as it was through the next grab";
  }
}

TEST_F(X11CaptureTest, SegmentIsPrivateAndMarkedForRemoval) {
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all);
  auto cap = Capturer::create(std::move((*all)[0]));
  ASSERT_TRUE(cap);
  int id = dynamic_cast<const X11Capturer&>(**cap).shm_id();
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);
  EXPECT_EQ(ds.shm_nattch, 2u);  // this process and the X server
  cap->reset();
  // Gone with the last detach; the X server detaches when it handles the
  // request, which may come a moment after ours.
  EXPECT_TRUE(testsupport::wait_until([&] { return shmctl(id, IPC_STAT, &ds) == -1; }, std::chrono::seconds(10)));
}

TEST_F(X11CaptureTest, OutOfBoundsGrabIsAnErrorNotAnUnchangedScreen) {
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all);
  CaptureDisplay d = std::move((*all)[0]);
  d.as<X11Display>()->rect.x = 300;  // reaches 280 pixels past the right edge
  auto cap = Capturer::create(std::move(d));
  ASSERT_TRUE(cap) << cap.error();
  for (int i = 0; i < 2; ++i) {
    auto f = (*cap)->frame(std::chrono::milliseconds(0));
    ASSERT_FALSE(f);
    EXPECT_NE(f.kind(), ErrorKind::WouldBlock);
    EXPECT_NE(f.error().find("X11 image request"), std::string::npos) << f.error();
  }
}

// An X server without RandR still offers its screen, whole.
// With damage notification only the areas drawn on are compared: a small
// change is seen, with the rows it spans, and a drawing that leaves the
// pixels as they were is not.
TEST_F(X11CaptureTest, DrawnAreasDecideWhetherTheFrameChanged) {
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all);
  auto cap = Capturer::create(std::move((*all)[0]));
  ASSERT_TRUE(cap) << cap.error();
  auto* x11 = dynamic_cast<X11Capturer*>(cap->get());
  ASSERT_NE(x11, nullptr);
  EXPECT_TRUE(x11->tracks_damage()) << "Xvfb has the DAMAGE extension";
  paint_root(0, 0, 0, 0);
  {
    auto first = (*cap)->frame(std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->changed_top, 0u) << "the first frame is new everywhere";
    EXPECT_GE(first->changed_bottom, first->height);
  }
  auto fill = [&](uint32_t pixel) {
    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t r{300, 190, 3, 2};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  };
  struct Step {
    uint32_t pixel;
    bool changed;
  };
  for (const Step& step : {Step{0x00FF00, true}, Step{0x00FF00, false}, Step{0x0000FF, true}, Step{0x0000FF, false}}) {
    SCOPED_TRACE(step.pixel);
    fill(step.pixel);
    auto f = (*cap)->frame(std::chrono::milliseconds(0));
    ASSERT_EQ(f.ok(), step.changed) << (f ? std::string() : f.error());
    if (!f) {
      EXPECT_EQ(f.kind(), ErrorKind::WouldBlock);
      continue;
    }
    uint32_t v = 0;
    std::memcpy(&v, f->data + 191 * f->strides[0] + 301 * 4, 4);
    EXPECT_EQ(v & 0xFFFFFF, step.pixel);
    EXPECT_EQ(f->changed_top, 190u);
    EXPECT_EQ(f->changed_bottom, 192u);
    auto still = (*cap)->frame(std::chrono::milliseconds(0));
    EXPECT_EQ(still.kind(), ErrorKind::WouldBlock) << "nothing drawn since";
  }
}

// Reading only the rows drawn on gives the picture a whole read gives, step
// after step: the two segments the grabs alternate between each lag behind
// in rows the other frame changed, which a read of the new damage alone
// would miss.
TEST_F(X11CaptureTest, DamagedRowsReadGiveTheWholeReadsPicture) {
  for (int screen : {0, 1}) {
    SCOPED_TRACE(screen);
    paint_root(screen, 20, 40, 60);
    auto open = [&](bool damage) {
      std::optional<testsupport::ScopedEnv> off;
      if (!damage) off.emplace("NORVALIS_X11_NO_DAMAGE", "1");
      auto all = CaptureDisplay::all();
      EXPECT_TRUE(all);
      auto cap = Capturer::create(std::move((*all)[screen]));
      EXPECT_TRUE(cap) << cap.error();
      return std::move(cap.value());
    };
    auto banded = open(true);
    auto whole = open(false);
    ASSERT_TRUE(dynamic_cast<X11Capturer&>(*banded).tracks_damage());
    ASSERT_FALSE(dynamic_cast<X11Capturer&>(*whole).tracks_damage());

    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, 0, nullptr);
    auto fill = [&](uint32_t pixel, std::vector<xcb_rectangle_t> rects) {
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
      xcb_poly_fill_rectangle(c, root, gc, uint32_t(rects.size()), rects.data());
    };
    struct Step {
      const char* what;
      std::function<void()> draw;
    };
    const std::vector<Step> steps = {
        {"a small area near the top", [&] { fill(0x00FF00, {{5, 10, 40, 10}}); }},
        {"another near the bottom", [&] { fill(0xFF0000, {{100, 140, 20, 12}}); }},
        {"two areas far apart at once", [&] { fill(0x0000FF, {{0, 2, 7, 3}, {200, 150, 30, 9}}); }},
        {"the same pixels again", [&] { fill(0x0000FF, {{0, 2, 7, 3}, {200, 150, 30, 9}}); }},
        {"a scroll of a band", [&] { xcb_copy_area(c, root, root, gc, 0, 30, 0, 20, 256, 100); }},
        {"rows a gap apart", [&] { fill(0xFFFF00, {{10, 60, 5, 1}, {10, 70, 5, 1}}); }},
        {"the last row", [&] { fill(0x00FFFF, {{0, 159, 256, 1}}); }},
        {"nothing", [] {}},
        {"the first area again", [&] { fill(0x123456, {{5, 10, 40, 10}}); }},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.draw();
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      auto a = banded->frame(std::chrono::milliseconds(0));
      auto b = whole->frame(std::chrono::milliseconds(0));
      ASSERT_EQ(a.ok(), b.ok()) << a.error() << " / " << b.error();
      if (!a) {
        EXPECT_EQ(a.kind(), ErrorKind::WouldBlock);
        EXPECT_EQ(b.kind(), ErrorKind::WouldBlock);
        continue;
      }
      ASSERT_EQ(a->size, b->size);
      EXPECT_EQ(std::memcmp(a->data, b->data, a->size), 0);
    }
    xcb_disconnect(c);
  }
}

// While another client draws, every frame's changed rows hold every row in
// which it differs from the frame before: what is drawn after the capturer
// took the damage and before its grab lands in the rows it reads (the rows
// of the damage and those its segment lags behind in) without being in that
// damage, and a row it gives out changed without saying so is never
// converted, since the next frame finds it unchanged.
TEST_F(X11CaptureTest, ChangedRowsHoldWhatWasDrawnDuringTheGrab) {
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all);
  auto cap = Capturer::create(std::move((*all)[0]));
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(dynamic_cast<X11Capturer&>(**cap).tracks_damage());
  paint_root(0, 0, 0, 0);
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    // Short bands far apart, so that a frame's changed rows span most of
    // the screen and the next grab reads them all.
    for (uint32_t step = 0; !stop; ++step) {
      const uint32_t pixel = (step * 2654435761u) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
      const xcb_rectangle_t r{int16_t((step * 37) % 280), int16_t((step * 71) % 196), 40, 4};
      xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
      // Now and then a round trip, so that the server's queue stays short.
      if (step % 64 == 0) free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      else xcb_flush(c);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  });
  std::vector<uint8_t> before;
  std::size_t frames = 0, missed = 0;
  for (int i = 0; i < 200000 && frames < 300 && missed == 0; ++i) {
    auto f = (*cap)->frame(std::chrono::milliseconds(0));
    if (!f) {
      ASSERT_EQ(f.kind(), ErrorKind::WouldBlock) << f.error();
      continue;
    }
    const std::size_t stride = f->strides[0];
    if (!before.empty()) {
      for (uint32_t row = 0; row < f->height; ++row) {
        const bool differs = std::memcmp(f->data + row * stride, before.data() + row * stride, stride) != 0;
        if (differs && (row < f->changed_top || row >= f->changed_bottom)) {
          ADD_FAILURE() << "row " << row << " changed outside the rows [" << f->changed_top << ", "
                        << f->changed_bottom << ") of frame " << frames;
          ++missed;
          break;
        }
      }
    }
    before.assign(f->data, f->data + f->size);
    ++frames;
  }
  stop = true;
  painter.join();
  EXPECT_TRUE(missed > 0 || frames == 300u) << "the painter kept the screen changing";
}

// A capture with a time-out waits for the next drawing and returns it, so a
// change on a still screen is sent when it is drawn, not a frame period later.
TEST_F(X11CaptureTest, CaptureWaitsWithinItsTimeOutForADrawing) {
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all);
  auto cap = Capturer::create(std::move((*all)[0]));
  ASSERT_TRUE(cap) << cap.error();
  paint_root(0, 0, 0, 0);
  ASSERT_TRUE((*cap)->frame(std::chrono::milliseconds(0)));
  ASSERT_EQ((*cap)->frame(std::chrono::milliseconds(0)).kind(), ErrorKind::WouldBlock);
  std::thread painter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    paint_root(0, 0, 255, 0);
  });
  auto f = (*cap)->frame(std::chrono::seconds(20));
  painter.join();
  ASSERT_TRUE(f) << f.error();
  uint32_t v = 0;
  std::memcpy(&v, f->data + 5 * f->strides[0] + 5 * 4, 4);
  EXPECT_EQ(v & 0xFFFFFF, 0x00FF00u);
}

// A frame period waited out on the drawings: what is drawn meanwhile is
// taken as it comes and is in the next frame, once; a period with nothing
// drawn is waited out whole. Before the first frame, and without damage
// tracking, the caller sleeps instead.
TEST_F(X11CaptureTest, DrawingsWhileTheFrameTimeIsWaitedForAreInTheNextFrame) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  auto all = CaptureDisplay::all();
  ASSERT_TRUE(all);
  auto cap = Capturer::create(std::move((*all)[0]));
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_FALSE((*cap)->wait_frame_time(10ms)) << "the first frame is read whole";
  paint_root(0, 0, 0, 0);
  ASSERT_TRUE((*cap)->frame(0ms));
  ASSERT_EQ((*cap)->frame(0ms).kind(), ErrorKind::WouldBlock);

  Clock::time_point start = Clock::now();
  auto moved = (*cap)->wait_frame_time(50ms);
  ASSERT_TRUE(moved);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_GE(*moved, 0ns);
  EXPECT_EQ((*cap)->frame(0ms).kind(), ErrorKind::WouldBlock);

  std::thread painter([] {
    std::this_thread::sleep_for(10ms);
    paint_root(0, 0, 255, 0);
  });
  start = Clock::now();
  moved = (*cap)->wait_frame_time(200ms);
  painter.join();
  ASSERT_TRUE(moved);
  EXPECT_GE(Clock::now() - start, 200ms - scrap::x11::DrawingPhase::kMaxShift);
  auto f = (*cap)->frame(0ms);
  ASSERT_TRUE(f) << f.error();
  uint32_t v = 0;
  std::memcpy(&v, f->data + 5 * f->strides[0] + 5 * 4, 4);
  EXPECT_EQ(v & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ((*cap)->frame(0ms).kind(), ErrorKind::WouldBlock) << "the drawing is taken once";

  testsupport::ScopedEnv no_damage("NORVALIS_X11_NO_DAMAGE", "1");
  auto again = CaptureDisplay::all();
  ASSERT_TRUE(again);
  auto plain = Capturer::create(std::move((*again)[0]));
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE((*plain)->frame(0ms));
  EXPECT_FALSE((*plain)->wait_frame_time(10ms));
}

// The watch lists the displays on its first look, answers "unchanged"
// without asking the server while no event came, and lists them again when
// told to (a monitor a client defines raises no event).
TEST_F(X11CaptureTest, DisplayWatchListsAgainOnlyWhenNotifiedOrAsked) {
  auto watch = scrap::DisplayWatch::open();
  ASSERT_TRUE(watch) << watch.error();
  auto first = (*watch)->changed();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ((*first)->size(), 2u);
  auto again = (*watch)->changed();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->has_value()) << "an unchanged layout is not listed again";

  // Another client splits the first screen into two monitors.
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = RootWindow(dpy, 0);
  auto set_monitor = [&](const char* name, int x) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
    m->name = XInternAtom(dpy, name, False);
    m->x = x;
    m->width = 160;
    m->height = 200;
    m->mwidth = 160;
    m->mheight = 200;
    XRRSetMonitor(dpy, root, m);
    XRRFreeMonitors(m);
  };
  set_monitor("LEFT", 0);
  set_monitor("RIGHT", 160);
  XSync(dpy, False);
  auto unasked = (*watch)->changed();
  ASSERT_TRUE(unasked) << unasked.error();
  EXPECT_FALSE(unasked->has_value()) << "a client's monitor raises no event";
  auto relisted = (*watch)->changed(true);
  ASSERT_TRUE(relisted) << relisted.error();
  std::optional<std::vector<CaptureDisplay>> listed = std::move(*relisted);
  for (const char* name : {"LEFT", "RIGHT"}) XRRDeleteMonitor(dpy, root, XInternAtom(dpy, name, False));
  XCloseDisplay(dpy);
  ASSERT_TRUE(listed);
  std::vector<std::uint32_t> widths;
  for (const auto& d : *listed) widths.push_back(d.width());
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{160, 160, 320, 256})) << "the two new monitors, then the output's own";
}

TEST(X11CaptureNoRandr, WholeScreenIsOneDisplay) {
  std::string display;
  std::unique_ptr<testsupport::Child> server;
  for (int n = 400 + getpid() % 300, tries = 0; tries < 20 && !server; ++n, ++tries) {
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (access(sock.c_str(), F_OK) == 0 || access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
      continue;
    auto child = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/bin/Xvfb", ":" + std::to_string(n), "-nolisten", "tcp", "-extension", "RANDR", "-screen", "0",
        "200x100x24"});
    if (testsupport::wait_until([&] { return access(sock.c_str(), F_OK) == 0 || !child->running(); }) &&
        child->running()) {
      display = ":" + std::to_string(n);
      server = std::move(child);
    }
  }
  ASSERT_TRUE(server) << "no Xvfb without RandR";
  testsupport::ScopedEnv env("DISPLAY", display);
  std::vector<CaptureDisplay> all;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto r = CaptureDisplay::all();
    if (r) all = std::move(r.value());
    return r.ok();
  }));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].width(), 200u);
  EXPECT_EQ(all[0].height(), 100u);
  EXPECT_TRUE(all[0].is_primary());
  auto cap = Capturer::create(std::move(all[0]));
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_TRUE((*cap)->frame(std::chrono::milliseconds(0)));
  server->signal(SIGTERM);
  server->wait();
}

// The video service warns before capturing when the server's shared-memory
// extension is missing; asking must not spoil the connection the displays
// share (a request to an absent extension would close it).
TEST(X11CaptureShm, AMissingExtensionIsNamedAndTheConnectionStaysUsable) {
  for (const auto& [options, problem] :
       {std::pair{std::vector<std::string>{}, std::optional<std::string>{}},
        std::pair{std::vector<std::string>{"-extension", "MIT-SHM"}, std::optional<std::string>{"UnsupportedExtension"}}}) {
    SCOPED_TRACE(options.empty() ? "with MIT-SHM" : "without MIT-SHM");
    testsupport::Xvfb xvfb({"64x48x24"}, options);
    ASSERT_TRUE(xvfb.ok());
    testsupport::ScopedEnv env("DISPLAY", xvfb.display());
    auto all = CaptureDisplay::all();
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    const auto* x = (*all)[0].as<X11Display>();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(scrap::x11::shm_extension_problem(*x), problem);
    EXPECT_EQ(xcb_connection_has_error(x->server->connection()), 0);
    EXPECT_EQ(Capturer::create(std::move((*all)[0])).ok(), !problem.has_value());
  }
}

TEST(X11CaptureNoServer, UnreachableServerIsConnectionRefused) {
  testsupport::ScopedEnv env("DISPLAY", ":59999");
  auto all = CaptureDisplay::all();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.kind(), ErrorKind::ConnectionRefused);
}

}  // namespace
