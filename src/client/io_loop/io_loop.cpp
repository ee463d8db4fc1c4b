#include "client/io_loop/io_loop.h"
#include "base/protos/log_text.h"
#include "client/core/screenshot_slot.h"
#include "client/core/login_trusted.h"
#include "client/features/file_jobs.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>
#include <span>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/core/connection_error.h"
#include "client/features/port_forward_session.h"
#include "client/features/record_screen.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/compress.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace client::io_loop {

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
using scrap::codec::CodecFormat;
using vexo_common::Instant;
using vexo_common::Interval;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

std::uint64_t ms_since(Instant t, Instant now) {
  return now > t ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count())
                 : 0;
}

std::int64_t v(const char* version) { return vexo_common::version_to_number(version); }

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

IoLoop::IoLoop(Session session, std::shared_ptr<CommandChannel> channel, Timings timings)
    : session_(std::move(session)),
      channel_(std::move(channel)),
      timings_(std::move(timings)),
      chroma_(make_shared_locked<std::optional<jqb::Chroma>>()) {}

IoLoop::~IoLoop() {
  video_entries_.clear();
  prepared_video_.clear();
}

const VideoEntry* IoLoop::video_entry(std::size_t display) const {
  auto it = video_entries_.find(display);
  return it == video_entries_.end() ? nullptr : it->second.get();
}

Task<void> IoLoop::send(Stream& stream, const jqb::Message& msg, int line) {
  auto st = co_await vexo_common::stream::send(stream, msg);
  if (!st) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", st.error(), LOG_TARGET, __FILE__, line);
}

Task<void> IoLoop::send_close_reason(Stream& stream, std::string reason) {
  if (closed_) co_return;
  jqb::Message msg;
  msg.mutable_misc()->set_close_reason(std::move(reason));
  co_await send(stream, msg, __LINE__);
  closed_ = true;
}

void IoLoop::on_exit(std::uint32_t round) {
  session_.connection_round().with([round](RoundRecord& r) {
    const bool older = round < r.round || (round == UINT32_MAX && r.round == 0);
    if (!older) r.state = RoundState::Disconnected;
  });
  on_exit_clipboard();
}

// ---- the round ------------------------------------------------------------------------

Task<void> IoLoop::run(std::string key, std::string token, std::uint32_t round) {
  const ConnType conn_type = connection_kind();
  const std::string peer_id = get_id(session_.login_context());

  ConnectTimings connect_timings;
  connect_timings.handshake_step_ms = timings_.handshake_step_ms;
  connect_timings.rendezvous.clock = timings_.clock;
  auto connected = co_await connect_peer(peer_id, key, token, session_.clone(), conn_type, connect_timings);
  if (!connected) {
    handle_connection_error(session_, connected.error());
    on_exit(round);
    co_return;
  }
  ConnectOutcome& out = *connected;
  // The health check to the rendezvous server lives as long as this round.
  std::optional<StopSender> health_check =
      co_await spawn_client_task(out.keepalive_target, token, out.keepalive_enabled, connect_timings.rendezvous);
  session_.connection_round().with([](RoundRecord& r) { r.state = RoundState::Connected; });
  if (co_await accept_link(out, peer_id, conn_type)) {
    co_await serve(out.stream, out.direct, std::move(out.kcp_last_heard));
    NV_DEBUG(LOG_TARGET, "Exit io_loop of id={}", peer_id);
    out.stream.close();
  }
  on_exit(round);
}

ConnType IoLoop::connection_kind() const {
  const ConnType kind = session_.conn_type();
  switch (kind) {
    case ConnType::FILE_TRANSFER:
    case ConnType::VIEW_CAMERA:
    case ConnType::TERMINAL: return kind;
    default: return ConnType::DEFAULT_CONN;
  }
}

Task<bool> IoLoop::accept_link(ConnectOutcome& out, const std::string& peer_id, ConnType conn_type) {
  Stream& stream = out.stream;
  const bool secure = stream.is_secured();
  if (!co_await accept_host_key(out.secure, peer_id, stream)) co_return false;
  if (!take_host_identity(secure, out.secure)) co_return false;
  const SharedLoginContext lc = session_.login_context();
  lc->write([](LoginContext& c) { c.enable_trusted_devices = false; });
  const std::string label = out.stream_kind;
  session_.ui_handler().push_event("connection_ready", {{"secure", secure ? "true" : "false"},
                                                        {"direct", out.direct ? "true" : "false"},
                                                        {"stream_type", label}});
  if (!secure) {
    if (!is_ip_or_domain_port(peer_id)) {
      session_.msgbox("error", "Error", "Secure connection could not be established", "");
      co_await send_close_reason(stream, "");
      co_return false;
    }
    if (!co_await confirm_insecure_connection(session_, *channel_)) {
      co_await send_close_reason(stream, "");
      co_return false;
    }
  }
  set_direct(lc, out.direct ? Direct::Yes : Direct::No);
  if (conn_type == ConnType::DEFAULT_CONN || conn_type == ConnType::VIEW_CAMERA)
    session_.ui_handler().push_event(
        "fingerprint", {{"fingerprint", pk_fingerprint(out.secure.verified_peer_key.value_or(Bytes{}))}});
  co_return true;
}

