// What a busy overlay frame costs beside an empty one: 1920 x 1080, four
// labelled pointers and ten click marks of different ages, against the same
// frame with nothing on it (the clear alone). The "ratio" counter of the
// busy case is its time over the empty case's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "whiteboard/draw.h"

namespace {

using namespace whiteboard;
using namespace whiteboard::linux;
using namespace std::chrono_literals;

struct Scene {
  Scene(bool busy) : px(std::size_t(kW) * kH) {
    if (!busy) return;
    for (int i = 0; i < 4; ++i) {
      state.cursors[std::to_string(i) + "-cursor"] =
          Cursor{float(200 + 400 * i), float(300 + 100 * i), 0xff2060c0u + std::uint32_t(i), 0, "support " + std::to_string(i)};
    }
    for (int i = 0; i < 10; ++i) state.clicks.push_back({clock.now() - std::chrono::milliseconds(40 * i + 20), float(150 * i + 100), 700});
  }
  double draw_once(const FontFace* face) {
    // The marks keep their ages: the clock does not move between frames.
    auto clicks = state.clicks;
    const auto start = std::chrono::steady_clock::now();
    auto r = draw_frame({reinterpret_cast<std::uint8_t*>(px.data()), kW, kH, kW * 4}, state, face, clock, {});
    benchmark::DoNotOptimize(r);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.clicks = std::move(clicks);
    return s;
  }
  static constexpr std::uint32_t kW = 1920, kH = 1080;
  vexo_common::ManualClock clock;
  OverlayState state;
  std::vector<std::uint32_t> px;
};

const FontFace* face() {
  static auto f = load_font_face();
  return f ? f->get() : nullptr;
}

void BM_EmptyFrame(benchmark::State& st) {
  Scene empty(false);
  for (auto _ : st) empty.draw_once(face());
}

void BM_BusyFrame(benchmark::State& st) {
  Scene busy(true), empty(false);
  double busy_s = 0, empty_s = 0;
  for (auto _ : st) {
    busy_s += busy.draw_once(face());
    st.PauseTiming();
    empty_s += empty.draw_once(face());
    st.ResumeTiming();
  }
  st.counters["ratio"] = empty_s > 0 ? busy_s / empty_s : 0;
}

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
