// The cost of handing a decoded 1080p frame to the UI through the RGBA store:
// the decoder's hand-over (buffers exchanged, the view told), the UI's read
// of the pointer and its release through the export, against one memcpy of
// the frame. The ratio is printed as the counter "x_memcpy".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bridge/call_frame.h"
#include "bridge/ui_bridge_session.h"
#include "client/core/login.h"

extern "C" WireSyncReturn* wire_session_next_rgba(wire_uint_8_list* session_id, uint64_t display);
extern "C" const std::uint8_t* session_get_rgba(const char* session_id, std::uintptr_t display);

namespace {

constexpr std::size_t kBytes = 1920u * 1080u * 4u;
const client::SessionID kView{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
double g_memcpy_ns = 0;

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<std::uint8_t> a(kBytes, 1), b(kBytes, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::ClobberMemory();
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::ClobberMemory();
  }
  g_memcpy_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 50;
}
BENCHMARK(BM_Memcpy1080p);

void BM_FrameToUiAndRelease1080p(benchmark::State& state) {
  ui_bridge::AddArgs a;
  a.session_id = kView;
  a.id = "frame-bench";
  auto s = ui_bridge::session_add(a);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  std::size_t told = 0;
  s->ui_handler().bind_stream(kView, [&](const client::EventToUI&) { ++told; });
  const std::string text = client::uuid_text(kView);
  scrap::codec::RgbImage pic;
  pic.w = 1920;
  pic.h = 1080;
  pic.raw.assign(kBytes, 3);
  // Warm the slot: from here on the decoder gets back the released buffer.
  s->ui_handler().deliver_frame(0, pic);
  ui_bridge::session_next_rgba(kView, 0);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pic.raw.resize(kBytes);
    s->ui_handler().deliver_frame(0, pic);
    const std::uint8_t* p = session_get_rgba(text.c_str(), 0);
    benchmark::DoNotOptimize(p);
    auto* id = new_uint_8_list_0(16);
    std::memcpy(id->ptr, kView.data(), 16);
    free_WireSyncReturn(wire_session_next_rgba(id, 0));
  }
  const double per_frame_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  ui_bridge::session_close(kView);
  state.counters["frames_told"] = static_cast<double>(told);
  // At most 0.1 is the target: the frame is never copied on its way.
  state.counters["x_memcpy"] = g_memcpy_ns > 0 ? per_frame_ns / g_memcpy_ns : 0;
  std::printf("1080p frame hand-over: %.0f ns, memcpy of it: %.0f ns, ratio %.4f (target <= 0.1)\n", per_frame_ns,
              g_memcpy_ns, g_memcpy_ns > 0 ? per_frame_ns / g_memcpy_ns : 0);
}
BENCHMARK(BM_FrameToUiAndRelease1080p);

}  // namespace

int main(int argc, char** argv) {
  // A home of its own: creating a session writes the local UI state.
  char dir[] = "/tmp/nv-frame-bench-XXXXXX";
  if (mkdtemp(dir)) setenv("HOME", dir, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
