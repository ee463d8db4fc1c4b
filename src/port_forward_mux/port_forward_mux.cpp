#include "port_forward_mux/port_forward_mux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "vexo_common/copy_bytes.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace port_forward_mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vexo_common::Task;
using tcp = asio::ip::tcp;

std::uint32_t charge(std::uint64_t len) {
  const std::uint64_t capped = std::min<std::uint64_t>(len, std::numeric_limits<std::uint32_t>::max());
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(capped), MIN_CHARGE);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(s, std::numeric_limits<std::uint32_t>::max()));
}

void SendWindow::grant(std::uint32_t add) {
  {
    std::lock_guard lk(mu_);
    credit_ = std::min(saturating_add(credit_, add), MAX_WINDOW);
    (void)drain_locked(false);
  }
  granted_.notify_waiters();
}

void SendWindow::attach(std::int32_t id, std::shared_ptr<ChannelWriter> writer) {
  std::lock_guard lk(mu_);
  id_ = id;
  writer_ = std::move(writer);
}

void SendWindow::release() {
  std::lock_guard lk(mu_);
  writer_.reset();
  parked_.clear();
  parked_bytes_ = 0;
}

void SendWindow::park(std::string bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  parked_bytes_ += bytes.size();
  parked_.push_back(std::move(bytes));
}

std::size_t SendWindow::parked() const {
  std::lock_guard lk(mu_);
  return parked_bytes_;
}

std::optional<jqb::Message> SendWindow::drain() {
  std::lock_guard lk(mu_);
  return drain_locked(true);
}

void SendWindow::resume() {
  std::lock_guard lk(mu_);
  handed_back_ = false;
}

namespace {
// The bytes in a string of their own.
std::string copy_of(std::string_view bytes) {
  std::string copy(bytes.size(), '\0');
  vexo_common::copy_bytes(copy.data(), bytes.data(), bytes.size());
  return copy;
}
}  // namespace

std::optional<jqb::Message> SendWindow::drain_locked(bool hand_back) {
  while (!handed_back_ && writer_ && !parked_.empty() && credit_ >= MIN_CHARGE) {
    // One message takes as much of what is parked as it may carry: reads
    // come in pieces of any size, and each message costs its frame's trip
    // whatever its size.
    const std::size_t k = std::min<std::size_t>({parked_bytes_, credit_, READ_CHUNK});
    std::string piece = std::move(parked_.front());
    parked_.pop_front();
    while (piece.size() < k) {
      std::string& next = parked_.front();
      const std::size_t take = std::min(next.size(), k - piece.size());
      const std::size_t at = piece.size();
      piece.resize(at + take);
      vexo_common::copy_bytes(piece.data() + at, next.data(), take);
      if (take == next.size()) {
        parked_.pop_front();
      } else {
        next = copy_of(std::string_view(next).substr(take));
      }
    }
    if (piece.size() > k) {
      parked_.push_front(copy_of(std::string_view(piece).substr(k)));
      piece.resize(k);
    }
    parked_bytes_ -= k;
    credit_ -= charge(k);
    jqb::Message m = data_message(id_, std::move(piece));
    if (writer_->try_send(m)) continue;
    if (hand_back) {
      handed_back_ = true;
      return m;
    }
    // No room: the bytes wait here for the reader, which can wait for room.
    credit_ += charge(k);
    parked_bytes_ += k;
    parked_.push_front(std::move(*m.mutable_port_forward_channel()->mutable_data()->mutable_data()));
    break;
  }
  return std::nullopt;
}

std::uint32_t SendWindow::credit() const {
  std::lock_guard lk(mu_);
  return credit_;
}

bool RecvWindow::take(std::uint64_t len) {
  const auto c = charge(len);
  std::lock_guard lk(mu);
  if (allowance < c) return false;
  allowance -= c;
  return true;
}

std::optional<std::uint32_t> RecvWindow::consume(std::uint64_t len) {
  std::lock_guard lk(mu);
  consumed = saturating_add(consumed, charge(len));
  if (consumed < UPDATE_THRESHOLD) return std::nullopt;
  const auto u = consumed;
  allowance = saturating_add(allowance, u);
  consumed = 0;
  return u;
}

void RecvWindow::mark_overrun() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lk(mu);
    overrun_ = true;
    stop = stop_;
  }
  if (stop) stop->close();
}

