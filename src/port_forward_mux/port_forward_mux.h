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

// A channel's send credit; a grant wakes the waiting reader (one stored
// wake-up, so a grant between the reader's check and its wait is not lost).
class SendWindow {
 public:
  explicit SendWindow(std::uint32_t credit) : credit_(credit) {}
  void grant(std::uint32_t add);
  // Takes min(credit, READ_CHUNK) when the credit is at least MIN_CHARGE.
  std::optional<std::uint32_t> try_take();
  std::uint32_t credit() const;
  vexo_common::Channel<bool>& wake() { return wake_; }

 private:
  mutable std::mutex mu_;
  std::uint32_t credit_;
  vexo_common::Channel<bool> wake_{1};
};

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
};

// An item of a channel's event queue: a received chunk, the peer's Close
// (or refusal), or the peer's overrun of its window.
struct ChannelEvent {
  enum class Kind { Data, Close, Violation };
  Kind kind = Kind::Data;
  std::shared_ptr<const std::string> bytes;  // Data only
  static ChannelEvent data(std::shared_ptr<const std::string> b) { return {Kind::Data, std::move(b)}; }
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

struct ChannelEntry {
  EventSender events;
  std::shared_ptr<SendWindow> send;
  std::shared_ptr<RecvWindow> recv;
  bool open_confirmed = false;  // the controller's: a successful Opened came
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
};

// A stop that any thread fires once and every task can wait for.
class StopSignal {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  vexo_common::Task<void> wait();

 private:
  std::atomic<bool> fired_{false};
  vexo_common::Notify notify_;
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
// The chunk moves out of `data` into the queue.
void receive_data(ChannelTable& table, jqb::PortForwardData& data, const char* log_target);

// Runs one channel until both directions have ended; sends Close unless the
// peer closed, the tunnel is gone, or only stops ended it.
vexo_common::Task<void> handle_channel(boost::asio::ip::tcp::socket socket, std::string initial, std::int32_t id,
                                       std::shared_ptr<ChannelWriter> writer, std::shared_ptr<StopSignal> tunnel_stop,
                                       std::shared_ptr<SendWindow> send, std::shared_ptr<RecvWindow> recv,
                                       std::shared_ptr<EventQueue> events,
                                       std::vector<std::shared_ptr<const std::string>> early);

}  // namespace port_forward_mux
