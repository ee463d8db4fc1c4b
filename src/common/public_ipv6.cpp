#include "common/public_ipv6.h"

#include <atomic>

#include <stun/stunagent.h>
#include <stun/usages/bind.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstring>
#include <random>

#include "common/server_address.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"
#include "vexo_common/machine_time.h"

namespace common {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::SocketAddr;
using vexo_common::Task;
namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
using udp = asio::ip::udp;
using namespace au::operators;

namespace {

constexpr const char* kPublicIpv6LogTarget = "libnorvalis::common";
// Only connected to, never sent to: a public DNS resolver's IPv6 address.
constexpr const char* kProbeTarget = "2001:4860:4860::8888";
constexpr std::chrono::milliseconds kStunRetry{1000};
constexpr std::chrono::milliseconds kStunGiveUp{10000};

constexpr std::size_t kPunchSize = 12;
constexpr char kProbeTag[4] = {'Q', 'M', 'V', '?'};
constexpr char kAckTag[4] = {'Q', 'M', 'V', '!'};

std::vector<std::uint8_t> punch_datagram(const char (&tag)[4], std::uint64_t token) {
  std::vector<std::uint8_t> d(tag, tag + 4);
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(token >> (8 * i)));
  return d;
}

std::uint64_t token_of(const std::uint8_t* p) {
  std::uint64_t t = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | p[4 + i];
  return t;
}

std::string host_of(const std::string& server) {
  if (server.starts_with("[")) return server.substr(0, server.find(']') + 1);
  const auto colon = server.rfind(':');
  return colon == std::string::npos ? server : server.substr(0, colon);
}

}  // namespace

vexo_common::Locked<PublicIpv6>& PUBLIC_IPV6() {
  static vexo_common::Locked<PublicIpv6> v;
  return v;
}

std::vector<std::string> builtin_stun_servers() {
  std::string host = cfg::BUILTIN_RENDEZVOUS_SERVER().get();
  if (host.empty()) host = cfg::RENDEZVOUS_SERVERS[0];
  return {host_of(host) + ":" + std::to_string(STUN_PORT)};
}

bool is_public_ipv6(const SocketAddr& addr) {
  if (!addr.is_ipv6() || addr.is_unspecified() || addr.is_loopback()) return false;
  const auto b = static_cast<std::uint8_t>(addr.ip_bytes()[0]);
  return b != 0xFF && (b & 0xE0) == 0x20;
}

StunTask::StunTask(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

Task<void> StunTask::wait() {
  if (done_) co_return;
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(au::use_awaitable, ec));
}

void StunTask::finish() {
  done_ = true;
  timer_.cancel();
}

Task<std::optional<std::shared_ptr<StunTask>>> discover_public_ipv6() {
  const auto now = vexo_common::system_clock()->now();
  const bool skip = PUBLIC_IPV6().with([&](PublicIpv6& p) {
    if (p.last_attempt && now < *p.last_attempt + IPV6_DISCOVERY_INTERVAL) return true;
    p.last_attempt = now;
    return false;
  });
  if (skip) co_return std::nullopt;

  auto ex = co_await asio::this_coro::executor;
  {
    boost::system::error_code ec;
    udp::socket probe(ex);
    ec = vexo_common::cloexec::open(probe, udp::v6());
    if (!ec) probe.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (!ec) probe.connect(udp::endpoint(asio::ip::make_address_v6(kProbeTarget), 53), ec);
    udp::endpoint local;
    if (!ec) local = probe.local_endpoint(ec);
    if (ec) {
      NV_WARN(kPublicIpv6LogTarget, "Failed to bind IPv6 socket: {}", ec.message());
    } else if (SocketAddr found = vexo_common::address_of(local); is_public_ipv6(found)) {
      found.set_port(0);
      PUBLIC_IPV6().with([&](PublicIpv6& p) { p.addr = found; });
      NV_DEBUG(kPublicIpv6LogTarget, "Found public IPv6 address locally: {}", found.to_string());
    }
  }
  auto task = std::make_shared<StunTask>(ex);
  asio::co_spawn(ex, stun_public_ipv6(builtin_stun_servers()), [task](std::exception_ptr) { task->finish(); });
  co_return task;
}

void discover_public_ipv6_blocking() {
  asio::io_context io;
  au::block_on(io, []() -> Task<void> {
    auto task = co_await discover_public_ipv6();
    if (task) co_await (*task)->wait();
  }());
}

