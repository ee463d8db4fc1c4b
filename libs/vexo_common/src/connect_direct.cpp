/*
 * Turns a target into addresses for connect_each, unless the settings name a SOCKS proxy, which
 * then gets the target as the caller gave it. The string form resolves a name first; the address
 * form has a single candidate, rewritten through NAT64 when an IPv4 peer is called from an IPv6
 * local address. test_target probes the resolved addresses with a real connection and falls back
 * to a plain lookup.
 */
#include "vexo_common/connect_direct.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/proxy.h"
#include "vexo_common/tcp.h"

namespace vexo_common::tcp {

namespace config = vexo_common::config;

SocketAddr nat64_address(const SocketAddr& prefix, const SocketAddr& v4) {
  const std::string p = prefix.ip_bytes();
  const std::string a = v4.ip_bytes();
  // The byte counts serve as the family check, 16 for IPv6 and 4 for IPv4, and they keep both copy
  // loops in range.
  if (p.size() != 16 || a.size() != 4) return v4;
  std::array<std::uint8_t, 16> ip{};
  for (std::size_t i = 0; i < 12; ++i) ip[i] = static_cast<std::uint8_t>(p[i]);
  // The IPv4 bytes fill positions 12 to 15, so a first byte of 192 becomes c0 at position 12.
  for (std::size_t i = 0; i < 4; ++i) ip[12 + i] = static_cast<std::uint8_t>(a[i]);
  return SocketAddr::v6(ip, v4.port());
}

Task<Result<SocketAddr>> resolve_nat64_prefix(SocketAddr addr) {
  if (addr.is_ipv6()) co_return addr;
  namespace asio = boost::asio;
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // Only the addresses of the answer matter, hence the numeric dummy service "0"; the port of the
  // result comes from `addr`.
  auto [ec, results] = co_await resolver.async_resolve("ipv4only.arpa", "0", asio::ip::tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(unresolved_host_text("ipv4only.arpa", ec));
  for (const auto& entry : results) {
    const SocketAddr prefix = from_endpoint(entry.endpoint());
    // IPv4 entries are skipped, since the name has ordinary IPv4 records too and only an IPv6
    // answer reveals the prefix.
    if (prefix.is_ipv6()) co_return nat64_address(prefix, addr);
  }
  co_return Err("No NAT64/DNS64 prefix available");
}

Task<Result<stream::Stream>> connect_direct(std::string target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms) {
  // Checked before resolve, so with a proxy the name is not looked up here.
  if (auto socks = config::Config::get_socks()) co_return co_await proxy::connect_with_settings(*socks, target, local, timeout_ms);
  auto addrs = co_await resolve(target);
  if (!addrs) co_return addrs.err();
  co_return co_await connect_each(*addrs, target, local, timeout_ms);
}

Task<Result<stream::Stream>> connect_direct(SocketAddr target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms) {
  if (auto socks = config::Config::get_socks()) co_return co_await proxy::connect_with_settings(*socks, target, local, timeout_ms);
  std::vector<SocketAddr> addrs;
  // An IPv4 peer seen from an IPv6 local address (an IPv6-only network, or a
  // punch from the address of an IPv6 rendezvous link) is reached through the
  // network's NAT64 gateway: an IPv6 socket cannot connect an IPv4 address.
  if (local && local->is_ipv6() && target.is_ipv4()) {
    auto mapped = co_await resolve_nat64_prefix(target);
    // A failed mapping ends the attempt; the bare IPv4 address is not tried instead.
    if (!mapped) co_return mapped.err();
    addrs.push_back(*mapped);
  } else {
    addrs.push_back(target);
  }
  // The text passed along names the address the caller asked for, not its NAT64 form.
  co_return co_await connect_each(addrs, target.to_string(), local, timeout_ms);
}

Task<Result<SocketAddr>> lookup_host(std::string target) {
  auto addrs = co_await resolve(target);
  if (!addrs) co_return addrs.err();
  // Resolving can succeed with an empty list, on which front() would be undefined.
  if (addrs->empty()) co_return Err("Failed to look up host for " + target);
  co_return addrs->front();
}

namespace {

// The peer address of the first of `target`'s addresses that takes a TCP
// connection; the connection is closed again at once.
Task<Result<SocketAddr>> first_answering(std::string target) {
  auto addrs = co_await resolve(target);
  if (!addrs) co_return addrs.err();
  auto s = co_await connect_each(*addrs, target, std::nullopt, kTestTargetMs);
  if (!s) co_return s.err();
  co_return s->peer_addr();
}

}  // namespace

Task<Result<SocketAddr>> test_target(std::string target) {
  // This limit spans the lookup and the connection attempts together. `target` is copied here
  // because the fallback needs it, and that second lookup runs outside the limit.
  if (auto reached = co_await async_util::run_with_timeout(kTestTargetMs, first_answering(target)); reached)
    co_return *reached;
  co_return co_await lookup_host(std::move(target));
}

}  // namespace vexo_common::tcp