bool RecvWindow::overrun() {
  std::lock_guard lk(mu);
  return overrun_;
}

void RecvWindow::stop_on_overrun(std::shared_ptr<StopSignal> stop) {
  bool now = false;
  {
    std::lock_guard lk(mu);
    stop_ = stop;
    now = overrun_;
  }
  if (now && stop) stop->close();
}

const char* channel_end_name(ChannelEnd end) {
  switch (end) {
    case ChannelEnd::LocalEof: return "LocalEof";
    case ChannelEnd::PeerClosed: return "PeerClosed";
    case ChannelEnd::Violation: return "Violation";
    case ChannelEnd::Cancelled: return "Cancelled";
    case ChannelEnd::TunnelGone: return "TunnelGone";
  }
  return "?";
}

jqb::Message data_message(std::int32_t id, std::string bytes) {
  jqb::Message m;
  auto* d = m.mutable_port_forward_channel()->mutable_data();
  d->set_channel_id(id);
  d->set_data(std::move(bytes));
  return m;
}
jqb::Message close_message(std::int32_t id) {
  jqb::Message m;
  m.mutable_port_forward_channel()->mutable_close()->set_channel_id(id);
  return m;
}
jqb::Message opened_message(std::int32_t id, bool success, const std::string& message) {
  jqb::Message m;
  auto* o = m.mutable_port_forward_channel()->mutable_opened();
  o->set_channel_id(id);
  o->set_success(success);
  o->set_message(message);
  o->set_window(success ? MAX_WINDOW : 0);
  return m;
}
jqb::Message window_update_message(std::int32_t id, std::uint32_t add) {
  jqb::Message m;
  auto* u = m.mutable_port_forward_channel()->mutable_window_update();
  u->set_channel_id(id);
  u->set_add(add);
  return m;
}

namespace {

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes what the idle sink's socket takes now; the bytes written. An error
// writes nothing here: the writer meets it again and ends the channel.
std::size_t write_inline(InlineSink& sink, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    boost::system::error_code ec;
    const std::size_t n = sink.sock->write_some(asio::buffer(bytes.data() + off, bytes.size() - off), ec);
    if (ec || n == 0) break;
    off += n;
  }
  return off;
}

}  // namespace

void receive_data(ChannelTable& table, jqb::PortForwardData& data, const char* log_target, ChannelWriter* writer) {
  receive_data(table, data.channel_id(), data.data(), data.mutable_data(), log_target, writer);
}

namespace {
// A chunk for the channel's queue: moved when it has an owner, else copied.
std::shared_ptr<const std::string> keep_chunk(std::string_view bytes, std::string* owned) {
  if (owned) return std::make_shared<const std::string>(std::move(*owned));
  return std::make_shared<const std::string>(copy_of(bytes));
}
}  // namespace

void receive_data(ChannelTable& table, std::int32_t id, std::string_view bytes, std::string* owned,
                  const char* log_target, ChannelWriter* writer) {
  auto it = table.find(id);
  if (it == table.end()) {
    NV_DEBUG(log_target, "port forward data for unknown channel {}", id);
    return;
  }
  auto& entry = it->second;
  if (entry.recv->take(bytes.size())) {
    if (InlineSink* sink = entry.sink.get(); sink && writer && sink->idle && sink->sock && !entry.events.closed()) {
      const std::size_t written = write_inline(*sink, bytes);
      if (written == bytes.size()) {
        if (auto u = entry.recv->consume(bytes.size())) {
          if (!writer->push_update(window_update_message(id, *u)))
            NV_DEBUG(log_target, "port forward channel {} window update not sent", id);
        }
        return;
      }
      // The rest waits for the socket in the writer, which has the socket's
      // writes from here on.
      sink->idle = false;
      if (!entry.events.push(ChannelEvent::data(keep_chunk(bytes, owned), written))) table.erase(it);
      return;
    }
    if (entry.sink) entry.sink->idle = false;
    if (!entry.events.push(ChannelEvent::data(keep_chunk(bytes, owned)))) table.erase(it);
    return;
  }
  NV_WARN_THROTTLED(vexo_common::log::shared_throttle(), log_target, "port forward channel {} overran its window", id);
  ChannelEntry gone = std::move(it->second);
  table.erase(it);
  gone.events.push(ChannelEvent::violation());
  gone.recv->mark_overrun();
}

