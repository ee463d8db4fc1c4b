// Capture and encode costs: a 1080p X11 grab with its change check, and the
// convert + VP9 encode pipeline against libvpx alone on the same frames. The
// pipeline's overhead is the ratio of BM_ConvertAndEncodeVp9 to
// BM_LibvpxEncodeVp9Only (run each on its own: two encoders interleaved evict
// each other's reference frames and skew the comparison); BM_PipelineOverLibvpx
// measures both in one run, in alternating blocks of frames, and prints the
// ratio. Every encode benchmark prints the codec thread count it ran with
// (it follows the load average).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include <time.h>
#include <vpx/vp8cx.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <tuple>
#include <cstring>
#include <memory>
#include <span>

#include "scrap/common/capture.h"
#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/vpxcodec.h"
#include "base_tree_compat.h"
#include "scrap/bench_threads.h"
#include "scrap/raw_vpx.h"
#include "synthetic_scene.h"
#include "test_support.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr int kSceneFrames = 8;
constexpr int kFrameMs = 33;  // the pts step: 30 frames per second

testsupport::Xvfb& xvfb() {
  static testsupport::Xvfb server({"1920x1080x24"});
  return server;
}

void paint_root(xcb_connection_t* c, uint32_t pixel) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void fill_area(xcb_connection_t* c, uint32_t pixel) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t r{700, 500, 400, 40};
  xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// arg 0: the screen stays the same (grab, compare, WouldBlock);
// arg 1: the screen changes before every grab (grab, compare, copy);
// arg 2: a 400x40 area changes before every grab (the rows it touches are
// read).
void BM_X11Grab1080p(benchmark::State& state) {
  if (!xvfb().ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  testsupport::ScopedEnv env("DISPLAY", xvfb().display());
  auto displays = scrap::CaptureDisplay::all();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  auto cap = scrap::Capturer::create(std::move((*displays)[0]));
  if (!cap) {
    state.SkipWithError(cap.error().c_str());
    return;
  }
  xcb_connection_t* painter = xcb_connect(xvfb().display().c_str(), nullptr);
  const bool changing = state.range(0) != 0;
  uint32_t colour = 0x102030;
  (void)(*cap)->frame(std::chrono::nanoseconds(0));
  int64_t changed = 0;
  for (auto _ : state) {
    if (changing) {
      state.PauseTiming();
      colour ^= 0x00FF00;
      if (state.range(0) == 2) fill_area(painter, colour);
      else paint_root(painter, colour);
      state.ResumeTiming();
    }
    auto f = (*cap)->frame(std::chrono::nanoseconds(0));
    if (f) ++changed;
    benchmark::DoNotOptimize(f);
  }
  xcb_disconnect(painter);
  state.counters["changed"] = double(changed);
  state.SetLabel(state.range(0) == 2 ? "a small area changing" : changing ? "changing screen" : "unchanged screen");
}
BENCHMARK(BM_X11Grab1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Scenes {
  std::vector<std::vector<uint8_t>> bgra;
  // The rows [first, second) of frame t that differ from frame t - 1 (the
  // frames repeat in a cycle): what the capturer's compare reports with it.
  std::vector<std::pair<uint32_t, uint32_t>> changed;
  Scenes() {
    for (int t = 0; t < kSceneFrames; ++t) bgra.push_back(scene::desktop(W, H, t));
    for (int t = 0; t < kSceneFrames; ++t) {
      const auto& a = bgra[(t + kSceneFrames - 1) % kSceneFrames];
      const auto& b = bgra[t];
      uint32_t top = H, bottom = 0;
      for (uint32_t y = 0; y < H; ++y) {
        if (std::memcmp(a.data() + size_t(y) * W * 4, b.data() + size_t(y) * W * 4, size_t(W) * 4) != 0) {
          top = std::min(top, y);
          bottom = y + 1;
        }
      }
      changed.emplace_back(top, bottom);
    }
  }
};
const Scenes& scenes() {
  static Scenes s;
  return s;
}

// Captured BGRA frames converted and encoded through the encoder front.
void BM_ConvertAndEncodeVp9(benchmark::State& state) {
  auto enc = scrap::codec::Encoder::create(
      scrap::codec::VpxEncoderConfig{W, H, 1.0f, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  std::vector<uint8_t> yuv, mid;
  scrap::convert::RowBands bands(scrap::codec::codec_thread_num(64));
  int64_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& src = scenes().bgra[i % kSceneFrames];
    scrap::PixelBuffer pb{src.data(), src.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
    auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid, &bands);
    auto frame = enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), i * kFrameMs);
    if (frame) {
      for (const auto& f : frame->vp9s().frames()) bytes += int64_t(f.data().size());
    }
    ++i;
  }
  state.counters["fps"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
  state.counters["kbit/s@30fps"] = double(bytes) * 8 / 1000 / (double(i) / 30.0);
  state.counters["load"] = benchthreads::machine_load();
  state.counters["threads"] = double(bands.bands());
}
BENCHMARK(BM_ConvertAndEncodeVp9)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// libvpx driven directly with the settings the encoder front applies (the
// look-ahead aside).
#if defined(NORVALIS_BENCH_DEFAULT_LAG) || defined(NORVALIS_BENCH_BASE)
constexpr unsigned kLagInFrames = 25;  // libvpx's default, for the figures of a tree that kept it
#else
constexpr unsigned kLagInFrames = 0;
#endif
struct RawVp9 {
  vpx_codec_ctx_t ctx{};
  int64_t bytes = 0;
  unsigned threads = scrap::codec::codec_thread_num(64);
  RawVp9() {
    benchvpx::RawVpx setup{true, W, H, 1.0f, threads, {}, {}};
    setup.adjust = [](vpx_codec_enc_cfg_t& cfg) { cfg.g_lag_in_frames = kLagInFrames; };
#ifdef NORVALIS_BENCH_BASE
    setup.controls = {{VP8E_SET_CPUUSED, 7}, {VP9E_SET_ROW_MT, 1}, {VP9E_SET_TILE_COLUMNS, 4}};
#endif
    vpx_codec_enc_cfg_t cfg;
    (void)benchvpx::init(setup, ctx, cfg);
  }
  ~RawVp9() { vpx_codec_destroy(&ctx); }
  void drain() {
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx, &it))
      if (p->kind == VPX_CODEC_CX_FRAME_PKT) bytes += int64_t(p->data.frame.sz);
  }
  void encode(uint8_t* i420, int64_t pts) {
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 64, i420);
    vpx_codec_encode(&ctx, &img, pts, 1, 0, VPX_DL_REALTIME);
    drain();
    vpx_codec_encode(&ctx, nullptr, -1, 1, 0, VPX_DL_REALTIME);
    drain();
  }
};

