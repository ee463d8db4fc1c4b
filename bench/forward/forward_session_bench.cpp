// Forwarded throughput through the whole path: a local application writes
// to the client session's forwarded port, the session carries the bytes to a
// real host server (`norvalis --server`, started here), which writes them to
// a sink on loopback; plainly (a sealed peer connection per local
// connection) and multiplexed (a channel of one tunnel). The direct copy to
// the same sink is BM_DirectCopy beside it. Needs root (the host's settings
// commands) and an X server (Xvfb).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "client/session.h"
#include "echo_server.h"
#include "real_host.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace cfg = vexo_common::config;

namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr const char* kPassword = "Bench-Forward-3";

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int dial(std::uint16_t port) {
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The host, the sink and the client's configuration, made once.
struct World {
  e2etest::RealHost host{"320x240x24"};
  testsupport::EchoServer sink{testsupport::EchoServer::Mode::Sink};
  testsupport::TempDir home{"nv-bench-forward"};
  std::unique_ptr<testsupport::ScopedEnv> env_home, env_xdg;
  bool ok = false;
  World() {
    if (!host.x_ok() || !host.start(kPassword)) return;
    env_home = std::make_unique<testsupport::ScopedEnv>("HOME", home.path().string());
    env_xdg = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    ok = true;
  }
};
World& world() {
  static World w;
  return w;
}

void forward(benchmark::State& state, const char* mux) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no host server (needs root and Xvfb)");
    return;
  }
  cfg::LocalConfig::set_option("enable-port-forward-mux", mux);
  const std::uint16_t port = free_port();
  client::Session s =
      client::Session::add({w.host.address(), client::ConnType::PORT_FORWARD, kPassword, false, {}, {}, ""});
  s.set_args({std::to_string(port), "127.0.0.1", std::to_string(w.sink.port())});
  s.start();
  const std::string chunk(64 * 1024, 'f');
  std::uint64_t expected = w.sink.bytes_received();
  for (auto _ : state) {
    const int fd = dial(port);
    if (fd < 0) {
      state.SkipWithError("the forward does not listen");
      break;
    }
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      std::size_t off = 0;
      while (off < chunk.size()) {
        const ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    expected += kTotal;
    while (w.sink.bytes_received() < expected) std::this_thread::yield();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  s.close_and_join();
}

}  // namespace

static void BM_ForwardPlain(benchmark::State& state) { forward(state, "N"); }
BENCHMARK(BM_ForwardPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

static void BM_ForwardMultiplexed(benchmark::State& state) { forward(state, ""); }
BENCHMARK(BM_ForwardMultiplexed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK_MAIN();
