/*
 * Runs many KCP connections over one input and one output packet channel, with handshake,
 * keepalive and close carried by packet flags. Each incoming packet moves the state record of its
 * key, and data goes into that connection's KCP control block. Once a record is Established,
 * connect or accept builds a Connection and starts four tasks that update, send, receive and close
 * it. Records and connections sit in two maps under the shared mutex, while a control block is
 * used under its connection's own mutex. run() must be called for queued input to be handled and
 * for the periodic passes to happen.
 */
#include "kcp/endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "kcp/endpoint_detail.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace kcp {

namespace asio = boost::asio;
using vexo_common::Instant;
using vexo_common::Task;
using vexo_common::log::Level;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEndpointTarget = "kcp_stream::endpoint";

void log_at(Level level, std::string_view message) {
  vexo_common::log::write(level, kEndpointTarget, __FILE__, __LINE__, message);
}
bool tracing() { return vexo_common::log::enabled(Level::Trace, kEndpointTarget); }

// Waits until `w` is woken or `d` of real time passes.
Task<void> wait_or_timeout(vexo_common::Notify::Waiter& w, std::chrono::milliseconds d) {
  using namespace vexo_common::async_util::operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await (w.wait() || t.async_wait(asio::use_awaitable));
}

// KCP calls this while flushing, so the connection's mutex is already held: the callback must
// neither wait nor take that mutex. `user` is the context given to ikcp_create. The bytes are
// copied because KCP reuses its buffer after the call.
int output_trampoline(const std::uint8_t* buf, int len, IKCPCB* kcb, void* user) {
  auto* ctx = static_cast<detail::OutputContext*>(user);
  if (ctx == nullptr || ctx->kcb != kcb) {
    static detail::LimitedLog limit;
    limit.write(Level::Error, "kcp output callback context mismatch");
    return 0;
  }
  if (!ctx->callback) return 0;
  ctx->callback(ctx->conv, Bytes(buf, buf + len));
  return 0;
}

KcpError other(std::string text) { return {KcpErrorKind::Other, std::move(text)}; }

}  // namespace

// ---- shared state -----------------------------------------------------------------

namespace detail {

// Writes at most one line per five seconds and counts the calls in between. Calls at 0, 1, 2 and 6
// seconds log "[x1]" at 0 and "[x3]" at 6; the text is that of the last call, and the swallowed
// texts are lost. The mutex is released before the line is written.
void LimitedLog::write(Level level, std::string_view message) {
  auto now = vexo_common::system_clock()->now();
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    ++count_;
    if (last_ && now - *last_ < 5s) return;
    last_ = now;
    n = count_;
    count_ = 0;
  }
  log_at(level, fmt::format("[x{}] {}", n, message));
}

Connection::~Connection() {
  // The control block is null when ikcp_create failed and new_conn gave the object up.
  if (kcb != nullptr) ikcp_release(kcb);
}

// KCP's clock: milliseconds since the connection was made, cut to 32 bits. It wraps after about
// 49.7 days, which KCP copes with by comparing times through their signed difference. A clock set
// back before the creation time reads as 0.
std::uint32_t Connection::clock_ms() const {
  auto now = clock->now();
  if (now < created) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - created).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

// Ends the connection's tasks. The flags are set before the signals, so a woken task sees them.
// With keep_received and a receiver that was taken, recv_task first hands over what KCP still
// holds; otherwise hard_stop ends it without draining.
void Connection::abort(bool keep_received) {
  aborted = true;
  // Nobody will ever read a connection that never got its stream.
  if (!keep_received || !receiver_taken) {
    hard_stop = true;
    incoming->close();
  }
  // Ends the wait of a send_task that is sitting in receive() with nothing to send.
  outgoing->close();
  update_sig.notify_waiters();
  recv_sig.notify_waiters();
  send_sig.notify_waiters();
  close_sig.notify_waiters();
}

// Called by send_task once nothing is left unacknowledged; close_watcher then sends the FIN.
void Connection::raise_close() {
  close_raised = true;
  close_sig.notify_waiters();
}

// Keeps syn_received equal to the number of records in SynReceived, the figure that caps new
// handshakes. A change into or out of that state must come through here, with the shared mutex
// held, or the cap drifts. Setting the same state again leaves the count alone.
void Shared::set_fsm(StateRecord& rec, KcpFsm fsm) {
  if (rec.fsm == KcpFsm::SynReceived && fsm != KcpFsm::SynReceived) --syn_received;
  if (rec.fsm != KcpFsm::SynReceived && fsm == KcpFsm::SynReceived) ++syn_received;
  rec.fsm = fsm;
}

// Removal has to go through here for the same count: a record erased directly in SynReceived would
// use up a handshake place for good. The iterator is invalid afterwards.
void Shared::erase_state(std::unordered_map<ConnId, StateRecord, ConnIdHash>::iterator it) {
  if (it->second.fsm == KcpFsm::SynReceived) --syn_received;
  states.erase(it);
}

// Takes the connection out of the map under the mutex but aborts it after unlocking, as abort
// wakes other tasks. The state record stays; an unknown key does nothing.
void Shared::remove_conn(const ConnId& key) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(key);
    if (it == conns.end()) return;
    conn = std::move(it->second);
    conns.erase(it);
  }
  conn->abort();
}

// The result is ignored because this carries only keepalive traffic, and a later pass has another
// chance to send it.
void Shared::offer(KcpPacket packet) { output->try_send(packet); }

}  // namespace detail

using detail::Connection;
using detail::Shared;
using detail::StateRecord;

