#include "common/nat_test.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/stream_messages.h"
#include "common/public_ipv6.h"
#include "common/secure_tcp.h"
#include "common/server_address.h"
#include "ipc/client_requests.h"
#include "ipc/server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/tcp.h"
#include "vexo_common/clock.h"
#include "vexo_common/thread.h"
#include "vexo_common/websocket.h"

namespace common {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;

namespace {

constexpr const char* kNatTestLogTarget = "libnorvalis::common";

// The host server's proxy settings and "allow-websocket", stored locally when
// it answers (the requests fall back to the local values by themselves).
Task<bool> refresh_from_host_server() {
  (void)co_await ipc::get_socks_async();
  (void)co_await ipc::get_options_async();
  co_return true;
}

std::string nat_name(std::int32_t type) {
  return jqb::NatType_IsValid(type) ? jqb::NatType_Name(static_cast<jqb::NatType>(type)) : std::to_string(type);
}

// Runs `op` on its own runtime until it ends or `stop` is requested; whether
// it ended by itself (then `out` holds its result).
template <class T>
bool run_until_stopped(vexo_common::Task<T> op, const vexo_common::StopToken& stop, std::optional<T>& out) {
  using namespace vexo_common::async_util::operators;
  asio::io_context io;
  return au::block_on(io, [](vexo_common::Task<T> op, const vexo_common::StopToken& stop,
                             std::optional<T>& out) -> Task<bool> {
    auto which = co_await (std::move(op) || stop.signal().ready());
    if (which.index() != 0) co_return false;
    out.emplace(std::move(std::get<0>(which)));
    co_return true;
  }(std::move(op), stop, out));
}

}  // namespace

void start_nat_tests() {
  try {
    vexo_common::run_in_background("ipv6-discover", [](const vexo_common::StopToken& stop) {
      std::optional<bool> done;
      (void)run_until_stopped<bool>(
          []() -> Task<bool> {
            auto task = co_await discover_public_ipv6();
            if (task) co_await (*task)->wait();
            co_return true;
          }(),
          stop, done);
    });
    vexo_common::run_in_background("nat-test", [](const vexo_common::StopToken& stop) {
      NatTestDeps deps;
      deps.stop = &stop;
      test_nat_type(std::move(deps));
    });
  } catch (const std::system_error&) {
    NV_ERROR(kNatTestLogTarget, "failed to spawn thread");
    std::abort();
  }
}

void install_network_tests() {
  class Tests final : public ipc::NetworkTests {
   public:
    void start_nat_tests() override { common::start_nat_tests(); }
  };
  ipc::set_network_tests(std::make_shared<Tests>());
}

std::atomic<bool>& NAT_TEST_RUNNING() {
  static std::atomic<bool> running{false};
  return running;
}

void test_nat_type(NatTestDeps deps) {
  if (NAT_TEST_RUNNING().exchange(true)) return;
  struct Clear {
    ~Clear() { NAT_TEST_RUNNING().store(false); }
  } clear;

  if (deps.refresh_from_host) {
    deps.refresh_from_host();
  } else if (deps.stop) {
    std::optional<bool> refreshed;
    if (!run_until_stopped(refresh_from_host_server(), *deps.stop, refreshed)) return;
  } else {
    asio::io_context io;
    (void)au::block_on(io, refresh_from_host_server());
  }
  if (cfg::Config::get_socks() || cfg::Config::get_option("allow-websocket") == "Y") {
    cfg::Config::set_nat_type(jqb::SYMMETRIC);
    return;
  }
  std::int64_t delay = 0;
  // The attempts go on while the server stays out of reach (no network, a
  // name no resolver knows): each reason is said once, not every attempt.
  vexo_common::log::ChangeNote failures;
  for (;;) {
    std::optional<Result<bool>> attempt;
    if (deps.stop) {
      if (!run_until_stopped(test_nat_type_once(), *deps.stop, attempt)) return;
    } else {
      asio::io_context io;
      attempt.emplace(au::block_on(io, test_nat_type_once()));
    }
    const Result<bool>& r = *attempt;
    if (r && *r) break;
    if (!r) {
      if (failures.changed("test nat", r.error())) {
        NV_WARN(kNatTestLogTarget, "test nat: {}", r.error());
      } else {
        NV_DEBUG(kNatTestLogTarget, "test nat: {}", r.error());
      }
    }
    if (cfg::Config::get_nat_type() != 0) break;
    delay = std::min(2 * delay + 1, NAT_TEST_MAX_DELAY_S);
    if (deps.stop) {
      if (deps.stop->wait_for(*deps.clock, std::chrono::seconds(delay))) return;
    } else {
      deps.clock->sleep_for(std::chrono::seconds(delay));
    }
  }
}

Task<Result<bool>> test_nat_type_once() {
  NV_INFO(kNatTestLogTarget, "Testing nat ...");
  const auto start = vexo_common::system_clock()->now();
  const std::string first = cfg::Config::get_rendezvous_server();
  const std::string servers[2] = {first, increase_port(first, -1)};
  jqb::RendezvousMessage request;
  request.mutable_test_nat_request()->set_serial(cfg::Config::get_serial());

  std::int32_t ports[2] = {0, 0};
  std::optional<vexo_common::SocketAddr> local;
  for (int i = 0; i < 2; ++i) {
    auto stream = co_await vexo_common::tcp::connect_direct(servers[i], local, NAT_TEST_CONNECT_TIMEOUT_MS);
    if (!stream) co_return stream.err();
    if (i == 0) {
      auto addr = stream->local_addr();
      if (!addr) co_return addr.err();
      local = *addr;
      cfg::Config::set_option("local-ip-addr", addr->ip_string());
    }
    if (auto st = co_await vexo_common::stream::send_rendezvous(*stream, request); !st) co_return st.err();
    auto reply = co_await next_non_key_exchange_msg(*stream);
    if (!reply) break;
    if (reply->has_test_nat_response()) {
      ports[i] = reply->test_nat_response().port();
      NV_DEBUG(kNatTestLogTarget, "Got nat response from {}: port={}", servers[i], ports[i]);
    }
    stream->close();
  }
  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  const std::int32_t type = ports[0] == ports[1] ? jqb::ASYMMETRIC : jqb::SYMMETRIC;
  cfg::Config::set_nat_type(type);
  const double secs = std::chrono::duration<double>(vexo_common::system_clock()->now() - start).count();
  NV_INFO(kNatTestLogTarget, "Tested nat type: {} in {:.3f}s", nat_name(type), secs);
  co_return true;
}

Task<void> probe_rendezvous_latency(std::string host) {
  const auto start = vexo_common::system_clock()->now();
  const std::string target = check_port(host, RENDEZVOUS_PORT);
  // Measured the way the mediator reaches the server (proxy, WebSocket):
  // where only that way gets through, a direct connection would measure
  // nothing, and where both do, the wrong one.
  auto stream = co_await vexo_common::websocket::connect_server(target, std::nullopt, NAT_TEST_CONNECT_TIMEOUT_MS);
  std::int64_t latency = -1;
  if (stream) {
    stream->close();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(vexo_common::system_clock()->now() - start).count();
    latency = std::max<std::int64_t>(us, 0);
  }
  cfg::Config::update_latency(host, latency);
}

Task<void> measure_rendezvous_servers() {
  const auto servers = cfg::Config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  // All probes at once on this one thread; each reports by itself.
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::size_t>(servers.size());
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  for (const auto& s : servers) {
    asio::co_spawn(ex, probe_rendezvous_latency(s), [left, &all_done](std::exception_ptr) {
      if (--*left == 0) all_done.cancel();
    });
  }
  if (*left > 0) {
    boost::system::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(au::use_awaitable, ec));
  }
  cfg::Config::reset_online();
}

void test_rendezvous_server() {
  vexo_common::run_in_background("rendezvous-test", [] {
    asio::io_context io;
    au::block_on(io, measure_rendezvous_servers());
  });
}

}  // namespace common
