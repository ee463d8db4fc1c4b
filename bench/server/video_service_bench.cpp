// The video service end to end at 1080p with VP9: a real Xvfb screen whose
// picture changes all the time, one viewer that passes every frame on at
// once. Reported per run:
//   fps            frames the viewer received per second of real time
//   kB/s           encoded bytes the viewer received per second
//   latency_*_ms   capture to send: from the capture of a frame (the run's
//                  start plus the frame's timestamp) to its arrival in the
//                  viewer's queue
//   cpu_ms/frame   CPU time of the process per frame (capture, conversion,
//                  encoding and sending; the X server's own work is not in it)
//   threads        the codec thread count of the run's encoder: it follows the
//                  load when the encoder is made, so it is taken just before
//                  the run starts (pin it with NORVALIS_BENCH_LOAD)
//   load_start     the one-minute load at that moment
// Arguments: the frame rate the viewer asks for, the custom quality ratio
// times 100 it asks for (0: none, the balanced default), and the scene: 0 a
// window moving over a desktop, 1 a page scrolling with a noisy band coming
// in at the bottom (within a second the whole screen is moving noise, which
// no bitrate of the quality range carries at a high frame rate: the encoder
// goes over the bitrate rather than drop frames), 2 a page scrolling next to a
// small noisy video. The viewer's wishes go through the same option path as a
// peer's login options.
// BM_StillScreen1080p: one viewer of a still 1080p screen, the CPU share of
// the process over 10 s after the first picture.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "scrap/common/codec.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "base_tree_compat.h"
#include "scrap/bench_threads.h"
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

// A page that scrolls 16 rows every few milliseconds; the rows coming in at
// the bottom are new noise each time.
class ScrollingNoise {
 public:
  explicit ScrollingNoise(const std::string& display) {
    videotest::put_root_image(display, scene::desktop(W, H, 0), W, H);
    auto paint = [gc = xcb_gcontext_t(0), seed = uint32_t(1), band = std::vector<uint8_t>(size_t(W) * 16 * 4)](
                     xcb_connection_t* c, int) mutable {
      xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      if (gc == 0) {
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, s->root, 0, nullptr);
      }
      xcb_copy_area(c, s->root, s->root, gc, 0, 16, 0, 0, W, H - 16);
      for (size_t i = 0; i < band.size(); i += 4) {
        seed = seed * 1103515245u + 12345u;
        band[i] = uint8_t(seed >> 24), band[i + 1] = uint8_t(seed >> 16), band[i + 2] = uint8_t(seed >> 8);
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, W, 16, 0, H - 16, 0, 24, uint32_t(band.size()),
                    band.data());
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };
    loop_.emplace(display, 4ms, std::move(paint));
  }

 private:
  std::optional<videotest::PaintLoop> loop_;
};

