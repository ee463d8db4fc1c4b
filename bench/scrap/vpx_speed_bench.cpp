// The libvpx real-time speed settings at 1080p: encode time per frame (p50,
// p90) and the picture's PSNR against its source, for the settings the
// encoder front applies now and for the earlier ones, on three scenes: a
// desktop with a moving window, the host's encode-speed picture (scrolling
// text and a square of noise) and the glass-to-glass bench's busy scene (a
// panning texture under moving boxes).
//   bench_scrap --benchmark_filter=VpxSpeed
//   VPX_BENCH_QUALITY=0.67 bench_scrap ...   (the balanced default's ratio)
//   VPX_BENCH_THREADS_AFTER=3 bench_scrap ...  (the threads set after the key frame, as a
//                                               running encoder's configuration change)
// Arguments: codec (8, 9), scene (0 desktop, 1 scroll, 2 pan), settings
// (0 earlier: VP9 with its loop filter at every ratio, 1 current), threads
// (0: what the settings give: codec_thread_num for the earlier ones,
// vpx_encoder_threads for the current ones). cpu_ms is the process's CPU
// time a frame during the encode calls: what the host's CPU figure is made of.
// decode_p50_ms is the viewer's side: the frame's decode, rows in parallel
// for VP9 as the viewer's decoder does, on VPX_BENCH_DECODE_THREADS threads
// (4 by default).
// Pin it with taskset to compare core counts; compare within one sitting.
#include <benchmark/benchmark.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include <time.h>

#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/vpxcodec.h"
#include "scrap/raw_vpx.h"
#include "synthetic_scene.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kFrames = 60;
constexpr int kFrameMs = 33;

// The bench's busy texture: colour waves, fine noise, a grid and panels of
// dots, larger than the screen so that it can pan.
std::vector<uint8_t> pan_texture(int w, int h) {
  std::vector<uint8_t> img(size_t(w) * h * 4);
  std::minstd_rand rng(7);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int n = noise(rng);
      uint8_t* p = img.data() + (size_t(y) * w + x) * 4;
      const double r = 128 + 100 * std::sin(x / 53.0 + 0.7 * std::sin(y / 97.0));
      const double g = 128 + 100 * std::sin(y / 41.0 + x / 131.0);
      const double b = 128 + 100 * std::sin((x + 2 * y) / 71.0);
      p[0] = uint8_t(std::clamp(b + n, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(g + n, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(r + n, 0.0, 255.0));
      p[3] = 255;
      if (y % 64 == 0) p[0] = p[1] = p[2] = 250;
      if (x % 64 == 0) p[0] = p[1] = p[2] = 20;
    }
  }
  std::uniform_real_distribution<double> unit(0, 1);
  for (int k = 0; k < 40; ++k) {
    const int px = int(unit(rng) * (w - 300)), py = int(unit(rng) * (h - 120));
    for (int y = 0; y < 120; y += 2) {
      for (int x = 0; x < 300; x += 2) {
        const uint8_t v = unit(rng) < 0.25 ? 30 : 235;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            uint8_t* p = img.data() + (size_t(py + y + dy) * w + px + x + dx) * 4;
            p[0] = p[1] = p[2] = v;
          }
        }
      }
    }
  }
  return img;
}

std::vector<uint8_t> pan_frame(const std::vector<uint8_t>& tex, int tw, int k) {
  std::vector<uint8_t> img(size_t(kW) * kH * 4);
  const int ox = (k * 7) % 512, oy = (k * 3) % 256;
  for (int y = 0; y < kH; ++y) {
    std::memcpy(img.data() + size_t(y) * kW * 4, tex.data() + (size_t(y + oy) * tw + ox) * 4, size_t(kW) * 4);
  }
  for (int j = 0; j < 6; ++j) {
    const double ph = k * 0.05 + j;
    const uint32_t c = uint32_t(127 + 127 * std::sin(ph)) << 16 | uint32_t(127 + 127 * std::sin(ph * 1.3 + 2)) << 8 |
                       uint32_t(127 + 127 * std::sin(ph * 0.7 + 4));
    const int bx = int((kW - 260) * (0.5 + 0.5 * std::sin(k * 0.021 * (j + 1) + j)));
    const int by = int((kH - 180) * (0.5 + 0.5 * std::sin(k * 0.017 * (j + 2) + 2 * j)));
    scene::fill_rect(img, kW, kH, bx, by, 260, 180, c);
  }
  return img;
}

