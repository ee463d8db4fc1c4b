// The select loop of one round: what wakes it (the pending read of the peer
// stream, the UI's commands, the job and status timers), the fair choice of
// the next event, one handler per kind of event, the watch for a peer that
// fell silent or a link that stalled, and the loop's orderly end.
#include "client/io_loop/io_loop.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>

#include "base/protos/messages.h"
#include "client/core/connection_error.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace client::io_loop {

namespace asio = boost::asio;
using vexo_common::Instant;
using vexo_common::Interval;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

std::uint64_t ms_since(Instant t, Instant now) {
  return now > t ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count())
                 : 0;
}

// Whole seconds from `from` to `to`; 0 when `to` is not later.
std::int64_t whole_seconds(Instant from, Instant to) {
  return to > from ? std::chrono::duration_cast<std::chrono::seconds>(to - from).count() : 0;
}

// A link whose receive counter stood still for more than this many whole
// seconds at the status ticks, or a KCP leg that heard nothing from the peer
// for this many, has lost its peer.
constexpr std::int64_t kStallSeconds = 2;
constexpr std::int64_t kKcpSilenceSeconds = 8;
constexpr std::uint64_t kStalledSendTimeoutMs = 500;
constexpr std::chrono::milliseconds kKcpCloseLinger{30};

// The stream's next frame as a value a spawned task can hand out.
Task<std::optional<vexo_common::Result<std::optional<Bytes>>>> next_frame(Stream& stream) {
  co_return co_await stream.next();
}

// Input for the peer that the loop passes on as it is: consecutive ones
// queued together go out in one write.
bool is_plain_input(const SessionCommand& c) {
  auto* sm = std::get_if<cmd::SendMessage>(&c);
  if (!sm) return false;
  const auto kind = sm->message.union_case();
  return kind == jqb::Message::kMouseEvent || kind == jqb::Message::kKeyEvent ||
         kind == jqb::Message::kPointerDeviceEvent;
}

// Most input messages written together.
constexpr std::size_t kInputBatch = 64;
// Rounds in a row the loop may find an event ready before it lets the other
// tasks of its runtime run.
constexpr std::uint32_t kRoundsBeforeYield = 16;

// A thread-local generator for the fair start of each round.
std::uint32_t random_start(std::uint32_t n) {
  thread_local std::minstd_rand gen(randombytes_random() | 1u);
  return static_cast<std::uint32_t>(gen() % n);
}

// Both timers of the loop keep to their grid of whole periods: a tick that
// comes less than 0.9 of a period after the last one (after a stall) is
// left out.
Interval loop_timer(Instant first, std::chrono::milliseconds period) {
  return Interval(first, period, Interval::Missed::Skip);
}

}  // namespace

// Tells the windows when the peer has said nothing for a while ("peer_silent"
// "Y") and when it speaks again ("N"). Reads are noted as they complete and
// the time is looked at by a timer of its own, so a loop held up in a write
// to a link that takes nothing still tells.
struct SilenceWatch {
  SilenceWatch(Session s, std::shared_ptr<vexo_common::Clock> c, std::chrono::milliseconds after,
               const asio::any_io_executor& ex)
      : session(std::move(s)), clock(std::move(c)), after(after), heard(clock->now()), timer(ex) {}
  Session session;
  std::shared_ptr<vexo_common::Clock> clock;
  const std::chrono::milliseconds after;
  Instant heard;
  // Told silent: the first word of a round takes back what an earlier round
  // may have left shown.
  bool told = true;
  bool stopped = false;
  asio::steady_timer timer;

  void note_heard() {
    heard = clock->now();
    if (!told) return;
    told = false;
    session.ui_handler().push_event(kPeerSilentEvent, {{"v", "N"}});
  }
  void check() {
    if (told || stopped || clock->now() - heard < after) return;
    told = true;
    NV_INFO(LOG_TARGET, "Nothing from the peer for {} ms, waiting for it", after.count());
    session.ui_handler().push_event(kPeerSilentEvent, {{"v", "Y"}});
  }
};

void arm_silence_watch(const std::shared_ptr<SilenceWatch>& watch, std::chrono::milliseconds period) {
  watch->timer.expires_after(watch->clock->real_wait(period));
  watch->timer.async_wait([w = std::weak_ptr<SilenceWatch>(watch), period](const boost::system::error_code& ec) {
    auto watch = w.lock();
    if (ec || !watch || watch->stopped) return;
    watch->check();
    arm_silence_watch(watch, period);
  });
}

