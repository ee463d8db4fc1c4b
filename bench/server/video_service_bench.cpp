// The video service end to end at 1080p with VP9: a real Xvfb screen whose
// picture changes all the time (a moving window over a desktop), one viewer
// that passes every frame on at once. Reported per run:
//   fps            frames the viewer received per second of real time
//   latency_*_ms   capture to send: from the capture of a frame (the run's
//                  start plus the frame's timestamp) to its arrival in the
//                  viewer's queue
//   cpu_ms/frame   CPU time of the process per frame (capture, conversion,
//                  encoding and sending; the X server's own work is not in it)
// The argument is the frame rate the viewer asks for: 30 is the default, 120
// shows what the pipeline can do when the pacing does not hold it back.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "message.pb.h"
#include "server/video_qos.h"
#include "server/video_service.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "video_test_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A window-sized block that moves and changes colour every few milliseconds
// over a desktop picture.
class MovingWindow {
 public:
  explicit MovingWindow(const std::string& display) {
    videotest::put_root_image(display, scene::desktop(W, H, 0), W, H);
    auto paint = [gc = xcb_gcontext_t(0), fg = uint32_t(0x336699)](xcb_connection_t* c, int step) mutable {
      xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      if (gc == 0) {
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, s->root, XCB_GC_FOREGROUND, &fg);
      }
      fg = (fg * 1103515245u + 12345u) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
      const xcb_rectangle_t r{int16_t((step * 13) % (W - 640)), int16_t((step * 7) % (H - 400)), 640, 400};
      xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };
    loop_.emplace(display, 4ms, std::move(paint));
  }

 private:
  std::optional<videotest::PaintLoop> loop_;
};

struct Received {
  Clock::time_point at;
  int64_t pts = 0;
};

void BM_VideoService1080pVp9(benchmark::State& state) {
  testsupport::Xvfb xvfb({"1920x1080x24"});
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  testsupport::ScopedEnv env("DISPLAY", xvfb.display());
  MovingWindow window(xvfb.display());

  constexpr int32_t kViewer = 7001;
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_open(kViewer);
    q.value.user_custom_fps(kViewer, int32_t(state.range(0)));
    for (int i = 0; i < 20; ++i) q.value.user_network_delay(kViewer, 20);
  }

  vexo_common::Channel<Received> arrivals;
  server::ConnHandle viewer;
  viewer.id = kViewer;
  viewer.tx = [](server::SharedMessage) {};
  viewer.tx_video = [&](server::SharedMessage msg) {
    if (!msg->has_video_frame() || !msg->video_frame().has_vp9s() || msg->video_frame().vp9s().frames_size() == 0)
      return;
    const auto now = Clock::now();
    arrivals.send({now, msg->video_frame().vp9s().frames(0).pts()});
    server::video_service::notify_video_frame_fetched_by_display(server::video_service::VideoSource::Monitor, 0,
                                                                 kViewer, now);
  };

  // The run's start, for the capture instants: noted when the run logs its
  // initial quality, just before its frame loop.
  std::atomic<int64_t> run_start_ns{0};
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view msg) {
    if (msg.starts_with("initial quality")) run_start_ns = Clock::now().time_since_epoch().count();
  });
  auto service = server::video_service::new_video_service(
      false, 0, {vexo_common::system_clock(), [](const std::string&) { return std::string(); }});
  service->on_subscribe(viewer);
  auto next_frame = [&] { return arrivals.receive_for(*vexo_common::system_clock(), 30s); };
  // Warm-up: past the key frame and the first second's rate cap.
  if (!next_frame()) {
    vexo_common::log::set_capture_hook({});
    service->join();
    state.SkipWithError("no frame arrived");
    return;
  }
  vexo_common::log::set_capture_hook({});
  std::this_thread::sleep_for(1500ms);
  (void)arrivals.drain();

  std::vector<Received> frames;
  const double cpu0 = process_cpu_ms();
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto f = next_frame();
    if (!f) {
      state.SkipWithError("frames stopped");
      break;
    }
    frames.push_back(*f);
  }
  const auto t1 = Clock::now();
  const double cpu1 = process_cpu_ms();
  service->join();
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_close(kViewer);
  }

  if (frames.empty()) return;
  const Clock::time_point run_start{Clock::duration(run_start_ns.load())};
  std::vector<double> latency;
  for (const auto& f : frames) {
    const auto captured = run_start + std::chrono::milliseconds(f.pts);
    latency.push_back(std::chrono::duration<double, std::milli>(f.at - captured).count());
  }
  std::sort(latency.begin(), latency.end());
  double sum = 0;
  for (double l : latency) sum += l;
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  state.counters["fps"] = double(frames.size()) / secs;
  state.counters["latency_mean_ms"] = sum / double(latency.size());
  state.counters["latency_p50_ms"] = latency[latency.size() / 2];
  state.counters["latency_p95_ms"] = latency[latency.size() * 95 / 100];
  state.counters["cpu_ms/frame"] = (cpu1 - cpu0) / double(frames.size());
  state.SetLabel("1080p VP9, one viewer, changing screen");
}
BENCHMARK(BM_VideoService1080pVp9)->Arg(30)->Arg(120)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
