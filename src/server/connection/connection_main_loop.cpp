// The host connection's main loop and the helper tasks beside it: the
// timer task that posts the ticks and the login limits into the inbox, the
// interruption of the loop's frame wait when an event comes, the eviction
// notice, and the loop that takes the peer's frames and the inbox's events in
// turn.
#include "server/connection/connection.h"
#include "server/connection/connection_loop.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/protos/messages.h"
#include "base/fs/listing.h"
#include "base/protos/port_forward_data.h"
#include "base/protos/upload_request_peek.h"
#include "server/connection/connection_tunnel.h"
#include "server/features/files.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexo_common::Instant;
using vexo_common::Interval;
using vexo_common::Result;
using vexo_common::SendResult;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

// ---- helper tasks -------------------------------------------------------------------

// The next frame, wrapped so that it can be one result of a parallel group
// or of a spawned task (both need a result with an empty state).
Task<std::optional<Result<std::optional<Bytes>>>> next_frame(Stream& stream) { co_return co_await stream.next(); }

namespace {

// Waits on the clock until `next`, or until the helpers are stopped.
Task<void> sleep_or_stop(std::shared_ptr<vexo_common::Clock> clock, Instant next, HelperStop& stop) {
  using namespace vexo_common::async_util::operators;
  auto stopped = stop.notify.register_waiter(co_await asio::this_coro::executor);
  if (stop.stopped) co_return;
  co_await (vexo_common::sleep(clock, vexo_common::ms_until(*clock, next)) || stopped.wait());
}

// The connection's timers on its clock, counted from `start`: the one-second
// tick, the test-delay tick, the file-job pump every 30 s and, once, the
// login time limit. Each posts its event into the inbox when due, until the
// helpers are stopped or the inbox refuses.
Task<void> run_timers(std::shared_ptr<Inbox> inbox, std::shared_ptr<vexo_common::Clock> clock,
                      std::shared_ptr<HelperStop> stop, Instant start) {
  Interval second = Interval::immediate(start, 1s);
  Interval test_delay = Interval::immediate(start, 1s);
  Interval file = Interval::immediate(start, 30s);
  std::optional<Instant> login_limit = start + LOGIN_TIME_LIMIT;
  std::optional<Instant> request_limit = start + LOGIN_REQUEST_LIMIT;
  auto post_when_due = [&](Interval& timer, Instant now, ConnEvent e) {
    if (!timer.due(now)) return true;
    timer.tick(now);
    return inbox->send(std::move(e)) != SendResult::Closed;
  };
  while (!stop->stopped) {
    const Instant now = clock->now();
    bool open = true;
    if (request_limit && now >= *request_limit) {
      request_limit.reset();
      open = inbox->send(event::LoginTimeLimit{true}) != SendResult::Closed;
    }
    if (open && login_limit && now >= *login_limit) {
      login_limit.reset();
      open = inbox->send(event::LoginTimeLimit{}) != SendResult::Closed;
    }
    open = open && post_when_due(file, now, event::FileTimerTick{});
    open = open && post_when_due(second, now, event::SecondTick{});
    open = open && post_when_due(test_delay, now, event::TestDelayTick{});
    if (!open) co_return;
    Instant next = std::min({file.next(), second.next(), test_delay.next()});
    if (login_limit) next = std::min(next, *login_limit);
    if (request_limit) next = std::min(next, *request_limit);
    co_await sleep_or_stop(clock, next, *stop);
  }
}

// Cuts the main loop's wait for a frame short whenever an event comes into
// the inbox while the loop waits. It only looks at the inbox: what is queued
// stays there for the loop.
Task<void> interrupt_frame_wait(std::shared_ptr<Inbox> inbox, std::shared_ptr<FrameWait> wait,
                                std::shared_ptr<HelperStop> stop) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto change = inbox->watch(ex);
    if (stop->stopped || inbox->closed()) co_return;
    if (wait->reading && !inbox->empty()) {
      wait->reading = false;
      wait->interrupted = true;
      wait->interrupt().emit(asio::cancellation_type::all);
    }
    co_await change.wait();
  }
}

// Posts `Evicted` once the pending connection's room is given away.
Task<void> forward_eviction(std::shared_ptr<EvictionSignal> signal, std::shared_ptr<Inbox> inbox,
                            std::shared_ptr<HelperStop> stop) {
  using namespace vexo_common::async_util::operators;
  auto ex = co_await asio::this_coro::executor;
  auto evicted = signal->notify.register_waiter(ex);
  auto stopped = stop->notify.register_waiter(ex);
  if (!signal->evicted && !stop->stopped) co_await (evicted.wait() || stopped.wait());
  if (signal->evicted && !stop->stopped) (void)inbox->send(event::Evicted{});
}

}  // namespace

void Connection::start_helpers() {
  const auto& ex = loop_->executor();
  const auto& stop = loop_->helpers_stop();
  asio::co_spawn(ex, run_timers(inbox_, deps_.clock, stop, login_.started()), asio::detached);
  asio::co_spawn(ex, interrupt_frame_wait(inbox_, loop_->shared_frame_wait(), stop), asio::detached);
  if (evict_notice_ && evict_notice_->signal()) {
    asio::co_spawn(ex, forward_eviction(evict_notice_->signal(), inbox_, stop), asio::detached);
  }
}

