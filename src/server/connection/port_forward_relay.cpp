// The host's relay of a plain port-forward tunnel: after the login, every
// frame from the peer is written to the local end, and every block read from
// the local end crosses as one sealed frame, until either side ends, the
// connection manager or the web console ends the session, or an hour passes
// without traffic.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/connection/connection.h"
#include "server/connection/connection_tunnel.h"
#include "vexo_common/async_util.h"
#include "vexo_common/forward_pump.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexo_common::Instant;
using vexo_common::Interval;
using vexo_common::Task;

namespace {

// Longest wait for the local end to take one frame.
constexpr std::uint64_t kLocalWriteLimitMs = 120000;
// Largest block read from the local end, which is the largest frame the
// relay sends: the size the controlling side reads its local end in.
constexpr std::size_t kLocalBlock = 256 * 1024;

Task<bool> inbox_ready(std::shared_ptr<Inbox> inbox) { co_return co_await inbox->ready(); }

}  // namespace

Task<std::string> Connection::port_forward_relay() {
  NV_INFO(LOG_TARGET, "Running port forwarding loop");
  // The tunnel keeps the session key: every block crosses as one sealed
  // frame in both directions, so forwarded bytes are never in the clear.
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<PortForwardSocket> local = std::move(port_forward_socket_);
  // Only lists sent from now on end the tunnel.
  subscribe_web_console();
  Instant last_activity = deps_.clock->now();
  namespace pump = vexo_common::forward_pump;
  pump::Options options;
  options.read_max = kLocalBlock;
  options.write_limit_ms = kLocalWriteLimitMs;
  options.on_activity = [&] { last_activity = deps_.clock->now(); };
  // The connection manager's and the web console's endings and the hour
  // without traffic. Other events have nobody to go to any more.
  auto watch = [&]() -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    Interval timer = Interval::delayed(last_activity, 30s);
    for (;;) {
      while (auto item = inbox_->try_receive()) {
        if (std::holds_alternative<event::WebConsoleLists>(*item) && web_console_named_me())
          co_return "Closed manually by the web console";
        auto* cm = std::get_if<event::FromCm>(&*item);
        if (!cm) continue;
        if (std::holds_alternative<ipc::data::Close>(cm->data)) co_return "Close requested from connection manager";
        if (auto* err = std::get_if<ipc::data::CmErr>(&cm->data)) {
          NV_ERROR(LOG_TARGET, "Connection manager error: {}", err->value);
          co_return err->value;
        }
        if (std::holds_alternative<ipc::data::CmWindowClosed>(cm->data)) co_return "Connection manager window closed";
      }
      const Instant now = deps_.clock->now();
      if (timer.due(now)) {
        timer.tick(now);
        if (now - last_activity >= 3600s) co_return "Timeout";
      }
      asio::steady_timer wake(ex, deps_.clock->real_wait(vexo_common::ms_until(*deps_.clock, timer.next())));
      co_await (inbox_ready(inbox_) || wake.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  };
  // The first of the three to end ends the relay; the others are cancelled
  // and waited for, and a frame on its way to the local end is finished
  // first.
  auto [order, up_ex, up, down_ex, down, watch_ex, watched] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, pump::local_to_stream(local->socket, stream_, options), asio::deferred),
          asio::co_spawn(ex, pump::stream_to_local(local->socket, stream_, options), asio::deferred),
          asio::co_spawn(ex, watch(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  switch (order[0]) {
    case 0:
      co_return up_ex ? std::string("forward read failed") : up;
    case 1:
      co_return down_ex ? std::string("stream read failed") : down;
    default:
      co_return watch_ex ? std::string("connection manager link failed") : watched;
  }
}

}  // namespace server::connection
