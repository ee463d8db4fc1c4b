// The host's video path with and without recording: one changing 1080p
// desktop scene converted and encoded in VP9 as a run does, and with
// recording on each encoded frame also written to a WebM file as the run
// writes what it sends. Compare the process CPU time per frame of the two
// ("record:1" over "record:0"; the target is under 1.05x).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "scrap/common/record/record.h"
#include "synthetic_scene.h"
#include "test_support.h"

namespace {

constexpr std::uint32_t W = 1920, H = 1080;
constexpr int kSceneFrames = 30;
constexpr std::int64_t kFrameMs = 33;

const std::vector<std::vector<std::uint8_t>>& scene_frames() {
  static const auto frames = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (int t = 0; t < kSceneFrames; ++t) out.push_back(scene::desktop(W, H, t));
    return out;
  }();
  return frames;
}

void BM_HostVideoPath(benchmark::State& state) {
  const bool record = state.range(0) != 0;
  auto enc = scrap::codec::Encoder::create(
      scrap::codec::VpxEncoderConfig{W, H, 1.0f, scrap::codec::VpxCodec::VP9, std::optional<std::uint32_t>(240)},
      false);
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  testsupport::TempDir dir("nv-record-bench");
  std::optional<scrap::record::Recorder> recorder;
  if (record) {
    scrap::record::RecordingContext ctx;
    ctx.id = "bench";
    ctx.directory = dir.path().string();
    ctx.server = true;
    recorder.emplace(std::move(ctx));
  }
  std::vector<std::uint8_t> yuv, mid;
  scrap::convert::RowBands bands(scrap::codec::codec_thread_num(64));
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto& src = scene_frames()[static_cast<std::size_t>(i % kSceneFrames)];
    scrap::PixelBuffer pb{src.data(), src.size(), W, H, {W * 4}, scrap::Pixfmt::BGRA};
    auto len = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), yuv, mid, &bands);
    auto frame = enc->encode_frame(std::span<const std::uint8_t>(yuv.data(), *len), i * kFrameMs);
    if (frame && recorder && frame->vp9s().frames_size() > 0) (void)recorder->write_frame(*frame, W, H);
    ++i;
  }
  recorder.reset();
  state.counters["fps"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostVideoPath)->ArgName("record")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
