// The recent-peers list over 1,000 stored records: the export
// wire_main_load_recent_peers (list the folder newest first, load every
// record, turn each into its map, push the list on "main") against loading
// the same records with PeerConfig::load. The ratio of the two means is
// printed; the list should stay within 1.5 times the bare loads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bridge_client.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"

namespace {

constexpr int kPeers = 1000;

struct Home {
  testsupport::TempDir dir{"nv-bench-peers"};
  testsupport::ScopedEnv home{"HOME", dir.path().string()};
  testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  Home() {
    for (int i = 0; i < kPeers; ++i) {
      const std::string id = std::to_string(100000000 + i);
      auto rec = vexo_common::config::PeerConfig::load(id);
      rec.info = {"user" + id, "host" + id, "Linux"};
      rec.password = {1, 2, 3, 4, 5, 6, 7, 8};
      rec.options["alias"] = "peer " + id;
      rec.store(id);
    }
  }
};

Home& home() {
  static Home h;
  return h;
}

double g_load_ns = 0;
double g_list_ns = 0;

void BM_PeerConfigLoad(benchmark::State& state) {
  home();
  for (auto _ : state) {
    for (int i = 0; i < kPeers; ++i)
      benchmark::DoNotOptimize(vexo_common::config::PeerConfig::load(std::to_string(100000000 + i)));
  }
  state.counters["peers"] = kPeers;
}

void BM_LoadRecentPeersExport(benchmark::State& state) {
  home();
  auto& core = bridge_test::BridgeClient::get();
  for (auto _ : state) benchmark::DoNotOptimize(core.await("wire_main_load_recent_peers"));
  state.counters["peers"] = kPeers;
}

// Runs both a fixed number of rounds, alternating, and prints the ratio.
void BM_RecentPeersRatio(benchmark::State& state) {
  home();
  auto& core = bridge_test::BridgeClient::get();
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < kPeers; ++i)
      benchmark::DoNotOptimize(vexo_common::config::PeerConfig::load(std::to_string(100000000 + i)));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(core.await("wire_main_load_recent_peers"));
    auto t2 = clock::now();
    g_load_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    g_list_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double ratio = g_load_ns > 0 ? g_list_ns / g_load_ns : 0;
  state.counters["ratio"] = ratio;
  std::printf("wire_main_load_recent_peers / PeerConfig::load over %d peers: %.2f\n", kPeers, ratio);
}

BENCHMARK(BM_PeerConfigLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRecentPeersExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecentPeersRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
