#include "vexo_common/socket_now.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace vexo_common {

std::string errno_text(int e) { return std::system_category().message(e); }

std::optional<Result<std::size_t>> recv_now(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> buf) {
  for (;;) {
    // MSG_DONTWAIT leaves the socket's own mode alone; the reactor retries
    // its reads before it waits, so a read past it loses no wake-up.
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<std::size_t>(Err(errno_text(errno)));
  }
}

Result<std::size_t> send_now(boost::asio::ip::tcp::socket& s, std::span<const boost::asio::const_buffer> bufs) {
  std::array<iovec, kMaxSendParts> iov{};
  const std::size_t count = std::min(bufs.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a peer gone into EPIPE, as asio's own sends do.
    const ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Err(errno_text(errno));
  }
}

}  // namespace vexo_common
