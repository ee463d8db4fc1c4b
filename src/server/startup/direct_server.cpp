#include "server/startup/direct_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/call_site.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/tcp.h"
#include "ipc/data.h"
#include "server/services/host_context.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::SocketAddr;
using vexo_common::Task;
using vexo_common::config::Config;

std::int32_t direct_access_port_from(const std::string& option) {
  std::string_view s = option;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  std::int32_t v = 0;
  if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9') {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) v = 0;
  }
  return v < 1 ? DEFAULT_DIRECT_ACCESS_PORT : v;
}

std::int32_t direct_access_port() { return direct_access_port_from(Config::get_option("direct-access-port")); }

namespace {

bool direct_enabled() {
  return Config::get_option("direct-server") == "Y" && Config::get_option("stop-service") != "Y";
}

// A dual-stack listener on [::]:port, else an IPv4 one on 0.0.0.0:port.
Task<Result<tcp::acceptor>> open_direct_listener(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd >= 0) {
    int one = 1, zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    const SocketAddr any6 = SocketAddr::v6({}, port);
    if (::bind(fd, any6.sockaddr_ptr(), any6.sockaddr_len()) == 0 && ::listen(fd, 128) == 0) {
      tcp::acceptor acc(ex);
      boost::system::error_code ec;
      acc.assign(tcp::v6(), fd, ec);
      if (!ec) co_return acc;
    }
    ::close(fd);
  }
  co_return co_await vexo_common::tcp::new_listener(SocketAddr::v4({0, 0, 0, 0}, port), true);
}

Task<void> serve_direct_connection(tcp::socket socket, SocketAddr peer, ServerPtr server) {
  vexo_common::stream::Stream stream = vexo_common::tcp::wrap(std::move(socket));
  // Sessions by address get the same signed key exchange as every other
  // path, so they are never left unencrypted.
  auto st = co_await accept_peer_connection(std::move(server), std::move(stream), peer, true, std::nullopt,
                                            std::nullopt);
  if (!st) {
    const auto here = NV_CALL_SITE;
    NV_DEBUG(DIRECT_LOG_TARGET, "{}, {}:{}:{}:{}", st.error(), DIRECT_LOG_TARGET, here.file, here.line, here.column);
  }
}

// An open listener and the port it was opened for. `closing` is set once the
// listener is to be closed; the option watcher then stops.
struct DirectListener {
  tcp::acceptor acceptor;
  std::int32_t port;
  bool closing = false;
};

// Checks the options every `poll_ms` while the listener is open. When they no
// longer allow this listener it cancels the pending accept, which sends the
// accept loop back to its option check. Cancelling never loses a connection:
// an accept that has already taken a socket still completes with it.
Task<void> watch_direct_options(std::shared_ptr<DirectListener> listener, std::uint64_t poll_ms) {
  namespace au = vexo_common::async_util;
  while (!listener->closing) {
    co_await au::sleep_ms(poll_ms);
    if (listener->closing) break;
    if (!direct_enabled() || direct_access_port() != listener->port) {
      listener->closing = true;
      boost::system::error_code ec;
      listener->acceptor.cancel(ec);
    }
  }
}

}  // namespace

namespace {

// Where the loop tells what it last did: the host's record, when the
// registry has a host.
void tell_direct_state(const ServerPtr& server, std::optional<ipc::DirectServerState> state) {
  if (server && server->value.host) server->value.host->direct_server.set(std::move(state));
}

Task<void> direct_server_loop(ServerPtr server, std::uint64_t poll_ms) {
  namespace au = vexo_common::async_util;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<DirectListener> listener;
  // The failure said last: a port that keeps failing the same way is logged
  // once, not at every try.
  std::optional<ipc::DirectServerState> failed;
  for (;;) {
    const bool enabled = direct_enabled();
    if (enabled && !listener) {
      const std::int32_t port = direct_access_port();
      auto opened = co_await open_direct_listener(static_cast<std::uint16_t>(port & 0xFFFF));
      if (opened) {
        listener = std::make_shared<DirectListener>(DirectListener{std::move(*opened), port});
        boost::system::error_code ec;
        auto local = listener->acceptor.local_endpoint(ec);
        NV_INFO(DIRECT_LOG_TARGET, "Direct server listening on: {}",
                ec ? std::string("?") : vexo_common::tcp::from_endpoint(local).to_string());
        failed.reset();
        tell_direct_state(server, ipc::DirectServerState{port, ""});
        asio::co_spawn(ex, watch_direct_options(listener, poll_ms), asio::detached);
        continue;
      }
      const ipc::DirectServerState failure{port, opened.error()};
      if (failed != failure) {
        NV_ERROR(DIRECT_LOG_TARGET, "Failed to start direct server on port: {}, error: {}", port, opened.error());
        failed = failure;
      }
      tell_direct_state(server, failure);
      // The port is tried again a second later: whoever holds it may let it
      // go, and the user who sees the failure frees it rather than picking
      // another. A changed port gets one more second, as before.
      co_await au::sleep_ms(poll_ms);
      if (direct_access_port() != port) co_await au::sleep_ms(poll_ms);
      continue;
    }
    if (!enabled && !listener) {
      failed.reset();
      tell_direct_state(server, std::nullopt);
    }
    if (listener) {
      if (enabled && !listener->closing && direct_access_port() == listener->port) {
        // No time-out here: the watcher cancels this wait when the options
        // change, and whatever the accept returned is served.
        auto [ec, sock] = co_await vexo_common::cloexec::accept(listener->acceptor);
        if (ec) continue;  // an accept error is dropped; a cancel sends us to the option check
        boost::system::error_code opt_ec;
        sock.set_option(tcp::no_delay(true), opt_ec);
        auto remote = sock.remote_endpoint(opt_ec);
        if (opt_ec) continue;
        const SocketAddr peer = vexo_common::tcp::from_endpoint(remote);
        NV_INFO(DIRECT_LOG_TARGET, "direct access from {}", peer.to_string());
        asio::co_spawn(au::own_strand(ex), serve_direct_connection(std::move(sock), peer, server), asio::detached);
        continue;
      }
      NV_INFO(DIRECT_LOG_TARGET, "Exit direct access listen");
      listener->closing = true;
      boost::system::error_code ec;
      listener->acceptor.close(ec);
      listener.reset();
      continue;
    }
    co_await au::sleep_ms(poll_ms);
  }
}

}  // namespace

Task<void> run_direct_server(ServerPtr server, std::uint64_t poll_ms) {
  // The accept loop and its option watcher share the listener, so both run
  // on one strand of the caller's runtime.
  auto strand = vexo_common::async_util::own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, direct_server_loop(std::move(server), poll_ms), asio::use_awaitable);
}

}  // namespace server
