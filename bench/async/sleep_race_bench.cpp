// A select that the clock's sleep loses: `x || sleep(clock, d)` where `x`
// finishes first, the form of every bounded read and write. Against the same
// select with a bare Asio timer whose cancellation comes back as a value, in
// the same run. "vs_bare_timer" is the bare select's time per race divided by
// the sleep's (1.0: the sleep costs nothing beyond a timer); each row also
// gives the time of one race.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"

using namespace vexo_common;
using namespace std::chrono_literals;

namespace {

constexpr int kRacesPerRun = 200;

// Seconds per race of `race`, run kRacesPerRun times in one coroutine.
template <class Race>
double seconds_per_race(Race race) {
  asio::io_context io(1);
  const auto start = std::chrono::steady_clock::now();
  async_util::block_on(io, [&]() -> Task<void> {
    for (int i = 0; i < kRacesPerRun; ++i) co_await race();
  }());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRacesPerRun;
}

Task<void> bare_race() {
  using namespace async_util::operators;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1h);
  (void)co_await (asio::post(ex, asio::use_awaitable) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

Task<void> sleep_race(std::shared_ptr<Clock> clock) {
  using namespace async_util::operators;
  const auto ex = co_await asio::this_coro::executor;
  (void)co_await (asio::post(ex, asio::use_awaitable) || sleep(clock, 1h));
}

void run(benchmark::State& state, std::shared_ptr<Clock> clock) {
  double bare = 0;
  double slept = 0;
  for (auto _ : state) {
    bare += seconds_per_race(bare_race);
    slept += seconds_per_race([&] { return sleep_race(clock); });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["sleep_us"] = slept / n * 1e6;
  state.counters["vs_bare_timer"] = slept > 0 ? bare / slept : 0;
}

void BM_LostSleepRace_SystemClock(benchmark::State& state) { run(state, system_clock()); }
void BM_LostSleepRace_ManualClock(benchmark::State& state) { run(state, std::make_shared<ManualClock>()); }

}  // namespace

BENCHMARK(BM_LostSleepRace_SystemClock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LostSleepRace_ManualClock)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