namespace {

struct StunRace {
  std::size_t left;
  std::optional<Result<std::pair<SocketAddr, std::string>>> result;
  asio::steady_timer done;
};

// One query of the race; a success wins for good, otherwise the latest
// failure stands.
Task<void> race_one(std::shared_ptr<StunRace> race, std::string server) {
  auto r = co_await stun_query_ipv6(std::move(server));
  --race->left;
  if (!race->result || !*race->result) race->result = std::move(r);
  if (*race->result || race->left == 0) race->done.cancel();
}

// Every query at once; the first success, or the last failure.
Task<Result<std::pair<SocketAddr, std::string>>> first_stun_answer(std::vector<std::string> servers) {
  if (servers.empty()) co_return Err("no STUN server");
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<StunRace>(StunRace{servers.size(), std::nullopt, asio::steady_timer(ex)});
  race->done.expires_at(asio::steady_timer::time_point::max());
  for (auto& s : servers) asio::co_spawn(ex, race_one(race, s), asio::detached);
  while (!(race->result && *race->result) && race->left > 0) {
    boost::system::error_code ec;
    co_await race->done.async_wait(asio::redirect_error(au::use_awaitable, ec));
  }
  co_return std::move(*race->result);
}

}  // namespace

Task<void> stun_public_ipv6(std::vector<std::string> servers) {
  auto r = co_await au::run_with_timeout(STUN_STEP_TIMEOUT_MS, first_stun_answer(std::move(servers)));
  if (!r) {
    if (au::is_deadline_elapsed(r))
      NV_WARN(kPublicIpv6LogTarget, "No STUN server answered for IPv6 within {}ms", STUN_STEP_TIMEOUT_MS);
    else
      NV_ERROR(kPublicIpv6LogTarget, "Failed to get public IPv6 address: {}", r.error());
    co_return;
  }
  SocketAddr found = r->first;
  found.set_port(0);
  PUBLIC_IPV6().with([&](PublicIpv6& p) { p.addr = found; });
  NV_DEBUG(kPublicIpv6LogTarget, "Found public IPv6 address via STUN server {}: {}", r->second, found.to_string());
}

Task<Result<std::pair<SocketAddr, std::string>>> stun_query_ipv6(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::socket socket(ex);
  ec = vexo_common::cloexec::open(socket, udp::v6());
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return Err(ec.message());

  // Resolve; the first IPv6 address of the answer.
  const auto colon = server.rfind(':');
  std::string host = colon == std::string::npos ? server : server.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::to_string(STUN_PORT) : server.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(au::use_awaitable));
  if (rec) co_return Err(rec.message());
  std::optional<udp::endpoint> target;
  for (const auto& e : results) {
    if (e.endpoint().address().is_v6()) {
      target = e.endpoint();
      break;
    }
  }
  if (!target) co_return Err("Failed to resolve STUN ipv6 server address: " + server);

  // The binding request (RFC 5389), repeated every second until answered.
  StunAgent agent;
  static const std::uint16_t known[] = {STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                        STUN_ATTRIBUTE_ALTERNATE_SERVER, STUN_ATTRIBUTE_SOFTWARE,
                                        STUN_ATTRIBUTE_FINGERPRINT, STUN_ATTRIBUTE_ERROR_CODE, 0};
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389, static_cast<StunAgentUsageFlags>(0));
  StunMessage request;
  std::vector<std::uint8_t> req_buf(STUN_MAX_MESSAGE_SIZE);
  const std::size_t req_len = stun_usage_bind_create(&agent, &request, req_buf.data(), req_buf.size());
  if (req_len == 0) co_return Err("Failed to build the STUN binding request");
  req_buf.resize(req_len);

  std::vector<std::uint8_t> in(STUN_MAX_MESSAGE_SIZE);
  vexo_common::Clock& clock = *vexo_common::system_clock();
  const auto give_up = clock.now() + kStunGiveUp;
  while (clock.now() < give_up) {
    (void)co_await socket.async_send_to(asio::buffer(req_buf), *target, asio::as_tuple(au::use_awaitable));
    asio::steady_timer retry(ex, clock.real_wait(std::min(vexo_common::ms_until(clock, give_up), kStunRetry)));
    for (;;) {
      udp::endpoint from;
      auto which = co_await (socket.async_receive_from(asio::buffer(in), from, asio::as_tuple(au::use_awaitable)) ||
                             retry.async_wait(asio::as_tuple(au::use_awaitable)));
      if (which.index() == 1) break;  // send again
      auto [err, n] = std::get<0>(which);
      if (err || from != *target) continue;
      StunMessage response;
      if (stun_agent_validate(&agent, &response, in.data(), n, nullptr, nullptr) != STUN_VALIDATION_SUCCESS)
        continue;
      sockaddr_storage mapped{}, alternate{};
      socklen_t mapped_len = sizeof mapped, alternate_len = sizeof alternate;
      const auto rc = stun_usage_bind_process(&response, reinterpret_cast<sockaddr*>(&mapped), &mapped_len,
                                              reinterpret_cast<sockaddr*>(&alternate), &alternate_len);
      if (rc == STUN_USAGE_BIND_RETURN_INVALID) continue;
      if (rc != STUN_USAGE_BIND_RETURN_SUCCESS) co_return Err("STUN binding request failed");
      auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&mapped), mapped_len);
      if (!addr) co_return addr.err();
      if (!addr->is_ipv6()) co_return Err("STUN server returned non-IPv6 address: " + addr->to_string());
      co_return std::make_pair(*addr, server);
    }
  }
  co_return Err("STUN binding request timed out");
}

