// Port-forward channels over one peer session: the credit windows, the
// channel table entry, the writer a channel's messages go through, and
// `handle_channel`, which pumps one local TCP connection both ways until
// either end closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "message.pb.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"

namespace port_forward_mux {

inline constexpr const char* LOG_TARGET = "libnorvalis::port_forward_mux";

inline constexpr std::uint32_t INITIAL_WINDOW = 65536;
inline constexpr std::uint32_t MAX_WINDOW = 262144;
inline constexpr std::uint32_t MIN_CHARGE = 64;
inline constexpr std::size_t READ_CHUNK = 65536;
inline constexpr std::uint32_t UPDATE_THRESHOLD = 131072;
inline constexpr std::size_t MAX_CHANNELS = 256;

// The window a chunk of `len` bytes costs: at least MIN_CHARGE.
std::uint32_t charge(std::uint64_t len);
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

class ChannelWriter;

// Bytes a channel's reader reads ahead of its credit.
inline constexpr std::size_t READ_AHEAD = UPDATE_THRESHOLD;

// A channel's send credit; a grant wakes the waiting reader. The reader
// registers its waiter once and keeps it, so a grant between its check and
// its wait is not lost.
//
// The reader does not wait for credit before it reads: what it has read and
// not yet sent is parked here, and the grant that gives it credit queues it
// on the channel's writer at once, so the peer's window update does not wait
// for the reader to wake first. Every frame still costs charge(len) of the
// credit taken when it is queued, carries at most min(credit, READ_CHUNK)
// bytes, and the parked bytes leave in the order they were read.
class SendWindow {
 public:
  explicit SendWindow(std::uint32_t credit) : credit_(credit) {}
  void grant(std::uint32_t add);
  std::uint32_t credit() const;
  vexo_common::Notify::Waiter watch(const boost::asio::any_io_executor& executor) {
    return granted_.register_waiter(executor);
  }

  // Where the parked bytes of channel `id` go; release drops the writer and
  // whatever is still parked.
  void attach(std::int32_t id, std::shared_ptr<ChannelWriter> writer);
  void release();
  void park(std::string bytes);
  std::size_t parked() const;
  // Queues what the credit allows of the parked bytes without waiting. A
  // message the writer has no room for is handed back: the caller sends it,
  // waiting, then calls resume(); nothing parked goes out before that.
  std::optional<jqb::Message> drain();
  void resume();

 private:
  std::optional<jqb::Message> drain_locked(bool hand_back);

  mutable std::mutex mu_;
  std::uint32_t credit_;
  vexo_common::Notify granted_;
  std::int32_t id_ = 0;
  std::shared_ptr<ChannelWriter> writer_;
  std::deque<std::string> parked_;
  std::size_t parked_bytes_ = 0;
  bool handed_back_ = false;
};

// A stop that any thread requests once (close) and every task can wait for
// (ready). A task that waits on one waiter for another source links that
// waiter to it, so the stop rings it too and the task needs no select.
using StopSignal = vexo_common::Channel<std::monostate>;

// A channel's receive accounting.
struct RecvWindow {
  explicit RecvWindow(std::uint32_t allowance) : allowance(allowance) {}
  std::mutex mu;
  std::uint32_t allowance;
  std::uint32_t consumed = 0;
  // Lowers the allowance by the chunk's charge; false when it would overrun.
  bool take(std::uint64_t len);
  // Counts written bytes; the window update to send, if one is due.
  std::optional<std::uint32_t> consume(std::uint64_t len);

  // The peer overran the window: the running channel stops at once, even
  // while its writer waits for a local socket that takes nothing (the
  // Violation queued behind the chunks it still holds would never be
  // reached), and ends with Close to the peer.
  void mark_overrun();
  bool overrun();
  // The running channel's stop, closed by mark_overrun (at once when the
  // overrun came before).
  void stop_on_overrun(std::shared_ptr<StopSignal> stop);