// The scene frames converted beforehand into the encoder's layout.
std::vector<std::vector<uint8_t>> preconverted(const scrap::codec::YuvFormat& layout) {
  std::vector<std::vector<uint8_t>> yuv(kSceneFrames);
  std::vector<uint8_t> mid;
  for (int t = 0; t < kSceneFrames; ++t) {
    const auto& src = scenes().bgra[t];
    scrap::PixelBuffer pb{src.data(), src.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
    (void)scrap::convert::convert_to_yuv(pb, layout, yuv[t], mid);
  }
  return yuv;
}

// libvpx alone on the same frames, converted beforehand.
void BM_LibvpxEncodeVp9Only(benchmark::State& state) {
  auto probe = scrap::codec::Encoder::create(
      scrap::codec::VpxEncoderConfig{W, H, 1.0f, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
  if (!probe) {
    state.SkipWithError(probe.error().c_str());
    return;
  }
  auto yuv = preconverted(probe->yuv_format());
  RawVp9 raw;
  int64_t i = 0;
  for (auto _ : state) {
    raw.encode(yuv[i % kSceneFrames].data(), i * kFrameMs);
    ++i;
  }
  state.counters["fps"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
  state.counters["kbit/s@30fps"] = double(raw.bytes) * 8 / 1000 / (double(i) / 30.0);
  state.counters["load"] = benchthreads::machine_load();
  state.counters["threads"] = double(raw.threads);
}
BENCHMARK(BM_LibvpxEncodeVp9Only)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Both in one run: each iteration encodes a block of frames with libvpx alone
// (converted beforehand) and the same frames through the pipeline (capture
// buffer with its changed rows, conversion of those rows in row bands,
// encoder front), each on its own encoder.
// Blocks are long enough that each encoder runs warm.
void BM_PipelineOverLibvpx(benchmark::State& state) {
  constexpr int kBlock = 60;
  auto enc = scrap::codec::Encoder::create(
      scrap::codec::VpxEncoderConfig{W, H, 1.0f, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  auto pre = preconverted(enc->yuv_format());
  RawVp9 raw;
  // The argument: the conversion's row bands, 0 for the encoder's thread count.
  scrap::convert::RowBands bands(state.range(0) > 0 ? unsigned(state.range(0)) : raw.threads);
  std::vector<uint8_t> yuv, mid;
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, pipeline{};
  int64_t raw_i = 0, pipe_i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int k = 0; k < kBlock; ++k, ++raw_i) raw.encode(pre[raw_i % kSceneFrames].data(), raw_i * kFrameMs);
    auto t1 = Clock::now();
    for (int k = 0; k < kBlock; ++k, ++pipe_i) {
      const auto& src = scenes().bgra[pipe_i % kSceneFrames];
      scrap::PixelBuffer pb{src.data(), src.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
#ifdef NORVALIS_BENCH_BASE
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid, &bands);
#else
      // As from the capturer: the rows that changed since its previous frame,
      // converted over that frame's conversion.
      std::tie(pb.changed_top, pb.changed_bottom) = scenes().changed[pipe_i % kSceneFrames];
      auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid, &bands, true);
#endif
      benchmark::DoNotOptimize(enc->encode_frame(std::span<const uint8_t>(yuv.data(), *len), pipe_i * kFrameMs));
    }
    auto t2 = Clock::now();
    bare += t1 - t0;
    pipeline += t2 - t1;
  }
  const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / double(raw_i);
  const double pipe_ms = std::chrono::duration<double, std::milli>(pipeline).count() / double(pipe_i);
  state.counters["libvpx_ms/frame"] = bare_ms;
  state.counters["pipeline_ms/frame"] = pipe_ms;
  state.counters["ratio"] = pipe_ms / bare_ms;
  state.counters["load"] = benchthreads::machine_load();
  state.counters["threads"] = double(raw.threads);
  state.counters["bands"] = double(bands.bands());
}
BENCHMARK(BM_PipelineOverLibvpx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The ceiling for a full-screen noise picture at 1080p, 60 frames per second
// and a custom quality of ratio 10: libvpx alone with the encoder's real-time
// settings on new noise every frame. Argument: the maximum quantizer, 0 for
// the one the ratio gives (37), else that value (63, the coarsest, lets the
// rate control fit every frame into the bitrate). Reports the frames that
// came out per second of encoding, the frames dropped by the rate control,
// the encoded size and the CPU time per frame.
void BM_LibvpxNoiseCeiling1080p(benchmark::State& state) {
  constexpr int kFrames = 30, kPtsMs = 16;
  constexpr float kRatio = 10.0f;
  std::vector<std::vector<uint8_t>> yuv(kFrames);
  {
    auto probe = scrap::codec::Encoder::create(
        scrap::codec::VpxEncoderConfig{W, H, kRatio, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
    if (!probe) {
      state.SkipWithError(probe.error().c_str());
      return;
    }
    std::vector<uint8_t> bgra(size_t(W) * H * 4), mid;
    uint32_t seed = 1;
    for (auto& f : yuv) {
      for (auto& b : bgra) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
      scrap::PixelBuffer pb{bgra.data(), bgra.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
      (void)scrap::convert::convert_to_yuv(pb, probe->yuv_format(), f, mid);
    }
  }
  benchvpx::RawVpx setup{true, W, H, kRatio, scrap::codec::codec_thread_num(64), {}, {}};
  if (state.range(0) > 0) setup.adjust = [&](vpx_codec_enc_cfg_t& c) { c.rc_max_quantizer = unsigned(state.range(0)); };
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_ctx_t ctx{};
  if (auto failed = benchvpx::init(setup, ctx, cfg)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  int64_t i = 0, sent = 0, bytes = 0;
  auto drain = [&] {
    bool got = false;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      bytes += int64_t(p->data.frame.sz);
      got = true;
    }
    return got;
  };
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  for (auto _ : state) {
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 64, yuv[i % kFrames].data());
    vpx_codec_encode(&ctx, &img, i * kPtsMs, 1, 0, VPX_DL_REALTIME);
    bool got = drain();
    vpx_codec_encode(&ctx, nullptr, -1, 1, 0, VPX_DL_REALTIME);
    got = drain() || got;
    sent += got;
    ++i;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  vpx_codec_destroy(&ctx);
  const double cpu_ms = double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
  state.counters["sent_fps"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.counters["dropped"] = double(i - sent);
  state.counters["kB/sent frame"] = sent ? double(bytes) / 1000 / double(sent) : 0;
  state.counters["cpu_ms/frame"] = cpu_ms / double(i);
  state.counters["max_q"] = double(cfg.rc_max_quantizer);
  state.counters["load"] = benchthreads::machine_load();
  state.counters["threads"] = double(cfg.g_threads);
}
BENCHMARK(BM_LibvpxNoiseCeiling1080p)->Arg(0)->Arg(63)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(120);

// The ceiling of the noisy scrolling scene of the video service's benchmark
// (a page scrolling 64 rows a frame next to a 320x180 inset of new noise, 60
// frames per second asked, custom quality of ratio 10): libvpx alone, with
// the encoder's real-time settings, on the same kind of frames converted
// beforehand. Arguments: libvpx's thread count (the encoder front takes the
// one `codec_thread_num` gives) and the frame period in ms the timestamps
// step by. Reports the wall time of a frame (median and 90th percentile: the
// least the capture-to-send latency can be), the frames per second that
// leaves, the CPU time and the encoded size per frame.
// The constant bitrate is spread over the frames the timestamps say arrive:
// frames 50 ms apart each get three times the bits of frames 16 ms apart,
// and libvpx's time per frame grows with the bits it codes. An encoder that
// falls behind is thus handed dearer frames and falls further behind; the
// second argument shows how much.
void BM_LibvpxScrollingPageWithVideo1080p(benchmark::State& state) {
  constexpr int kFrames = 60, kRows = 64, kPageW = W - 400;
  const int64_t pts_ms = state.range(1);
  constexpr float kRatio = 10.0f;
  std::vector<std::vector<uint8_t>> yuv(kFrames);
  {
    auto probe = scrap::codec::Encoder::create(
        scrap::codec::VpxEncoderConfig{W, H, kRatio, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
    if (!probe) {
      state.SkipWithError(probe.error().c_str());
      return;
    }
    const auto page = scene::desktop(W, H, 0);
    std::vector<uint8_t> screen = page, mid;
    uint32_t seed = 1;
    for (int f = 0; f < kFrames; ++f) {
      for (int y = 0; y < H; ++y) {
        std::memcpy(&screen[size_t(y) * W * 4], &page[size_t((y + f * kRows) % H) * W * 4], size_t(kPageW) * 4);
      }
      for (int y = 200; y < 380; ++y) {
        for (int x = W - 360; x < W - 40; ++x) {
          uint8_t* px = &screen[(size_t(y) * W + x) * 4];
          seed = seed * 1103515245u + 12345u;
          px[0] = uint8_t(seed >> 24), px[1] = uint8_t(seed >> 16), px[2] = uint8_t(seed >> 8);
        }
      }
      scrap::PixelBuffer pb{screen.data(), screen.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
      (void)scrap::convert::convert_to_yuv(pb, probe->yuv_format(), yuv[f], mid);
    }
  }
  const benchvpx::RawVpx setup{true, W, H, kRatio, unsigned(state.range(0)), {}, {}};
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_ctx_t ctx{};
  if (auto failed = benchvpx::init(setup, ctx, cfg)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> wall;
  int64_t i = 0, sent = 0;
  size_t bytes = 0;
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  for (auto _ : state) {
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 64, yuv[i % kFrames].data());
    const auto t0 = Clock::now();
    bool got = false;
    for (const vpx_image_t* in : {static_cast<const vpx_image_t*>(&img), static_cast<const vpx_image_t*>(nullptr)}) {
      vpx_codec_encode(&ctx, in, in ? i * pts_ms : -1, 1, 0, VPX_DL_REALTIME);
      vpx_codec_iter_t it = nullptr;
      while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx, &it)) {
        if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        got = true;
        bytes += p->data.frame.sz;
      }
    }
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    sent += got;
    ++i;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  vpx_codec_destroy(&ctx);
  double total = 0;
  for (double w : wall) total += w;
  std::sort(wall.begin(), wall.end());
  state.counters["wall_p50_ms"] = wall[wall.size() / 2];
  state.counters["wall_p90_ms"] = wall[wall.size() * 9 / 10];
  state.counters["fps_ceiling"] = double(sent) * 1000.0 / total;
  state.counters["kB/frame"] = sent ? double(bytes) / 1000 / double(sent) : 0;
  state.counters["cpu_ms/frame"] =
      (double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6) / double(i);
  state.counters["dropped"] = double(i - sent);
  state.counters["load"] = benchthreads::machine_load();
  state.counters["threads"] = double(cfg.g_threads);
}
BENCHMARK(BM_LibvpxScrollingPageWithVideo1080p)
    ->Args({1, 16})
    ->Args({2, 16})
    ->Args({4, 16})
    ->Args({8, 16})
    ->Args({4, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(180);

// Creating a 1080p VP9 encoder and its first (key) frame: what a viewer
// waits for at the start of a session after the capture.
void BM_CreateEncoderAndFirstFrame1080p(benchmark::State& state) {
  auto probe = scrap::codec::Encoder::create(
      scrap::codec::VpxEncoderConfig{W, H, 1.0f, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
  if (!probe) {
    state.SkipWithError(probe.error().c_str());
    return;
  }
  auto yuv = preconverted(probe->yuv_format());
  using Clock = std::chrono::steady_clock;
  Clock::duration create{}, first{};
  double faults = 0, resident = 0;
  // Resident bytes of this process.
  auto rss = [] {
    std::ifstream in("/proc/self/statm");
    double total = 0, pages = 0;
    in >> total >> pages;
    return pages * double(sysconf(_SC_PAGESIZE));
  };
  for (auto _ : state) {
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const double rss0 = rss();
    auto t0 = Clock::now();
    auto enc = scrap::codec::Encoder::create(
        scrap::codec::VpxEncoderConfig{W, H, 1.0f, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
    auto t1 = Clock::now();
    getrusage(RUSAGE_SELF, &r1);
    resident += rss() - rss0;
    faults += double(r1.ru_minflt - r0.ru_minflt);
    benchmark::DoNotOptimize(enc->encode_frame(std::span<const uint8_t>(yuv[0].data(), yuv[0].size()), 0));
    auto t2 = Clock::now();
    create += t1 - t0;
    first += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["create_ms"] = std::chrono::duration<double, std::milli>(create).count() / n;
  state.counters["first_frame_ms"] = std::chrono::duration<double, std::milli>(first).count() / n;
  state.counters["create_page_faults"] = faults / n;
  state.counters["create_resident_mb"] = resident / n / double(1 << 20);
  state.counters["load"] = benchthreads::machine_load();
  state.counters["threads"] = double(scrap::codec::codec_thread_num(64));
}
BENCHMARK(BM_CreateEncoderAndFirstFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Conversion alone, for the share it takes of the pipeline; the argument is
// the number of row bands (threads).
void BM_ConvertBgraToI420_1080p(benchmark::State& state) {
  scrap::codec::YuvFormat layout{scrap::Pixfmt::I420, W, H, {1920, 960, 960, 1920}, 1920u * 1080, 1920u * 1080 * 5 / 4};
  std::vector<uint8_t> yuv, mid;
  scrap::convert::RowBands bands(unsigned(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    const auto& src = scenes().bgra[i++ % kSceneFrames];
    scrap::PixelBuffer pb{src.data(), src.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
    benchmark::DoNotOptimize(scrap::convert::convert_to_yuv(pb, layout, yuv, mid, &bands));
  }
}
BENCHMARK(BM_ConvertBgraToI420_1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchthreads::run_benchmarks(argc, argv); }
