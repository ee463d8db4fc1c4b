// The host's relay of a plain port-forward tunnel: after the login, every
// frame from the peer is written to the local end, and every block read from
// the local end crosses as one sealed frame, until either side ends, the
// connection manager ends the session, or an hour passes without traffic.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <vector>

#include "server/connection.h"
#include "server/connection_tunnel.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Interval;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using tcp = asio::ip::tcp;

namespace {

// Frames taken from the stream's buffer in one go before the local end gets
// its turn.
constexpr std::size_t kFrameBatch = 16;
// Rounds in a row that found work without waiting before the relay lets the
// other tasks of its strand run.
constexpr std::uint32_t kRoundsBeforeYield = 8;
// Longest wait for the local end to take one block.
constexpr std::uint64_t kLocalWriteLimitMs = 120000;
// Blocks from the peer held for the local end at once: the one it is taking
// and the next, already opened.
constexpr std::size_t kBlocksAhead = 2;

Task<bool> inbox_ready(std::shared_ptr<Inbox> inbox) { co_return co_await inbox->ready(); }

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes the whole block to the non-blocking local end: at once when it has
// room (the usual case), else the rest under the time limit. Failures come
// back as values, never as exceptions.
Task<vexo_common::Status> write_local(tcp::socket& s, const Bytes& block) {
  std::size_t off = 0;
  while (off < block.size()) {
    boost::system::error_code ec;
    const std::size_t n = s.write_some(asio::buffer(block.data() + off, block.size() - off), ec);
    if (would_block(ec)) break;
    if (ec) co_return Err(ec.message());
    off += n;
  }
  if (off == block.size()) co_return vexo_common::Ok();
  auto rest = [&]() -> Task<Result<std::size_t>> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block.data() + off, block.size() - off),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ec.message());
    co_return n;
  };
  auto written = co_await vexo_common::async_util::run_with_timeout<std::size_t>(kLocalWriteLimitMs, rest());
  if (!written) co_return written.err();
  co_return vexo_common::Ok();
}

}  // namespace