Task<bool> IoLoop::accept_host_key(const SecureResult& host, const std::string& peer_id, Stream& stream) {
  if (host.host_key == HostKeyState::Unverifiable) {
    NV_WARN(LOG_TARGET, "The host at {} presented no signing key: the link is encrypted but its identity is not checked",
            peer_id);
    co_return true;
  }
  if (host.host_key != HostKeyState::FirstUse && host.host_key != HostKeyState::Changed) co_return true;
  const SharedLoginContext lc = session_.login_context();
  const std::optional<Bytes>& presented = host.verified_peer_key;
  if (host.host_key == HostKeyState::Changed) {
    const Bytes old = lc->read([](const LoginContext& c) {
      return ps::base64_decode(c.get_option(HOST_KEY_OPTION)).value_or(Bytes{});
    });
    // Plain locals: g++ 12 mishandles temporaries of a conditional inside
    // a co_await expression.
    const std::string old_fp = pk_fingerprint(old);
    std::string new_fp = "none";
    if (presented) new_fp = pk_fingerprint(*presented);
    bool go_on = co_await confirm_changed_host_key(session_, *channel_, peer_id, old_fp, new_fp);
    if (!go_on) {
      co_await send_close_reason(stream, "");
      co_return false;
    }
  }
  // A key is pinned only when the host proved it; going on with a host that
  // presented none keeps the pinned key.
  if (presented) {
    NV_INFO(LOG_TARGET, "Pinned the host key of {}: {}", peer_id, pk_fingerprint(*presented));
    lc->write([&](LoginContext& c) { c.set_option(HOST_KEY_OPTION, ps::base64_encode(*presented)); });
  }
  co_return true;
}

bool IoLoop::take_host_identity(bool secure, const SecureResult& host) {
  auto identity = session_.login_context()->read(
      [&](const LoginContext& c) { return trusted_host_identity(c, secure, host.verified_peer_key); });
  if (!identity) {
    session_.msgbox("error", "Error", identity.error(), "");
    return false;
  }
  trusted_host_ = TrustedDeviceAttempt{};
  trusted_host_.host_identity = *identity;
  return true;
}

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

// ---- messages from the peer ---------------------------------------------------------------

Task<bool> IoLoop::handle_msg_from_peer(Bytes bytes, Stream& stream) {
  auto decoded =
      base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The frame is not needed once decoded: a large one is not held twice.
  Bytes().swap(bytes);
  if (!decoded) co_return true;
  jqb::Message& msg = *decoded;
  const SharedLoginContext lc = session_.login_context();
  switch (msg.union_case()) {
    case jqb::Message::kFileAction:
    case jqb::Message::kFileResponse:
      co_return co_await file_jobs().on_peer_message(msg, stream);
    case jqb::Message::kTestDelay:
      co_await handle_test_delay(session_, msg.test_delay(), stream);
      co_return true;
    case jqb::Message::kVideoFrame:
      co_await handle_video_frame(std::move(*msg.mutable_video_frame()), stream);
      co_return true;
    case jqb::Message::kLoginResponse:
      co_return co_await handle_login_response(std::move(*msg.mutable_login_response()), stream);
    case jqb::Message::kHash:
      co_await handle_login_challenge(lc, session_.password(), msg.hash(), session_, &trusted_host_, stream);
      co_return true;
    case jqb::Message::kCursorData:
      handle_cursor_data(std::move(*msg.mutable_cursor_data()));
      co_return true;
    case jqb::Message::kCursorId: {
      const std::uint64_t id = is_legacy_cursor_peer() ? cursor_ids_.remap(msg.cursor_id()) : msg.cursor_id();
      session_.ui_handler().set_cursor_id(std::to_string(id));
      co_return true;
    }
    case jqb::Message::kCursorPosition:
      session_.ui_handler().set_cursor_position(msg.cursor_position().x(), msg.cursor_position().y());
      co_return true;
    case jqb::Message::kMisc:
      co_return co_await handle_misc(std::move(*msg.mutable_misc()), stream);
    case jqb::Message::kMessageBox:
      handle_message_box(msg.message_box());
      co_return true;
    case jqb::Message::kVoiceCallRequest:
      handle_voice_call_request(msg.voice_call_request());
      co_return true;
    case jqb::Message::kVoiceCallResponse:
      handle_voice_call_response(msg.voice_call_response());
      co_return true;
    case jqb::Message::kScreenshotResponse:
      handle_screenshot_response(std::move(*msg.mutable_screenshot_response()));
      co_return true;
    case jqb::Message::kTerminalResponse:
      handle_terminal_response(msg.terminal_response());
      co_return true;
    case jqb::Message::kAudioFrame:
      audio_->on_frame(msg.audio_frame());
      co_return true;

    case jqb::Message::kClipboard:
    case jqb::Message::kMultiClipboards:
    case jqb::Message::kCliprdr:
      co_return co_await handle_clipboard_from_peer(msg, stream);
    case jqb::Message::kPeerInfo: {
      const auto& info = msg.peer_info();
      session_.ui_handler().sync_peer_info(info.displays());
      session_.ui_handler().sync_platform_additions(info.platform_additions());
      if (logged_in_) set_announced_displays(info.displays_size());
      co_return true;
    }
    default:
      co_return true;
  }
}

// ---- cursor shapes --------------------------------------------------------------------------

bool IoLoop::is_legacy_cursor_peer() const {
  const std::int64_t version = session_.login_context()->read([](const LoginContext& c) { return c.version; });
  return version < v("1.5.0");
}

void IoLoop::handle_cursor_data(jqb::CursorData data) {
  const auto& ui = session_.ui_handler();
  if (!is_legacy_cursor_peer()) {
    auto unpacked = decompress_cursor(data);
    if (!unpacked) {
      NV_WARN(LOG_TARGET, "Rejected cursor {}: {}", data.id(), unpacked.err().text);
      ui.set_cursor_id(std::to_string(data.id()));
      return;
    }
    session_.cursor_cache().insert(
        new_cursor_entry(data.id(), data.colors(), data.hotx(), data.hoty(), data.width(), data.height()));
    ui.set_cursor_data(std::move(*unpacked));
    return;
  }
  // Older peers send one image under several ids: the content hash is the key.
  const std::uint64_t hash = cursor_data_hash(data);
  if (cursor_ids_.known.contains(hash)) {
    cursor_ids_.insert(data.id(), hash);
    ui.set_cursor_id(std::to_string(hash));
    return;
  }
  auto unpacked = decompress_cursor(data);
  if (!unpacked) {
    NV_WARN(LOG_TARGET, "Rejected cursor {}: {}", data.id(), unpacked.err().text);
    if (auto it = cursor_ids_.ids.find(data.id()); it != cursor_ids_.ids.end()) it->second = hash;
    ui.set_cursor_id(std::to_string(hash));
    return;
  }
  cursor_ids_.insert(data.id(), hash);
  session_.cursor_cache().insert(
      new_cursor_entry(hash, data.colors(), data.hotx(), data.hoty(), data.width(), data.height()));
  unpacked->set_id(hash);
  ui.set_cursor_data(std::move(*unpacked));
}