// ---- main loop -------------------------------------------------------------------

namespace {
// Frames the loop takes out of the stream's buffer in one go before the
// inbox gets its turn.
constexpr std::size_t kFrameBatch = 16;
// Rounds in a row that may find work without waiting before the loop lets
// the other tasks of its strand run. A yield is a trip through the shared
// scheduler (often a wake-up of another of its threads), too dear for every
// message of a stream of input.
constexpr std::uint32_t kRoundsBeforeYield = 8;
}  // namespace

Task<bool> Connection::main_loop() {
  using namespace vexo_common::async_util::operators;
  const auto ex = co_await asio::this_coro::executor;
  std::uint32_t ready_rounds = 0;
  while (true) {
    if (loop_->take_move_wish()) co_return true;
    // What is already there is taken without a select round: the frames the
    // stream has received (a batch at most, so that a flood from the peer
    // cannot keep the inbox waiting), then the inbox's events. They are
    // handled in the order a round would have handled them: frame first.
    std::size_t taken = 0;
    for (; taken < kFrameBatch; ++taken) {
      auto frame = stream_.try_next();
      if (!frame) break;
      if (!co_await on_stream_result(std::move(*frame))) co_return false;
      // A tunnel's channels put their window updates and data in the inbox:
      // they go out between frames, or the peer's credit waits for a batch.
      if (port_forward_mux_->active() && inbox_->size() > 0) {
        ++taken;
        break;
      }
    }
    if (inbox_->size() > 0) {
      ++taken;
      if (!co_await take_inbox()) co_return false;
    }
    if (taken > 0) {
      // Nothing above had to wait: after a few such rounds the other tasks
      // of this strand (the timers, the eviction notice) get their turn.
      if (++ready_rounds >= kRoundsBeforeYield) {
        ready_rounds = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    ready_rounds = 0;
    // Nothing is there: wait for a frame or an event. A select of the two
    // would cost every frame a trip through the scheduler (the losing
    // branch's cancellation is posted), often on another thread; the input
    // path feels each one.
    auto frame = co_await next_frame_or_event();
    if (frame && !co_await on_stream_result(std::move(*frame))) co_return false;
    if (!co_await take_inbox()) co_return false;
  }
}

Task<std::optional<Result<std::optional<Bytes>>>> Connection::next_frame_or_event() {
  auto& wait = loop_->frame_wait();
  wait.current ^= 1;
  wait.reading = true;
  wait.interrupted = false;
  auto frame = co_await asio::co_spawn(loop_->executor(), next_frame(stream_),
                                       asio::bind_cancellation_slot(wait.interrupt().slot(), asio::use_awaitable));
  wait.reading = false;
  // A frame that was complete before the interruption is handled as usual;
  // the failure of a read that was cut short is the interruption itself.
  if (std::exchange(wait.interrupted, false) && (!frame || !*frame)) co_return std::nullopt;
  if (!frame) co_return Result<std::optional<Bytes>>(vexo_common::Err("stream read failed"));
  co_return std::move(*frame);
}

Task<bool> Connection::take_inbox() {
  for (std::size_t n = 0; n < kInboxBatch; ++n) {
    auto next = inbox_->try_receive();
    if (!next) break;
    if (!co_await std::visit([this](auto& e) { return on_event(std::move(e)); }, *next)) co_return false;
  }
  co_return true;
}

Task<bool> Connection::on_stream_result(Result<std::optional<Bytes>> frame) {
  if (!frame) {
    co_await on_close(frame.error(), true);
    co_return false;
  }
  if (!*frame) {
    co_await on_close("Reset by the peer", true);
    co_return false;
  }
  co_return co_await handle_stream_frame(std::move(**frame));
}

Task<bool> Connection::handle_stream_frame(Bytes frame) {
  // Traffic counts before decoding: an undecodable frame still shows the
  // peer is alive.
  last_recv_ = deps_.clock->now();
  records_.touch(last_recv_);
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (login_.authorized() && port_forward_mux_->active() && !port_forward_socket_) {
    // A tunnel's data chunks, the bulk of its frames, go to their channel
    // without a decoded message in between (nothing else applies to them).
    if (auto data = base::protos::peek_port_forward_data(text)) {
      port_forward_mux_->on_data(data->channel_id, data->data);
      stream_.recycle(std::move(frame));
      co_return true;
    }
  }
  // An upload request naming more files than any request may is refused
  // from its bytes: decoding it first would build every name it holds.
  if (auto upload = base::protos::peek_upload_request(text);
      upload && upload->files > base::fs::kMaxFilesPerRequest) {
    Bytes().swap(frame);
    if (login_.authorized() && !port_forward_socket_) co_await files_->refuse_upload_request(*upload);
    co_return true;
  }
  auto msg = base::protos::decode_message(text);
  // The frame is not needed once decoded: a large one is not held twice.
  Bytes().swap(frame);
  if (!msg) co_return true;
  if (!co_await on_message(std::move(*msg))) co_return false;
  if (port_forward_socket_ && login_.authorized()) {
    NV_INFO(LOG_TARGET, "Port forward, last_test_delay is none: {}", !media_.probe_out());
    if (!media_.probe_out()) co_return false;
  }
  co_return true;
}

}  // namespace server::connection
