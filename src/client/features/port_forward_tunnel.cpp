#include "client/features/port_forward_tunnel.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "base/protos/messages.h"
#include "base/protos/port_forward_data.h"
#include "base/stream_messages.h"
#include "client/core/login.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace client::port_forward_tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using vexo_common::Err;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

// ---- the tunnel's queues ------------------------------------------------------------------

Task<Status> TunnelWriter::send(jqb::Message msg) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = space_.register_waiter(ex);
    {
      std::unique_lock lk(mu_);
      if (closed_) co_return Err("tunnel writer gone");
      if (data_.size() < DATA_QUEUE_CAPACITY) {
        data_.push_back(std::move(msg));
        lk.unlock();
        items_.notify_waiters();
        co_return vexo_common::Ok();
      }
    }
    co_await waiter.wait();
  }
}

bool TunnelWriter::try_send(jqb::Message& msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || data_.size() >= DATA_QUEUE_CAPACITY) return false;
    data_.push_back(std::move(msg));
  }
  items_.notify_waiters();
  return true;
}

Status TunnelWriter::push_update(jqb::Message msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Err("tunnel writer gone");
    control_.push_back(std::move(msg));
  }
  items_.notify_waiters();
  return vexo_common::Ok();
}

std::optional<jqb::Message> TunnelWriter::pop_control() {
  std::lock_guard lk(mu_);
  if (control_.empty()) return std::nullopt;
  jqb::Message m = std::move(control_.front());
  control_.pop_front();
  return m;
}

std::optional<jqb::Message> TunnelWriter::pop_data() {
  std::optional<jqb::Message> m;
  {
    std::lock_guard lk(mu_);
    if (data_.empty()) return std::nullopt;
    m = std::move(data_.front());
    data_.pop_front();
  }
  space_.notify_waiters();
  return m;
}

void TunnelWriter::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    data_.clear();
    control_.clear();
  }
  items_.notify_waiters();
  space_.notify_waiters();
}

bool TunnelWriter::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

namespace {

std::uint32_t port_forward_tunnel_random_start(std::uint32_t n) {
  thread_local std::minstd_rand gen(randombytes_random() | 1u);
  return static_cast<std::uint32_t>(gen() % n);
}

// ---- one channel -----------------------------------------------------------------------

Task<void> channel_task(jqb::Message open, tcp::socket local, std::string initial, std::shared_ptr<SendWindow> send,
                        std::shared_ptr<RecvWindow> recv, std::shared_ptr<EventQueue> events,
                        std::shared_ptr<InlineSink> sink, std::int32_t id, std::shared_ptr<MuxTunnel> tunnel) {
  std::shared_ptr<ChannelWriter> writer = tunnel->writer;
  if (co_await writer->send(std::move(open))) {
    co_await handle_channel(std::move(local), std::move(initial), id, writer, tunnel->stop, std::move(send),
                            std::move(recv), std::move(events), {}, std::move(sink));
  }
  std::optional<ChannelEntry> gone;
  {
    std::lock_guard lk(tunnel->table_mu);
    if (auto it = tunnel->table.find(id); it != tunnel->table.end()) {
      gone.emplace(std::move(it->second));
      tunnel->table.erase(it);
    }
  }
}

// ---- the tunnel loop ----------------------------------------------------------------------

// The loop waits on one wake-up that every source rings: the tunnel's queues
// (a message was queued), the peer reader (a frame came), the close watcher
// and the silence timer. One read of the peer stream stays pending in a task
// of its own and hands its frames over one at a time; the 18 s limit is one
// timer that only moves its deadline forward, so a pass costs no new read,
// timer or select.
class TunnelLoop : public std::enable_shared_from_this<TunnelLoop> {
 public:
  TunnelLoop(Stream stream, client::Session session, std::shared_ptr<MuxTunnel> tunnel,
             std::shared_ptr<SlotCell> slot, std::shared_ptr<CloseSignal> close_signal, TunnelOptions options)
      : stream_(std::move(stream)),
        session_(std::move(session)),
        tunnel_(std::move(tunnel)),
        slot_(std::move(slot)),
        close_signal_(std::move(close_signal)),
        options_(std::move(options)) {}