void IoLoop::set_announced_displays(int count) {
  announced_displays_ = count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), MAX_REMOTE_DISPLAYS) : 0;
  if (static_cast<std::size_t>(std::max(count, 0)) > MAX_REMOTE_DISPLAYS)
    NV_WARN(LOG_TARGET, "The peer announced {} displays; only the first {} are shown", count, MAX_REMOTE_DISPLAYS);
}

Task<bool> IoLoop::handle_login_response(jqb::LoginResponse response, Stream& stream) {
  const SharedLoginContext lc = session_.login_context();
  co_await store_trusted_device_credential(response, session_, trusted_host_);
  switch (response.union_case()) {
    case jqb::LoginResponse::kError:
      co_return session_.handle_login_error(response.error());
    case jqb::LoginResponse::kPeerInfo:
      break;
    default:
      co_return true;
  }
  // Logged in: from now on the peer may send frames of any size.
  stream.reset_message_limits();
  jqb::PeerInfo info = std::move(*response.mutable_peer_info());
  record_peer_info(info);
  if (session_.is_view_camera() && !check_view_camera_support(info.version(), info.platform())) {
    std::unique_lock lk(lc->lock);
    lc->value.handle_peer_info(info, session_.client().services.get());
    co_return false;
  }
  if (session_.is_terminal() && !check_terminal_support(info.version())) {
    std::unique_lock lk(lc->lock);
    lc->value.handle_peer_info(info, session_.client().services.get());
    co_return false;
  }
  set_announced_displays(info.displays_size());
  prepare_video(info);
  session_.handle_peer_info(std::move(info));
  start_clipboard_after_login();
  if (session_.is_file_transfer()) load_last_jobs(session_);
  logged_in_ = true;
  co_return true;
}

Task<bool> IoLoop::handle_misc(jqb::Misc misc, Stream& stream) {
  const auto& ui = session_.ui_handler();
  switch (misc.union_case()) {
    case jqb::Misc::kCloseReason:
      closed_ = true;
      session_.msgbox("error", "Connection Error", misc.close_reason(), "");
      co_return false;
    case jqb::Misc::kAudioFormat:
      audio_->on_format(misc.audio_format());
      co_return true;
    case jqb::Misc::kChatMessage:
      ui.new_message(misc.chat_message().text());
      co_return true;
    case jqb::Misc::kPermissionInfo:
      handle_permission(misc.permission_info());
      co_return true;
    case jqb::Misc::kSwitchDisplay: {
      const auto& s = misc.switch_display();
      nlohmann::json res = nlohmann::json::array();
      for (const auto& r : s.resolutions().resolutions()) res.push_back({{"width", r.width()}, {"height", r.height()}});
      ui.push_event("switch_display", {{"display", std::to_string(s.display())},
                                       {"x", std::to_string(s.x())},
                                       {"y", std::to_string(s.y())},
                                       {"width", std::to_string(s.width())},
                                       {"height", std::to_string(s.height())},
                                       {"cursor_embedded", s.cursor_embedded() ? "true" : "false"},
                                       {"resolutions", res.dump()},
                                       {"original_width", std::to_string(s.original_resolution().width())},
                                       {"original_height", std::to_string(s.original_resolution().height())}});
      auto it = video_entries_.find(static_cast<std::size_t>(static_cast<std::int64_t>(s.display())));
      if (it != video_entries_.end()) it->second->channel->send({MediaMessage::Kind::Reset, {}, false});
      co_return true;
    }
    case jqb::Misc::kBackNotification:
      co_return handle_back_notification(misc.back_notification());
    case jqb::Misc::kUac:
    case jqb::Misc::kForegroundWindowElevated:
    case jqb::Misc::kElevationResponse:
    case jqb::Misc::kPortableServiceRunning:
      handle_elevation(misc);
      co_return true;
    case jqb::Misc::kSwitchBack:
      handle_switch_back();
      co_return true;
    case jqb::Misc::kSupportedEncoding: {
      NV_INFO(LOG_TARGET, "update supported encoding:{}", base::protos::dbg(misc.supported_encoding()));
      const auto& lc = session_.login_context();
      std::unique_lock lk(lc->lock);
      lc->value.supported_encoding = misc.supported_encoding();
      co_return true;
    }
    case jqb::Misc::kFollowCurrentDisplay:
      ui.set_current_display(misc.follow_current_display());
      co_return true;
    default:
      (void)stream;
      co_return true;
  }
}

// ---- control notes from the peer ------------------------------------------------------------

const std::map<std::string, std::string>& MESSAGE_BOX_LINKS() {
  static const std::map<std::string, std::string> links{{"norvalis docs home", DOCS_LINK},
                                                        {"norvalis docs x11-required", DOCS_LINK}};
  return links;
}

