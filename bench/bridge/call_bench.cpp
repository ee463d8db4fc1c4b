// The cost of crossing the exports: a synchronous call (argument record in,
// boxed [value, ok] out and released) and an asynchronous one (queued on the
// worker pool, its message posted and read back).
#include <benchmark/benchmark.h>

#include "bridge_client.h"

namespace {

using bridge_test::BridgeClient;

void BM_SyncCallRoundTrip(benchmark::State& state) {
  auto& core = BridgeClient::get();
  for (auto _ : state) {
    auto r = core.sync("wire_version_to_number", core.text("1.2.3-4"));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyncCallRoundTrip);

void BM_AsyncCallRoundTrip(benchmark::State& state) {
  auto& core = BridgeClient::get();
  for (auto _ : state) {
    auto v = core.await("wire_main_start_service");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AsyncCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
