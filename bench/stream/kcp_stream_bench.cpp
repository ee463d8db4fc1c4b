// 64 KiB messages one way over a KCP connection on loopback UDP: straight,
// and through the lossy relay at 2% drops (plus as many doubled and
// reordered datagrams). Bytes per second is the figure.
#include <benchmark/benchmark.h>

#include "kcp_pair.h"

namespace {

using kcptest::KcpPair;
namespace asio = boost::asio;

vexo_common::Task<void> write_messages(kcp::KcpStream& s, std::size_t count, bool& done) {
  std::vector<std::uint8_t> msg(64 << 10, 0x42);
  for (std::size_t i = 0; i < count; ++i) {
    auto r = co_await s.write(msg);
    if (!r) break;
  }
  done = true;
}

vexo_common::Task<void> read_bytes(kcp::KcpStream& s, std::uint64_t want, std::uint64_t& got) {
  std::vector<std::uint8_t> buf(64 << 10);
  while (got < want) {
    auto r = co_await s.read(buf);
    if (!r) break;
    got += *r;
  }
}

void BM_KcpMessages64KiB(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  KcpPair pair(loss, 4321);
  if (!pair.open()) {
    state.SkipWithError("connect failed");
    return;
  }
  constexpr std::size_t kMessages = 512;  // 32 MiB a round
  const std::uint64_t bytes = kMessages * (64u << 10);
  for (auto _ : state) {
    bool wrote = false;
    std::uint64_t got = 0;
    asio::co_spawn(pair.io, write_messages(*pair.client_stream, kMessages, wrote), asio::detached);
    asio::co_spawn(pair.io, read_bytes(*pair.server_stream, bytes, got), asio::detached);
    if (!pair.run_until([&] { return got >= bytes; }, std::chrono::seconds(120))) {
      state.SkipWithError("transfer stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["dropped"] = static_cast<double>(pair.relay.dropped());
}
BENCHMARK(BM_KcpMessages64KiB)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