// What wakes the loop and the read it keeps pending. The loop waits on one
// waiter of the command queue, which a queued command wakes directly; the
// read and the loop's timer wake the same waiter. The read stays pending
// from one wait to the next: a command that cancelled it would cost every
// input message extra trips through the scheduler. Used on the loop's
// thread (the waiter's wake-ups come from any thread).
struct LoopWake {
  explicit LoopWake(vexo_common::Notify::Waiter w) : waiter(std::move(w)) {}
  vexo_common::Notify::Waiter waiter;
  std::shared_ptr<SilenceWatch> silence;  // set for the loop's run
  bool reading = false;   // a read of the stream is pending
  bool stopping = false;  // the loop has ended: a read's result is dropped
  // What the pending read handed out, until the loop takes it.
  std::optional<vexo_common::Result<std::optional<Bytes>>> frame;
  // Two signals taken in turn: a read's completion handler runs before its
  // task has quite ended, and the task's cancellation handler lives in the
  // signal it was started with, so the next read must not replace it.
  std::array<asio::cancellation_signal, 2> reads;
  std::size_t current_read = 0;
  // The loop-timer instant the timer is set for; none when it is not set
  // (or must be set again, after a manual clock moved on).
  std::optional<Instant> armed;
};

namespace {

// Starts the read that stays pending until a frame (or the end, or an error)
// comes; its result waits in `wake.frame` for the loop.
void start_read(const std::shared_ptr<LoopWake>& wake, Stream& stream, const asio::any_io_executor& ex) {
  auto& w = *wake;
  w.reading = true;
  w.current_read ^= 1;
  asio::co_spawn(ex, next_frame(stream),
                 asio::bind_cancellation_slot(
                     w.reads[w.current_read].slot(),
                     [wake](std::exception_ptr e, std::optional<vexo_common::Result<std::optional<Bytes>>> got) {
                       auto& w = *wake;
                       w.reading = false;
                       if (!w.stopping) {
                         if (!e && got && *got && **got && w.silence) w.silence->note_heard();
                         if (e || !got) {
                           w.frame.emplace(vexo_common::Err("stream read failed"));
                         } else {
                           w.frame.emplace(std::move(*got));
                         }
                       }
                       w.waiter.notify();
                     }));
}

}  // namespace

// The state of the select loop of one round.
struct IoLoop::Run {
  Run(Instant now, const Timings& t, bool direct_link, const asio::any_io_executor& ex,
      vexo_common::Notify::Waiter waiter)
      : direct(direct_link),
        job(loop_timer(now, t.job_period)),
        status(loop_timer(now, t.status_period)),
        last_speed_check(now),
        last_received(now),
        timer(ex),
        wake(std::make_shared<LoopWake>(std::move(waiter))),
        // A manual clock that is moved on ends the current wait, so that the
        // loop looks at its timers again and sets its timer anew; the system
        // clock never does this.
        clock_moved(*t.clock, [ex, w = std::weak_ptr<LoopWake>(wake)] {
          asio::post(ex, [w] {
            if (auto wake = w.lock()) {
              wake->armed.reset();
              wake->waiter.notify();
            }
          });
        }) {}

  const bool direct;
  Interval job;
  Interval status;
  Instant last_speed_check;
  Instant last_received;
  bool received = false;
  // The stall watch of a link whose transport keeps a receive counter: the
  // count at the last status tick, and since when it has stood still.
  std::optional<std::uint64_t> last_count;
  std::optional<Instant> stall_start;
  // A KCP leg: reads when its endpoint last heard from the peer; the peer is
  // told "kcp" at the end.
  std::function<std::optional<Instant>()> kcp_last_heard;
  // The session ends because the peer stopped answering.
  bool peer_stalled = false;
  // A command taken while input was gathered for one write; handled next.
  std::optional<SessionCommand> held_command;
  // Rounds in a row that found an event without waiting.
  std::uint32_t ready_rounds = 0;
  // One timer for the whole run, set to the earlier of the two loop timers;
  // when it expires it wakes the loop's waiter.
  asio::steady_timer timer;
  std::shared_ptr<LoopWake> wake;
  vexo_common::ClockWatch clock_moved;
};

// ---- the select loop ------------------------------------------------------------------