namespace {

// ---- connection tasks ---------------------------------------------------------------

Task<void> update_task(std::shared_ptr<Connection> c) {
  auto w = c->update_sig.register_waiter(co_await asio::this_coro::executor);
  while (!c->aborted) {
    std::uint32_t now = 0, next = 0;
    {
      std::lock_guard lk(c->mu);
      // ikcp_check tells when KCP next has something to do, so the task sleeps until then instead
      // of ticking at a fixed rate. New input or a flush signals update_sig and cuts the sleep
      // short.
      now = c->clock_ms();
      next = ikcp_check(c->kcb, now);
    }
    // Unsigned arithmetic survives the clock's wrap. With now 100 and next 110 the wait is 10;
    // with next 98 it is 4294967294, which the upper bound reads as already due, so the update
    // runs at once.
    std::uint32_t wait = next - now;
    if (wait > 0 && wait < 0x80000000u) co_await wait_or_timeout(w, c->clock->real_wait(std::chrono::milliseconds(wait)));
    if (c->aborted) break;
    {
      std::lock_guard lk(c->mu);
      // The clock is read again, since time has passed during the wait.
      ikcp_update(c->kcb, c->clock_ms());
    }
    // Others only mark that a wake-up is wanted; it is delivered here, after the update. exchange
    // clears the mark in the same step, so one set a moment later is kept for the next round.
    if (c->recv_wake.exchange(false)) c->recv_sig.notify_waiters();
    if (c->send_wake.exchange(false)) c->send_sig.notify_waiters();
    // No more data may come after the peer's close, so recv_task is woken each round to find that
    // it has reached the end.
    if (c->peer_closed) c->recv_sig.notify_waiters();
  }
}

Task<void> send_task(std::shared_ptr<Connection> c) {
  auto w = c->send_sig.register_waiter(co_await asio::this_coro::executor);
  auto queue = c->outgoing;
  bool closing = false;
  while (!closing && !c->aborted) {
    auto buf = co_await queue->receive();
    // The channel was closed, which is the normal end of sending: the task goes on to wait for the
    // acknowledgements.
    if (!buf) break;
    std::size_t limit = 0;
    {
      std::lock_guard lk(c->mu);
      // Largest piece given to ikcp_send at once. KCP refuses a message of 128 fragments or more,
      // so the count stops at 127 or at the smaller window. With an mss of 1176 and windows of 128
      // or more, a piece is up to 149,352 bytes; with a window of 32 it is 37,632. A tiny window
      // still gets 1024 bytes.
      limit = std::max<std::size_t>(
          std::size_t(c->kcb->mss) * std::min<std::uint32_t>({c->kcb->snd_wnd, c->kcb->rcv_wnd, 127u}), 1024);
    }
    std::size_t off = 0;
    while (off < buf->size() && !c->aborted) {
      std::size_t len = std::min(limit, buf->size() - off);
      int r = 0;
      bool wait_space = false;
      {
        std::lock_guard lk(c->mu);
        std::uint64_t cap = 2ull * c->kcb->snd_wnd;
        // Back pressure: with a send window of 128, nothing more is queued while over 256 segments
        // wait to be sent or acknowledged. The check and ikcp_send share one lock, so the count
        // cannot change between them.
        if (static_cast<std::uint64_t>(ikcp_waitsnd(c->kcb)) > cap) {
          wait_space = true;
          c->send_wake = true;
        } else {
          r = ikcp_send(c->kcb, buf->data() + off, static_cast<int>(len));
        }
      }
      if (wait_space) {
        co_await w.wait();
        // Tries the same piece again, because `off` has not moved and the wake-up does not promise
        // that there is room.
        continue;
      }
      // A short count is a failure as well, since going on would leave a gap in the byte stream.
      // `closing` ends the outer loop, but what KCP already accepted is still waited for before
      // the FIN.
      if (r < 0 || static_cast<std::size_t>(r) < len) {
        log_at(Level::Error, fmt::format("send data failed: {}, len: {}, closing conn: {}",
                                         r < 0 ? fmt::format("send failed, return: {}", r) : std::to_string(r), len,
                                         to_string(c->id)));
        closing = true;
        break;
      }
      off += len;
    }
    {
      std::lock_guard lk(c->mu);
      // Sends now instead of at the next interval. update_task is then woken, as the time it was
      // sleeping towards may be out of date.
      ikcp_flush(c->kcb);
    }
    c->update_sig.notify_waiters();
  }
  // An aborted connection gets no FIN from here; its removal was decided elsewhere.
  if (c->aborted) co_return;
  log_at(Level::Debug, "connection packet sender close, waiting for waitsnd to be 0, conn: " + to_string(c->id));
  // FIN only once everything sent was acknowledged.
  while (!c->aborted) {
    int waiting = 0;
    {
      std::lock_guard lk(c->mu);
      // Counts both queued and unacknowledged segments, so zero means that the peer's KCP has
      // everything.
      waiting = ikcp_waitsnd(c->kcb);
    }
    if (waiting < 1) {
      c->raise_close();
      log_at(Level::Debug, "connection packet send task done, conn: " + to_string(c->id));
      co_return;
    }
    // Asks update_task for a wake-up after its next update, when acknowledgements may have lowered
    // the count.
    c->send_wake = true;
    co_await w.wait();
  }
}

Task<void> recv_task(std::shared_ptr<Connection> c) {
  auto w = c->recv_sig.register_waiter(co_await asio::this_coro::executor);
  auto queue = c->incoming;
  Bytes buf;
  while (!c->hard_stop) {
    int n = 0;
    {
      std::lock_guard lk(c->mu);
      // Negative when no complete message is ready to be read.
      n = ikcp_peeksize(c->kcb);
    }
    if (n < 0) {
      // Ends once everything received was handed over: after the peer's
      // close, or when the connection was removed.
      if (c->peer_closed || c->aborted) break;
      log_at(Level::Trace, "recv nothing, wait for next update");
      co_await w.wait();
      continue;
    }
    // ikcp_recv refuses a buffer smaller than the next message, so the buffer grows to fit it. It
    // starts at 4096 bytes, is reused between rounds and does not shrink.
    std::size_t want = std::max<std::size_t>(static_cast<std::size_t>(n), 4096);
    if (buf.size() < want) buf.resize(want);
    int r = 0;
    {
      std::lock_guard lk(c->mu);
      r = ikcp_recv(c->kcb, buf.data(), static_cast<int>(buf.size()));
    }
    if (r < 0) {
      static detail::LimitedLog limit;
      limit.write(Level::Error,
                  fmt::format("recv data failed: recv failed, return: {}, conn: {}", r, to_string(c->id)));
      // Gives the other tasks on the executor a turn before trying again, so that a repeating
      // failure cannot keep the strand to itself.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (tracing()) {
      std::string bytes;
      for (int i = 0; i < r; ++i) bytes += (i == 0 ? "" : ", ") + std::to_string(buf[static_cast<std::size_t>(i)]);
      log_at(Level::Trace, "recv data (" + std::to_string(r) + "): [" + bytes + "]");
    }
    if (r == 0) continue;
    Bytes piece(buf.begin(), buf.begin() + r);
    // While this send waits for a slow reader, nothing more is taken out of KCP. Its receive queue
    // fills, the window it advertises shrinks, and the peer slows down.
    const bool queued = co_await queue->send_async(std::move(piece)) == vexo_common::SendResult::Sent;
    if (!queued) break;
  }
  log_at(Level::Debug, "connection packet recv task done, conn: " + to_string(c->id));
  // Closing the queue is how the reader learns that the stream has ended, whichever way the loop
  // was left.
  queue->close();
}

Task<void> close_watcher(std::shared_ptr<Connection> c) {
  auto w = c->close_sig.register_waiter(co_await asio::this_coro::executor);
  while (!c->close_raised && !c->aborted) co_await w.wait();
  // After an abort there is nothing left to announce: no FIN is sent and the record is not
  // touched.
  if (c->aborted) co_return;
  // The connection holds its endpoint weakly, so a running task does not keep a destroyed
  // endpoint's state alive.
  auto shared = c->endpoint.lock();
  if (!shared) co_return;
  KcpFsm next = KcpFsm::Closed;
  {
    std::lock_guard lk(shared->mu);
    auto it = shared->states.find(c->id);
    if (it == shared->states.end()) co_return;
    // Closing our side of an Established connection leaves it half open, and the peer may still
    // send. In any other state, such as PeerClosed, both directions are now finished.
    next = it->second.fsm == KcpFsm::Established ? KcpFsm::LocalClosed : KcpFsm::Closed;
    shared->set_fsm(it->second, next);
  }
  // Sent after the mutex is released, since the send may suspend. If this FIN is lost on the way,
  // keepalive passes repeat it while the record is in LocalClosed.
  const bool fin_sent =
      co_await shared->output->send_async(KcpPacket::control(c->id, flags::FIN)) == vexo_common::SendResult::Sent;
  if (!fin_sent)
    log_at(Level::Error, "send close packet failed: channel closed, conv: " + to_string(c->id));
  if (next == KcpFsm::Closed) shared->remove_conn(c->id);
  log_at(Level::Debug,
         fmt::format("connection close watcher done, conn: {}, state: {}", to_string(c->id), fsm_name(next)));
}

// Makes the connection for an established key and starts its tasks.
std::optional<KcpError> new_conn(const std::shared_ptr<Shared>& shared, const ConnId& key,
                                 const asio::any_io_executor& current) {
  KcpConfig cfg = shared->factory(key.conv);
  auto c = std::make_shared<Connection>();
  c->id = key;
  c->clock = shared->clock;
  c->created = shared->clock->now();
  c->endpoint = shared;
  // `&c->ctx` comes back as the `user` pointer of output_trampoline, so the context must live as
  // long as the control block; the Connection owns both.
  c->kcb = ikcp_create(cfg.conv, &c->ctx);
  if (c->kcb == nullptr) return KcpError{KcpErrorKind::CreateConnectionFailed, {}};
  // Stream mode: KCP may join small writes into one segment, so message boundaries are not kept.
  c->kcb->stream = 1;
  ikcp_setoutput(c->kcb, output_trampoline);
  c->ctx.kcb = c->kcb;
  c->ctx.conv = cfg.conv;
  // Captures the output channel and the key but not the connection. A shared pointer to the
  // connection, stored inside its own context, would keep it alive for ever.
  c->ctx.callback = [out = shared->output, key](std::uint32_t conv, Bytes bytes) {
    KcpPacket p = KcpPacket::make(bytes);
    p.set_key(key);
    p.set_flag(flags::ACK | flags::DATA);
    if (tracing()) log_at(Level::Trace, fmt::format("sending output data, conv {}: {}", conv, p.debug_text()));
    // This runs inside KCP with the connection's mutex held, so it must not wait for room. A data
    // segment dropped here is like one lost on the network: KCP sends it again when no
    // acknowledgement comes.
    switch (out->try_send(p)) {
      case vexo_common::SendResult::Sent:
      case vexo_common::SendResult::ReplacedOldest: break;
      case vexo_common::SendResult::Full: {
        static detail::LimitedLog limit;
        limit.write(Level::Warn, "kcp output channel full, packet dropped, conn: " + to_string(key));
        break;
      }
      case vexo_common::SendResult::Closed: log_at(Level::Trace, "kcp output channel closed, conn: " + to_string(key)); break;
    }
  };
  // An unset option becomes -1, which KCP takes as "keep the present value".
  auto opt = [](const auto& v) { return v ? static_cast<int>(*v) : -1; };
  if (int r = ikcp_setmtu(c->kcb, static_cast<int>(cfg.mtu.value_or(1200))); r < 0)
    return other(fmt::format("setmtu failed, return: {}", r));
  if (int r = ikcp_wndsize(c->kcb, opt(cfg.snd_wnd), opt(cfg.rcv_wnd)); r < 0)
    return other(fmt::format("wndsize failed, return: {}", r));
  if (int r = ikcp_nodelay(c->kcb, opt(cfg.nodelay), opt(cfg.interval), opt(cfg.resend), opt(cfg.nc)); r < 0)
    return other(fmt::format("nodelay failed, return: {}", r));
  // The library keeps intervals of 10 ms or more; a smaller one is written here.
  if (cfg.interval && *cfg.interval > 0) c->kcb->interval = static_cast<std::uint32_t>(*cfg.interval);

  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lk(shared->mu);
    auto& slot = shared->conns[key];
    // A connection already stored under this key is swapped out under the mutex and aborted after
    // it, so its tasks end instead of running beside the new ones.
    replaced = std::move(slot);
    slot = c;
  }
  if (replaced) replaced->abort();
  // After run() the tasks join the endpoint's strand; before it, they run on the caller's
  // executor.
  auto ex = shared->ex ? *shared->ex : current;
  // Each task holds a shared pointer, so the connection and its control block live until the last
  // of the four has returned.
  asio::co_spawn(ex, update_task(c), asio::detached);
  asio::co_spawn(ex, send_task(c), asio::detached);
  asio::co_spawn(ex, recv_task(c), asio::detached);
  asio::co_spawn(ex, close_watcher(c), asio::detached);
  return std::nullopt;
}

