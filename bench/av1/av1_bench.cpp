// AV1 against VP9 in real time on the same changing 1080p desktop (a window
// moving over text panels, 30 frames per second of pts): encode frames per
// second, bytes per frame and the decoded picture's PSNR, each at quality
// 1.0 with the encoders as the host runs them. After both have run the
// program prints AV1's figures as ratios of VP9's. The frames are converted
// to each encoder's layout beforehand: only encode_frame is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "scrap/bench_threads.h"
#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "synthetic_scene.h"

namespace {

using namespace scrap::codec;

constexpr uint32_t W = 1920, H = 1080;
constexpr int kSceneFrames = 30;
constexpr int kFrameMs = 33;

struct Figures {
  double fps = 0, bytes = 0, psnr = 0;
};
std::map<std::string, Figures>& results() {
  static std::map<std::string, Figures> r;
  return r;
}

const std::vector<std::vector<uint8_t>>& scene_frames() {
  static const auto frames = [] {
    std::vector<std::vector<uint8_t>> f;
    for (int t = 0; t < kSceneFrames; ++t) f.push_back(scene::desktop(int(W), int(H), t));
    return f;
  }();
  return frames;
}

// arg 0: VP9, arg 1: AV1.
void BM_Encode1080p(benchmark::State& state) {
  const bool av1 = state.range(0) == 1;
  const std::string name = av1 ? "AV1" : "VP9";
  auto made = av1 ? Encoder::create(AomEncoderConfig{W, H, 1.0f, std::nullopt}, false)
                  : Encoder::create(VpxEncoderConfig{W, H, 1.0f, VpxCodec::VP9, std::nullopt}, false);
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  Encoder& enc = *made;
  std::vector<std::vector<uint8_t>> yuv;
  for (const auto& bgra : scene_frames()) {
    std::vector<uint8_t> out, mid;
    scrap::PixelBuffer pb{bgra.data(), bgra.size(), W, H, {size_t(W) * 4}, scrap::Pixfmt::BGRA};
    auto len = scrap::convert::convert_to_yuv(pb, enc.yuv_format(), out, mid);
    if (!len) {
      state.SkipWithError(len.error().c_str());
      return;
    }
    out.resize(*len);
    yuv.push_back(std::move(out));
  }
  Decoder dec(av1 ? CodecFormat::AV1 : CodecFormat::VP9);
  RgbImage rgb;
  rgb.fmt = ImageFormat::ARGB;
  int64_t frames = 0, bytes = 0, decoded = 0;
  double psnr_sum = 0;
  for (auto _ : state) {
    const int i = int(frames % kSceneFrames);
    auto frame = enc.encode_frame(std::span<const uint8_t>(yuv[size_t(i)]), frames * kFrameMs);
    ++frames;
    if (!frame) continue;  // dropped by the rate control
    state.PauseTiming();
    const auto& packets = av1 ? frame->av1s() : frame->vp9s();
    for (const auto& p : packets.frames()) bytes += int64_t(p.data().size());
    auto got = dec.decode_video_frame(*frame, rgb, nullptr);
    if (got && *got) {
      psnr_sum += scene::psnr_rgb(scene_frames()[size_t(i)], rgb.raw, rgb.stride(), int(W), int(H));
      ++decoded;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  Figures f;
  f.bytes = frames ? double(bytes) / double(frames) : 0;
  f.psnr = decoded ? psnr_sum / double(decoded) : 0;
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = f.bytes;
  state.counters["psnr_db"] = f.psnr;
  state.counters["threads"] = codec_thread_num(64);
  results()[name] = f;  // its rate is filled in by the reporter, from the run's timed real time
}
BENCHMARK(BM_Encode1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);

// Keeps each run's frames per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const double seconds = r.real_accumulated_time;
      const std::string name = r.benchmark_name().find("/1") != std::string::npos ? "AV1" : "VP9";
      if (seconds > 0) results()[name].fps = double(r.iterations) / seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchthreads::pin_load_from_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& r = results();
  if (r.count("AV1") && r.count("VP9") && r["VP9"].fps > 0 && r["VP9"].bytes > 0) {
    const Figures a = r["AV1"], v = r["VP9"];
    std::printf("AV1 / VP9 at 1080p: fps %.2fx (%.1f / %.1f), bytes per frame %.2fx (%.0f / %.0f), PSNR %+.2f dB "
                "(%.2f / %.2f), machine load %.2f\n",
                a.fps / v.fps, a.fps, v.fps, a.bytes / v.bytes, a.bytes, v.bytes, a.psnr - v.psnr, a.psnr, v.psnr,
                benchthreads::machine_load());
  }
  return 0;
}