static void push_terminal_response(const UiHandler& ui, const jqb::TerminalResponse& resp) {
  nlohmann::json j;
  switch (resp.union_case()) {
    case jqb::TerminalResponse::kOpened: {
      const auto& o = resp.opened();
      j = {{"type", "opened"},          {"terminal_id", o.terminal_id()}, {"success", o.success()},
           {"message", o.message()},    {"pid", o.pid()},                 {"service_id", o.service_id()},
           {"replay_terminal_output", o.replay_terminal_output()}};
      if (o.persistent_sessions_size() > 0)
        j["persistent_sessions"] = std::vector<std::int32_t>(o.persistent_sessions().begin(), o.persistent_sessions().end());
      break;
    }
    case jqb::TerminalResponse::kData: {
      const auto& d = resp.data();
      const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(d.data().data()), d.data().size());
      // A payload that does not unpack becomes empty.
      const Bytes payload = d.compressed() ? vexo_common::compress::decompress(raw) : Bytes(raw.begin(), raw.end());
      j = {{"type", "data"}, {"terminal_id", d.terminal_id()}, {"data", ps::base64_encode(payload)}};
      break;
    }
    case jqb::TerminalResponse::kClosed:
      j = {{"type", "closed"}, {"terminal_id", resp.closed().terminal_id()}, {"exit_code", resp.closed().exit_code()}};
      break;
    case jqb::TerminalResponse::kError:
      j = {{"type", "error"}, {"terminal_id", resp.error().terminal_id()}, {"message", resp.error().message()}};
      break;
    default: return;
  }
  j["name"] = "terminal_response";
  ui.push_json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void IoLoop::handle_permission(const jqb::PermissionInfo& p) {
  const bool on = p.enabled();
  NV_INFO(LOG_TARGET, "Change permission {} -> {}", jqb::PermissionInfo::Permission_Name(p.permission()), on);
  const char* name = nullptr;
  switch (p.permission()) {
    case jqb::PermissionInfo::Keyboard:
      session_.server_keyboard_enabled().set(on);
      name = "keyboard";
      break;
    case jqb::PermissionInfo::Clipboard:
      session_.server_clipboard_enabled().set(on);
      name = "clipboard";
      break;
    case jqb::PermissionInfo::File:
      session_.server_file_transfer_enabled().set(on);
      if (!on && session_.is_file_transfer()) return;
      name = "file";
      break;
    case jqb::PermissionInfo::Recording: {
      const auto& lc = session_.login_context();
      std::unique_lock lk(lc->lock);
      lc->value.record_permitted = on;
      name = "recording";
      break;
    }
    case jqb::PermissionInfo::Audio: name = "audio"; break;
    case jqb::PermissionInfo::Restart: name = "restart"; break;
    case jqb::PermissionInfo::BlockInput: name = "block_input"; break;
    case jqb::PermissionInfo::PrivacyMode: name = "privacy_mode"; break;
    default: return;
  }
  session_.ui_handler().set_permission(name, on);
  if (p.permission() == jqb::PermissionInfo::Recording) update_recording();
}

void IoLoop::update_recording() {
  RecordingAudience audience{{}, &session_.ui_handler(), channel_};
  for (const auto& [display, entry] : video_entries_) audience.displays.push_back(entry->channel);
  (void)client::update_recording(session_.login_context(), recording_, audience);
}

bool IoLoop::handle_back_notification(const jqb::BackNotification& note) {
  const auto details_or = [&](const char* fallback) {
    return note.details().empty() ? std::string(fallback) : note.details();
  };
  const auto& ui = session_.ui_handler();
  if (note.union_case() == jqb::BackNotification::kPrivacyModeState) {
    static constexpr const char* kTitle = "Privacy mode";
    // The message box, then whether privacy mode is now on, off, or unchanged.
    enum class After { On, Off, Unchanged };
    After after = After::Off;
    switch (note.privacy_mode_state()) {
      case jqb::BackNotification::PrvOnByOther:
        session_.msgbox("error", "Connecting...", "Someone turns on privacy mode, exit", "");
        return false;
      case jqb::BackNotification::PrvNotSupported:
        session_.msgbox("custom-error", kTitle, "Unsupported", "");
        break;
      case jqb::BackNotification::PrvOnSucceeded:
        session_.msgbox("custom-nocancel", kTitle, "Enter privacy mode", "");
        after = After::On;
        break;
      case jqb::BackNotification::PrvOnFailedDenied:
        session_.msgbox("custom-error", kTitle, "Peer denied", "");
        break;
      case jqb::BackNotification::PrvOnFailedPlugin:
      case jqb::BackNotification::PrvOnFailed:
        session_.msgbox("custom-error", kTitle, details_or("Failed"), "");
        break;
      case jqb::BackNotification::PrvOffSucceeded:
        session_.msgbox("custom-nocancel", kTitle, "Exit privacy mode", "");
        break;
      case jqb::BackNotification::PrvOffByPeer:
        session_.msgbox("custom-error", kTitle, "Peer exit", "");
        break;
      case jqb::BackNotification::PrvOffFailed:
        session_.msgbox("custom-error", kTitle, details_or("Failed to turn off"), "");
        after = After::Unchanged;
        break;
      case jqb::BackNotification::PrvOffUnknown:
        session_.msgbox("custom-error", kTitle, "Turned off", "");
        break;
      default:
        after = After::Unchanged;
        break;
    }
    if (after != After::Unchanged) store_privacy_mode(after == After::On, note.impl_key());
    return true;
  }
  if (note.union_case() == jqb::BackNotification::kBlockInputState) {
    switch (note.block_input_state()) {
      case jqb::BackNotification::BlkOnSucceeded:
        ui.push_event("update_block_input_state", {{"input_state", "on"}});
        break;
      case jqb::BackNotification::BlkOnFailed:
        session_.msgbox("custom-error", "Block user input", details_or("Failed"), "");
        ui.push_event("update_block_input_state", {{"input_state", "off"}});
        break;
      case jqb::BackNotification::BlkOffSucceeded:
        ui.push_event("update_block_input_state", {{"input_state", "off"}});
        break;
      case jqb::BackNotification::BlkOffFailed:
        session_.msgbox("custom-error", "Unblock user input", details_or("Failed"), "");
        break;
      default: break;
    }
  }
  return true;
}