// ---- endpoint tasks -------------------------------------------------------------------

}  // namespace

// ---- KcpEndpoint ------------------------------------------------------------------------

KcpEndpoint::KcpEndpoint(std::shared_ptr<vexo_common::Clock> clock) : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
  std::random_device rd;
  // With a random start, an endpoint that is created anew is unlikely to pick a conv the peer
  // still has a record of.
  shared_->conv = std::uniform_int_distribution<std::uint32_t>()(rd);
}

KcpEndpoint::~KcpEndpoint() {
  // Set before the channels close and the signals fire, so that tasks, connect and accept, once
  // woken, see the stop and leave.
  shared_->stopped = true;
  shared_->input->close();
  shared_->output->close();
  shared_->accepts.close();
  shared_->stop.notify_waiters();
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::shared_ptr<vexo_common::Notify>> signals;
  {
    std::lock_guard lk(shared_->mu);
    // Connections and signals are gathered under the mutex and acted on after it. The records'
    // signals wake connect calls that are still waiting for an answer.
    for (auto& [k, c] : shared_->conns) conns.push_back(c);
    shared_->conns.clear();
    for (auto& [k, s] : shared_->states) signals.push_back(s.changed);
  }
  // Passing false stops the receivers at once; data still inside KCP is not handed over.
  for (auto& c : conns) c->abort(false);
  for (auto& s : signals) s->notify_waiters();
}

void KcpEndpoint::set_config_factory(ConfigFactory factory) {
  std::lock_guard lk(shared_->mu);
  shared_->factory = std::move(factory);
}

std::shared_ptr<vexo_common::Channel<KcpPacket>> KcpEndpoint::input_sender() const { return shared_->input; }

// Gives the channel out once; later calls get null, so the output has a single taker.
std::shared_ptr<vexo_common::Channel<KcpPacket>> KcpEndpoint::take_output_receiver() {
  std::lock_guard lk(shared_->mu);
  if (shared_->output_taken) return nullptr;
  shared_->output_taken = true;
  return shared_->output;
}

void KcpEndpoint::set_next_conv(std::uint32_t conv) { shared_->conv = conv; }

std::optional<KcpFsm> KcpEndpoint::state_of(const ConnId& key) const {
  std::lock_guard lk(shared_->mu);
  auto it = shared_->states.find(key);
  if (it == shared_->states.end()) return std::nullopt;
  return it->second.fsm;
}

std::function<std::optional<vexo_common::Instant>()> KcpEndpoint::last_packet_reader(const ConnId& key) const {
  // The reader holds the endpoint weakly and may outlive it; it then answers nullopt, as it does
  // for a key without a record.
  return [w = std::weak_ptr<detail::Shared>(shared_), key]() -> std::optional<vexo_common::Instant> {
    auto s = w.lock();
    if (!s) return std::nullopt;
    std::lock_guard lk(s->mu);
    auto it = s->states.find(key);
    if (it == s->states.end()) return std::nullopt;
    return it->second.last_packet;
  };
}

std::size_t KcpEndpoint::state_count() const {
  std::lock_guard lk(shared_->mu);
  return shared_->states.size();
}

