// The codec thread count follows the one-minute load average, which other
// work on a shared machine moves from run to run. With NORVALIS_BENCH_LOAD
// set (for example to 1.0) the codec layer reads that load instead, so that
// runs taken at different times use the same thread count; the machine's
// real load is printed next to the figures either way.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scrap/common/codec.h"

namespace benchthreads {

inline double machine_load() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// Call once before any encoder is made.
inline void pin_load_from_env() {
  const char* load = std::getenv("NORVALIS_BENCH_LOAD");
  if (!load || !*load) return;
  const auto path = std::filesystem::temp_directory_path() / ("norvalis-bench-loadavg-" + std::to_string(getpid()));
  std::ofstream(path) << load << " " << load << " " << load << " 1/1 1\n";
  // Removed when the benchmark ends.
  static struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{path};
  auto probe = scrap::codec::host_probe();
  probe.loadavg = path;
  scrap::codec::set_host_probe(probe);
}

// The main of a benchmark program whose encoders follow the pinned load.
inline int run_benchmarks(int argc, char** argv) {
  pin_load_from_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchthreads
