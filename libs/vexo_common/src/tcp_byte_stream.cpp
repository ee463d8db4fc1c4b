// The byte stream under a FramedStream: the defaults of ByteStream and the
// TCP socket's own, which reads and writes what the kernel can take at once
// before it waits in the reactor.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "vexo_common/socket_now.h"
#include "vexo_common/tcp.h"

namespace vexo_common::tcp {

namespace {
using asio::ip::tcp;
}  // namespace

ByteStream::~ByteStream() = default;

TcpByteStream::TcpByteStream(tcp::socket socket) : socket_(std::move(socket)) {}

void TcpByteStream::bound_unsent(std::size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
  if (!socket_.is_open()) return;
  const int v = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
  (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);  // best effort
#else
  (void)bytes;
#endif
}

namespace {
// Linux turns quick acknowledgement off again by itself once it judges the
// flow interactive; after each read it is asked again, so a peer that sends
// a message in several segments (a proxy's Nagle tail) never waits the 40 ms
// of a delayed acknowledgement. Best effort.
void quick_ack(tcp::socket& s) {
#ifdef TCP_QUICKACK
  if (!s.is_open()) return;
  const int one = 1;
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)s;
#endif
}
}  // namespace

namespace {

// Drops the first `n` bytes of `bufs`.
void consume(std::vector<asio::const_buffer>& bufs, std::size_t n) {
  std::size_t whole = 0;
  while (whole < bufs.size() && n >= bufs[whole].size()) n -= bufs[whole++].size();
  bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n > 0) bufs.front() += n;
}

}  // namespace

// Data already in the socket is taken at once: the task goes on without a
// round through the scheduler (which would resume it on whichever thread is
// free). Only a read that would block waits in the reactor, and so does
// every kMaxInlineRuns-th, so that a stream that always has data still lets
// the other tasks of its thread run.
Task<Result<std::size_t>> TcpByteStream::read_some(std::span<std::uint8_t> buf) {
  try {
    if (!buf.empty() && socket_.is_open() && inline_reads_ < kMaxInlineRuns) {
      if (auto now = try_read_some(buf)) {
        ++inline_reads_;
        co_return std::move(*now);
      }
    }
    inline_reads_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Err(ec.message());
    quick_ack(socket_);
    co_return n;
  } catch (const boost::system::system_error& e) {
    co_return Err(e.code().message());
  }
}

// As for reads: a write the kernel takes whole finishes at once; what it
// does not take (all of it when the socket would block) is left to asio,
// which waits until the socket has room.
Task<Status> TcpByteStream::write_buffers(std::vector<asio::const_buffer> bufs) {
  try {
    const std::size_t total = asio::buffer_size(bufs);
    if (total > 0 && bufs.size() <= kMaxSendParts && socket_.is_open() && inline_writes_ < kMaxInlineRuns) {
      auto sent = send_now(socket_, bufs);
      if (!sent) co_return sent.err();
      if (*sent == total) {
        ++inline_writes_;
        co_return Ok();
      }
      consume(bufs, *sent);
    }
    inline_writes_ = 0;
    auto [ec, n] = co_await asio::async_write(socket_, bufs, WholeRest{}, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err(ec.message());
    co_return Ok();
  } catch (const boost::system::system_error& e) {
    co_return Err(e.code().message());
  }
}

Task<Status> TcpByteStream::write_all(std::span<const std::uint8_t> buf) {
  std::vector<asio::const_buffer> bufs;
  bufs.emplace_back(buf.data(), buf.size());
  co_return co_await write_buffers(std::move(bufs));
}

std::optional<Result<std::size_t>> ByteStream::try_read_some(std::span<std::uint8_t>) { return std::nullopt; }

std::optional<Result<std::size_t>> ByteStream::try_write_now(std::span<const std::span<const std::uint8_t>>) {
  return std::nullopt;
}

bool ByteStream::move_to(const asio::any_io_executor&) { return false; }
void ByteStream::bound_unsent(std::size_t) {}

bool move_socket(tcp::socket& socket, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  if (!socket.is_open()) return false;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const auto old_ex = socket.get_executor();
  const int fd = socket.release(ec);
  if (ec) return false;
  tcp::socket moved(ex);
  if (moved.assign(protocol, fd, ec); !ec) {
    socket = std::move(moved);
    return true;
  }
  // The new loop refused it: the socket goes back where it was.
  tcp::socket back(old_ex);
  if (back.assign(protocol, fd, ec); ec) ::close(fd);
  socket = std::move(back);
  return false;
}

Task<Status> ByteStream::write_gather(std::span<const std::span<const std::uint8_t>> parts) {
  if (parts.size() == 1) co_return co_await write_all(parts.front());
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  Bytes joined;
  joined.reserve(total);
  for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await write_all(joined);
}

Task<Status> TcpByteStream::write_gather(std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(parts.size());
  for (const auto& p : parts) bufs.emplace_back(p.data(), p.size());
  co_return co_await write_buffers(std::move(bufs));
}

std::optional<Result<std::size_t>> TcpByteStream::try_read_some(std::span<std::uint8_t> buf) {
  if (!socket_.is_open()) return Result<std::size_t>(Err(stream::kStreamClosed));
  auto now = recv_now(socket_, buf);
  if (now && *now && **now > 0) quick_ack(socket_);
  return now;
}

Result<SocketAddr> TcpByteStream::peer_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return Err(ec.message());
  return from_endpoint(ep);
}

bool TcpByteStream::move_to(const asio::any_io_executor& ex) { return move_socket(socket_, ex); }

std::optional<Result<std::size_t>> TcpByteStream::try_write_now(std::span<const std::span<const std::uint8_t>> parts) {
  std::lock_guard lk(fd_mu_);
  if (closed_) return Result<std::size_t>(Err(stream::kStreamClosed));
  std::array<asio::const_buffer, kMaxSendParts> bufs;
  const std::size_t count = std::min(parts.size(), bufs.size());
  for (std::size_t i = 0; i < count; ++i) bufs[i] = asio::const_buffer(parts[i].data(), parts[i].size());
  auto sent = send_now(socket_, std::span(bufs.data(), count));
  if (!sent) return Result<std::size_t>(sent.err());
  return Result<std::size_t>(*sent);
}

void TcpByteStream::close() {
  boost::system::error_code ec;
  std::lock_guard lk(fd_mu_);
  closed_ = true;
  if (!socket_.is_open()) return;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace vexo_common::tcp