bool KcpEndpoint::has_connection(const ConnId& key) const {
  std::lock_guard lk(shared_->mu);
  return shared_->conns.count(key) != 0;
}

std::size_t KcpEndpoint::accept_backlog() const { return shared_->accepts.size(); }

std::uint32_t KcpEndpoint::resends_of(const ConnId& key) const {
  std::lock_guard lk(shared_->mu);
  auto it = shared_->states.find(key);
  return it == shared_->states.end() ? 0 : it->second.resends;
}

std::optional<IKCPCB> KcpEndpoint::control_block_snapshot(const ConnId& key) const {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->conns.find(key);
    if (it == shared_->conns.end()) return std::nullopt;
    // The shared pointer keeps the connection alive after the map's mutex is released, so the two
    // mutexes are not held together.
    c = it->second;
  }
  std::lock_guard lk(c->mu);
  return *c->kcb;
}

namespace {

// A packet the input task sends back, and what it answers (the trace and
// failure lines name it).
struct Reply {
  // Chooses the log line for a reply that could not be sent; it has no effect on the sending.
  enum class Kind { Pong, Output, Reset };
  KcpPacket packet;
  Kind kind;
};

// A data packet's payload into its connection's KCP, which then has input to
// read and to update for.
void input_data(Shared& s, const KcpPacket& packet) {
  const ConnId k = packet.key();
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(s.mu);
    auto it = s.conns.find(k);
    if (it != s.conns.end()) c = it->second;
  }
  if (c) {
    int r = 0;
    {
      std::lock_guard lk(c->mu);
      auto pl = packet.payload();
      r = ikcp_input(c->kcb, pl.data(), static_cast<long>(pl.size()));
    }
    if (r < 0) {
      static detail::LimitedLog limit;
      limit.write(Level::Warn, fmt::format("handle input on connection failed, last: input failed, return: {}, conv: {}",
                                           r, to_string(k)));
    } else {
      // update_task runs KCP first and then turns this mark into a wake-up for recv_task.
      c->recv_wake = true;
      c->update_sig.notify_waiters();
      {
        std::lock_guard lk(s.mu);
        // Notes the connection once per burst, however many packets it got, for input_task to
        // flush its acknowledgements at the end.
        if (std::find(s.touched.begin(), s.touched.end(), c) == s.touched.end()) s.touched.push_back(c);
      }
      if (tracing()) log_at(Level::Trace, "handle input on connection done, conv: " + to_string(k));
    }
  } else if (tracing()) {
    // Data for a key without a connection, such as one not yet accepted, is dropped. Nothing
    // acknowledges it, so the peer's KCP sends it again.
    log_at(Level::Trace, "no conn for conv when handling data packet, conv: " + to_string(k) +
                             ", packet: " + packet.debug_text());
  }
}

