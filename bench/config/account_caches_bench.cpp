// Store plus load of a 5 MB address book through the account cache, and in
// the same run the bare work under it: zstd level 3, the machine-key seal,
// one file written and read back, opened and decompressed. The cache adds
// its atomic write, its lock and the reading of the records; "vs_bare" is
// the cache's time per round divided by the bare one's (1.0: the cache costs
// nothing beyond its compression, seal and file). Runs in a temporary home.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "vexo_common/compress.h"
#include "vexo_common/config.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/password_security.h"

namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;

namespace {

// About 5 MB: one personal book of peers with ids, hashes, names and tags.
std::string address_book() {
  std::string peers;
  for (int i = 0; peers.size() < 5 * 1000 * 1000; ++i) {
    if (i) peers += ',';
    const std::string n = std::to_string(100000000 + i * 7919);
    peers += R"({"id":")" + n + R"(","hash":"c2F2ZWQtaGFzaC0)" + n + R"(==","username":"user)" + n +
             R"(","hostname":"host-)" + n + R"(.example","platform":"Linux","alias":"desk )" + n +
             R"(","tags":["office","floor-)" + std::to_string(i % 9) + R"("]})";
  }
  return R"({"access_token":"token","ab_entries":[{"guid":"g1","name":"My address book","peers":[)" + peers +
         R"(],"tags":["office"],"tag_colors":"{}"}]})";
}

struct Home {
  std::filesystem::path dir;
  Home() {
    char tmpl[] = "/tmp/nv-bench-caches-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    ps::set_machine_id_files_for_tests({(dir / "machine-id").string()});
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One round of the bare work: compress, seal, write, read back, open, decompress.
void bare_round(const std::string& text, const std::filesystem::path& path) {
  auto packed =
      vexo_common::compress::compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto sealed = ps::symmetric_crypt(packed, true);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  ps::Bytes back(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(back.size()));
  auto plain = vexo_common::compress::decompress(*ps::symmetric_crypt(back, false));
  benchmark::DoNotOptimize(plain.data());
}

// One round through the cache; false when the book did not load.
bool cache_round(const std::string& text) {
  cfg::Ab::store(text);
  cfg::Ab ab = cfg::Ab::load();
  benchmark::DoNotOptimize(ab.ab_entries.data());
  return !ab.ab_entries.empty();
}

void BM_BareSealWriteRead(benchmark::State& state) {
  Home home;
  const std::string text = address_book();
  for (auto _ : state) bare_round(text, home.dir / "bare");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AbStoreLoad(benchmark::State& state) {
  Home home;
  const std::string text = address_book();
  for (auto _ : state)
    if (!cache_round(text)) state.SkipWithError("the cache did not load");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The reading of the records alone, the part of a load the bare work has not.
void BM_AbReadRecords(benchmark::State& state) {
  const std::string text = address_book();
  for (auto _ : state) {
    auto ab = cfg::Ab::from_json(text);
    benchmark::DoNotOptimize(ab->ab_entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Seconds per round of `f`, over enough rounds for a steady figure.
template <class F>
double per_round(F&& f) {
  f();
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> spent{};
  do {
    f();
    ++rounds;
    spent = std::chrono::steady_clock::now() - start;
  } while (spent.count() < 1.0 || rounds < 5);
  return spent.count() / rounds;
}

// Both in one benchmark, alternating, so the ratio is of one run.
void BM_AbStoreLoadVsBare(benchmark::State& state) {
  Home home;
  const std::string text = address_book();
  double ratio = 0;
  for (auto _ : state)
    ratio = per_round([&] { cache_round(text); }) / per_round([&] { bare_round(text, home.dir / "bare"); });
  state.counters["vs_bare"] = ratio;
  state.counters["mb"] = static_cast<double>(text.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_BareSealWriteRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbStoreLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbStoreLoadVsBare)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