void IoLoop::store_privacy_mode(bool on, const std::string& impl_key) {
  // A fresh copy of the record, so that what other windows stored meanwhile
  // is kept.
  const SharedLoginContext lc = session_.login_context();
  cfg::PeerConfig rec = cfg::PeerConfig::load(get_id(lc));
  rec.privacy_mode = on;
  if (on) rec.options["privacy-mode-impl-key"] = impl_key.empty() ? "privacy_mode_impl_mag" : impl_key;
  lc->write([&](LoginContext& c) { c.save_config(std::move(rec)); });
  session_.ui_handler().push_event("update_privacy_mode", {});
}

void IoLoop::handle_elevation(const jqb::Misc& misc) {
  const auto& ui = session_.ui_handler();
  const auto cancel = [&](std::initializer_list<const char*> tags) {
    for (const char* tag : tags) ui.cancel_msgbox(tag);
  };
  switch (misc.union_case()) {
    case jqb::Misc::kUac:
      if (misc.uac() && session_.server_keyboard_enabled().get())
        session_.msgbox("on-uac", "Prompt", "Please wait for confirmation of UAC...", "");
      else
        cancel({"on-uac", "wait-uac", "elevation-error"});
      break;
    case jqb::Misc::kForegroundWindowElevated:
      if (misc.foreground_window_elevated() && session_.server_keyboard_enabled().get())
        session_.msgbox("on-foreground-elevated", "Prompt", "elevated_foreground_window_tip", "");
      else
        cancel({"on-foreground-elevated", "wait-uac", "elevation-error"});
      break;
    case jqb::Misc::kElevationResponse:
      if (misc.elevation_response().empty()) {
        session_.msgbox("wait-uac", "", "", "");
      } else {
        cancel({"wait-uac"});
        session_.msgbox("elevation-error", "Elevation Error", misc.elevation_response(), "");
      }
      break;
    case jqb::Misc::kPortableServiceRunning: {
      const bool running = misc.portable_service_running();
      ui.portable_service_running(running);
      if (running && elevation_requested_)
        session_.msgbox("custom-nocancel-success", "Successful", "Elevate successfully", "");
      break;
    }
    default: break;
  }
}

void IoLoop::handle_switch_back() {
  const SharedLoginContext lc = session_.login_context();
  bool verified = false;
  std::string peer_id;
  {
    std::unique_lock lk(lc->lock);
    verified = lc->value.switch_sides_verified;
    lc->value.switch_sides_verified = false;
    peer_id = lc->value.id;
  }
  if (verified)
    session_.ui_handler().switch_back(peer_id);
  else
    NV_WARN(LOG_TARGET, "Ignored unsolicited SwitchBack from {}", peer_id);
}

void IoLoop::handle_message_box(const jqb::MessageBox& box) {
  // Only links of the fixed table are opened: a peer must not make the
  // window open an address of its choosing.
  std::string link;
  auto it = MESSAGE_BOX_LINKS().find(box.link());
  if (it != MESSAGE_BOX_LINKS().end())
    link = it->second;
  else
    NV_WARN(LOG_TARGET, "Message box ignore link {} for security", box.link());
  session_.msgbox(box.msgtype(), box.title(), box.text(), link);
}

void IoLoop::handle_voice_call_request(const jqb::VoiceCallRequest& req) {
  if (req.is_connect()) return;
  NV_DEBUG(LOG_TARGET, "The remote has requested to close the voice call");
  audio_->stop_voice_call();
  if (std::exchange(voice_call_running_, false)) session_.ui_handler().on_voice_call_closed("");
}

void IoLoop::handle_voice_call_response(const jqb::VoiceCallResponse& resp) {
  const std::optional<std::int64_t> pending = std::exchange(voice_call_request_time_, std::nullopt);
  if (!pending) return;
  if (*pending != resp.req_timestamp()) {
    NV_DEBUG(LOG_TARGET, "Possible encountering a voice call attack.");
    return;
  }
  if (resp.accepted()) {
    session_.ui_handler().push_event("on_voice_call_started", {});
    voice_call_running_ = true;
    audio_->start_voice_call(session_.conn_type(), channel_);
  } else {
    session_.ui_handler().on_voice_call_closed("");
  }
}

void IoLoop::handle_screenshot_response(jqb::ScreenshotResponse resp) {
  std::string* data = resp.mutable_data();
  // Kept in this session's own slot: the sid the peer echoes is not trusted
  // to name the session.
  session_.client().screenshots.store(screenshot_slot::key_of(session_.login_context()), Bytes(data->begin(), data->end()));
  session_.ui_handler().handle_screenshot_resp(resp.sid(), resp.msg());
}

void IoLoop::handle_terminal_response(const jqb::TerminalResponse& resp) {
  if (resp.union_case() == jqb::TerminalResponse::kOpened && resp.opened().success() &&
      !resp.opened().service_id().empty()) {
    const SharedLoginContext lc = session_.login_context();
    std::unique_lock lk(lc->lock);
    const char* key = lc->value.is_terminal_admin ? "terminal-admin-service-id" : "terminal-service-id";
    lc->value.set_option(key, resp.opened().service_id());
  }
  push_terminal_response(session_.ui_handler(), resp);
}

// ---- video ---------------------------------------------------------------------------------