// Handles one packet in a fixed order: ping, time of last packet, payload, state change, then the
// effects of that change. Replies are returned, not sent, so the function does not wait and can be
// used without the tasks. The state changes under the shared mutex; logging and waking tasks
// follow after it.
std::vector<Reply> do_handle_packet(Shared& s, const KcpPacket& packet) {
  using namespace flags;
  std::vector<Reply> replies;
  auto output = [&](KcpPacket reply) {
    if (tracing())
      log_at(Level::Trace, "sending output packet, conv: " + to_string(packet.key()) + ": " + reply.debug_text());
    replies.push_back({std::move(reply), Reply::Kind::Output});
  };
  const ConnId k = packet.key();
  const std::uint8_t f = packet.flag();
  if (tracing()) log_at(Level::Trace, "recv packet: " + packet.debug_text());

  if ((f & PING) && !(f & PONG)) {
    bool live = false;
    {
      std::lock_guard lk(s.mu);
      auto it = s.states.find(k);
      live = it != s.states.end() && it->second.fsm != KcpFsm::Closed;
    }
    KcpPacket reply = packet;
    // A live key gets its ping back with PONG added. For a key with no record or a closed one,
    // PING is replaced by RST, which tells the peer that the connection is gone. Pings return
    // before last_packet is set, so they do not count as a sign of life; pongs do.
    reply.set_flag(live ? static_cast<std::uint8_t>(f | PONG) : static_cast<std::uint8_t>((f & ~PING) | RST));
    if (tracing()) log_at(Level::Trace, "sending pong packet: " + reply.debug_text());
    replies.push_back({std::move(reply), Reply::Kind::Pong});
    return replies;
  }
  {
    std::lock_guard lk(s.mu);
    auto it = s.states.find(k);
    if (it != s.states.end()) it->second.last_packet = s.clock->now();
  }
  // What remains with PING set is a pong, whose work was done by the time stamp above; it must not
  // reach the state change.
  if (f & PING) return replies;

  // The payload goes in before the state change, so data arriving together with a FIN is in KCP
  // before the connection is marked as closed by the peer.
  if ((f & DATA) && packet.size() > kHeaderLen) input_data(s, packet);

  std::optional<KcpFsm> old_fsm;
  KcpFsm new_fsm = KcpFsm::Closed;
  std::shared_ptr<vexo_common::Notify> changed;
  bool refused_syn = false;
  std::optional<KcpPacket> reply;
  std::string traced;  // the state record's text, for the trace
  {
    std::lock_guard lk(s.mu);
    auto it = s.states.find(k);
    if (it != s.states.end()) {
      it->second.last_packet = s.clock->now();
      old_fsm = it->second.fsm;
      Transition t = transition(it->second.fsm, f);
      new_fsm = t.next;
      s.set_fsm(it->second, t.next);
      changed = it->second.changed;
      if (t.reply) reply = KcpPacket::control(k, *t.reply);
      if (tracing()) traced = fsm_name(t.next);
    } else if (f & RST) {
      // An RST for nothing we know: dropped.
      if (tracing()) log_at(Level::Trace, "reset packet for conn, but no state, conv: " + to_string(k));
    } else if ((f & kLowFive) == SYN) {
      // Records of unfinished handshakes are capped at the accept backlog's
      // size: a flood of SYNs with fresh keys must not grow memory.
      if (s.syn_received >= kAcceptBacklog) {
        refused_syn = true;
        reply = KcpPacket::control(k, RST);
      } else {
        StateRecord rec;
        rec.last_packet = s.clock->now();
        rec.changed = std::make_shared<vexo_common::Notify>();
        auto pl = packet.payload();
        rec.conn_data = std::make_shared<const Bytes>(pl.begin(), pl.end());
        // Starts as Closed so that set_fsm sees the record enter SynReceived and counts it.
        rec.fsm = KcpFsm::Closed;
        s.set_fsm(rec, KcpFsm::SynReceived);
        s.states.emplace(k, std::move(rec));
        reply = KcpPacket::control(k, SYN | ACK);
      }
    } else {
      // Any other packet for an unknown key is answered with a reset, so that the peer does not go
      // on using a connection that has no record here.
      reply = KcpPacket::control(k, RST);
    }
  }
  if (tracing()) {
    const std::string ret = reply ? "Some(" + reply->debug_text() + ")" : "None";
    if (old_fsm)
      log_at(Level::Trace, "handle packet for conn, conv: " + to_string(k) + ", state: " + traced + ", ret: " + ret);
    else if (reply)
      log_at(Level::Trace, "handle first packet for conn, conv: " + to_string(k) + ", out: " + reply->debug_text() +
                               ", ret: " + ret);
  }
  if (reply) output(std::move(*reply));
  if (refused_syn) {
    static detail::LimitedLog limit;
    limit.write(Level::Warn, "too many pending handshakes, resetting conn: " + to_string(k));
  }
  // Without an earlier record there was no state change to act on: the packet was refused, dropped
  // or opened a new handshake.
  if (!old_fsm) return replies;
  // Wakes a connect call that waits for its record to leave SynSent.
  if (new_fsm != *old_fsm && changed) changed->notify_waiters();

  const KcpFsm old = *old_fsm;
  if (new_fsm == KcpFsm::Established && old != KcpFsm::Established) {
    ConnId key = k;
    if (s.accepts.try_send(key) != vexo_common::SendResult::Sent && old == KcpFsm::SynReceived) {
      // The peer believes the connection is open, but nobody would ever accept it. The record is
      // erased and the peer is reset, so neither side keeps half a connection.
      static detail::LimitedLog limit;
      limit.write(Level::Warn, "accept backlog full, resetting conn: " + to_string(k));
      {
        std::lock_guard lk(s.mu);
        auto it = s.states.find(k);
        if (it != s.states.end()) s.erase_state(it);
      }
      replies.push_back({KcpPacket::control(k, RST), Reply::Kind::Reset});
    }
  }
  // States in which the peer will send no more data. Entering one lets recv_task hand over what
  // KCP still holds and then end the stream.
  auto closedish = [](KcpFsm x) { return x == KcpFsm::Closed || x == KcpFsm::PeerClosed; };
  if (closedish(new_fsm) && !closedish(old)) {
    log_at(Level::Debug, "peer half closed, close recv, conv: " + to_string(k));
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lk(s.mu);
      auto it = s.conns.find(k);
      if (it != s.conns.end()) c = it->second;
    }
    if (c) {
      // Set before the signals, or a woken recv_task could find no data, miss the close and go
      // back to waiting.
      c->peer_closed = true;
      c->recv_sig.notify_waiters();
      c->update_sig.notify_waiters();
    }
  }
  if (new_fsm == KcpFsm::Closed && old != KcpFsm::Closed) {
    static detail::LimitedLog limit;
    limit.write(Level::Info, fmt::format("kcp conn closed by peer packet (rst: {}, fin: {}), conv: {}",
                                         (f & RST) != 0, (f & FIN) != 0, to_string(k)));
    // Drops the connection only; the record stays in Closed until the reaper erases it.
    s.remove_conn(k);
  }
  return replies;
}

// Unfinished handshakes get their SYN and ACK again on each pass, up to kSynAckResends times.
// Pings and FINs take turns by the lowest bit of the conv: while parity is false conv 6 is served,
// and conv 7 on the next pass. Each such connection is thus served on every second pass, which
// spreads the packets out.
void do_keepalive_pass(Shared& s) {
  using namespace flags;
  std::vector<KcpPacket> later;
  std::vector<KcpPacket> resends;
  bool parity = false;
  {
    std::lock_guard lk(s.mu);
    parity = s.keepalive_parity;
    for (auto& [k, rec] : s.states) {
      switch (rec.fsm) {
        case KcpFsm::SynReceived:
          if (rec.resends < kSynAckResends) {
            resends.push_back(KcpPacket::control(k, SYN | ACK));
            ++rec.resends;
          }
          break;
        case KcpFsm::Established:
        case KcpFsm::PeerClosed:
          if ((k.conv & 1u) == (parity ? 1u : 0u)) later.push_back(KcpPacket::control(k, PING));
          break;
        // Our FIN may have been lost, so it is repeated for as long as the record stays in this
        // state.
        case KcpFsm::LocalClosed:
          if ((k.conv & 1u) == (parity ? 1u : 0u)) later.push_back(KcpPacket::control(k, FIN));
          break;
        default: break;
      }
    }
    s.keepalive_parity = !s.keepalive_parity;
  }
  // Sent after the mutex is released; the packets were only collected under it.
  for (auto& p : resends) s.offer(std::move(p));
  for (auto& p : later) s.offer(std::move(p));
}