  // Runs on a strand of its own: the loop and its three helpers never run at
  // the same time.
  Task<void> run() {
    auto ex = co_await asio::this_coro::executor;
    wake_.emplace(tunnel_->writer->items().register_waiter(ex));
    taken_.emplace(frame_taken_.register_waiter(ex));
    closing_.emplace(close_signal_->notify().register_waiter(ex));
    silence_.emplace(ex);
    deadline_ = Clock::now() + std::chrono::milliseconds(options_.read_timeout_ms);
    auto self = shared_from_this();
    asio::co_spawn(ex, [self]() { return self->read_peer(); }, asio::detached);
    asio::co_spawn(ex, [self]() { return self->watch_close(); }, asio::detached);
    asio::co_spawn(ex, [self]() { return self->watch_silence(); }, asio::detached);
    std::string reason;
    try {
      reason = co_await passes();
    } catch (const std::exception& e) {
      reason = std::string("read failed: ") + e.what();
    }
    end(reason);
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Frame = vexo_common::Result<std::optional<Bytes>>;

  // Runs passes until the tunnel ends; returns the reason.
  Task<std::string> passes() {
    for (;;) {
      deadline_ = Clock::now() + std::chrono::milliseconds(options_.read_timeout_ms);
      for (;;) {
        std::optional<std::string> ended;
        bool handled = false;
        const std::uint32_t start = port_forward_tunnel_random_start(4);
        for (std::uint32_t i = 0; i < 4 && !handled; ++i) {
          switch ((start + i) % 4) {
            case 0:
              if (auto m = tunnel_->writer->pop_control()) {
                ended = co_await send(*m);
                handled = true;
              }
              break;
            case 1:
              if (frame_) {
                Frame got = std::move(*frame_);
                frame_.reset();
                taken_->notify();
                ended = co_await on_read(std::move(got));
                handled = true;
              }
              break;
            case 2:
              if (auto m = tunnel_->writer->pop_data()) {
                ended = co_await send(*m);
                handled = true;
              }
              break;
            default:
              if (close_signal_->dropped()) {
                co_await send_close_reason();
                co_return "window closed";
              }
              break;
          }
        }
        if (ended) co_return *ended;
        if (handled) break;
        if (Clock::now() >= deadline_) co_return "timeout or reset by the peer";
        co_await wake_->wait();
      }
    }
  }

  // The one pending read of the peer stream: each frame waits for the loop
  // to take it before the next read starts; the end of the stream or an
  // error is the last thing handed over.
  Task<void> read_peer() {
    for (;;) {
      Frame got = co_await stream_.next();
      if (ended_) co_return;
      const bool last = !got || !*got;
      frame_.emplace(std::move(got));
      wake_->notify();
      if (last) co_return;
      while (frame_ && !ended_) co_await taken_->wait();
      if (ended_) co_return;
    }
  }

  Task<void> watch_close() {
    while (!close_signal_->dropped() && !ended_) co_await closing_->wait();
    if (!ended_) wake_->notify();
  }

  // Rings the loop once its deadline has passed; passes that start meanwhile
  // only move the deadline, and the timer follows it.
  Task<void> watch_silence() {
    while (!ended_) {
      silence_->expires_at(deadline_);
      auto [ec] = co_await silence_->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      if (ended_) co_return;
      if (Clock::now() >= deadline_) {
        wake_->notify();
        // The loop may be busy with a long send: look again a little later.
        silence_->expires_after(std::chrono::milliseconds(std::min<std::uint64_t>(options_.read_timeout_ms, 1000)));
        auto [ec2] = co_await silence_->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec2;
      }
    }
  }

  Task<std::optional<std::string>> send(const jqb::Message& m) {
    auto bytes = base::protos::encode_message_bytes(m);
    if (!bytes) co_return "send failed: " + bytes.error();
    auto st = co_await stream_.send_bytes(std::move(*bytes));
    if (!st) co_return "send failed: " + st.error();
    co_return std::nullopt;
  }

  Task<std::optional<std::string>> on_read(Frame got) {
    if (!got) co_return "read failed: " + got.error();
    if (!*got) co_return "timeout or reset by the peer";
    Bytes& bytes = **got;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto data = base::protos::peek_port_forward_data(text)) {
      // The bulk of a tunnel: the chunk goes to its channel without a
      // decoded message in between.
      {
        std::lock_guard lk(tunnel_->table_mu);
        receive_data(tunnel_->table, data->channel_id, data->data, nullptr, TUNNEL_LOG_TARGET,
                     tunnel_->writer.get());
      }
      stream_.recycle(std::move(bytes));
      co_return std::nullopt;
    }
    auto msg = base::protos::decode_message(text);
    // The message holds its own copy: the buffer can take the next frame.
    stream_.recycle(std::move(bytes));
    if (!msg) co_return std::nullopt;
    switch (msg->union_case()) {
      case jqb::Message::kTestDelay:
        co_await client::handle_test_delay(session_, msg->test_delay(), stream_);
        break;
      case jqb::Message::kMisc:
        if (msg->misc().union_case() == jqb::Misc::kCloseReason)
          co_return "closed by peer: " + msg->misc().close_reason();
        break;
      case jqb::Message::kPortForwardChannel:
        dispatch(*msg->mutable_port_forward_channel());
        break;
      default:
        break;
    }
    co_return std::nullopt;
  }

