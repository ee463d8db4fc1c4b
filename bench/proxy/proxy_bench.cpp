// Round trips of 64 KiB framed messages to an echo server on loopback:
// directly, through an HTTP CONNECT proxy (the tests' scripted proxy, and
// tinyproxy), through a SOCKS5 proxy (microsocks), and over WebSocket
// (directly and through each proxy). A proxy adds one relay hop; the figures
// compare that hop with the direct path in the same run.
//
// The BM_Bare* cases move the same 64 KiB round trips with plain blocking
// sockets and none of this system's code, directly and through the same
// proxy programs: the ratio of those two is what the proxy program itself
// allows (its relay buffer size and loop), the ceiling for the ratio of ours.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "../../tests/proxy/proxy_programs.h"
#include "proxy_test_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/proxy.h"
#include "vexo_common/tcp.h"
#include "vexo_common/websocket.h"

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

// The WebSocket server's end of the same echo: our Stream over the accepted
// upgrade, as the echo over TCP is our framed stream.
Task<void> serve_ws(asio::ip::tcp::acceptor& acc) {
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto local = tcp::from_endpoint(sock.local_endpoint(ec));
    auto s = co_await websocket::accept(std::make_unique<tcp::TcpByteStream>(std::move(sock)), local, false);
    if (s) asio::co_spawn(acc.get_executor(), echo(std::move(*s)), asio::detached);
  }
}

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
  // `ws`: the echo is a WebSocket server.
  explicit Bench(bool nodelay = false, bool ws = false) {
    acc.emplace(async_util::block_on(io, tcp::new_listener(*SocketAddr::parse("127.0.0.1:0"), false)).value());
    port = acc->local_endpoint().port();
    if (ws)
      asio::co_spawn(io, serve_ws(*acc), asio::detached);
    else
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

// Over WebSocket to the echo, directly or (with `proxy_url`) through the
// proxy set in a throw-away configuration.
void ws_round_trips(benchmark::State& state, const std::string& proxy_url) {
  testsupport::TempDir home("nv-bench-ws");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  config::reset_for_tests();
  if (!proxy_url.empty()) config::Config::set_socks(config::Socks5Server{proxy_url, "", ""});
  {
    Bench b(false, true);
    const std::string url = "ws://127.0.0.1:" + std::to_string(b.port) + "/ws/relay";
    measure(state, b, [&]() -> Task<Result<Stream>> { co_return co_await websocket::connect(url, std::nullopt, 5000); });
  }
  config::Config::set_socks(std::nullopt);
  config::reset_for_tests();
}

// ---- bare copies: blocking sockets, no code of ours -------------------------------

bool write_fully(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
// Acknowledging at once after each read, as our proxy legs do: the proxies
// leave Nagle's algorithm on, and a delayed acknowledgement would hold each
// message's tail 40 ms.
void quick_ack(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}
bool read_fully(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    quick_ack(fd);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Echoes whatever arrives, as it arrives, on one thread per connection.
class BareEcho {
 public:
  BareEcho() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          std::vector<std::uint8_t> buf(kMessage);
          while (true) {
            const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            quick_ack(fd);
            if (r <= 0 || !write_fully(fd, buf.data(), static_cast<std::size_t>(r))) break;
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~BareEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
};

enum class BareVia { Direct, HttpConnect, Socks5 };

// `proxy_port` unused for Direct.
void bare_round_trips(benchmark::State& state, BareVia via, std::uint16_t proxy_port) {
  BareEcho echo;
  const int fd = connect_loopback(via == BareVia::Direct ? echo.port() : proxy_port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  bool ok = true;
  if (via == BareVia::HttpConnect) {
    const std::string req = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(echo.port()) + "\r\n\r\n";
    ok = write_fully(fd, reinterpret_cast<const std::uint8_t*>(req.data()), req.size());
    std::string head;
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
      std::uint8_t c = 0;
      ok = read_fully(fd, &c, 1);
      head.push_back(static_cast<char>(c));
    }
    ok = ok && head.find(" 200") != std::string::npos;
  } else if (via == BareVia::Socks5) {
    std::uint8_t hello[] = {5, 1, 0}, choice[2] = {};
    const std::uint16_t p = echo.port();
    std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
    std::uint8_t reply[10] = {};
    ok = write_fully(fd, hello, sizeof hello) && read_fully(fd, choice, sizeof choice) && choice[1] == 0 &&
         write_fully(fd, req, sizeof req) && read_fully(fd, reply, sizeof reply) && reply[1] == 0;
  }
  std::vector<std::uint8_t> out(kMessage, 0x42), back(kMessage);
  for (auto _ : state) {
    if (!ok || !write_fully(fd, out.data(), out.size()) || !read_fully(fd, back.data(), back.size())) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) {
    state.SkipWithError("bare round trip failed");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage * 2));
}

void BM_BareDirect(benchmark::State& state) { bare_round_trips(state, BareVia::Direct, 0); }

void BM_BareTinyproxy(benchmark::State& state) {
  proxytest::Tinyproxy tiny("");
  if (!tiny.ready()) return state.SkipWithError("tinyproxy did not start");
  bare_round_trips(state, BareVia::HttpConnect, tiny.port());
}

void BM_BareMicrosocks(benchmark::State& state) {
  proxytest::Microsocks socks("", "");
  if (!socks.ready()) return state.SkipWithError("microsocks did not start");
  bare_round_trips(state, BareVia::Socks5, socks.port());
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

void BM_TlsProxy(benchmark::State& state) {
  testsupport::TempDir home("nv-bench-tls-proxy");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  config::reset_for_tests();
  proxytest::TestCa ca(home.path());
  if (ca.error) return state.SkipWithError(ca.error->c_str());
  testsupport::ScopedEnv cert_file("SSL_CERT_FILE", ca.ca);
  testsupport::ScopedEnv cert_dir("SSL_CERT_DIR", (home.path() / "none").string());
  {
    proxytest::TlsTunnelProxy px(ca.cert, ca.key);
    round_trips(state, px.url());
  }
  config::reset_for_tests();
}

void BM_WebSocketTinyproxy(benchmark::State& state) {
  proxytest::Tinyproxy tiny("");
  if (!tiny.ready()) return state.SkipWithError("tinyproxy did not start");
  ws_round_trips(state, tiny.url());
}

BENCHMARK(BM_BareDirect)->UseRealTime();
BENCHMARK(BM_BareTinyproxy)->UseRealTime();
BENCHMARK(BM_BareMicrosocks)->UseRealTime();
BENCHMARK(BM_Direct)->UseRealTime();
BENCHMARK(BM_ScriptedHttpProxy)->UseRealTime();
// Argument 0: the echo server accepts with tcp::accept; 1: it sets TCP_NODELAY
// and acknowledges at once itself.
BENCHMARK(BM_Tinyproxy)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Microsocks)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_WebSocket)->UseRealTime();
BENCHMARK(BM_WebSocketMicrosocks)->UseRealTime();
BENCHMARK(BM_TlsProxy)->UseRealTime();
BENCHMARK(BM_WebSocketTinyproxy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