void do_reaper_pass(Shared& s) {
  std::vector<std::pair<ConnId, std::chrono::nanoseconds>> reaped;
  std::vector<std::shared_ptr<Connection>> dropped;
  {
    std::lock_guard lk(s.mu);
    const Instant now = s.clock->now();
    for (auto it = s.states.begin(); it != s.states.end();) {
      // A last_packet later than the present time counts as no silence, so a clock that was set
      // back does not reap live connections.
      auto silent = now > it->second.last_packet ? now - it->second.last_packet : std::chrono::nanoseconds(0);
      if (it->second.fsm != KcpFsm::Closed && silent <= kSilenceLimit) {
        ++it;
        continue;
      }
      if (it->second.fsm != KcpFsm::Closed) reaped.emplace_back(it->first, silent);
      // erase_state returns no iterator and spoils `it`, so the next one is fetched first. Erasing
      // from an unordered_map leaves the others valid.
      auto next = std::next(it);
      s.erase_state(it);
      it = next;
    }
    // A connection must have a record. This sweep also finds those whose record was erased outside
    // this pass.
    for (auto it = s.conns.begin(); it != s.conns.end();) {
      if (s.states.count(it->first) == 0) {
        dropped.push_back(std::move(it->second));
        it = s.conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [k, silent] : reaped) {
    static detail::LimitedLog limit;
    limit.write(Level::Info, fmt::format("kcp conn reaped by peer silence ({:.1f}s since last packet), conv: {}",
                                         std::chrono::duration<double>(silent).count(), to_string(k)));
  }
  // Aborted after the mutex is released, because abort wakes the tasks.
  for (auto& c : dropped) c->abort();
}

Task<void> input_task(std::shared_ptr<Shared> s) {
  auto input = s->input;
  for (;;) {
    auto packet = co_await input->receive();
    if (!packet || s->stopped) break;
    for (auto& reply : do_handle_packet(*s, *packet)) {
      // Taken before the packet is moved into the channel, as the failure line below still needs
      // it.
      const std::string conv = to_string(reply.packet.key());
      // Replies are awaited one by one, so if the send has to wait for room, the next input packet
      // waits as well.
      const bool sent = co_await s->output->send_async(std::move(reply.packet)) == vexo_common::SendResult::Sent;
      if (sent) continue;
      switch (reply.kind) {
        case Reply::Kind::Pong: log_at(Level::Trace, "send pong packet failed: closed"); break;
        case Reply::Kind::Output: log_at(Level::Trace, "send output packet failed: closed"); break;
        case Reply::Kind::Reset: log_at(Level::Trace, "send reset packet failed: closed, conv: " + conv); break;
      }
    }
    // Once the burst that arrived is handled, acknowledge it at once rather
    // than at the next update tick: the sender's window turns over sooner.
    if (input->size() == 0) {
      std::vector<std::shared_ptr<Connection>> touched;
      {
        std::lock_guard lk(s->mu);
        // The swap empties the list under the shared mutex; each connection is then flushed under
        // its own. Those with no acknowledgement pending are left to update_task.
        touched.swap(s->touched);
      }
      for (auto& c : touched) {
        std::lock_guard lk(c->mu);
        if (!c->kcb->acklist.empty()) ikcp_flush(c->kcb);
      }
    }
  }
}

// Runs the pass at once and then once per period of the endpoint's clock, until the endpoint
// stops. The destructor signals `stop`, so the task does not sleep out its period.
Task<void> periodic_task(std::shared_ptr<Shared> s, std::chrono::milliseconds period, void (*pass)(Shared&)) {
  auto w = s->stop.register_waiter(co_await asio::this_coro::executor);
  while (!s->stopped) {
    pass(*s);
    const Instant due = s->clock->now() + period;
    // Refers to `w`, so it must be destroyed first; being declared later ensures that.
    vexo_common::ClockWatch watch(*s->clock, [&w] { w.notify(); });
    // The wait can end early on a wake-up, so the clock decides whether the next pass is due.
    while (!s->stopped && s->clock->now() < due)
      co_await wait_or_timeout(w, s->clock->real_wait(vexo_common::ms_until(*s->clock, due)));
  }
}

}  // namespace

// Does what input_task does for one packet, but gives the replies to the caller and does not flush
// pending acknowledgements.
std::vector<KcpPacket> KcpEndpoint::handle_packet(const KcpPacket& packet) {
  std::vector<KcpPacket> out;
  for (auto& reply : do_handle_packet(*shared_, packet)) out.push_back(std::move(reply.packet));
  return out;
}
void KcpEndpoint::keepalive_pass() { do_keepalive_pass(*shared_); }
void KcpEndpoint::reaper_pass() { do_reaper_pass(*shared_); }

void KcpEndpoint::run(const asio::any_io_executor& ex) {
  {
    std::lock_guard lk(shared_->mu);
    // The input has a single reader, so a second run() logs an error and starts nothing.
    if (shared_->input_taken) {
      log_at(Level::Error, "input receiver is not set");
      return;
    }
    shared_->input_taken = true;
    // The endpoint's and its connections' tasks take turns on one strand:
    // their wake-ups never race a cancelled wait on another thread.
    shared_->ex = vexo_common::async_util::own_strand(ex);
  }
  const auto strand = *shared_->ex;
  asio::co_spawn(strand, input_task(shared_), asio::detached);
  asio::co_spawn(strand, periodic_task(shared_, kKeepAlivePeriod, do_keepalive_pass), asio::detached);
  asio::co_spawn(strand, periodic_task(shared_, kReaperPeriod, do_reaper_pass), asio::detached);
}

// Stores a SynSent record, then repeats the SYN until the input task moves the record on, the time
// runs out or the endpoint stops. The connection itself is built only after the record is
// Established.
Task<ConnectResult> KcpEndpoint::connect(std::chrono::milliseconds timeout, Bytes payload) {
  auto s = shared_;
  ConnId k;
  std::shared_ptr<vexo_common::Notify> changed = std::make_shared<vexo_common::Notify>();
  // Registered before the record can be found by others, so even a very quick answer has a waiter
  // to wake.
  auto w = changed->register_waiter(co_await asio::this_coro::executor);
  KcpPacket syn = KcpPacket::make(payload);
  {
    std::lock_guard lk(s->mu);
    for (;;) {
      // Takes the next conv and skips those still in use; the unsigned counter wraps to 0 after
      // its largest value.
      k = ConnId{s->conv.fetch_add(1), 0, 0};
      if (s->states.count(k) == 0) break;
    }
    syn.set_key(k);
    syn.set_flag(flags::SYN);
    StateRecord rec;
    rec.last_packet = s->clock->now();
    rec.changed = changed;
    rec.conn_data = std::make_shared<const Bytes>(std::move(payload));
    rec.fsm = KcpFsm::SynSent;
    s->states.emplace(k, std::move(rec));
  }
  if (tracing()) log_at(Level::Trace, "connect packet, conn: " + to_string(k) + ": " + syn.debug_text());
  const Instant deadline = s->clock->now() + timeout;
  std::chrono::milliseconds interval = 250ms;
  bool fired = false;
  vexo_common::ClockWatch watch(*s->clock, [&w] { w.notify(); });
  while (!fired && s->clock->now() < deadline && !s->stopped) {
    KcpPacket copy = syn;
    if (s->output->try_send(copy) == vexo_common::SendResult::Closed) co_return ConnectResult{std::nullopt, other("send connect packet failed")};
    // (A full queue drops this SYN; the next round sends it again.)
    const Instant round_end = std::min(deadline, s->clock->now() + interval);
    while (!fired && s->clock->now() < round_end && !s->stopped) {
      co_await wait_or_timeout(w, s->clock->real_wait(vexo_common::ms_until(*s->clock, round_end)));
      std::lock_guard lk(s->mu);
      auto it = s->states.find(k);
      // A vanished record also ends the wait: it was erased in the meantime, and no answer can
      // change it any more.
      fired = it == s->states.end() || it->second.fsm != KcpFsm::SynSent;
    }
    // The SYN is repeated after 250, 375, 562 and 843 ms and then every 1000 ms, with the last
    // round cut at the deadline.
    interval = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(interval.count() * 3 / 2), 1000ms);
  }
  if (s->stopped) co_return ConnectResult{std::nullopt, {KcpErrorKind::Shutdown, {}}};
  std::optional<KcpFsm> state;
  {
    std::lock_guard lk(s->mu);
    auto it = s->states.find(k);
    if (it != s->states.end()) state = it->second.fsm;
    // The state is read afresh, so an answer that arrived right at the deadline still succeeds. On
    // a timeout the record is erased, or it would lie there until the reaper found it.
    if (!fired && state != KcpFsm::Established) {
      if (it != s->states.end()) s->erase_state(it);
      co_return ConnectResult{std::nullopt, {KcpErrorKind::ConnectTimeout, {}}};
    }
    // The wait ended because of an answer, but the record is gone or in another state, for
    // instance after a reset.
    if (state != KcpFsm::Established) {
      if (it != s->states.end()) s->erase_state(it);
      co_return ConnectResult{std::nullopt, other("connect failed")};
    }
  }
  log_at(Level::Debug, "connect done, checking state, conn: " + to_string(k));
  auto ex = co_await asio::this_coro::executor;
  if (auto err = new_conn(s, k, ex)) co_return ConnectResult{std::nullopt, *err};
  co_return ConnectResult{k, {}};
}

// Takes finished handshakes from the backlog and turns the first one still alive into a
// connection.
Task<ConnectResult> KcpEndpoint::accept() {
  auto s = shared_;
  for (;;) {
    auto key = co_await s->accepts.receive();
    if (!key || s->stopped) co_return ConnectResult{std::nullopt, {KcpErrorKind::Shutdown, {}}};
    std::optional<KcpFsm> state;
    {
      std::lock_guard lk(s->mu);
      auto it = s->states.find(*key);
      if (it != s->states.end()) state = it->second.fsm;
    }
    // The key may have waited a while, and the peer can have closed or the reaper erased the
    // record since. Such keys are passed over and the next one is awaited.
    if (state == KcpFsm::Established) {
      auto ex = co_await asio::this_coro::executor;
      if (auto err = new_conn(s, *key, ex)) co_return ConnectResult{std::nullopt, *err};
      co_return ConnectResult{*key, {}};
    }
    if (!state) log_at(Level::Debug, "no state for conn, ignore, conn: " + to_string(*key));
  }
}

}  // namespace kcp