Task<void> IoLoop::first_frame_actions(Stream& stream) {
  const SharedLoginContext lc = session_.login_context();
  ConnType conn_type = ConnType::DEFAULT_CONN;
  std::string virtual_displays, privacy_impl;
  bool privacy = false;
  std::int64_t version = 0;
  {
    std::shared_lock lk(lc->lock);
    conn_type = lc->value.conn_type;
    virtual_displays = lc->value.get_option("virtual-display");
    privacy = lc->value.get_toggle_option("privacy-mode");
    privacy_impl = lc->value.get_option("privacy-mode-impl-key");
    version = lc->value.version;
  }
  if (conn_type == ConnType::VIEW_CAMERA) co_return;
  const bool idd_peer = peer_installed_ && peer_platform_ == "Windows" &&
                        (idd_impl_ == "norvalis_idd" || idd_impl_ == "amyuni_idd");
  if (idd_peer) {
    std::size_t pos = 0;
    while (pos <= virtual_displays.size()) {
      std::size_t comma = virtual_displays.find(',', pos);
      std::string item = virtual_displays.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? virtual_displays.size() + 1 : comma + 1;
      std::string_view digits = item;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      long long n = 0;
      try {
        n = std::stoll(item);
      } catch (...) {
        continue;
      }
      if (n < INT32_MIN || n > INT32_MAX) continue;
      jqb::Message msg;
      auto* t = msg.mutable_misc()->mutable_toggle_virtual_display();
      t->set_display(static_cast<std::int32_t>(n));
      t->set_on(true);
      co_await send(stream, msg, __LINE__);
    }
  }
  if (version >= v("1.2.4") && privacy) {
    if (privacy_impl == "privacy_mode_impl_virtual_display" && !idd_peer) co_return;
    jqb::Message msg;
    auto* t = msg.mutable_misc()->mutable_toggle_privacy_mode();
    t->set_impl_key(privacy_impl);
    t->set_on(true);
    co_await send(stream, msg, __LINE__);
  }
}

Task<void> IoLoop::handle_video_frame(jqb::VideoFrame frame, Stream& stream) {
  // Only displays the peer announced get a decoder thread, and never more
  // than MAX_REMOTE_DISPLAYS of them.
  const std::int64_t index = frame.display();
  if (index < 0 || static_cast<std::uint64_t>(index) >= announced_displays_) {
    auto [emit, n] = unannounced_frame_log_.tick();
    if (emit)
      NV_WARN(LOG_TARGET, "{}",
              cfg::with_repeat_count("Dropped a video frame of display " + std::to_string(index) +
                                         ", which the peer did not announce",
                                     n));
    co_return;
  }
  const std::size_t display = static_cast<std::size_t>(index);
  if (!first_frame_seen_) {
    first_frame_seen_ = true;
    co_await first_frame_actions(stream);
  }
  codec_format_ = frame_codec(frame);
  auto it = video_entries_.find(display);
  if (it == video_entries_.end()) {
    std::unique_ptr<VideoEntry> entry;
    if (auto prepared = prepared_video_.extract(display)) entry = std::move(prepared.mapped());
    else entry = start_video_entry(display);
    it = video_entries_.emplace(display, std::move(entry)).first;
    if (video_entries_.size() == 1) {
      // The option only turns recording on: a recording the user started
      // before the first picture goes on.
      const bool record = cfg::LocalConfig::get_option("allow-auto-record-outgoing") == "Y";
      session_.login_context()->write([record](LoginContext& c) { c.record = c.record || record; });
      update_recording();
    }
  }
  VideoEntry& e = *it->second;
  const vexo_common::Instant received = timings_.clock->now();
  if (holds_key_frame(frame)) {
    e.channel->send({MediaMessage::Kind::Frame, std::move(frame), false, received});
    co_return;
  }
  if (e.queue->send({std::move(frame), received}) == vexo_common::SendResult::ReplacedOldest) {
    session_.refresh_video(static_cast<std::int32_t>(display));
    co_return;
  }
  e.channel->send({MediaMessage::Kind::FrameQueued, {}, false});
}

std::unique_ptr<VideoEntry> IoLoop::start_video_entry(std::size_t display) {
  auto entry = std::make_unique<VideoEntry>();
  DecoderContext ctx{entry->channel,       entry->queue, entry->discard,     session_.clone(),
                     entry->frame_counter, chroma_,      entry->decode_rate, display,
                     session_.is_view_camera(), timings_.clock};
  entry->thread =
      vexo_common::Thread("video-decode", [ctx = std::move(ctx)]() mutable { run_video_decoder(std::move(ctx)); });
  return entry;
}

void IoLoop::prepare_video(const jqb::PeerInfo& info) {
  if (!session_.is_default()) return;
  const std::int64_t index = info.current_display();
  if (index < 0 || static_cast<std::uint64_t>(index) >= announced_displays_) return;
  const std::size_t display = static_cast<std::size_t>(index);
  if (video_entries_.count(display) || prepared_video_.count(display)) return;
  auto entry = start_video_entry(display);
  const auto& d = info.displays(static_cast<int>(index));
  MediaMessage m{MediaMessage::Kind::Prepare, {}, false};
  m.width = d.width();
  m.height = d.height();
  entry->channel->send(std::move(m));
  prepared_video_.emplace(display, std::move(entry));
}

// ---- commands from the UI --------------------------------------------------------------------

FileJobs& IoLoop::file_jobs() {
  if (!file_jobs_) file_jobs_ = std::make_shared<FileJobs>(session_, channel_, timings_.clock);
  return *file_jobs_;
}

