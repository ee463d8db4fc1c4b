// Round trips of 64 KiB framed messages to an echo server on loopback:
// directly, through an HTTP CONNECT proxy (the tests' scripted proxy, and
// tinyproxy), through a SOCKS5 proxy (microsocks), and over WebSocket
// (directly and through microsocks). A proxy adds one
// relay hop; the figures compare that hop with the direct path in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "proxy_test_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/proxy.h"
#include "vexo_common/tcp.h"
#include "vexo_common/websocket.h"
#include "../../tests/websocket/ws_test_server.h"

namespace {

using namespace vexo_common;
using stream::Bytes;
using stream::Stream;

constexpr std::size_t kMessage = 64 * 1024;

Task<void> echo(Stream s) {
  s.reset_message_limits();
  while (true) {
    auto m = co_await s.next();
    if (!m || !m->has_value()) co_return;
    if (!co_await s.send_bytes(std::move(**m))) co_return;
  }
}

// The echo server's side of a connection that acknowledges at once after
// each read (TCP_QUICKACK), as the proxy legs of the client do.
class QuickAckStream final : public tcp::ByteStream {
 public:
  explicit QuickAckStream(asio::ip::tcp::socket s) : inner_(std::move(s)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_.read_some(buf);
    const int one = 1;
    if (inner_.socket().is_open())
      ::setsockopt(inner_.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    co_return n;
  }
  Task<Status> write_all(std::span<const std::uint8_t> buf) override { return inner_.write_all(buf); }
  Result<SocketAddr> peer_addr() const override { return inner_.peer_addr(); }
  void close() override { inner_.close(); }

 private:
  tcp::TcpByteStream inner_;
};

// `nodelay`: the accepted sockets send without Nagle's algorithm and
// acknowledge at once (the echo then never waits on the proxy's Nagle tail
// nor the proxy on a delayed acknowledgement of this side).
Task<void> serve(asio::ip::tcp::acceptor& acc, bool nodelay) {
  while (true) {
    if (!nodelay) {
      // The system's own accept, with what it sets on accepted sockets.
      auto s = co_await tcp::accept(acc);
      if (!s) co_return;
      asio::co_spawn(acc.get_executor(), echo(std::move(*s)), asio::detached);
      continue;
    }
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto local = tcp::from_endpoint(sock.local_endpoint(ec));
    Stream s(std::make_unique<tcp::FramedStream>(std::make_unique<QuickAckStream>(std::move(sock)), local));
    asio::co_spawn(acc.get_executor(), echo(std::move(s)), asio::detached);
  }
}

// The echo server and the client share one io thread; the benchmark thread
// waits for each round trip.
struct Bench {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::ip::tcp::acceptor> acc;
  std::uint16_t port = 0;
  std::thread runner;
  explicit Bench(bool nodelay = false) {
    acc.emplace(async_util::block_on(io, tcp::new_listener(*SocketAddr::parse("127.0.0.1:0"), false)).value());
    port = acc->local_endpoint().port();
    asio::co_spawn(io, serve(*acc, nodelay), asio::detached);
    io.restart();
    work.emplace(asio::make_work_guard(io));
    runner = std::thread([this] { io.run(); });
  }
  ~Bench() {
    asio::post(io, [this] { acc->close(); });
    work.reset();
    io.stop();
    runner.join();
  }
  template <class T>
  T wait(Task<T> op) {
    std::optional<T> out;
    std::promise<void> done;
    asio::co_spawn(io, async_util::detail::store_result(std::move(op), out), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e);
      else done.set_value();
    });
    done.get_future().get();
    return std::move(*out);
  }
};

// 64 KiB round trips over the stream that `open` connects.
template <class Open>
void measure(benchmark::State& state, Bench& b, Open open) {
  auto s = b.wait(open());
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  s->reset_message_limits();
  const Bytes m(kMessage, 0x42);
  for (auto _ : state) {
    auto ok = b.wait([&]() -> Task<bool> {
      if (!co_await s->send_bytes(m)) co_return false;
      auto back = co_await s->next();
      co_return back && back->has_value() && (*back)->size() == kMessage;
    }());
    if (!ok) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage * 2));
  b.wait([&]() -> Task<bool> {
    s->close();
    co_return true;
  }());
}