Task<std::string> Connection::port_forward_relay() {
  NV_INFO(LOG_TARGET, "Running port forwarding loop");
  // The tunnel keeps the session key: every block crosses as one sealed
  // frame in both directions, so forwarded bytes are never in the clear.
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<PortForwardSocket> local = std::move(port_forward_socket_);
  Instant last_activity = deps_.clock->now();
  Interval timer = Interval::delayed(last_activity, 30s);
  std::vector<std::uint8_t> buf(64 * 1024);
  {
    // Reads and writes are tried before any wait: what is already there
    // moves without a select round.
    boost::system::error_code ec;
    local->socket.non_blocking(true, ec);
  }
  // Blocks from the peer the local end has not taken yet, oldest first; the
  // first is written from `out_off` on. While the local end drains one, the
  // next is already opened, so opening and writing overlap instead of
  // taking turns.
  std::deque<Bytes> out;
  std::size_t out_off = 0;
  // When the local end last took bytes while blocks were waiting for it.
  Instant out_since = last_activity;
  // Writes what the local end takes at once: true when nothing is left
  // waiting.
  auto flush_local = [&]() -> Result<bool> {
    while (!out.empty()) {
      const Bytes& block = out.front();
      while (out_off < block.size()) {
        boost::system::error_code ec;
        const std::size_t n = local->socket.write_some(asio::buffer(block.data() + out_off, block.size() - out_off), ec);
        if (would_block(ec)) return false;
        if (ec) return Err(ec.message());
        out_off += n;
        out_since = deps_.clock->now();
      }
      stream_.recycle(std::move(out.front()));
      out.pop_front();
      out_off = 0;
    }
    return true;
  };
  // The relay's ending: what the peer sent before it is still delivered to
  // the local end (each block under the time limit), then `why` is returned.
  auto finish = [&](std::string why) -> Task<std::string> {
    for (; !out.empty(); out.pop_front(), out_off = 0) {
      const Bytes& block = out.front();
      auto st = co_await write_local(local->socket, Bytes(block.begin() + static_cast<std::ptrdiff_t>(out_off), block.end()));
      if (!st) co_return st.error();
    }
    co_return why;
  };
  // A frame from the peer: queued for the local end and written as far as
  // it takes at once; the relay's ending otherwise.
  auto on_frame = [&](Result<std::optional<Bytes>> r) -> std::optional<std::string> {
    if (!r) return r.error();
    if (!*r) return "Stream reset by the peer";
    last_activity = deps_.clock->now();
    if (out.empty()) out_since = last_activity;
    out.push_back(std::move(**r));
    auto flushed = flush_local();
    if (!flushed) return flushed.error();
    return std::nullopt;
  };
  // One read of what the local end has: true when bytes were sent, false
  // when nothing was there; the relay's ending otherwise.
  auto from_local = [&]() -> Task<Result<bool>> {
    boost::system::error_code read_ec;
    const std::size_t n = local->socket.read_some(asio::buffer(buf), read_ec);
    if (would_block(read_ec)) co_return false;
    if (read_ec == asio::error::eof) co_return Err("Forward reset by the peer");
    if (read_ec) co_return Err(read_ec.message());
    last_activity = deps_.clock->now();
    auto st = co_await stream_.send_bytes(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!st) co_return st.err();
    co_return true;
  };
  std::uint32_t ready_rounds = 0;
  while (true) {
    // Only the connection manager's endings count here; other events have
    // nobody to go to any more.
    while (auto item = inbox_->try_receive()) {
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
    if (!out.empty() && now - out_since >= std::chrono::milliseconds(kLocalWriteLimitMs))
      co_return std::string(vexo_common::async_util::kDeadlineElapsed);
    // What is already there moves first: what the local end takes of the
    // waiting blocks, the frames the stream has received (one opened ahead
    // while the local end is busy), then one block of the local end.
    bool moved = false;
    if (!out.empty()) {
      const std::size_t before = out.size();
      const std::size_t off_before = out_off;
      auto flushed = flush_local();
      if (!flushed) co_return flushed.error();
      moved = out.size() != before || out_off != off_before;
    }
    for (std::size_t i = 0; i < kFrameBatch && out.size() < kBlocksAhead; ++i) {
      auto frame = stream_.try_next();
      if (!frame) break;
      moved = true;
      if (auto ending = on_frame(std::move(*frame))) co_return co_await finish(std::move(*ending));
    }
    auto sent = co_await from_local();
    if (!sent) co_return sent.error();
    moved = moved || *sent;
    if (moved) {
      if (++ready_rounds >= kRoundsBeforeYield) {
        ready_rounds = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    ready_rounds = 0;
    auto wake_in = vexo_common::ms_until(*deps_.clock, timer.next());
    if (!out.empty()) {
      wake_in = std::min(wake_in, vexo_common::ms_until(*deps_.clock,
                                                        out_since + std::chrono::milliseconds(kLocalWriteLimitMs)));
    }
    asio::steady_timer wake(ex, deps_.clock->real_wait(wake_in));
    if (!out.empty()) {
      // Blocks wait for the local end: it taking more is what moves them,
      // so its room is waited on in place of the next frame, which stays in
      // the stream until there is room for it.
      auto [order, writable_ec, readable_ec, inbox_ex, inbox_ok, wake_ec] =
          co_await asio::experimental::make_parallel_group(
              local->socket.async_wait(tcp::socket::wait_write, asio::deferred),
              local->socket.async_wait(tcp::socket::wait_read, asio::deferred),
              asio::co_spawn(ex, inbox_ready(inbox_), asio::deferred), wake.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)inbox_ex;
      (void)inbox_ok;
      (void)wake_ec;
      if (order[0] == 0 && writable_ec) co_return writable_ec.message();
      if (order[0] == 1 && readable_ec) co_return readable_ec.message();
      continue;
    }
    // Nothing is there: one flat group. The branch that completed first is
    // the one taken, so a frame from the peer is never read and then
    // dropped. The local end is only waited on for readability and read in
    // the next round, so no block of its bytes can be lost either; the
    // inbox branch takes nothing.
    auto [order, stream_ex, got, readable_ec, inbox_ex, inbox_ok, wake_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, next_frame(stream_), asio::deferred),
            local->socket.async_wait(tcp::socket::wait_read, asio::deferred),
            asio::co_spawn(ex, inbox_ready(inbox_), asio::deferred), wake.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)inbox_ex;
    (void)inbox_ok;
    (void)wake_ec;
    if (order[0] == 1 && readable_ec) co_return readable_ec.message();
    if (order[0] != 0) continue;
    if (stream_ex || !got) co_return "stream read failed";
    if (auto ending = on_frame(std::move(*got))) co_return co_await finish(std::move(*ending));
  }
}

}  // namespace server::connection