 private:
  bool overrun_ = false;
  std::shared_ptr<StopSignal> stop_;
};

// An item of a channel's event queue: a received chunk, the peer's Close
// (or refusal), or the peer's overrun of its window.
struct ChannelEvent {
  enum class Kind { Data, Close, Violation };
  Kind kind = Kind::Data;
  std::shared_ptr<const std::string> bytes;  // Data only
  // Data only: the leading bytes of the chunk already written to the local
  // socket (the chunk is still consumed whole).
  std::size_t written = 0;
  static ChannelEvent data(std::shared_ptr<const std::string> b, std::size_t written = 0) {
    return {Kind::Data, std::move(b), written};
  }
  static ChannelEvent close() { return {Kind::Close, nullptr}; }
  static ChannelEvent violation() { return {Kind::Violation, nullptr}; }
};
using EventQueue = vexo_common::Channel<ChannelEvent>;

// The dispatcher's end of a channel's event queue: dropping it closes the
// queue, so the channel's writer sees the tunnel gone.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
  ~EventSender() {
    if (q_) q_->close();
  }
  EventSender(EventSender&& o) noexcept = default;
  EventSender& operator=(EventSender&&) = delete;
  EventSender(const EventSender&) = delete;
  // False when the channel's writer has ended (the queue is closed).
  bool push(ChannelEvent e) { return q_->send(std::move(e)) != vexo_common::SendResult::Closed; }
  bool closed() const { return q_->closed(); }

 private:
  std::shared_ptr<EventQueue> q_;
};

// The local socket of a channel whose dispatcher and local writer run on one
// strand: while the writer waits with nothing in hand, a received chunk is
// written to the socket in the dispatcher itself and its window update sent
// at once, without a trip through the writer's wake-up. What the socket does
// not take at once goes to the writer, which then owns the socket's writes
// again until it waits empty-handed. Touched on that strand only.
struct InlineSink {
  std::shared_ptr<boost::asio::ip::tcp::socket> sock;  // set while the writer runs
  bool idle = false;  // the writer waits on an empty queue with nothing in hand
};

struct ChannelEntry {
  EventSender events;
  std::shared_ptr<SendWindow> send;
  std::shared_ptr<RecvWindow> recv;
  bool open_confirmed = false;  // the controller's: a successful Opened came
  std::shared_ptr<InlineSink> sink;  // see InlineSink
};
using ChannelTable = std::map<std::int32_t, ChannelEntry>;

// Where a channel's messages go: the tunnel's queues on the controlling
// side, the connection's outgoing queue on the controlled side.
class ChannelWriter {
 public:
  virtual ~ChannelWriter() = default;
  // Open, Opened, Data and Close; may wait for room.
  virtual vexo_common::Task<vexo_common::Status> send(jqb::Message msg) = 0;
  // Window updates; never waits.
  virtual vexo_common::Status push_update(jqb::Message msg) = 0;
  // As send, without waiting: false, and `msg` untouched, when the message
  // would have to wait for room or the writer is gone.
  virtual bool try_send(jqb::Message& msg) = 0;
};

enum class ChannelEnd { LocalEof, PeerClosed, Violation, Cancelled, TunnelGone };
const char* channel_end_name(ChannelEnd end);

// The messages of the protocol.
jqb::Message data_message(std::int32_t id, std::string bytes);
jqb::Message close_message(std::int32_t id);
jqb::Message opened_message(std::int32_t id, bool success, const std::string& message);
jqb::Message window_update_message(std::int32_t id, std::uint32_t add);

// The receiving side of a Data message (both sides alike): lowers the
// allowance and queues the chunk, or removes an overrunning channel and
// tells it so.
// The chunk moves out of `data` into the queue. A channel with an idle
// InlineSink gets its chunk written at once, its window update through
// `writer` (on the dispatcher's strand only; see InlineSink).
void receive_data(ChannelTable& table, jqb::PortForwardData& data, const char* log_target,
                  ChannelWriter* writer = nullptr);
// The same for a chunk read in place (`bytes` lives only for the call; what
// the channel keeps is copied) or, with `owned` (whose text is `bytes`),
// moved out of its message.
void receive_data(ChannelTable& table, std::int32_t id, std::string_view bytes, std::string* owned,
                  const char* log_target, ChannelWriter* writer = nullptr);

// Runs one channel until both directions have ended; sends Close unless the
// peer closed, the tunnel is gone, or only stops ended it. `sink`, when
// given, is the channel's entry's InlineSink: the dispatcher must then run on
// the strand the channel runs on.
vexo_common::Task<void> handle_channel(boost::asio::ip::tcp::socket socket, std::string initial, std::int32_t id,
                                       std::shared_ptr<ChannelWriter> writer, std::shared_ptr<StopSignal> tunnel_stop,
                                       std::shared_ptr<SendWindow> send, std::shared_ptr<RecvWindow> recv,
                                       std::shared_ptr<EventQueue> events,
                                       std::vector<std::shared_ptr<const std::string>> early,
                                       std::shared_ptr<InlineSink> sink = nullptr);

}  // namespace port_forward_mux