namespace {

// The socket is non-blocking: each read and write is tried at once, and only
// one that would block waits for the socket, racing the channel stop.
// Returns false when the stop came first.
Task<bool> socket_ready(tcp::socket& sock, tcp::socket::wait_type what, StopSignal& stop) {
  auto r = co_await (sock.async_wait(what, asio::as_tuple(asio::use_awaitable)) || stop.ready());
  co_return r.index() == 0;
}

// Reads shorter than this are copied out of the read buffer.
constexpr std::size_t kSmallRead = 4096;

Task<ChannelEnd> local_reader(std::string initial, std::shared_ptr<tcp::socket> sock, std::int32_t id,
                              std::shared_ptr<SendWindow> window, std::shared_ptr<ChannelWriter> writer,
                              std::shared_ptr<StopSignal> stop) {
  // Reads land in the string that is then parked as it is: a large chunk
  // is never copied on its way to the writer. A small one is copied out and
  // the buffer kept.
  std::string buf;
  const auto ex = co_await asio::this_coro::executor;
  // One waiter for the whole channel, rung by grants and by the stop.
  auto granted = window->watch(ex);
  const auto stop_link = stop->link(granted);
  window->attach(id, writer);
  struct Release {
    SendWindow& w;
    ~Release() { w.release(); }
  } release{*window};
  window->park(std::move(initial));
  bool eof = false;
  for (;;) {
    if (stop->closed()) co_return ChannelEnd::Cancelled;
    if (auto held = window->drain()) {
      if (!co_await writer->send(std::move(*held))) co_return ChannelEnd::TunnelGone;
      window->resume();
      continue;
    }
    // Whatever is still parked waits for credit.
    const std::size_t parked = window->parked();
    if (eof && parked == 0) co_return ChannelEnd::LocalEof;
    if (!eof && parked < READ_AHEAD) {
      boost::system::error_code ec;
      if (buf.size() < READ_CHUNK) buf.resize(READ_CHUNK);
      const std::size_t got =
          sock->read_some(asio::buffer(buf.data(), std::min(READ_CHUNK, READ_AHEAD - parked)), ec);
      if (!would_block(ec)) {
        if (ec || got == 0) {
          eof = true;
        } else if (got < kSmallRead) {
          window->park(std::string(buf.data(), got));
        } else {
          buf.resize(got);
          window->park(std::exchange(buf, std::string()));
        }
        // What is already sealed goes out before the next read: on the
        // tunnel's one thread a run of reads would hold it back, and the
        // peer's credit comes back only once it has arrived.
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      if (parked == 0) {
        if (!co_await socket_ready(*sock, tcp::socket::wait_read, *stop)) co_return ChannelEnd::Cancelled;
        continue;
      }
    }
    co_await granted.wait();
  }
}

Task<ChannelEnd> local_writer(std::shared_ptr<tcp::socket> sock, std::int32_t id, std::shared_ptr<RecvWindow> window,
                              std::shared_ptr<EventQueue> events,
                              std::vector<std::shared_ptr<const std::string>> early,
                              std::shared_ptr<ChannelWriter> writer, std::shared_ptr<StopSignal> stop,
                              std::shared_ptr<InlineSink> sink) {
  std::size_t early_pos = 0;
  // One waiter for the whole channel, rung by the queue and by the stop.
  auto queued = events->watch(co_await asio::this_coro::executor);
  const auto stop_link = stop->link(queued);
  for (;;) {
    if (stop->closed()) co_return ChannelEnd::Cancelled;
    std::shared_ptr<const std::string> chunk;
    std::size_t off = 0;
    if (early_pos < early.size()) {
      chunk = early[early_pos++];
    } else {
      std::optional<ChannelEvent> ev;
      for (;;) {
        if (stop->closed()) co_return ChannelEnd::Cancelled;
        if ((ev = events->try_receive())) break;
        if (events->closed()) {
          // A send may have come just before the close.
          ev = events->try_receive();
          break;
        }
        if (sink) sink->idle = true;
        co_await queued.wait();
        if (sink) sink->idle = false;
      }
      if (!ev) co_return ChannelEnd::TunnelGone;
      if (ev->kind == ChannelEvent::Kind::Close) co_return ChannelEnd::PeerClosed;
      if (ev->kind == ChannelEvent::Kind::Violation) co_return ChannelEnd::Violation;
      chunk = std::move(ev->bytes);
      off = std::min(ev->written, chunk->size());
    }
    while (off < chunk->size()) {
      if (stop->closed()) co_return ChannelEnd::Cancelled;
      boost::system::error_code ec;
      const std::size_t n = sock->write_some(asio::buffer(chunk->data() + off, chunk->size() - off), ec);
      if (would_block(ec)) {
        if (!co_await socket_ready(*sock, tcp::socket::wait_write, *stop)) co_return ChannelEnd::Cancelled;
        continue;
      }
      if (ec || n == 0) co_return ChannelEnd::LocalEof;
      off += n;
    }
    if (auto u = window->consume(chunk->size())) {
      if (!writer->push_update(window_update_message(id, *u))) co_return ChannelEnd::TunnelGone;
    }
  }
}

}  // namespace

Task<void> handle_channel(tcp::socket socket, std::string initial, std::int32_t id,
                          std::shared_ptr<ChannelWriter> writer, std::shared_ptr<StopSignal> tunnel_stop,
                          std::shared_ptr<SendWindow> send, std::shared_ptr<RecvWindow> recv,
                          std::shared_ptr<EventQueue> events, std::vector<std::shared_ptr<const std::string>> early,
                          std::shared_ptr<InlineSink> sink) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StopSignal>();
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  {
    // Reads and writes are tried before any wait (see socket_ready).
    boost::system::error_code ec;
    sock->non_blocking(true, ec);
  }
  if (sink) sink->sock = sock;
  recv->stop_on_overrun(stop);
  // (0 reader, 1 writer) and how each ended.
  auto results = std::make_shared<vexo_common::Channel<std::pair<int, ChannelEnd>>>();
  asio::co_spawn(
      ex,
      [=, initial = std::move(initial)]() mutable -> Task<void> {
        ChannelEnd end = ChannelEnd::Cancelled;
        try {
          end = co_await local_reader(std::move(initial), sock, id, send, writer, stop);
        } catch (const std::exception&) {
        }
        results->send({0, end});
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [=, early = std::move(early)]() mutable -> Task<void> {
        ChannelEnd end = ChannelEnd::Cancelled;
        try {
          end = co_await local_writer(sock, id, recv, events, std::move(early), writer, stop, sink);
        } catch (const std::exception&) {
        }
        if (sink) {
          sink->idle = false;
          sink->sock.reset();
        }
        // The local application sees the end of what the peer sent.
        boost::system::error_code ec;
        sock->shutdown(tcp::socket::shutdown_send, ec);
        events->close();
        results->send({1, end});
      },
      asio::detached);

  auto first = co_await (results->receive() || tunnel_stop->ready());
  stop->close();
  ChannelEnd r1 = ChannelEnd::Cancelled, r2 = ChannelEnd::Cancelled;
  if (first.index() == 0 && std::get<0>(first)) {
    r1 = std::get<0>(first)->second;
    if (auto other = co_await results->receive()) r2 = other->second;
  } else {
    ChannelEnd by[2] = {ChannelEnd::Cancelled, ChannelEnd::Cancelled};
    for (int i = 0; i < 2; ++i)
      if (auto r = co_await results->receive()) by[r->first] = r->second;
    r1 = by[0];
    r2 = by[1];
  }
  recv->stop_on_overrun(nullptr);
  if (recv->overrun()) r2 = ChannelEnd::Violation;
  const auto any = [&](ChannelEnd e) { return r1 == e || r2 == e; };
  const bool quiet = r2 != ChannelEnd::Violation && (any(ChannelEnd::PeerClosed) || any(ChannelEnd::TunnelGone) ||
                                                      (r1 == ChannelEnd::Cancelled && r2 == ChannelEnd::Cancelled));
  if (!quiet) {
    auto st = co_await writer->send(close_message(id));
    if (!st) NV_DEBUG(LOG_TARGET, "port forward channel {} close not sent: {}", id, st.error());
  }
  NV_DEBUG(LOG_TARGET, "port forward channel {} ended: {} / {}", id, channel_end_name(r1), channel_end_name(r2));
  boost::system::error_code ec;
  sock->close(ec);
}

}  // namespace port_forward_mux
