// Forwarded throughput through the whole path: a local application writes
// to the client session's forwarded port, the session carries the bytes to a
// real host server (`norvalis --server`, started here), which writes them to
// a sink on loopback; plainly (a sealed peer connection per local
// connection) and multiplexed (a channel of one tunnel). With the argument
// down:1 the bytes go the other way: a source behind the host writes, the
// local application reads. The direct copies to the same sink and from the
// same source are BM_DirectCopy and BM_DirectCopyDown beside them. And the terminal's echo through
// the same host: a key typed in the client session until its echo comes back
// to the session's window. Needs root (the host's settings commands) and an X
// server (Xvfb).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "echo_server.h"
#include "real_host.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"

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
  // The host's shells.
  testsupport::ScopedEnv shell{"SHELL", "/bin/sh"};
  e2etest::RealHost host{"320x240x24"};
  testsupport::EchoServer sink{testsupport::EchoServer::Mode::Sink};
  testsupport::EchoServer source{testsupport::EchoServer::Mode::Source};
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

// Reads `total` bytes from `fd`; false when it ends first. `first` is set
// when the first bytes come.
bool read_total(int fd, std::size_t total, std::chrono::steady_clock::time_point& first) {
  std::vector<char> buf(256 * 1024);
  for (std::size_t got = 0; got < total;) {
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
    if (n <= 0) return false;
    if (got == 0) first = std::chrono::steady_clock::now();
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void forward(benchmark::State& state, const char* mux) {
  const bool down = state.range(0) != 0;
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no host server (needs root and Xvfb)");
    return;
  }
  cfg::LocalConfig::set_option("enable-port-forward-mux", mux);
  const std::uint16_t port = free_port();
  client::Session s =
      client::Session::add(client::make_client_context(), {w.host.address(), client::ConnType::PORT_FORWARD, kPassword, false, {}, {}, ""});
  s.set_args({std::to_string(port), "127.0.0.1", std::to_string(down ? w.source.port() : w.sink.port())});
  s.start();
  const std::string chunk(64 * 1024, 'f');
  std::uint64_t expected = w.sink.bytes_received();
  // Each connection's set-up (a plain forward logs in anew for every local
  // connection) apart from its transfer: the time until the sink has its
  // first byte, and the rate from then on.
  double setup_s = 0, transfer_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (down) {
      const int fd = dial(port);
      std::chrono::steady_clock::time_point first = start;
      const bool all = fd >= 0 && read_total(fd, kTotal, first);
      const auto end = std::chrono::steady_clock::now();
      if (fd >= 0) ::close(fd);
      if (!all) {
        state.SkipWithError(fd < 0 ? "the forward does not listen" : "the source's bytes stopped short");
        break;
      }
      setup_s += std::chrono::duration<double>(first - start).count();
      transfer_s += std::chrono::duration<double>(end - first).count();
      continue;
    }
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point first = start;
    std::thread watch([&, before = expected] {
      while (!done.load() && w.sink.bytes_received() == before)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      first = std::chrono::steady_clock::now();
    });
    const int fd = dial(port);
    if (fd < 0) {
      done = true;
      watch.join();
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
    // A host that went away leaves the sink short: the run ends then.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (w.sink.bytes_received() < expected && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const auto end = std::chrono::steady_clock::now();
    done = true;
    watch.join();
    setup_s += std::chrono::duration<double>(first - start).count();
    transfer_s += std::chrono::duration<double>(end - first).count();
    ::close(fd);
    if (w.sink.bytes_received() < expected) {
      state.SkipWithError("the sink did not get every byte");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  if (state.iterations() > 0 && transfer_s > 0) {
    state.counters["setup_ms"] = setup_s * 1000 / static_cast<double>(state.iterations());
    state.counters["transfer_MBps"] = static_cast<double>(state.iterations() * kTotal) / transfer_s / (1 << 20);
  }
  s.close_and_join();
}

// The decoded output of one terminal as the session's window receives it,
// with the time each piece came.
struct TerminalOutput {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool opened = false;
  std::chrono::steady_clock::time_point last;

  client::SessionHandler handler(std::shared_ptr<TerminalOutput> self) {
    client::SessionHandler h;
    h.event_stream = [self](const client::EventToUI& e) {
      if (e.kind != client::EventToUI::Kind::Event) return;
      const auto j = nlohmann::json::parse(e.event, nullptr, false);
      if (j.value("name", "") != "terminal_response" || j.value("terminal_id", -1) != 1) return;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lk(self->mu);
      if (j.value("type", "") == "opened") self->opened = true;
      if (j.value("type", "") == "data")
        if (auto raw = vexo_common::password_security::base64_decode(j.value("data", ""))) {
          self->text.append(raw->begin(), raw->end());
          self->last = now;
        }
      self->cv.notify_all();
    };
    return h;
  }
  // Waits until `pred()` holds (the lock held); false after `limit`.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

void act(const client::Session& s, const std::function<void(jqb::TerminalAction&)>& fill) {
  jqb::Message m;
  fill(*m.mutable_terminal_action());
  s.send(client::cmd::SendMessage{std::move(m)});
}

}  // namespace

// One key typed into a remote /bin/sh, from the client session's send until
// its echo reaches the session's window (the host's 30 ms terminal cadence
// is part of it). Reports p50 and p95 in milliseconds.
static void BM_TerminalEchoSession(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no host server (needs root and Xvfb)");
    return;
  }
  auto out = std::make_shared<TerminalOutput>();
  client::Session s =
      client::Session::add(client::make_client_context(), {w.host.address(), client::ConnType::TERMINAL, kPassword, false, {}, {}, ""});
  s.ui_handler().add_window({1}, out->handler(out));
  s.start();
  // The open goes once the login is through: sent early it waits in the
  // session's queue, so it is sent again until the terminal answers.
  bool opened = false;
  for (int i = 0; i < 30 && !opened; ++i) {
    act(s, [](jqb::TerminalAction& a) {
      a.mutable_open()->set_terminal_id(1);
      a.mutable_open()->set_rows(24);
      a.mutable_open()->set_cols(80);
    });
    opened = out->wait([&] { return out->opened; }, std::chrono::seconds(1));
  }
  if (!opened) {
    state.SkipWithError("the terminal does not open");
    s.close_and_join();
    return;
  }
  // The prompt first ("$ ", or "# " for root).
  out->wait([&] { return out->text.find_first_of("$#") != std::string::npos; }, std::chrono::seconds(10));
  std::vector<double> ms;
  char key = 'a';
  int on_line = 0;
  // Keys come at random moments against the host's 30 ms passes, as typing
  // does: a key sent the moment the last echo came would always just miss a
  // pass. The pause is off the clock (manual time).
  std::minstd_rand gen(7);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(gen() % 40000));
    std::size_t from = 0;
    {
      std::lock_guard lk(out->mu);
      from = out->text.size();
    }
    const auto start = std::chrono::steady_clock::now();
    act(s, [&](jqb::TerminalAction& a) {
      a.mutable_data()->set_terminal_id(1);
      a.mutable_data()->set_data(std::string(1, key));
    });
    std::chrono::steady_clock::time_point came;
    const bool echoed = out->wait(
        [&] {
          if (out->text.find(key, from) == std::string::npos) return false;
          came = out->last;
          return true;
        },
        std::chrono::seconds(10));
    if (!echoed) {
      state.SkipWithError("no echo");
      break;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(came - start).count();
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1000.0);
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
    // Keeps the shell's line short: the line is killed (^U) off the clock.
    if (++on_line == 40) {
      on_line = 0;
      state.PauseTiming();
      act(s, [](jqb::TerminalAction& a) {
        a.mutable_data()->set_terminal_id(1);
        a.mutable_data()->set_data("\x15");
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state.ResumeTiming();
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  }
  s.close_and_join();
}
BENCHMARK(BM_TerminalEchoSession)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

static void BM_ForwardPlain(benchmark::State& state) { forward(state, "N"); }
BENCHMARK(BM_ForwardPlain)->ArgName("down")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

static void BM_ForwardMultiplexed(benchmark::State& state) { forward(state, ""); }
BENCHMARK(BM_ForwardMultiplexed)
    ->ArgName("down")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

// The same bytes read straight from the source the forwards read from.
static void BM_DirectCopyDown(benchmark::State& state) {
  testsupport::EchoServer source(testsupport::EchoServer::Mode::Source);
  for (auto _ : state) {
    const int fd = dial(source.port());
    std::chrono::steady_clock::time_point first;
    const bool all = fd >= 0 && read_total(fd, kTotal, first);
    if (fd >= 0) ::close(fd);
    if (!all) {
      state.SkipWithError("the source's bytes stopped short");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_DirectCopyDown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
