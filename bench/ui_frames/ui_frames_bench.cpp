// 1080p frames from the core's store to the surface a session view paints.
//   BareConversion: libyuv's R G B A to cairo ARGB words, nothing else.
//   FrameStoreToSurface: the texture's frame entry (checks, conversion into
//     the back image) and the swap that hands the view its surface.
//   FrameStoreToPaintedView: the same, then painted at scale 1 into a
//     1080p image as the view's draw handler does (for information).
#include <benchmark/benchmark.h>
#include <cairomm/context.h>
#include <libyuv/convert_argb.h>

#include <cstdint>
#include <vector>

#include "host/pixel_texture.h"

namespace {

constexpr int kW = 1920, kH = 1080;

std::vector<std::uint8_t> frame() {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7);
  return f;
}

void BareConversion(benchmark::State& state) {
  const auto src = frame();
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    libyuv::ABGRToARGB(src.data(), kW * 4, dst.data(), kW * 4, kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BareConversion)->Unit(benchmark::kMillisecond);

void FrameStoreToSurface(benchmark::State& state) {
  const auto src = frame();
  auto t = host::PixelTexture::create(1);
  for (auto _ : state) {
    t->on_rgba(src.data(), static_cast<std::int32_t>(src.size()), kW, kH, 64);
    auto s = t->surface();
    benchmark::DoNotOptimize(s->get_data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
  host::PixelTexture::close(1);
}
BENCHMARK(FrameStoreToSurface)->Unit(benchmark::kMillisecond);

void FrameStoreToPaintedView(benchmark::State& state) {
  const auto src = frame();
  auto t = host::PixelTexture::create(2);
  auto view = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kW, kH);
  auto cr = Cairo::Context::create(view);
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  for (auto _ : state) {
    t->on_rgba(src.data(), static_cast<std::int32_t>(src.size()), kW, kH, 64);
    cr->set_source(t->surface(), 0, 0);
    cr->paint();
    view->flush();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
  host::PixelTexture::close(2);
}
BENCHMARK(FrameStoreToPaintedView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
