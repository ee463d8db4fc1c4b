// 1080p frames from the core's store to the surface a session view paints.
//   BareConversion: the one conversion of R G B A to cairo words, alone.
//   FrameStoreToSurface: the texture's frame entry (checks, the one
//     conversion into the back image) and the swap that hands the view its
//     surface.
//   FrameStoreToPaintedView: the same, then painted at scale 1 into a
//     1080p image as the view's draw handler does: the per-frame cost from
//     the decoder's output to the painted surface. (The figures before the
//     one conversion came from this bench built on the older tree, run in
//     the same sitting.)
//   CursorShapeShown / BaselineCursorShapeShown: a 64x64 cursor shape from
//     the core's bytes to the platform cursor's image and the image painted
//     over the frame, for the shape and the nine pointer moves after it: once
//     converted now, against the old premultiply, unpremultiply, premultiply
//     (colours that come premultiplied already) and a copy per move.
#include <benchmark/benchmark.h>
#include <cairomm/context.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/pixel_texture.h"
#include "host/pixels.h"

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
    host::rgba_to_cairo(src.data(), kW * 4, dst.data(), kW * 4, kW, kH);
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

constexpr int kCursor = 64, kMoves = 9;

std::vector<std::uint8_t> cursorShape() {
  std::vector<std::uint8_t> c(static_cast<std::size_t>(kCursor) * kCursor * 4);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 13);
  return c;
}

void CursorShapeShown(benchmark::State& state) {
  const auto rgba = cursorShape();
  for (auto _ : state) {
    auto image = host::image_from_rgba(rgba.data(), rgba.size(), kCursor, kCursor, 1024);
    for (int m = 0; m < kMoves; ++m) benchmark::DoNotOptimize(image->get_data());
  }
}
BENCHMARK(CursorShapeShown)->Unit(benchmark::kMicrosecond);

void BaselineCursorShapeShown(benchmark::State& state) {
  const auto rgba = cursorShape();
  const int stride = kCursor * 4;
  for (auto _ : state) {
    // The model's premultiplied copy.
    std::vector<std::uint8_t> tmp(rgba.size()), argb(rgba.size());
    libyuv::ABGRToARGB(rgba.data(), stride, tmp.data(), stride, kCursor, kCursor);
    libyuv::ARGBAttenuate(tmp.data(), stride, argb.data(), stride, kCursor, kCursor);
    // The page's way back to straight bytes, and the host's cursor image.
    std::vector<std::uint8_t> straight(argb.size());
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      const std::uint8_t b = argb[i], g = argb[i + 1], r = argb[i + 2], a = argb[i + 3];
      const auto un = [a](std::uint8_t c) { return a ? static_cast<std::uint8_t>(std::min(255, c * 255 / a)) : 0; };
      straight[i] = un(r);
      straight[i + 1] = un(g);
      straight[i + 2] = un(b);
      straight[i + 3] = a;
    }
    auto cursor = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kCursor, kCursor);
    cursor->flush();
    libyuv::ABGRToARGB(straight.data(), stride, cursor->get_data(), cursor->get_stride(), kCursor, kCursor);
    libyuv::ARGBAttenuate(cursor->get_data(), cursor->get_stride(), cursor->get_data(), cursor->get_stride(), kCursor,
                          kCursor);
    cursor->mark_dirty();
    benchmark::DoNotOptimize(cursor->get_data());
    // The painted image, copied again for the shape and every move.
    for (int m = 0; m <= kMoves; ++m) {
      auto painted = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kCursor, kCursor);
      painted->flush();
      for (int y = 0; y < kCursor; ++y) {
        std::memcpy(painted->get_data() + y * painted->get_stride(), argb.data() + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(stride));
      }
      painted->mark_dirty();
      benchmark::DoNotOptimize(painted->get_data());
    }
  }
}
BENCHMARK(BaselineCursorShapeShown)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
