#include "vexo_common/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vexo_common/log.h"
#include "vexo_common/socket_now.h"

namespace vexo_common::udp {

namespace {

using asio::ip::udp;
constexpr auto kUdpTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kUdpTarget = "vexo_common::udp";

udp::endpoint to_endpoint(const SocketAddr& addr) { return endpoint_of<udp::endpoint>(addr); }

SocketAddr from_endpoint(const udp::endpoint& ep) { return address_of(ep); }

// Socket, close-on-exec, non-blocking, bound: the descriptor or the error.
Result<int> make_socket(const SocketAddr& addr) {
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EINVAL) {
    // A kernel that does not take the flag at creation.
    fd = ::socket(addr.family(), SOCK_DGRAM, 0);
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int e = errno;
      ::close(fd);
      return Err(errno_text(e));
    }
  }
  if (fd < 0) return Err(errno_text(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(errno_text(e));
  }
  if (log::enabled(log::Level::Debug, kUdpTarget)) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) {
      NV_DEBUG(kUdpTarget, "Receive buf size of udp {}: Ok({})", addr.to_string(), size);
    } else {
      NV_DEBUG(kUdpTarget, "Receive buf size of udp {}: Err({})", addr.to_string(), errno_text(errno));
    }
  }
  if (addr.is_ipv6() && addr.is_unspecified() && addr.port() != 0) {
    int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, addr.sockaddr_ptr(), addr.sockaddr_len()) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(errno_text(e));
  }
  return fd;
}

}  // namespace

FramedSocket::FramedSocket(udp::socket socket)
    : socket_(std::move(socket)), rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize)) {}
FramedSocket::FramedSocket(FramedSocket&&) noexcept = default;
FramedSocket& FramedSocket::operator=(FramedSocket&&) noexcept = default;
FramedSocket::~FramedSocket() = default;

Task<Result<FramedSocket>> FramedSocket::bind(SocketAddr local) {
  auto ex = co_await asio::this_coro::executor;
  auto fd = make_socket(local);
  if (!fd) co_return fd.err();
  udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(local.is_ipv6() ? udp::v6() : udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return Err(ec.message());
  }
  co_return FramedSocket(std::move(s));
}

Task<Result<FramedSocket>> FramedSocket::bind(std::string local) {
  auto addr = SocketAddr::parse(local);
  if (!addr) co_return Err("could not resolve to any address");
  co_return co_await bind(*addr);
}

Task<Status> FramedSocket::send(Bytes message, SocketAddr to) {
  try {
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(message), to_endpoint(to), kUdpTuple);
    if (ec) co_return Err(ec.message());
    if (n != message.size()) co_return Err("failed to write entire datagram to socket");
    co_return Ok();
  } catch (const boost::system::system_error& e) {
    co_return Err(e.code().message());
  }
}

Task<Result<std::pair<Bytes, SocketAddr>>> FramedSocket::next() {
  try {
    udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(rbuf_.get(), kReceiveBufferSize), from, kUdpTuple);
    if (ec) co_return Err(ec.message());
    co_return std::make_pair(Bytes(rbuf_.get(), rbuf_.get() + n), from_endpoint(from));
  } catch (const boost::system::system_error& e) {
    co_return Err(e.code().message());
  }
}

Result<SocketAddr> FramedSocket::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return Err(ec.message());
  return from_endpoint(ep);
}

}  // namespace vexo_common::udp
