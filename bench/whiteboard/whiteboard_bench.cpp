// What a busy overlay frame costs beside an empty one: 1920 x 1080, four
// labelled pointers and ten click marks of different ages, against the same
// window with nothing on it. A frame is what the overlay does on each
// redraw: clear, draw, put the whole image with XShmPutImage to an Xvfb
// screen and wait until the server has read it. The "ratio" counter of
// BM_BusyFrame is its time over the empty frame's, the two drawn in turn in
// the same run, each into its own window.
//
// Argument "compositor": 1 runs xcompmgr on the screen, so the transparent
// window is put and shown whole; 0 runs none, so the overlay cuts its
// window's shape to what each frame drew and the server puts only that (an
// empty frame then puts nothing, and the ratio says little). Frames are
// paced 16 ms apart, as the overlay paces them. BM_BusyFrameInMemory is the
// busy frame's drawing alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "whiteboard/draw.h"
#include "whiteboard/x11_overlay.h"

// After the project's headers: Xlib's macros would rename their names.
#include <X11/Xlib.h>
#undef Status

namespace {

using namespace whiteboard;
using namespace whiteboard::linux;

constexpr std::uint32_t kW = 1920, kH = 1080;

const FontFace* face() {
  static auto f = load_font_face();
  return f ? f->get() : nullptr;
}

testsupport::Xvfb& xvfb() {
  static testsupport::Xvfb server({"1920x1080x24"});
  return server;
}

Display* display() {
  static Display* dpy = xvfb().ok() ? XOpenDisplay(xvfb().display().c_str()) : nullptr;
  return dpy;
}

// xcompmgr on the bench's screen while it lives, once it owns the
// compositing manager's selection.
struct Compositor {
  explicit Compositor(bool wanted) {
    if (!wanted || !display() || access("/usr/bin/xcompmgr", X_OK) != 0) return;
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = xvfb().display();
    child = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/xcompmgr"}, o);
    const Atom cm = XInternAtom(display(), "_NET_WM_CM_S0", False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (XGetSelectionOwner(display(), cm) == None) {
      if (std::chrono::steady_clock::now() > deadline || !child->running()) {
        child.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Compositor() {
    if (!child) return;
    child.reset();
    // Gone before the next benchmark's windows are made.
    const Atom cm = XInternAtom(display(), "_NET_WM_CM_S0", False);
    while (XGetSelectionOwner(display(), cm) != None) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::unique_ptr<testsupport::Child> child;
};

// Where a frame goes: a window on the Xvfb screen or plain memory.
struct Target {
  explicit Target(bool window) {
    if (!window) {
      px.resize(std::size_t(kW) * kH);
      auto c = Canvas::wrap({reinterpret_cast<std::uint8_t*>(px.data()), kW, kH, kW * 4});
      if (c) canvas = std::make_unique<Canvas>(std::move(*c));
      return;
    }
    if (!display()) return;
    auto w = X11Overlay::create(display(), {0, 0, kW, kH}, true);
    if (w) overlay = std::move(*w);
  }
  bool ok() const { return overlay || canvas; }
  std::unique_ptr<X11Overlay> overlay;
  std::vector<std::uint32_t> px;
  std::unique_ptr<Canvas> canvas;
};

struct Scene {
  explicit Scene(bool busy, bool window) : target(window) {
    if (!busy) return;
    for (int i = 0; i < 4; ++i) {
      state.cursors[std::to_string(i) + "-cursor"] =
          whiteboard::Cursor{float(200 + 400 * i), float(300 + 100 * i), 0xff2060c0u + std::uint32_t(i), 0, "support " + std::to_string(i)};
    }
    for (int i = 0; i < 10; ++i) state.clicks.push_back({clock.now() - std::chrono::milliseconds(40 * i + 20), float(150 * i + 100), 700});
  }
  double draw_once() {
    // The marks keep their ages: the clock does not move between frames.
    clicks = state.clicks;
    const auto start = std::chrono::steady_clock::now();
    if (target.overlay) {
      auto st = target.overlay->draw(state, face(), clock, {});
      benchmark::DoNotOptimize(st);
    } else {
      benchmark::DoNotOptimize(draw_frame(*target.canvas, state, face(), clock, {}));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::swap(state.clicks, clicks);
    return s;
  }
  vexo_common::ManualClock clock;
  OverlayState state;
  std::vector<ClickMark> clicks;
  Target target;
};

void BM_BusyFrame(benchmark::State& st) {
  Compositor compositor(st.range(0) == 1);
  if (st.range(0) == 1 && !compositor.child) {
    st.SkipWithError("xcompmgr did not start (scripts/install-deps)");
    return;
  }
  Scene busy(true, true), empty(false, true);
  if (!busy.target.ok() || !empty.target.ok()) {
    st.SkipWithError("no overlay window on Xvfb");
    return;
  }
  // Frames come at the overlay's own pace: the server (and a compositing
  // manager) finish with one before the next is drawn, as they do on screen.
  auto next = std::chrono::steady_clock::now();
  const auto pace = [&] {
    std::this_thread::sleep_until(next);
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(16);
  };
  double busy_s = 0, empty_s = 0;
  for (auto _ : st) {
    pace();
    const double b = busy.draw_once();
    pace();
    empty_s += empty.draw_once();
    busy_s += b;
    st.SetIterationTime(b);
  }
  st.counters["empty_ms"] = benchmark::Counter(empty_s * 1e3 / double(st.iterations()));
  st.counters["ratio"] = empty_s > 0 ? busy_s / empty_s : 0;
}

void BM_BusyFrameInMemory(benchmark::State& st) {
  Scene busy(true, false);
  if (!busy.target.ok()) {
    st.SkipWithError("no canvas");
    return;
  }
  for (auto _ : st) st.SetIterationTime(busy.draw_once());
}

BENCHMARK(BM_BusyFrame)->ArgName("compositor")->Arg(1)->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusyFrameInMemory)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
