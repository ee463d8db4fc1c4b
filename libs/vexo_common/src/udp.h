// The UDP counterpart of the framed TCP stream: one encoded message per
// datagram, as it is (no length header, no sealing), each sent to and
// received from an explicit address.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace vexo_common::udp {

using Bytes = std::vector<std::uint8_t>;

// A received datagram of up to this many bytes arrives whole.
inline constexpr std::size_t kReceiveBufferSize = 65536;

class FramedSocket {
 public:
  // A UDP socket bound to `local`. An IPv6 unspecified address with a
  // non-zero port also receives IPv4 traffic (IPV6_V6ONLY off).
  static Task<Result<FramedSocket>> bind(SocketAddr local);
  // The same for an address text ("0.0.0.0:21116", "[::]:0");
  // "could not resolve to any address" when it names none.
  static Task<Result<FramedSocket>> bind(std::string local);

  FramedSocket(FramedSocket&&) noexcept;
  FramedSocket& operator=(FramedSocket&&) noexcept;
  ~FramedSocket();

  // Sends `message` as one datagram. A message the socket cannot carry in
  // one datagram is refused with the system's error.
  Task<Status> send(Bytes message, SocketAddr to);
  // One datagram and its sender.
  Task<Result<std::pair<Bytes, SocketAddr>>> next();

  Result<SocketAddr> local_addr() const;
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  explicit FramedSocket(asio::ip::udp::socket socket);

  asio::ip::udp::socket socket_;
  std::unique_ptr<std::uint8_t[]> rbuf_;
};

}  // namespace vexo_common::udp