  // The controller's reaction to each kind of channel message.
  void dispatch(jqb::PortForwardChannel& c) {
    std::optional<std::string> refusal;
    {
      std::lock_guard lk(tunnel_->table_mu);
      auto& table = tunnel_->table;
      switch (c.union_case()) {
        case jqb::PortForwardChannel::kOpen:
          NV_DEBUG(TUNNEL_LOG_TARGET, "ignoring open for channel {} on the controller", c.open().channel_id());
          break;
        case jqb::PortForwardChannel::kOpened: {
          const auto& o = c.opened();
          auto it = table.find(o.channel_id());
          if (o.success()) {
            if (it != table.end() && !it->second.open_confirmed) {
              it->second.open_confirmed = true;
              const std::uint32_t add = std::max(o.window(), INITIAL_WINDOW) - INITIAL_WINDOW;
              if (add != 0) it->second.send->grant(add);
            }
            break;
          }
          if (it == table.end()) break;
          ChannelEntry entry = std::move(it->second);
          table.erase(it);
          NV_DEBUG(TUNNEL_LOG_TARGET, "port forward channel {} refused: {}", o.channel_id(), o.message());
          entry.events.push(ChannelEvent::close());
          refusal = o.message();
          break;
        }
        case jqb::PortForwardChannel::kData:
          receive_data(table, *c.mutable_data(), TUNNEL_LOG_TARGET, tunnel_->writer.get());
          break;
        case jqb::PortForwardChannel::kClose: {
          auto it = table.find(c.close().channel_id());
          if (it == table.end()) break;
          ChannelEntry entry = std::move(it->second);
          table.erase(it);
          entry.events.push(ChannelEvent::close());
          break;
        }
        case jqb::PortForwardChannel::kWindowUpdate: {
          auto it = table.find(c.window_update().channel_id());
          if (it != table.end()) it->second.send->grant(c.window_update().add());
          break;
        }
        default:
          break;
      }
    }
    if (refusal) notice(*refusal);
  }

  // A refusal text is shown once, and again only after a quiet period in
  // which it did not come.
  void notice(const std::string& text) {
    if (text.empty()) return;
    bool show = false;
    {
      std::lock_guard lk(tunnel_->notices_mu);
      const auto now = tunnel_->clock->now();
      std::erase_if(tunnel_->notices, [&](const auto& kv) { return now >= kv.second && now - kv.second >= NOTICE_QUIET_PERIOD; });
      auto [it, inserted] = tunnel_->notices.try_emplace(text, now);
      if (!inserted) it->second = now;
      show = inserted;
    }
    if (show) session_.msgbox("error", "Error", text, "");
  }

  Task<void> send_close_reason() {
    if (!options_.over_kcp) co_return;
    jqb::Message m;
    m.mutable_misc()->set_close_reason("kcp");
    auto sent = [&]() -> Task<vexo_common::Result<bool>> {
      auto st = co_await vexo_common::stream::send(stream_, m);
      if (!st) co_return Err(st.error());
      co_return true;
    };
    auto r = co_await vexo_common::async_util::run_with_timeout<bool>(CLOSE_REASON_TIMEOUT, sent());
    if (!r) {
      if (vexo_common::async_util::is_deadline_elapsed(r))
        NV_DEBUG(TUNNEL_LOG_TARGET, "port forward close reason not sent: send timed out");
      else
        NV_DEBUG(TUNNEL_LOG_TARGET, "port forward close reason not sent: {}", r.error());
    }
    co_await vexo_common::async_util::sleep_ms(CLOSE_LINGER);
  }

