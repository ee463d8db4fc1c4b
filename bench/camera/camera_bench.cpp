// Decoding one 1080p camera frame to RGBA, beside the libraries' own
// conversions in the same run: YUYV and NV12 against libyuv's YUY2ToARGB and
// NV12ToABGR (SIMD, and off from the integer formula by up to 2), MJPEG
// against a bare libjpeg-turbo decode into a ready buffer. The ratios are
// printed at the end.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "scrap/camera/camera.h"

namespace {

using scrap::camera::FrameFormat;
// Both sides are even, as the chroma sharing needs: YUYV shares a chroma pair between two pixels,
// NV12 between each 2x2 block.
constexpr int kW = 1920, kH = 1080;

// Something like a picture: gradients with noise, so the JPEG is not trivial.
std::vector<std::uint8_t> plane(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential step; unsigned overflow wraps, so a given seed yields the same bytes
    // each run.
    seed = seed * 1103515245u + 12345u;
    // The gradient rises by one every 7 bytes, and the top five bits of the seed add noise of 0 to
    // 31. With seed 1 and i = 0 the new seed is 1103527590, its top bits give 8, and v[0] is 8.
    v[i] = static_cast<std::uint8_t>((i / 7 + (seed >> 27)) & 0xFF);
  }
  return v;
}

const std::vector<std::uint8_t>& yuyv() {
  // Two bytes per pixel, 4,147,200 in all.
  static auto v = plane(std::size_t(kW) * kH * 2, 1);
  return v;
}
const std::vector<std::uint8_t>& nv12() {
  // One luma byte per pixel plus half as many for interleaved chroma: 2,073,600 + 1,036,800 bytes.
  static auto v = plane(std::size_t(kW) * kH * 3 / 2, 2);
  return v;
}
const std::vector<std::uint8_t>& mjpeg() {
  static std::vector<std::uint8_t> v = [] {
    std::vector<std::uint8_t> rgb(std::size_t(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        auto* p = &rgb[(std::size_t(y) * kW + x) * 3];
        // The divisors keep the gradients within a byte: x / 8 ends at 239 and y / 5 at 215.
        p[0] = static_cast<std::uint8_t>(x / 8);
        p[1] = static_cast<std::uint8_t>(y / 5);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      }
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard handler ends the process on a fatal libjpeg error, so the calls below have no
    // failure path of their own.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates and grows the output itself; the caller
    // must free it.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space set beforehand, and must come before jpeg_set_quality, whose tables it
    // would otherwise replace with the defaults.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = &rgb[std::size_t(c.next_scanline) * kW * 3];
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // `out` and `size` are final only after jpeg_finish_compress, and the copy has to be made
    // before the buffer is freed.
    std::vector<std::uint8_t> j(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return j;
  }();
  return v;
}

// As the capturer decodes: into the buffer of the previous frame.
void ours(benchmark::State& state, FrameFormat f, const std::vector<std::uint8_t>& in) {
  // Starts empty, so sizing it is left to decode_to_rgba; the libyuv and libjpeg runs get a
  // full-size buffer up front.
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    auto r = scrap::camera::decode_to_rgba(f, in, kW, kH, out);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_YuyvOurs(benchmark::State& s) { ours(s, FrameFormat::YUYV, yuyv()); }
void BM_YuyvLibyuv(benchmark::State& s) {
  std::vector<std::uint8_t> out(std::size_t(kW) * kH * 4);
  for (auto _ : s) {
    // Strides are in bytes: 3840 for a YUYV row, 7680 for an output row. libyuv's ARGB lies in
    // memory as B, G, R, A.
    libyuv::YUY2ToARGB(yuyv().data(), kW * 2, out.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_Nv12Ours(benchmark::State& s) { ours(s, FrameFormat::NV12, nv12()); }
void BM_Nv12Libyuv(benchmark::State& s) {
  std::vector<std::uint8_t> out(std::size_t(kW) * kH * 4);
  const auto& in = nv12();
  for (auto _ : s) {
    // The chroma plane follows the luma at offset 2,073,600. Its stride is also kW, since a row
    // holds 960 two-byte pairs. ABGR here means R, G, B, A in memory.
    libyuv::NV12ToABGR(in.data(), kW, in.data() + kW * kH, kW, out.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_MjpegOurs(benchmark::State& s) { ours(s, FrameFormat::MJPEG, mjpeg()); }
void BM_MjpegBareLibjpeg(benchmark::State& s) {
  std::vector<std::uint8_t> out(std::size_t(kW) * kH * 4);
  for (auto _ : s) {
    // Created and destroyed for each frame, so the decoder's setup is part of the measured time.
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, mjpeg().data(), mjpeg().size());
    jpeg_read_header(&c, TRUE);
    // Must stand between jpeg_read_header, which sets the default output format, and
    // jpeg_start_decompress, which fixes it. This libjpeg-turbo format writes four bytes per
    // pixel.
    c.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&c);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = &out[std::size_t(c.output_scanline) * kW * 4];
      // Advances output_scanline, which both ends the loop and selects the next row.
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_YuyvOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuyvLibyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nv12Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nv12Libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MjpegOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MjpegBareLibjpeg)->Unit(benchmark::kMillisecond);

// Keeps each run's time per frame for the ratios.
class Ratios : public benchmark::ConsoleReporter {
 public:
  // Notes the times under the benchmark's name, then passes the runs on so that the usual console
  // table still appears. A later run of the same name overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    // The third column is only printed as text; no ratio is compared with it.
    const char* pairs[][3] = {{"BM_YuyvOurs", "BM_YuyvLibyuv", "2.0"},
                              {"BM_Nv12Ours", "BM_Nv12Libyuv", "2.0"},
                              {"BM_MjpegOurs", "BM_MjpegBareLibjpeg", "1.1"}};
    for (auto& p : pairs) {
      auto a = ns_.find(p[0]), b = ns_.find(p[1]);
      // A benchmark left out by a filter has no entry, so its pair is skipped. cpu_ is filled
      // together with ns_, so the at() calls below find both names.
      if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
      std::printf("%s / %s = %.2f in real time, %.2f in CPU time (at most %s)\n", p[0], p[1],
                  a->second / b->second, cpu_.at(p[0]) / cpu_.at(p[1]), p[2]);
    }
  }

 private:
  std::map<std::string, double> ns_, cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios r;
  benchmark::RunSpecifiedBenchmarks(&r);
  // Has to follow the run, which fills the maps. The exit code is 0 whatever the ratios are.
  r.print();
  benchmark::Shutdown();
  return 0;
}
