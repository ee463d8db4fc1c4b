// 4 threads hand 100,000 values to the main context's thread: through the
// port runtime (PortRuntime::post, as the core does) and through a bare
// g_main_context_invoke per value. Each iteration is one whole run, from the
// first post to the last delivery; the ratio of the two rates is printed and
// kept as the counter "x_bare" (target: at least 0.5).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/ports.h"

namespace {

constexpr int kThreads = 4;
constexpr int kValues = 100000;
double g_bare_rate = 0;
double g_port_rate = 0;

// Runs the default context on this thread until `done` holds. The thread
// owns the context throughout, so no other thread can run a source inline.
template <class Done>
void run_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

template <class Post>
double timed_run(Post post_one, std::atomic<int>& delivered) {
  delivered = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kValues; i += kThreads) post_one(i);
    });
  }
  run_until([&] { return delivered.load(std::memory_order_relaxed) == kValues; });
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BareMainContextInvoke(benchmark::State& state) {
  g_main_context_acquire(nullptr);
  std::atomic<int> delivered{0};
  double seconds = 0;
  for (auto _ : state) {
    seconds += timed_run(
        [&](int) {
          g_main_context_invoke(
              nullptr,
              [](gpointer data) -> gboolean {
                static_cast<std::atomic<int>*>(data)->fetch_add(1, std::memory_order_relaxed);
                return G_SOURCE_REMOVE;
              },
              &delivered);
        },
        delivered);
  }
  g_main_context_release(nullptr);
  g_bare_rate = kValues * static_cast<double>(state.iterations()) / seconds;
  state.counters["values_per_s"] = g_bare_rate;
}
BENCHMARK(BM_BareMainContextInvoke)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PortRuntimePost(benchmark::State& state) {
  g_main_context_acquire(nullptr);
  auto& ports = host::PortRuntime::instance();
  ports.set_value_release([](WireValue*) {});  // the values below live in `values`
  std::atomic<int> delivered{0};
  const int64_t port = ports.open(
      [&](host::WireValuePtr v) {
        benchmark::DoNotOptimize(v->as.int64);
        delivered.fetch_add(1, std::memory_order_relaxed);
      },
      false);
  std::vector<WireValue> values(kValues);
  for (int i = 0; i < kValues; ++i) {
    values[i].kind = WIRE_VALUE_INT64;
    values[i].as.int64 = i;
  }
  double seconds = 0;
  for (auto _ : state) {
    seconds += timed_run([&](int i) { host::PortRuntime::post(port, &values[i]); }, delivered);
  }
  ports.close(port);
  g_main_context_release(nullptr);
  const double rate = kValues * static_cast<double>(state.iterations()) / seconds;
  state.counters["values_per_s"] = rate;
  g_port_rate = rate;
  if (g_bare_rate > 0) state.counters["x_bare"] = rate / g_bare_rate;
}
BENCHMARK(BM_PortRuntimePost)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare_rate > 0 && g_port_rate > 0)
    std::printf("4 threads, %d values: ports %.0f/s, bare g_main_context_invoke %.0f/s, ratio %.2f (target >= 0.5)\n",
                kValues, g_port_rate, g_bare_rate, g_port_rate / g_bare_rate);
  return 0;
}