Task<bool> IoLoop::handle_msg_from_ui(SessionCommand command, Stream& stream) {
  if (auto files = co_await file_jobs().on_command(command, stream)) co_return *files;

  if (auto* ic = std::get_if<cmd::InitialClipboard>(&command)) co_return co_await on_initial_clipboard(std::move(*ic), stream);
  if (std::holds_alternative<cmd::Close>(command)) {
    co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    co_await login_with_password(session_, std::move(login->os_username), std::move(login->os_password),
                                 std::move(login->password), login->remember, &trusted_host_, stream);
    co_return true;
  }
  if (auto* reset = std::get_if<cmd::ResetDecoder>(&command)) {
    for (auto& [display, e] : video_entries_)
      if (!reset->display || static_cast<std::int64_t>(display) == *reset->display)
        e->channel->send({MediaMessage::Kind::Reset, {}, false});
    co_return true;
  }
  if (std::holds_alternative<cmd::ElevateDirect>(command) || std::holds_alternative<cmd::ElevateWithLogon>(command)) {
    jqb::Message msg;
    auto* req = msg.mutable_misc()->mutable_elevation_request();
    if (auto* logon = std::get_if<cmd::ElevateWithLogon>(&command)) {
      req->mutable_logon()->set_username(std::move(logon->username));
      req->mutable_logon()->set_password(std::move(logon->password));
    } else {
      req->set_direct(true);
    }
    co_await send(stream, msg, __LINE__);
    elevation_requested_ = true;
    co_return true;
  }
  if (auto* shot = std::get_if<cmd::TakeScreenshot>(&command)) {
    jqb::Message msg;
    auto* req = msg.mutable_screenshot_request();
    req->set_display(shot->display);
    req->set_sid(std::move(shot->sid));
    co_await send(stream, msg, __LINE__);
    co_return true;
  }
  if (auto* rec = std::get_if<cmd::RecordScreen>(&command)) {
    session_.login_context()->write([start = rec->start](LoginContext& c) { c.record = start; });
    update_recording();
    co_return true;
  }
  if (std::holds_alternative<cmd::NewVoiceCall>(command) || std::holds_alternative<cmd::CloseVoiceCall>(command)) {
    const bool connect = std::holds_alternative<cmd::NewVoiceCall>(command);
    jqb::Message msg;
    auto* req = msg.mutable_voice_call_request();
    req->set_is_connect(connect);
    if (connect) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      req->set_req_timestamp(now);
      voice_call_request_time_ = now;
    } else {
      voice_call_running_ = false;
      audio_->stop_voice_call();
    }
    co_await send(stream, msg, __LINE__);
    if (connect)
      session_.ui_handler().push_event("on_voice_call_waiting", {});
    else
      session_.ui_handler().on_voice_call_closed("Closed manually by the peer");
    co_return true;
  }
  auto* sm = std::get_if<cmd::SendMessage>(&command);
  if (!sm) co_return true;
  jqb::Message& msg = sm->message;
  if (msg.has_auth_2fa()) {
    mark_trust_answer(trusted_host_, *msg.mutable_auth_2fa());
  }
  if (!logged_in_) {
    if (msg.has_clipboard() || msg.has_multi_clipboards()) co_return true;
    if (msg.has_cliprdr()) {
      NV_DEBUG(LOG_TARGET, "Discarding outgoing file clipboard message before login");
      co_return true;
    }
  }
  if (logged_in_) note_outgoing_clipboard(msg);
  if (msg.has_misc()) {
    const auto& m = msg.misc();
    if (m.has_option() && m.option().custom_fps() > 0) last_custom_fps_.reset();
    if (m.union_case() == jqb::Misc::kRefreshVideo) discard_queued_frames();
    if (m.union_case() == jqb::Misc::kRefreshVideoDisplay) {
      auto it = video_entries_.find(static_cast<std::size_t>(static_cast<std::int64_t>(m.refresh_video_display())));
      if (m.refresh_video_display() >= 0 && it != video_entries_.end()) it->second->discard->set(true);
    }
  }
  co_await send(stream, msg, __LINE__);
  co_return true;
}

void IoLoop::discard_queued_frames() {
  for (auto& [display, e] : video_entries_) e->discard->set(true);
}

// ---- peer capabilities ------------------------------------------------------------------------

