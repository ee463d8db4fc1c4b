// Bound TCP sockets with address and port reuse, the direct connect (or
// through the configured proxy) and the listeners.
#include "vexo_common/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "vexo_common/cloexec_socket.h"
#include "vexo_common/log.h"
#include "vexo_common/socket_now.h"

namespace vexo_common::tcp {

namespace {

using asio::ip::tcp;
constexpr auto kTcpTuple = asio::as_tuple(asio::use_awaitable);

tcp protocol_of(const SocketAddr& a) { return a.is_ipv6() ? tcp::v6() : tcp::v4(); }

}  // namespace

tcp::endpoint to_endpoint(const SocketAddr& addr) { return endpoint_of<tcp::endpoint>(addr); }

SocketAddr from_endpoint(const tcp::endpoint& ep) { return address_of(ep); }

Result<int> new_tcp_socket_fd(const SocketAddr& local) {
  int fd = ::socket(local.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Err(errno_text(errno));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, local.sockaddr_ptr(), local.sockaddr_len()) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(errno_text(e));
  }
  return fd;
}

Result<tcp::socket> new_tcp_socket(const asio::any_io_executor& ex, const SocketAddr& local) {
  auto fd = new_tcp_socket_fd(local);
  if (!fd) return fd.err();
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(protocol_of(local), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Err(ec.message());
  }
  return s;
}

stream::Stream wrap(tcp::socket socket) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  SocketAddr local = ec ? SocketAddr() : from_endpoint(ep);
  return stream::Stream(std::make_unique<FramedStream>(std::make_unique<TcpByteStream>(std::move(socket)), local));
}

namespace {

// One connect attempt to one address.
Task<Result<tcp::socket>> connect_one(SocketAddr addr, std::optional<SocketAddr> local, std::uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = new_tcp_socket(ex, local ? *local : addr.unspecified_of_family());
  if (!sock) co_return sock.err();
  auto& s = *sock;
  auto connect = [&]() -> Task<Status> {
    auto [ec] = co_await s.async_connect(to_endpoint(addr), kTcpTuple);
    if (ec) co_return Err(ec.message());
    co_return Ok();
  };
  auto st = co_await async_util::run_with_timeout(timeout_ms, connect());
  if (!st) co_return st.err();
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);  // best effort
  co_return std::move(s);
}

}  // namespace

Task<Result<stream::Stream>> connect_each(const std::vector<SocketAddr>& addrs, const std::string& target,
                                          std::optional<SocketAddr> local, std::uint64_t timeout_ms) {
  std::optional<std::string> last;
  for (const auto& a : addrs) {
    auto r = co_await connect_one(a, local, timeout_ms);
    if (r) {
      // A connected socket without a local address ends the attempts.
      boost::system::error_code ec;
      auto ep = r->local_endpoint(ec);
      if (ec) co_return Err(ec.message());
      co_return stream::Stream(
          std::make_unique<FramedStream>(std::make_unique<TcpByteStream>(std::move(*r)), from_endpoint(ep)));
    }
    NV_DEBUG("vexo_common::tcp", "connect to {} failed: {}", a.to_string(), r.error());
    last = r.error();
  }
  if (last) co_return Err("Failed to connect to " + target + ": " + *last);
  co_return Err("Failed to connect to " + target);
}

namespace {

// Splits "host:port" / "[v6]:port".
Result<std::pair<std::string, std::string>> split_host_port(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return Err("invalid socket address");
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
    return Err("invalid port value");
  }
  return std::make_pair(host, port);
}

}  // namespace

std::string unresolved_host_text(std::string_view host, const boost::system::error_code& ec) {
  return "Cannot find the host \"" + std::string(host) + "\": check the name and the network (" + ec.message() + ")";
}

Task<Result<std::vector<SocketAddr>>> resolve(const std::string& target) {
  if (auto direct = SocketAddr::parse(target)) co_return std::vector<SocketAddr>{*direct};
  auto hp = split_host_port(target);
  if (!hp) co_return hp.err();
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp->first, hp->second,
                                                       tcp::resolver::numeric_service, kTcpTuple);
  if (ec) co_return Err(unresolved_host_text(hp->first, ec));
  std::vector<SocketAddr> out;
  for (const auto& entry : results) out.push_back(from_endpoint(entry.endpoint()));
  co_return out;
}

Task<Result<tcp::acceptor>> new_listener(SocketAddr addr, bool reuse) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  if (!reuse) {
    ec = cloexec::open(acc, protocol_of(addr));
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(to_endpoint(addr), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Err(ec.message());
    co_return acc;
  }
  auto fd = new_tcp_socket_fd(addr);
  if (!fd) co_return fd.err();
  if (::listen(*fd, 128) != 0) {
    const int e = errno;
    ::close(*fd);
    co_return Err(errno_text(e));
  }
  acc.assign(protocol_of(addr), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return Err(ec.message());
  }
  co_return acc;
}

Task<Result<tcp::acceptor>> new_listener(std::string addr, bool reuse) {
  auto addrs = co_await resolve(addr);
  if (!addrs) co_return addrs.err();
  std::optional<std::string> last;
  for (const auto& a : *addrs) {
    auto r = co_await new_listener(a, reuse);
    if (r) co_return r;
    last = r.error();
  }
  co_return Err(last ? *last : std::string("could not resolve to any address"));
}

Task<Result<stream::Stream>> accept(tcp::acceptor& acceptor) {
  auto [ec, sock] = co_await cloexec::accept(acceptor);
  if (ec) co_return Err(ec.message());
  // Messages leave whole at once, as on the connecting side.
  boost::system::error_code opt_ec;
  sock.set_option(tcp::no_delay(true), opt_ec);  // best effort
  co_return wrap(std::move(sock));
}

}  // namespace vexo_common::tcp