// A page that scrolls 16 rows every few milliseconds next to a sidebar that
// plays a small noisy video (320x180, new noise each time): the rows coming
// in at the bottom of the page are the page's own picture again, so the page
// is text-like content in motion and only the inset is noise.
class ScrollingPageWithVideo {
 public:
  explicit ScrollingPageWithVideo(const std::string& display) {
    auto page = scene::desktop(W, H, 0);
    videotest::put_root_image(display, page, W, H);
    constexpr int kPageW = W - 400, kRows = 16, kVw = 320, kVh = 180;
    auto paint = [gc = xcb_gcontext_t(0), seed = uint32_t(1), page = std::move(page),
                  band = std::vector<uint8_t>(size_t(kPageW) * kRows * 4),
                  video = std::vector<uint8_t>(size_t(kVw) * kVh * 4)](xcb_connection_t* c, int step) mutable {
      xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      if (gc == 0) {
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, s->root, 0, nullptr);
      }
      xcb_copy_area(c, s->root, s->root, gc, 0, kRows, 0, 0, kPageW, H - kRows);
      const int src_row = (step * kRows) % H;
      for (int r = 0; r < kRows; ++r) {
        std::memcpy(band.data() + size_t(r) * kPageW * 4, page.data() + size_t((src_row + r) % H) * W * 4,
                    size_t(kPageW) * 4);
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kPageW, kRows, 0, H - kRows, 0, 24,
                    uint32_t(band.size()), band.data());
      for (size_t i = 0; i < video.size(); i += 4) {
        seed = seed * 1103515245u + 12345u;
        video[i] = uint8_t(seed >> 24), video[i + 1] = uint8_t(seed >> 16), video[i + 2] = uint8_t(seed >> 8);
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kVw, kVh, W - 360, 200, 0, 24, uint32_t(video.size()),
                    video.data());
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
  size_t bytes = 0;
};

void BM_VideoService1080pVp9(benchmark::State& state) {
  testsupport::Xvfb xvfb({"1920x1080x24"});
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  testsupport::ScopedEnv env("DISPLAY", xvfb.display());
  std::optional<MovingWindow> window;
  std::optional<ScrollingNoise> scroll;
  std::optional<ScrollingPageWithVideo> page;
  if (state.range(2) == 1) scroll.emplace(xvfb.display());
  else if (state.range(2) == 2) page.emplace(xvfb.display());
  else window.emplace(xvfb.display());

  constexpr int32_t kViewer = 7001;
  {
    jqb::OptionMessage wishes;
    wishes.set_custom_fps(int32_t(state.range(0)));
    // The custom quality's ratio is (value >> 8) * 2 / 100.
    if (state.range(1) > 0) wishes.set_custom_image_quality(int32_t(state.range(1) / 2) << 8);
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_open(kViewer);
    server::video_qos::apply_user_options(q.value, kViewer, wishes);
    for (int i = 0; i < 20; ++i) q.value.user_network_delay(kViewer, 20);
  }

  vexo_common::Channel<Received> arrivals;
  const server::ConnHandle viewer = testsupport::conn_handle(kViewer, {}, [&](server::SharedMessage msg) {
    if (!msg->has_video_frame() || !msg->video_frame().has_vp9s() || msg->video_frame().vp9s().frames_size() == 0)
      return;
    const auto now = Clock::now();
    size_t bytes = 0;
    for (const auto& f : msg->video_frame().vp9s().frames()) bytes += f.data().size();
    arrivals.send({now, msg->video_frame().vp9s().frames(0).pts(), bytes});
    server::video_service::notify_video_frame_fetched_by_display(server::video_service::VideoSource::Monitor, 0,
                                                                 kViewer, now);
  });

  // The run's start, for the capture instants: noted when the run logs its
  // initial quality, just before its frame loop.
  std::atomic<int64_t> run_start_ns{0};
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view msg) {
    if (msg.starts_with("initial quality")) run_start_ns = Clock::now().time_since_epoch().count();
  });
  // The encoder takes its thread count from the load of the moment it is
  // made, at the run's start: a count read after the run can differ.
  const double load_start = benchthreads::machine_load();
  const double threads = double(scrap::codec::codec_thread_num(64));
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
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.bytes;
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  state.counters["fps"] = double(frames.size()) / secs;
  state.counters["kB/s"] = double(bytes) / 1000 / secs;
  state.counters["load"] = benchthreads::machine_load();
  state.counters["load_start"] = load_start;
  state.counters["threads"] = threads;
  state.counters["latency_mean_ms"] = sum / double(latency.size());
  state.counters["latency_p50_ms"] = latency[latency.size() / 2];
  state.counters["latency_p95_ms"] = latency[latency.size() * 95 / 100];
  state.counters["cpu_ms/frame"] = (cpu1 - cpu0) / double(frames.size());
  static const char* const kScenes[] = {"1080p VP9, one viewer, moving window",
                                        "1080p VP9, one viewer, scrolling page turning into noise",
                                        "1080p VP9, one viewer, scrolling page next to a noisy video"};
  state.SetLabel(kScenes[state.range(2)]);
}
BENCHMARK(BM_VideoService1080pVp9)
    ->Args({30, 0, 0})
    ->Args({120, 0, 0})
    ->Args({60, 0, 1})
    ->Args({60, 0, 2})
    ->Args({60, 1000, 1})
    ->Args({60, 1000, 2})
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One viewer of a still screen: after the first picture (and the refreshes
// of the still picture that follow it), what the video service costs.
void BM_StillScreen1080p(benchmark::State& state) {
  testsupport::Xvfb xvfb({"1920x1080x24"});
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  testsupport::ScopedEnv env("DISPLAY", xvfb.display());
  videotest::put_root_image(xvfb.display(), scene::desktop(W, H, 0), W, H);
  constexpr int32_t kViewer = 7002;
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_open(kViewer);
    for (int i = 0; i < 20; ++i) q.value.user_network_delay(kViewer, 20);
  }
  vexo_common::Channel<int> pictures;
  const server::ConnHandle viewer = testsupport::conn_handle(kViewer, {}, [&](server::SharedMessage msg) {
    if (!msg->has_video_frame()) return;
    pictures.send(1);
    server::video_service::notify_video_frame_fetched_by_display(server::video_service::VideoSource::Monitor, 0,
                                                                 kViewer, Clock::now());
  });
  auto service = server::video_service::new_video_service(
      false, 0, {vexo_common::system_clock(), [](const std::string&) { return std::string(); }});
  service->on_subscribe(viewer);
  if (!pictures.receive_for(*vexo_common::system_clock(), 30s)) {
    service->join();
    state.SkipWithError("no picture arrived");
    return;
  }
  // Past the refreshes of the still picture (at most 100 attempts, 10 a second).
  std::this_thread::sleep_for(12s);
  double cpu_share = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_ms();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpu_share = (process_cpu_ms() - cpu0) / wall * 100.0;
  }
  state.counters["cpu_%"] = cpu_share;
  state.counters["rss_mb"] = rss_mb();
  service->join();
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_close(kViewer);
  }
  state.SetLabel("1080p still screen, one viewer");
}
BENCHMARK(BM_StillScreen1080p)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchthreads::run_benchmarks(argc, argv); }
