// Asio sockets that a started program never inherits. Asio opens sockets
// with socket() and accepts with accept(), neither close-on-exec: a program
// this process starts would keep its listeners and its peers' connections
// open. These open and accept with SOCK_CLOEXEC instead, for any protocol
// (TCP, UDP, local stream sockets).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <variant>

#include "vexo_common/async_fwd.h"
#include "vexo_common/log.h"

namespace vexo_common::cloexec {

inline boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// Opens `s` (a socket or an acceptor, still closed) for `protocol`.
template <class Socket>
boost::system::error_code open(Socket& s, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return errno_code(errno);
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// The connection waiting on `acceptor` now, without waiting for one: the
// socket, or a closed one and the error in `ec` (would_block when no
// connection is there). The acceptor is made non-blocking.
template <class Acceptor>
typename Acceptor::protocol_type::socket accept_now(Acceptor& acceptor, boost::system::error_code& ec) {
  typename Acceptor::protocol_type::socket s(acceptor.get_executor());
  ec = {};
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) return s;
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto local = acceptor.local_endpoint(ec);
      if (!ec) s.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      return s;
    }
    // A connection reset before it was taken is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    ec = errno_code(errno);
    return s;
  }
}

// Pauses of an accept that finds no descriptor left (the process's or the
// system's): the connection stays queued in the kernel while the tasks that
// hold descriptors run and let some go. Retried at once, it would only fail
// again, spinning the loop and starving those very tasks.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

inline bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// The next connection on `acceptor` as a socket of its protocol; an error
// code (and a closed socket) when the accept fails or is cancelled.
//
// A connection is handed over only after the loop's other ready work has
// run: with connections waiting, the accept itself never suspends, and a
// caller that starts a task per connection would otherwise take connection
// after connection without ever running the tasks that serve, refuse and
// close them.
//
// With a `second` acceptor, the next connection of either: `acceptor`'s
// first whenever it has one waiting, so that connections flooding `second`
// never hold up those of `acceptor`.
template <class Acceptor>
Task<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>> accept(
    Acceptor& acceptor, Acceptor* second = nullptr) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::chrono::milliseconds pause{0};
  const auto none_waiting = [](const boost::system::error_code& e) {
    return e == boost::asio::error::would_block || e == boost::asio::error::try_again;
  };
  for (;;) {
    boost::system::error_code ec;
    auto s = accept_now(acceptor, ec);
    if (second && none_waiting(ec)) s = accept_now(*second, ec);
    if (!ec) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_return std::tuple{ec, std::move(s)};
    }
    if (out_of_descriptors(ec)) {
      if (pause.count() == 0)
        NV_WARN("vexo_common::cloexec", "accept: {}; new connections wait until descriptors are free", ec.message());
      pause = pause.count() == 0 ? kAcceptBackoffFirst : std::min(pause * 2, kAcceptBackoffMax);
      boost::asio::steady_timer timer(acceptor.get_executor());
      timer.expires_after(pause);
      auto [wait_ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wait_ec) co_return std::tuple{wait_ec, std::move(s)};
      continue;
    }
    // The wait says when a connection is there; the accept itself never
    // blocks the thread (another acceptor may take the connection first).
    if (!none_waiting(ec)) co_return std::tuple{ec, std::move(s)};
    pause = std::chrono::milliseconds{0};
    boost::system::error_code wait_ec;
    if (!second) {
      std::tie(wait_ec) = co_await acceptor.async_wait(boost::asio::socket_base::wait_read, kTuple);
    } else {
      // The wait that loses is cancelled; it took no connection.
      auto either = co_await (acceptor.async_wait(boost::asio::socket_base::wait_read, kTuple) ||
                              second->async_wait(boost::asio::socket_base::wait_read, kTuple));
      std::visit([&](const auto& r) { std::tie(wait_ec) = r; }, either);
    }
    if (wait_ec) co_return std::tuple{wait_ec, std::move(s)};
  }
}

}  // namespace vexo_common::cloexec