  void end(const std::string& reason) {
    NV_INFO(TUNNEL_LOG_TARGET, "port forward tunnel ended: {}", reason);
    ChannelTable dropped;
    {
      std::lock_guard lk(tunnel_->table_mu);
      dropped.swap(tunnel_->table);
    }
    dropped.clear();  // closes every channel's event queue
    tunnel_->stop->close();
    slot_->set({TunnelSlotKind::Empty, nullptr});
    tunnel_->writer->close();
    // The helpers end: the reader's read fails on the closed stream.
    ended_ = true;
    taken_->notify();
    closing_->notify();
    silence_->cancel();
    stream_.close();
  }

  Stream stream_;
  client::Session session_;
  std::shared_ptr<MuxTunnel> tunnel_;
  std::shared_ptr<SlotCell> slot_;
  std::shared_ptr<CloseSignal> close_signal_;
  TunnelOptions options_;
  // The loop's state shared with its helpers (all on the loop's strand).
  std::optional<vexo_common::Notify::Waiter> wake_;     // the loop's one wake-up
  vexo_common::Notify frame_taken_;                     // declared before its waiter
  std::optional<vexo_common::Notify::Waiter> taken_;    // the reader's: the loop took its frame
  std::optional<vexo_common::Notify::Waiter> closing_;  // the close watcher's
  std::optional<asio::steady_timer> silence_;
  std::optional<Frame> frame_;  // a frame the reader handed over, not yet taken
  Clock::time_point deadline_;  // of the current pass
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<MuxTunnel> start_tunnel(const asio::any_io_executor& ex, Stream stream, client::Session session,
                                        std::shared_ptr<SlotCell> slot, std::shared_ptr<CloseSignal> close_signal,
                                        TunnelOptions options) {
  auto tunnel = std::make_shared<MuxTunnel>(options.clock);
  slot->set({TunnelSlotKind::Ready, tunnel});
  // The channels' data: large frames are sealed and opened beside the
  // loop's thread.
  stream.use_crypto_helpers(true);
  tunnel->strand = vexo_common::async_util::own_strand(ex);
  auto loop = std::make_shared<TunnelLoop>(std::move(stream), std::move(session), tunnel, std::move(slot),
                                           std::move(close_signal), std::move(options));
  asio::co_spawn(tunnel->strand, [loop]() -> Task<void> { co_await loop->run(); }, asio::detached);
  return tunnel;
}

Status open_channel(const std::shared_ptr<MuxTunnel>& tunnel, const std::string& host, std::int32_t port,
                    tcp::socket local, std::string initial) {
  if (tunnel->writer->closed()) return Err("port forward tunnel is gone");
  auto send = std::make_shared<SendWindow>(INITIAL_WINDOW);
  auto recv = std::make_shared<RecvWindow>(MAX_WINDOW);
  auto events = std::make_shared<EventQueue>();
  auto sink = std::make_shared<InlineSink>();
  std::int32_t id = 0;
  {
    std::lock_guard lk(tunnel->table_mu);
    if (tunnel->table.size() >= MAX_CHANNELS) return Err("too many port forward channels");
    do {
      id = tunnel->next_id.fetch_add(1);
    } while (tunnel->table.count(id) != 0);
    tunnel->table.emplace(id, ChannelEntry{EventSender(events), send, recv, false, sink});
  }
  jqb::Message open;
  auto* o = open.mutable_port_forward_channel()->mutable_open();
  o->set_channel_id(id);
  o->set_host(host);
  o->set_port(port);
  o->set_window(MAX_WINDOW);
  asio::co_spawn(tunnel->strand,
                 channel_task(std::move(open), std::move(local), std::move(initial), std::move(send), std::move(recv),
                              std::move(events), std::move(sink), id, tunnel),
                 asio::detached);
  return vexo_common::Ok();
}

}  // namespace client::port_forward_tunnel