// The scroll scene: the host's encode-speed picture, drawn in BGRA grey
// with the noise square in colour.
std::vector<uint8_t> scroll_frame(int k, std::minstd_rand& rng) {
  std::vector<uint8_t> img(size_t(kW) * kH * 4, 255);
  const uint32_t scroll = uint32_t(k) * 24;
  for (uint32_t y = 0; y < uint32_t(kH); ++y) {
    const uint32_t py = y + scroll;
    for (uint32_t x = 0; x < uint32_t(kW); ++x) {
      const bool ink = ((py / 2) % 9 < 2 && (x / 5 + py / 18) % 7 != 0) || (x % 97 < 2);
      const uint8_t v = ink ? uint8_t(30 + (x * 7 + py) % 40) : uint8_t(200 + (py / 30) % 40);
      uint8_t* p = img.data() + (size_t(y) * kW + x) * 4;
      p[0] = p[1] = p[2] = v;
    }
  }
  const int side = kH / 3;
  const int x0 = std::min(kW - side, k * kW / 20 % (kW - side)), y0 = std::min(kH - side, k * kH / 20 % (kH - side));
  std::uniform_int_distribution<int> noise(0, 255);
  for (int y = y0; y < y0 + side; ++y) {
    for (int x = x0; x < x0 + side; ++x) {
      uint8_t* p = img.data() + (size_t(y) * kW + x) * 4;
      p[0] = uint8_t(noise(rng));
      p[1] = uint8_t(noise(rng));
      p[2] = uint8_t(noise(rng));
    }
  }
  return img;
}

// Every scene's frames in the encoder's I420 layout, made once.
struct SceneFrames {
  scrap::codec::YuvFormat layout;
  std::vector<std::vector<uint8_t>> yuv[3];
};
const SceneFrames& scenes() {
  static const SceneFrames s = [] {
    SceneFrames out;
    auto probe = scrap::vpxcodec::VpxEncoder::create(
        scrap::codec::VpxEncoderConfig{kW, kH, 1.0f, scrap::codec::VpxCodec::VP9, std::nullopt}, false);
    out.layout = (*probe)->yuv_format();
    const int tw = kW + 512, th = kH + 256;
    const auto tex = pan_texture(tw, th);
    std::minstd_rand rng(12345);
    std::vector<uint8_t> mid;
    for (int k = 0; k < kFrames; ++k) {
      std::vector<uint8_t> bgra[3] = {scene::desktop(kW, kH, k), scroll_frame(k, rng), pan_frame(tex, tw, k)};
      for (int s = 0; s < 3; ++s) {
        scrap::PixelBuffer pb{bgra[s].data(), bgra[s].size(), kW, kH, {size_t(kW) * 4}, scrap::Pixfmt::BGRA};
        std::vector<uint8_t> yuv;
        (void)scrap::convert::convert_to_yuv(pb, out.layout, yuv, mid);
        out.yuv[s].push_back(std::move(yuv));
      }
    }
    return out;
  }();
  return s;
}

double plane_sse(const uint8_t* a, const uint8_t* b, size_t stride_a, size_t stride_b, unsigned w, unsigned h) {
  double sse = 0;
  for (unsigned y = 0; y < h; ++y) {
    const uint8_t* ra = a + y * stride_a;
    const uint8_t* rb = b + y * stride_b;
    for (unsigned x = 0; x < w; ++x) {
      const double d = double(ra[x]) - double(rb[x]);
      sse += d * d;
    }
  }
  return sse;
}

