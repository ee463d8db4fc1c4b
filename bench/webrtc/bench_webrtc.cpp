// Two WebRTC streams in this process on loopback (host candidates only):
// the time from the first set-up to both ends open, and one-way throughput
// of 1 MiB messages; beside each, the same for two bare webrtcbin peers
// (bare_peers.h), so that one run gives both sides of the comparison.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "vexo_common/async_util.h"
#include "webrtc/bare_peers.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace {

using vexo_common::Task;
using vexo_common::webrtc::WebRtcStream;
namespace asio = boost::asio;

Task<void> pump(WebRtcStream from, WebRtcStream to) {
  while (auto c = co_await from.local_candidates().receive()) (void)co_await to.add_remote_ice_candidate(*c);
}

struct Pair {
  WebRtcStream offer, answer;
};

Task<std::optional<Pair>> open_pair() {
  auto offer = co_await WebRtcStream::create("", 0, false);
  if (!offer) co_return std::nullopt;
  auto answer = co_await WebRtcStream::create(offer->local_endpoint(), 0, false);
  if (!answer || !co_await offer->set_remote_endpoint(answer->local_endpoint())) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump(*offer, *answer), asio::detached);
  asio::co_spawn(ex, pump(*answer, *offer), asio::detached);
  if (!co_await offer->wait_connected(30000) || !co_await answer->wait_connected(30000)) co_return std::nullopt;
  co_return Pair{*offer, *answer};
}

// The time from the first set-up to both ends open, measured inside the
// run: block_on also waits for the candidate pumps, which go on until
// gathering ends. One pair is opened first, so that the runtime's start is
// not counted.
void BM_Open(benchmark::State& state) {
  asio::io_context io;
  if (auto warm = vexo_common::async_util::block_on(io, open_pair())) vexo_common::async_util::block_on(io, warm->offer.close());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> open_at;
    auto p = vexo_common::async_util::block_on(
        io, [](std::optional<std::chrono::steady_clock::time_point>* at) -> Task<std::optional<Pair>> {
          auto pr = co_await open_pair();
          *at = std::chrono::steady_clock::now();
          co_return pr;
        }(&open_at));
    if (!p) state.SkipWithError("the pair did not open");
    state.SetIterationTime(std::chrono::duration<double>(*open_at - start).count());
    if (p) vexo_common::async_util::block_on(io, p->offer.close());
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_OneWay(benchmark::State& state) {
  asio::io_context io;
  auto p = vexo_common::async_util::block_on(io, open_pair());
  if (!p) {
    state.SkipWithError("the pair did not open");
    return;
  }
  p->answer.reset_message_limits();
  const std::size_t kMsg = 1 << 20;
  for (auto _ : state) {
    vexo_common::async_util::block_on(io, [](Pair& pr, std::size_t n) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [](WebRtcStream s, std::size_t n) -> Task<void> {
        for (int i = 0; i < 32; ++i) (void)co_await s.send(std::vector<std::uint8_t>(n, 7));
      }(pr.offer, n), asio::detached);
      for (int i = 0; i < 32; ++i) (void)co_await pr.answer.next();
    }(*p, kMsg));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * kMsg);
  vexo_common::async_util::block_on(io, p->offer.close());
}
BENCHMARK(BM_OneWay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr std::size_t kOneWayBytes = std::size_t{32} << 20;

void BM_BareOpen(benchmark::State& state) {
  (void)benchwebrtc::open_bare_pair();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto p = benchwebrtc::open_bare_pair();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!p) state.SkipWithError("the bare pair did not open");
  }
}
BENCHMARK(BM_BareOpen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_BareOneWay(benchmark::State& state) {
  auto p = benchwebrtc::open_bare_pair();
  if (!p) {
    state.SkipWithError("the bare pair did not open");
    return;
  }
  for (auto _ : state)
    if (!benchwebrtc::send_one_way(*p, kOneWayBytes, 60000)) state.SkipWithError("the bytes did not arrive");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOneWayBytes));
}
BENCHMARK(BM_BareOneWay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