Task<void> IoLoop::serve(Stream& stream, bool direct, std::function<std::optional<Instant>()> kcp_last_heard) {
  const auto ex = co_await asio::this_coro::executor;
  Run run(timings_.clock->now(), timings_, direct, ex, channel_->watch(ex));
  run.wake->silence = std::make_shared<SilenceWatch>(session_, timings_.clock, timings_.quiet_notice, ex);
  arm_silence_watch(run.wake->silence, timings_.status_period);
  // An upload to a link that takes nothing would hold the loop in its write
  // for as long as the system keeps trying: a write that cannot go out
  // within the silence limit ends the session as the silence would.
  if (session_.conn_type() == ConnType::FILE_TRANSFER)
    stream.set_send_timeout(static_cast<std::uint64_t>(timings_.silence_limit.count()));
  if (auto counter = vexo_common::webrtc::receive_counter(stream)) run.last_count = counter->bytes;
  run.kcp_last_heard = std::move(kcp_last_heard);
  // The pending read holds the stream: however the loop ends, the read has
  // ended before this returns.
  std::exception_ptr failure;
  try {
    for (bool go_on = true; go_on;) {
      LoopEvent event = co_await next_event(run, stream);
      go_on = co_await std::visit([&](auto& e) { return on_event(e, run, stream); }, event);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& wake = *run.wake;
  wake.stopping = true;
  run.timer.cancel();
  wake.silence->stopped = true;
  wake.silence->timer.cancel();
  if (wake.reading) wake.reads[wake.current_read].emit(asio::cancellation_type::all);
  while (wake.reading) co_await wake.waiter.wait();
  if (failure) std::rethrow_exception(failure);
  if (run.kcp_last_heard) {
    // A silent peer must not hold the close up: the reason gets half a
    // second to go out, and a moment to leave before the leg is dropped.
    if (run.peer_stalled) stream.set_send_timeout(kStalledSendTimeoutMs);
    co_await send_close_reason(stream, "kcp");
    co_await vexo_common::sleep(timings_.clock, kKcpCloseLinger);
  }
}

bool IoLoop::peer_stopped_answering(Run& run) {
  run.peer_stalled = true;
  NV_INFO(LOG_TARGET, "Peer stopped answering, reconnecting");
  session_.msgbox("restarting-show", "Connecting...", "Connection in progress. Please wait.", "");
  return false;
}

bool IoLoop::link_stalled(Run& run, Stream& stream, Instant now) {
  bool stalled = false;
  if (auto counter = vexo_common::webrtc::receive_counter(stream)) {
    if (run.last_count && *run.last_count == counter->bytes && counter->watched) {
      if (!run.stall_start) run.stall_start = now;
      stalled = whole_seconds(*run.stall_start, now) > kStallSeconds;
    } else {
      run.stall_start.reset();
    }
    run.last_count = counter->bytes;
  } else {
    run.last_count.reset();
    run.stall_start.reset();
  }
  if (run.kcp_last_heard) {
    // No record: the conversation is over, and its end reaches the loop
    // through the stream.
    const auto heard = run.kcp_last_heard();
    if (heard && whole_seconds(*heard, now) >= kKcpSilenceSeconds) stalled = true;
  }
  return stalled;
}

Task<IoLoop::LoopEvent> IoLoop::next_event(Run& run, Stream& stream) {
  enum class Source { Stream, Command, Job, Status };
  auto ex = co_await asio::this_coro::executor;
  const auto& clock = timings_.clock;
  if (++run.ready_rounds > kRoundsBeforeYield) {
    // Events kept coming without a wait: the runtime's other tasks get a
    // turn before the next one.
    run.ready_rounds = 0;
    co_await asio::post(ex, asio::use_awaitable);
  }
  auto& wake = *run.wake;
  for (;;) {
    if (wake.frame) {
      PeerFrame held{std::move(*wake.frame)};
      wake.frame.reset();
      co_return held;
    }
    if (run.held_command) {
      UiCommand held{std::move(*run.held_command)};
      run.held_command.reset();
      co_return held;
    }
    // Fair select: start at a random source. Each source can be checked
    // without waiting (the stream hands out what it has already received,
    // unless the pending read owns it); only when none has anything does the
    // loop wait for one of them.
    const std::uint32_t start = random_start(4);
    const Instant now = clock->now();
    for (std::uint32_t i = 0; i < 4; ++i) {
      const auto s = static_cast<Source>((start + i) % 4);
      if (s == Source::Stream && !wake.reading)
        if (auto f = stream.try_next()) co_return PeerFrame{std::move(*f)};
      if (s == Source::Command)
        if (auto c = channel_->try_receive()) co_return UiCommand{std::move(*c)};
      if (s == Source::Job && run.job.due(now)) co_return JobTick{};
      if (s == Source::Status && run.status.due(now)) co_return StatusTick{};
    }
    run.ready_rounds = 0;
    // Wait for the pending read, a command, the earlier loop timer or a
    // manual clock moved on, whichever wakes the waiter first. A wake-up
    // that came while the loop was busy elsewhere is kept by the waiter, and
    // its cause is found by the checks above: nothing is missed, and at
    // worst one round finds nothing and waits again.
    if (!wake.reading) start_read(run.wake, stream, ex);
    if (wake.frame) continue;
    const Instant due = std::min(run.job.next(), run.status.next());
    if (wake.armed != due) {
      wake.armed = due;
      run.timer.expires_after(clock->real_wait(ms_until(*clock, due)));
      run.timer.async_wait([w = std::weak_ptr<LoopWake>(run.wake)](const boost::system::error_code& ec) {
        if (ec) return;  // set anew or stopped
        if (auto wake = w.lock()) {
          wake->armed.reset();
          wake->waiter.notify();
        }
      });
    }
    co_await wake.waiter.wait();
  }
}

Task<bool> IoLoop::on_event(PeerFrame& event, Run& run, Stream& stream) {
  auto& r = event.frame;
  // The transport gave up on a peer that fell silent before the stall watch
  // saw it: no reset came from the peer, and the session reconnects as for
  // a stall.
  auto peer_lost = [&] {
    auto counter = vexo_common::webrtc::receive_counter(stream);
    return counter && counter->lost;
  };
  if (!r) {
    if (peer_lost()) co_return peer_stopped_answering(run);
    handle_connection_error(session_, r.error());
    co_return false;
  }
  if (!*r) {
    if (session_.is_restarting_remote_device()) {
      NV_INFO(LOG_TARGET, "Restart remote device");
      session_.msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.", "");
    } else if (peer_lost()) {
      co_return peer_stopped_answering(run);
    } else {
      NV_INFO(LOG_TARGET, "Reset by the peer");
      session_.msgbox("error", "Connection Error", "Reset by the peer", "");
    }
    co_return false;
  }
  run.last_received = timings_.clock->now();
  run.wake->silence->note_heard();
  if (!run.received) {
    run.received = true;
    set_received(session_.login_context(), true);
  }
  data_count_ += (*r)->size();
  co_return co_await handle_msg_from_peer(std::move(**r), stream);
}

Task<bool> IoLoop::on_event(UiCommand& event, Run& run, Stream& stream) {
  if (!is_plain_input(event.command)) {
    const bool go_on = co_await handle_msg_from_ui(std::move(event.command), stream);
    if (file_jobs_ && file_jobs_->has_read_jobs()) run.job = loop_timer(timings_.clock->now(), timings_.job_period);
    co_return go_on;
  }
  // Input that is queued behind this one goes out with it in one write, each
  // message sealed on its own; the first other command waits for the next
  // round, so the order of the commands stays as it was.
  std::vector<Bytes> batch;
  auto add = [&](const SessionCommand& c) {
    auto encoded = base::protos::encode_message(std::get<cmd::SendMessage>(c).message);
    if (encoded) {
      batch.emplace_back(encoded->begin(), encoded->end());
    } else {
      NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", encoded.error(), LOG_TARGET, __FILE__, __LINE__);
    }
  };
  add(event.command);
  while (batch.size() < kInputBatch) {
    auto next = channel_->try_receive();
    if (!next) break;
    if (!is_plain_input(*next)) {
      run.held_command.emplace(std::move(*next));
      break;
    }
    add(*next);
  }
  auto st = co_await stream.send_many(std::move(batch));
  if (!st) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", st.error(), LOG_TARGET, __FILE__, __LINE__);
  co_return true;
}

Task<bool> IoLoop::on_event(JobTick&, Run& run, Stream& stream) {
  const Instant now = timings_.clock->now();
  run.job = loop_timer(now + timings_.job_period, timings_.job_period);
  if (file_jobs_) {  // Uploads step on every free turn
    co_await file_jobs_->pump(stream);
    file_jobs_->update_transfer_progress();
    if (file_jobs_->has_read_jobs()) run.job = loop_timer(now, timings_.job_period);
  }
  co_return true;
}

Task<bool> IoLoop::on_event(StatusTick&, Run& run, Stream& stream) {
  const Instant now = timings_.clock->now();
  run.status.tick(now);
  if (session_.is_restarting_remote_device() && now - run.last_received > std::chrono::seconds(4)) {
    session_.msgbox("restarting-show", "Restarting remote device", "Connection in progress. Please wait.", "");
    co_return false;
  }
  if (link_stalled(run, stream, now)) co_return peer_stopped_answering(run);
  run.wake->silence->check();
  // A healthy host probes the link every second, so silence this long means
  // the link is gone (a cut cable sends no reset). Looked at every second,
  // the session ends when the limit is reached, not up to a job period later.
  if (now - run.last_received >= timings_.silence_limit) {
    session_.msgbox("error", "Connection Error", "Timeout", "");
    co_return false;
  }
  const std::uint64_t elapsed = ms_since(run.last_speed_check, now);
  if (elapsed < static_cast<std::uint64_t>(timings_.status_period.count())) co_return true;
  run.last_speed_check = now;
  co_await status_tick(elapsed, run.direct, stream);
  co_return true;
}

}  // namespace client::io_loop
