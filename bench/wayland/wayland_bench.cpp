// 1080p screen-cast frames through the PipeWire recorder against a bare
// `pipewiresrc ! appsink` on the same stream, in one run.
//
// A private PipeWire daemon carries one 1920x1080 BGRx source at 60 frames a
// second (`videotestsrc` moving its picture 8 pixels a frame, so every frame
// differs and none is dropped as unchanged). The source takes one consumer at a time, so the two
// take turns on it, bare, recorder, bare, recorder, each linked afresh and
// measured for the same time after a warm-up; the turns spread a change of
// the machine's load over both. The recorder is `PipeWireRecorder::capture`
// (conversion, copy and the unchanged-frame test); the bare pipeline only
// takes each sample. Reported: frames a second of each, their ratio, and the
// CPU time of the pulling thread per frame, with the load average.
//
// Usage: bench_wayland [seconds per turn, default 5] [WxH, default 1920x1080]
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "pipewire_feed.h"
#include "test_support.h"
#include "scrap/wayland/pipewire.h"
#include "scrap/wayland/portal.h"
#include "scrap/wayland/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Turn {
  long frames = 0;
  double seconds = 0, cpu = 0;
};

// Pulls for one second of warm-up, then counts new frames for `seconds`.
Turn measure(int seconds, const std::function<bool()>& pull) {
  const auto warm = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < warm) pull();
  Turn t;
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (pull()) ++t.frames;
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu = thread_cpu_seconds() - cpu0;
  return t;
}

// Every consumer of this process names its port alike: the last one's must
// be gone before a new one can be told apart.
void wait_for_no_consumer(testsupport::PipeWireFeed& feed) {
  testsupport::wait_until([&] { return feed.inputs().empty(); }, std::chrono::seconds(30));
}

bool bare_turn(testsupport::PipeWireFeed& feed, int seconds, Turn& out) {
  wait_for_no_consumer(feed);
  char launch[256];
  std::snprintf(launch, sizeof launch,
                "pipewiresrc fd=%d path=%u always-copy=true ! appsink name=sink sync=false drop=true max-buffers=1",
                feed.connect(), feed.node());
  GError* e = nullptr;
  GstElement* pipeline = gst_parse_launch(launch, &e);
  if (!pipeline) {
    std::fprintf(stderr, "bare pipeline: %s\n", e ? e->message : "?");
    return false;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  const auto before = feed.inputs();
  bool linked = false;
  std::thread linker([&] { linked = feed.link_new_inputs(before); });
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  linker.join();
  if (linked) {
    out = measure(seconds, [&] {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
      if (!s) return false;
      gst_sample_unref(s);
      return true;
    });
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  if (!linked) std::fprintf(stderr, "could not link the bare pipeline\n");
  return linked;
}

bool recorder_turn(testsupport::PipeWireFeed& feed, int seconds, Turn& out) {
  wait_for_no_consumer(feed);
  scrap::wayland::PipewireCapturable c;
  c.fd = feed.connect();
  c.path = feed.node();
  const auto before = feed.inputs();
  bool linked = false;
  std::thread linker([&] { linked = feed.link_new_inputs(before); });
  auto recorder = scrap::wayland::PipeWireRecorder::create(std::move(c));
  linker.join();
  if (!linked || !recorder.ok()) {
    std::fprintf(stderr, "could not link the recorder: %s\n", recorder.ok() ? "" : recorder.error().c_str());
    return false;
  }
  out = measure(seconds, [&] {
    auto f = (*recorder)->capture(1000);
    return f.ok() && std::holds_alternative<scrap::wayland::Frame>(*f);
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int width = 1920, height = 1080;
  if (argc > 2) std::sscanf(argv[2], "%dx%d", &width, &height);
  if (!scrap::wayland::portal::init_media_framework().ok()) {
    std::fprintf(stderr, "GStreamer is not available\n");
    return 1;
  }
  // No host server here: the recorder does not wait to confirm PLAYING.
  scrap::wayland::SERVER_PROCESS_PROBE().store(2);
  // Each turn gets a daemon and a source of its own: at 1080p the test
  // source does not always serve a second consumer after the first left.
  auto turn = [&](bool (*run)(testsupport::PipeWireFeed&, int, Turn&), Turn& out) {
    testsupport::PipeWireFeed feed(testsupport::PipeWireFeed::Picture{width, height, 60, "smpte", 0, 8});
    if (!feed.ok()) {
      std::fprintf(stderr, "no PipeWire feed: %s\n", feed.why().c_str());
      return false;
    }
    return run(feed, seconds, out);
  };
  const std::string load_before = load_average();
  Turn bare, recorder;
  for (int round = 0; round < 2; ++round) {
    Turn b, r;
    if (!turn(bare_turn, b) || !turn(recorder_turn, r)) return 1;
    std::printf("  turn %d: bare %.2f frames/s, recorder %.2f frames/s\n", round + 1,
                static_cast<double>(b.frames) / b.seconds, static_cast<double>(r.frames) / r.seconds);
    bare.frames += b.frames, bare.seconds += b.seconds, bare.cpu += b.cpu;
    recorder.frames += r.frames, recorder.seconds += r.seconds, recorder.cpu += r.cpu;
  }
  const double bare_fps = static_cast<double>(bare.frames) / bare.seconds;
  const double recorder_fps = static_cast<double>(recorder.frames) / recorder.seconds;
  std::printf("%dx%d BGRx at 60/s, %d s a turn (load %s before, %s after)\n", width, height, seconds, load_before.c_str(),
              load_average().c_str());
  std::printf("  bare pipewiresrc ! appsink  %7.2f frames/s  %6.2f ms CPU/frame (pulling thread)\n", bare_fps,
              bare.frames ? 1000.0 * bare.cpu / static_cast<double>(bare.frames) : 0.0);
  std::printf("  PipeWireRecorder::capture   %7.2f frames/s  %6.2f ms CPU/frame (pulling thread)\n", recorder_fps,
              recorder.frames ? 1000.0 * recorder.cpu / static_cast<double>(recorder.frames) : 0.0);
  std::printf("  recorder / bare             %7.3f\n", bare_fps > 0 ? recorder_fps / bare_fps : 0.0);
  return 0;
}