// `url` empty: direct.
void round_trips(benchmark::State& state, const std::string& url, bool nodelay = false) {
  Bench b(nodelay);
  const std::string target = "127.0.0.1:" + std::to_string(b.port);
  measure(state, b, [&]() -> Task<Result<Stream>> {
    if (url.empty()) co_return co_await tcp::connect_direct(target, std::nullopt, 5000);
    const config::Socks5Server settings{url, "", ""};
    co_return co_await proxy::connect_with_settings(settings, target, std::nullopt, 5000);
  });
}

// Over WebSocket to the tests' Beast server, directly or (with `proxy_url`)
// through the proxy set in a throw-away configuration.
void ws_round_trips(benchmark::State& state, const std::string& proxy_url) {
  testsupport::TempDir home("nv-bench-ws");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  config::reset_for_tests();
  if (!proxy_url.empty()) config::Config::set_socks(config::Socks5Server{proxy_url, "", ""});
  {
    Bench b;
    std::optional<wstest::WsServer> server;
    b.wait([&]() -> Task<bool> {
      server.emplace(b.io, wstest::WsServer::Options{});
      co_return true;
    }());
    measure(state, b, [&]() -> Task<Result<Stream>> {
      co_return co_await websocket::connect(server->url(), std::nullopt, 5000);
    });
    b.wait([&]() -> Task<bool> {
      server->stop();
      co_return true;
    }());
  }
  config::Config::set_socks(std::nullopt);
  config::reset_for_tests();
}

void BM_Direct(benchmark::State& state) { round_trips(state, ""); }

void BM_WebSocket(benchmark::State& state) { ws_round_trips(state, ""); }

void BM_ScriptedHttpProxy(benchmark::State& state) {
  testsupport::ScriptedProxy px("HTTP/1.1 200 Connection established\r\n\r\n", true);
  round_trips(state, "http://127.0.0.1:" + std::to_string(px.port()));
}

void BM_Tinyproxy(benchmark::State& state) {
  testsupport::TempDir dir("nv-bench-tinyproxy");
  const auto port = testsupport::free_tcp_port();
  testsupport::write_file(dir.path() / "t.conf", "Port " + std::to_string(port) +
                                                     "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Critical\n");
  testsupport::Child child({"/usr/bin/tinyproxy", "-d", "-c", (dir.path() / "t.conf").string()});
  if (!testsupport::wait_until([&] { return testsupport::tcp_port_open(port); })) {
    state.SkipWithError("tinyproxy did not start");
    return;
  }
  round_trips(state, "http://127.0.0.1:" + std::to_string(port), state.range(0) != 0);
}

void BM_Microsocks(benchmark::State& state) {
  const auto port = testsupport::free_tcp_port();
  testsupport::Child child({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  if (!testsupport::wait_until([&] { return testsupport::tcp_port_open(port); })) {
    state.SkipWithError("microsocks did not start");
    return;
  }
  round_trips(state, "socks5://127.0.0.1:" + std::to_string(port), state.range(0) != 0);
}

void BM_WebSocketMicrosocks(benchmark::State& state) {
  const auto port = testsupport::free_tcp_port();
  testsupport::Child child({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  if (!testsupport::wait_until([&] { return testsupport::tcp_port_open(port); })) {
    state.SkipWithError("microsocks did not start");
    return;
  }
  ws_round_trips(state, "socks5://127.0.0.1:" + std::to_string(port));
}

BENCHMARK(BM_Direct)->UseRealTime();
BENCHMARK(BM_ScriptedHttpProxy)->UseRealTime();
// Argument 0: the echo server accepts with tcp::accept; 1: it sets TCP_NODELAY
// and acknowledges at once itself.
BENCHMARK(BM_Tinyproxy)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Microsocks)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_WebSocket)->UseRealTime();
BENCHMARK(BM_WebSocketMicrosocks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