void BM_VpxSpeed(benchmark::State& state) {
  const bool vp9 = state.range(0) == 9;
  const int scene_index = int(state.range(1));
  const bool current = state.range(2) == 1;
  const uint32_t threads =
      state.range(3) > 0 ? uint32_t(state.range(3))
      : current          ? scrap::codec::vpx_encoder_threads(vp9, scrap::vpxcodec::vp9_encoder_tile_columns(kW))
                         : scrap::codec::codec_thread_num(64);
  const SceneFrames& sc = scenes();
  const auto& frames = sc.yuv[scene_index];

  // VPX_BENCH_QUALITY=ratio: the quality ratio (1 by default; the balanced
  // default is 0.67). Below 1 the frames after the key frame may go up to
  // the coarsest quantizer, as the encoder front lets them.
  const char* ratio_text = std::getenv("VPX_BENCH_QUALITY");
  const float ratio = ratio_text ? std::strtof(ratio_text, nullptr) : 1.0f;
  if (!(ratio > 0 && ratio <= 2)) {
    state.SkipWithError("VPX_BENCH_QUALITY: a ratio above 0, at most 2");
    return;
  }
  benchvpx::RawVpx setup{vp9, kW, kH, ratio, threads, {}, {}};
  if (!current) {
    // Before the loop filter was left off below a ratio of 1.
    setup.controls = vp9 ? std::vector<std::pair<int, int>>{{VP8E_SET_CPUUSED, 9}, {VP9E_SET_ROW_MT, 1}, {VP9E_SET_TILE_COLUMNS, 4}}
                         : std::vector<std::pair<int, int>>{{VP8E_SET_CPUUSED, 16}};
  }
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_ctx_t enc{};
  if (auto failed = benchvpx::init(setup, enc, cfg)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  // VPX_BENCH_CONTROLS="id=value,...": more controls on top, to try settings out.
  if (const char* extra = std::getenv("VPX_BENCH_CONTROLS")) {
    std::string list = extra;
    for (size_t pos = 0; pos < list.size();) {
      const size_t end = std::min(list.find(',', pos), list.size());
      const std::string item = list.substr(pos, end - pos);
      if (const size_t eq = item.find('='); eq != std::string::npos) {
        vpx_codec_control_(&enc, std::atoi(item.c_str()), std::atoi(item.c_str() + eq + 1));
      }
      pos = end + 1;
    }
  }
  vpx_codec_ctx_t dec{};
  vpx_codec_dec_cfg_t dcfg{};
  const char* decode_threads = std::getenv("VPX_BENCH_DECODE_THREADS");
  const int asked_decode_threads = decode_threads ? std::atoi(decode_threads) : 0;
  dcfg.threads = asked_decode_threads > 0 ? unsigned(asked_decode_threads) : 4u;
  vpx_codec_dec_init(&dec, vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), &dcfg, 0);
  if (vp9) vpx_codec_control_(&dec, VP9D_SET_ROW_MT, 1);
  std::vector<double> decode_ms;

  std::vector<double> ms;
  // The process's CPU time during the encode calls only: the decoder's
  // threads are idle then.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  };
  double cpu_ms = 0;
  double sse = 0, samples = 0;
  int64_t bytes = 0;
  int k = 0;
  for (auto _ : state) {
    const auto& yuv = frames[size_t(k) % frames.size()];
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 64, const_cast<uint8_t*>(yuv.data()));
    const auto t = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    vpx_codec_encode(&enc, &img, int64_t(k) * kFrameMs, 1, 0, VPX_DL_REALTIME);
    std::vector<std::vector<uint8_t>> packets;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&enc, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      packets.emplace_back(b, b + p->data.frame.sz);
    }
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    if (k > 0) cpu_ms += cpu_now() - cpu_start;
    if (k == 0 && ratio < 1.0f) {
      vpx_codec_enc_cfg_t later = *enc.config.enc;
      later.rc_max_quantizer = scrap::codec::inter_frame_max_quantizer(ratio, later.rc_max_quantizer);
      vpx_codec_enc_config_set(&enc, &later);
    }
    if (const char* after = std::getenv("VPX_BENCH_THREADS_AFTER"); k == 0 && after && *after) {
      vpx_codec_enc_cfg_t later = *enc.config.enc;
      later.g_threads = unsigned(std::atoi(after));
      vpx_codec_enc_config_set(&enc, &later);
    }
    // The key frame is timed apart by the host; the frames after it are what
    // holds the frame rate.
    if (k > 0) ms.push_back(took);
    state.PauseTiming();
    const auto decode_start = std::chrono::steady_clock::now();
    for (const auto& p : packets) {
      bytes += int64_t(p.size());
      vpx_codec_decode(&dec, p.data(), unsigned(p.size()), nullptr, 0);
    }
    if (k > 0 && !packets.empty()) {
      decode_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - decode_start).count());
    }
    vpx_codec_iter_t dit = nullptr;
    while (vpx_image_t* out = vpx_codec_get_frame(&dec, &dit)) {
      const size_t ys = sc.layout.stride[0], cs = sc.layout.stride[1];
      sse += plane_sse(out->planes[0], yuv.data(), size_t(out->stride[0]), ys, kW, kH);
      sse += plane_sse(out->planes[1], yuv.data() + sc.layout.u, size_t(out->stride[1]), cs, kW / 2, kH / 2);
      sse += plane_sse(out->planes[2], yuv.data() + sc.layout.v, size_t(out->stride[2]), cs, kW / 2, kH / 2);
      samples += double(kW) * kH * 3 / 2;
    }
    state.ResumeTiming();
    ++k;
  }
  vpx_codec_destroy(&enc);
  vpx_codec_destroy(&dec);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["cpu_ms"] = cpu_ms / double(ms.size());
  if (!decode_ms.empty()) {
    std::sort(decode_ms.begin(), decode_ms.end());
    state.counters["decode_p50_ms"] = decode_ms[decode_ms.size() / 2];
  }
  const double mse = samples > 0 ? sse / samples : 0;
  state.counters["psnr_db"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  state.counters["kB_frame"] = double(bytes) / 1000.0 / k;
  state.counters["threads"] = threads;
  static const char* const names[] = {"desktop", "scroll", "pan"};
  state.SetLabel(std::string(vp9 ? "VP9 " : "VP8 ") + names[scene_index] + (current ? " current" : " earlier"));
}
BENCHMARK(BM_VpxSpeed)
    ->ArgsProduct({{8, 9}, {0, 1, 2}, {0, 1}, {0, 1, 2, 3, 4, 6}})
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