void IoLoop::record_peer_info(const jqb::PeerInfo& info) {
  last_custom_fps_.reset();
  peer_platform_ = info.platform();
  if (info.has_features()) terminal_supported_ = info.features().terminal();
  auto j = nlohmann::json::parse(info.platform_additions(), nullptr, false);
  if (!j.is_object()) return;
  auto b = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  peer_installed_ = b("is_installed");
  auto it = j.find("idd_impl");
  idd_impl_ = (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
  view_camera_supported_ = b("support_view_camera");
}

bool IoLoop::check_view_camera_support(const std::string& version, const std::string& platform) {
  if (view_camera_supported_) return true;
  if (vexo_common::version_to_number(version) < v("1.3.9") && (platform == "Linux" || platform == "Windows"))
    session_.msgbox("error", "Download new version", "upgrade_remote_norvalis_client_to_{1.3.9}_tip", "");
  else
    session_.msgbox("error", "Error", "view_camera_unsupported_tip", "");
  return false;
}

bool IoLoop::check_terminal_support(const std::string& version) {
  if (terminal_supported_) return true;
  if (vexo_common::version_to_number(version) < v("1.4.1"))
    session_.msgbox("error", "Remote terminal not supported",
                    "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher.",
                    "");
  else
    session_.msgbox("error", "Error", "Remote terminal is not supported by the remote side", "");
  return false;
}

// ---- quality report and frame rate ---------------------------------------------------------

Task<void> IoLoop::status_tick(std::uint64_t elapsed_ms, bool direct, Stream& stream) {
  if (elapsed_ms == 0) elapsed_ms = 1;
  const std::uint64_t bytes = data_count_.exchange(0);
  const std::uint64_t rate = bytes * 1000 / elapsed_ms;
  const std::string speed = fmt::format("{:.2f}kB/s", static_cast<float>(rate) * (1.0f / 1024.0f));
  std::map<std::size_t, std::int32_t> fps;
  for (auto& [display, e] : video_entries_) {
    const auto count = static_cast<std::int32_t>(e->frame_counter->get());
    fps[display] = static_cast<std::int32_t>(static_cast<std::int64_t>(count) * 1000 / static_cast<std::int64_t>(elapsed_ms));
  }
  for (auto& [display, e] : video_entries_) e->frame_counter->set(0);
  co_await fps_control(fps, direct, stream);
  std::string chroma = "-";
  if (const auto c = chroma_->get()) chroma = *c == jqb::I444 ? "4:4:4" : "4:2:0";
  std::optional<CodecFormat> codec;
  if (codec_format_ != CodecFormat::Unknown) codec = codec_format_;
  session_.ui_handler().update_quality_status(speed, fps, std::nullopt, std::nullopt, codec, chroma);
}

FpsChoice choose_fps(std::vector<FpsDisplay>& displays, std::optional<std::uint32_t> custom_fps,
                     std::optional<std::uint32_t> last_requested, bool direct) {
  FpsChoice out;
  for (auto& d : displays) d.idle_ticks = d.fps != 0 ? 0 : d.idle_ticks + 1;
  const std::uint32_t target = (custom_fps && *custom_fps >= 5 && *custom_fps <= 120) ? *custom_fps : 30;
  std::size_t max_queue = 0;
  for (const auto& d : displays) max_queue = std::max(max_queue, d.queued);
  bool any_active = false, min_absent = false;
  std::uint32_t min_rate = UINT32_MAX;
  for (const auto& d : displays) {
    if (d.idle_ticks >= 15) continue;
    any_active = true;
    if (!d.decode_rate)
      min_absent = true;
    else
      min_rate = std::min(min_rate, *d.decode_rate);
  }
  if (!any_active || min_absent) return out;

  const std::uint32_t candidate = std::min(direct ? static_cast<std::uint32_t>(std::uint64_t{min_rate} * 9 / 10) : static_cast<std::uint32_t>(std::uint64_t{min_rate} * 4 / 5), target);
  const std::uint32_t reference = last_requested.value_or(target);
  bool lower = false, raise = false;
  for (auto& d : displays) {
    if (d.idle_ticks > 15 || !d.decode_rate) continue;
    if (d.queued < 2) {
      d.low_queue_streak += 1;
      if (d.low_queue_streak >= 4 && candidate >= reference + 3) raise = true;
    } else {
      d.low_queue_streak = 0;
      if (d.queued > std::max<std::size_t>(*d.decode_rate / 2, 1) || candidate < reference) lower = true;
    }
  }
  std::optional<std::uint32_t> next;
  if (lower)
    next = candidate < max_queue ? candidate / 2 : candidate;
  else if (raise || !last_requested)
    next = candidate;
  if (next) {
    if (*next == 0) next = 1;
    if (!(last_requested && *last_requested == *next)) out.request = next;
  }
  out.min_rate = min_rate;
  return out;
}

Task<void> IoLoop::fps_control(const std::map<std::size_t, std::int32_t>& fps, bool direct, Stream& stream) {
  const std::optional<std::uint32_t> custom =
      session_.login_context()->read([](const LoginContext& c) { return c.custom_fps; })->get();
  std::vector<FpsDisplay> displays;
  for (auto& [display, e] : video_entries_) {
    FpsDisplay d;
    auto it = fps.find(display);
    d.fps = it == fps.end() ? 0 : it->second;
    d.decode_rate = e->decode_rate->get();
    d.queued = e->queue->size();
    d.idle_ticks = e->idle_ticks;
    d.low_queue_streak = e->low_queue_streak;
    displays.push_back(d);
  }
  FpsChoice choice = choose_fps(displays, custom, last_custom_fps_, direct);
  std::size_t i = 0;
  for (auto& [display, e] : video_entries_) {
    e->idle_ticks = displays[i].idle_ticks;
    e->low_queue_streak = displays[i].low_queue_streak;
    ++i;
  }
  if (choice.request) {
    jqb::Message msg;
    msg.mutable_misc()->mutable_option()->set_custom_fps(static_cast<std::int32_t>(*choice.request));
    co_await send(stream, msg, __LINE__);
    NV_INFO(LOG_TARGET, "Set fps to {}", *choice.request);
    last_custom_fps_ = choice.request;
  }
  refresh_lagging_displays(choice.min_rate);
}

void IoLoop::refresh_lagging_displays(std::optional<std::uint32_t> min_rate) {
  if (!min_rate) return;
  const Instant now = timings_.clock->now();
  for (auto& [display, e] : video_entries_) {
    const std::size_t limit = std::min<std::size_t>(*min_rate, e->queue->capacity() / 2);
    if (e->refresh_count >= 20 || e->queue->size() <= limit) continue;
    if (e->refresh_count > 0 &&
        !(e->last_refresh && std::chrono::duration_cast<std::chrono::seconds>(now - *e->last_refresh).count() >= 11))
      continue;
    session_.refresh_video(static_cast<std::int32_t>(display));
    NV_INFO(LOG_TARGET, "Refresh display {} to reduce delay", display);
    e->refresh_count += 1;
    e->last_refresh = now;
  }
}

// ---- the session thread -----------------------------------------------------------------------

Task<void> session_io_loop(Session session, std::uint32_t round, Timings timings) {
  auto channel = std::make_shared<CommandChannel>();
  // However the loop ends, later commands are dropped, and so are those it
  // left unread.
  struct CloseOnExit {
    std::shared_ptr<CommandChannel> ch;
    ~CloseOnExit() {
      ch->close();
      ch->clear();
    }
  } close_on_exit{channel};
  session.set_sender(channel, round);
  const std::string token = cfg::LocalConfig::get_option("access_token");
  const std::string key = cfg::Config::get_option("key");
  const ConnType kind = session.conn_type();
  if (kind == ConnType::PORT_FORWARD || kind == ConnType::RDP) {
    co_await port_forward_session::run(session, channel, key, token);
    co_return;
  }
  {
    IoLoop loop(session, channel, std::move(timings));
    co_await loop.run(key, token, round);
    if (loop.logged_in()) save_unfinished_jobs(session, loop.file_jobs());
  }
}

void run_session_io_loop(Session session, std::uint32_t round) {
  try {
    asio::io_context io(1);
    // A forwarding session's thread moves bulk data: it looks for the next
    // completion a little while before it sleeps.
    const ConnType kind = session.conn_type();
    const auto linger = kind == ConnType::PORT_FORWARD || kind == ConnType::RDP ? au::kBulkLinger
                                                                                 : std::chrono::microseconds{};
    au::block_on(io, session_io_loop(std::move(session), round), linger);
  } catch (const std::exception& e) {
    NV_ERROR(LOG_TARGET, "Session thread ended: {}", e.what());
  }
}

}  // namespace client::io_loop