Task<std::optional<Ipv6Udp>> bind_public_ipv6_udp() {
  auto cached = PUBLIC_IPV6().with([](PublicIpv6& p) { return p.addr; });
  if (!cached) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  ec = vexo_common::cloexec::open(*socket, udp::v6());
  if (!ec) socket->bind(vexo_common::endpoint_of<udp::endpoint>(*cached), ec);
  if (ec) {
    NV_WARN(kPublicIpv6LogTarget, "Failed to create UDP socket for IPv6: {}", ec.message());
    co_return std::nullopt;
  }
  auto local = socket->local_endpoint(ec);
  if (ec) co_return std::nullopt;
  co_return Ipv6Udp{socket, vexo_common::encode_socket_addr(vexo_common::address_of(local))};
}

namespace {
std::atomic<std::uint64_t> g_punch_deadline_ms{UDP_PUNCH_DEADLINE_MS};
}  // namespace

void set_udp_punch_deadline_for_tests(std::uint64_t ms) {
  g_punch_deadline_ms = ms != 0 ? ms : UDP_PUNCH_DEADLINE_MS;
}

Task<Result<PunchConfirmed>> confirm_udp_punch(std::shared_ptr<udp::socket> socket, bool wait_for_peer_data,
                                               std::uint64_t deadline_ms) {
  if (deadline_ms == 0) deadline_ms = g_punch_deadline_ms.load();
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buf(1500);
  // 1. Whatever waits on the socket is older than this confirmation.
  for (;;) {
    boost::system::error_code ec;
    if (socket->available(ec) == 0 || ec) break;
    socket->receive(asio::buffer(buf), 0, ec);
    if (ec) break;
  }
  // 2, 3. Our token and the first probe.
  const std::uint64_t token = (static_cast<std::uint64_t>(vexo_common::time_seeded_rand15()) << 32) |
                              vexo_common::time_seeded_rand15();
  const auto probe = punch_datagram(kProbeTag, token);
  auto send = [&](const std::vector<std::uint8_t>& d) {
    boost::system::error_code ec;
    socket->send(asio::buffer(d), 0, ec);  // a lost probe is what the resend is for
  };
  send(probe);
  std::uint32_t sent = 1, received = 0, recv_errors = 0;
  bool acked = false;
  // The deadline and the resends are an Asio timer's, so they count machine time.
  const auto start = vexo_common::machine_now();
  const auto deadline = start + std::chrono::milliseconds(deadline_ms);
  std::chrono::duration<double, std::milli> interval{20};
  auto next_send = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  auto since_start = [&] {
    return std::chrono::duration<double>(vexo_common::machine_now() - start).count();
  };

  asio::steady_timer timer(ex);
  for (;;) {
    const auto now = vexo_common::machine_now();
    if (now >= deadline)
      co_return Err(fmt::format("UDP punch is timed out, {} probes sent, {} probes received, acked: {}, {} recv "
                                "errors absorbed",
                                sent, received, acked, recv_errors));
    if (now >= next_send) {
      send(probe);
      ++sent;
      interval = std::min(interval * 1.5, std::chrono::duration<double, std::milli>(200));
      next_send = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      continue;
    }
    timer.expires_at(std::min(deadline, next_send));
    auto which = co_await (socket->async_receive(asio::buffer(buf), asio::as_tuple(au::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(au::use_awaitable)));
    if (which.index() == 1) continue;
    auto [ec, n] = std::get<0>(which);
    if (ec) {
      if (recv_errors++ == 0) NV_DEBUG(kPublicIpv6LogTarget, "UDP punch recv error (treated as loss): {}", ec.message());
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(au::use_awaitable));
      continue;
    }
    if (n == 0) continue;
    if (n == kPunchSize && std::memcmp(buf.data(), kAckTag, 4) == 0) {
      if (token_of(buf.data()) != token) continue;
      if (!wait_for_peer_data) {
        NV_DEBUG(kPublicIpv6LogTarget, "UDP punch confirmed in {:.3f}s, {} probes sent, {} received", since_start(), sent,
                 received);
        co_return PunchConfirmed{};
      }
      acked = true;
      continue;
    }
    if (n == kPunchSize && std::memcmp(buf.data(), kProbeTag, 4) == 0) {
      ++received;
      auto ack = punch_datagram(kAckTag, token_of(buf.data()));
      send(ack);
      continue;
    }
    NV_DEBUG(kPublicIpv6LogTarget, "UDP punch confirmed by {} bytes of peer data in {:.3f}s, {} probes sent", n, since_start(),
             sent);
    co_return PunchConfirmed{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
  }
}

}  // namespace common
