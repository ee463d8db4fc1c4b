// Throughput of the message stream: 64 KiB messages framed and sealed by one
// stream, carried over a socketpair, received and opened by another stream;
// against bare crypto_secretbox_easy (and the matching open) on buffers of
// the same size in the same run. The "vs_bare_secretbox" counter is stream
// throughput divided by bare crypto throughput (1.0: the stream costs nothing
// beyond the crypto).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "vexo_common/async_util.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

using namespace vexo_common;

namespace {

constexpr std::size_t kMessage = 64 * 1024;

// A socketpair end under the framed stream.
class LocalByteStream final : public tcp::ByteStream {
 public:
  explicit LocalByteStream(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Err(ec.message());
    co_return n;
  }
  Task<Status> write_all(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err(ec.message());
    co_return Ok();
  }
  Result<SocketAddr> peer_addr() const override { return SocketAddr(); }
  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket s_;
};

stream::Stream local_stream(asio::io_context& io, int fd) {
  asio::local::stream_protocol::socket s(io);
  s.assign(asio::local::stream_protocol(), fd);
  return stream::Stream(std::make_unique<tcp::FramedStream>(std::make_unique<LocalByteStream>(std::move(s)),
                                                            SocketAddr()));
}

secure::KeyExchangeTranscript transcript() {
  secure::KeyExchangeTranscript t;
  t.initiator_public_key.assign(32, 1);
  t.acceptor_public_key.assign(32, 2);
  t.offered_version = t.chosen_version = 1;
  return t;
}

double g_bare_bytes_per_second = 0;

// What the stream's crypto alone costs per message: seal on one side, open
// on the other.
void BM_BareSecretbox(benchmark::State& state) {
  std::vector<std::uint8_t> in(kMessage, 0x5A), sealed(kMessage + crypto_secretbox_MACBYTES), back(kMessage);
  std::vector<std::uint8_t> key(crypto_secretbox_KEYBYTES, 7);
  std::uint64_t seq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto nonce = secure::nonce_for(++seq);
    crypto_secretbox_easy(sealed.data(), in.data(), in.size(), nonce.data(), key.data());
    if (crypto_secretbox_open_easy(back.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_bare_bytes_per_second = static_cast<double>(state.iterations() * kMessage) / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
  state.counters["MB/s"] = g_bare_bytes_per_second / 1e6;
}

// The same messages through two streams over a socketpair, on one thread:
// seal, frame, write; read, decode, open.
void stream_round(benchmark::State& state, bool sealed) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  asio::io_context io;
  auto tx = local_stream(io, fds[0]);
  auto rx = local_stream(io, fds[1]);
  rx.reset_message_limits();
  if (sealed) {
    auto shared = secure::SecretKey::random();
    (void)tx.set_key(shared, true, transcript());
    (void)rx.set_key(shared, false, transcript());
  }
  const std::vector<std::uint8_t> payload(kMessage, 0x5A);
  std::uint64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  async_util::block_on(io, [&]() -> Task<void> {
    for (auto _ : state) {
      auto st = co_await tx.send_bytes(payload);  // a fresh message each time, as after encoding
      auto m = co_await rx.next();
      if (!st || !m || !*m) {
        state.SkipWithError("stream failed");
        break;
      }
      received += (*m)->size();
    }
  }());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bps = static_cast<double>(received) / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
  state.counters["MB/s"] = bps / 1e6;
  if (g_bare_bytes_per_second > 0) state.counters["vs_bare_secretbox"] = bps / g_bare_bytes_per_second;
}

void BM_StreamSealed(benchmark::State& state) { stream_round(state, true); }
void BM_StreamPlain(benchmark::State& state) { stream_round(state, false); }

}  // namespace

BENCHMARK(BM_BareSecretbox)->UseRealTime();
BENCHMARK(BM_StreamSealed)->UseRealTime();
BENCHMARK(BM_StreamPlain)->UseRealTime();

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
