// The controlling side of a multiplexed port-forward tunnel: one peer session
// that carries every TCP connection of one local listener as a channel. The
// shared `MuxTunnel` record, the open call that makes a channel of an
// accepted connection, and the tunnel loop, the one task that sends what the
// channels queue, reads and dispatches the peer's messages, tells the user
// about refused channels and ends the tunnel with everything hanging from it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/core/session.h"
#include "port_forward_mux/port_forward_mux.h"
#include "vexo_common/clock.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client::port_forward_tunnel {

// The channel protocol these pumps speak.
using namespace ::port_forward_mux;


inline constexpr const char* TUNNEL_LOG_TARGET = "libnorvalis::port_forward_mux::tunnel";

inline constexpr std::uint64_t TUNNEL_READ_TIMEOUT = 18000;  // ms
inline constexpr std::uint64_t CLOSE_REASON_TIMEOUT = 30;    // ms
inline constexpr std::uint64_t CLOSE_LINGER = 30;            // ms
inline constexpr std::chrono::seconds NOTICE_QUIET_PERIOD{10};
inline constexpr std::size_t DATA_QUEUE_CAPACITY = 128;

class MuxTunnel;

// What the listener knows about its tunnel.
enum class TunnelSlotKind : std::uint8_t { Empty = 0, Ready = 1, Legacy = 2, Failed = 3 };
struct TunnelSlot {
  TunnelSlotKind kind = TunnelSlotKind::Empty;
  std::shared_ptr<MuxTunnel> tunnel;  // Ready only
};

// The listener's tunnel slot, written by the tunnel set-up and the tunnel
// loop, read by the listener at each accepted connection.
class SlotCell {
 public:
  TunnelSlot get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  TunnelSlotKind kind() const {
    std::lock_guard lk(mu_);
    return value_.kind;
  }
  // Replaces the value; a Ready value's hold on its tunnel goes with it.
  void set(TunnelSlot v) {
    TunnelSlot old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(value_, std::move(v));
    }
  }

 private:
  mutable std::mutex mu_;
  TunnelSlot value_;
};

// The listener's close signal. The listener holds its only sender
// (`CloseSender`) for its whole life; when the sender goes, a running tunnel
// ends.
class CloseSignal {
 public:
  void drop() {
    dropped_.store(true);
    notify_.notify_waiters();
  }
  bool dropped() const { return dropped_.load(); }
  vexo_common::Notify& notify() { return notify_; }

 private:
  std::atomic<bool> dropped_{false};
  vexo_common::Notify notify_;
};
class CloseSender {
 public:
  CloseSender() : signal_(std::make_shared<CloseSignal>()) {}
  ~CloseSender() {
    if (signal_) signal_->drop();
  }
  CloseSender(CloseSender&&) noexcept = default;
  CloseSender& operator=(CloseSender&&) = delete;
  CloseSender(const CloseSender&) = delete;
  const std::shared_ptr<CloseSignal>& signal() const { return signal_; }

 private:
  std::shared_ptr<CloseSignal> signal_;
};

// The tunnel's two outgoing queues, drained by the tunnel loop alone: a
// bounded one for Open, Data and Close (a full queue makes the channels
// wait) and an unbounded one for window updates.
class TunnelWriter final : public ChannelWriter {
 public:
  vexo_common::Task<vexo_common::Status> send(jqb::Message msg) override;
  vexo_common::Status push_update(jqb::Message msg) override;
  bool try_send(jqb::Message& msg) override;

  // The loop's side.
  std::optional<jqb::Message> pop_control();
  std::optional<jqb::Message> pop_data();
  vexo_common::Notify& items() { return items_; }
  // Refuses later messages and drops the waiting ones.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<jqb::Message> data_, control_;
  bool closed_ = false;
  vexo_common::Notify items_;  // something was queued, or the queues closed
  vexo_common::Notify space_;  // the data queue has room, or closed
};

// The shared record of one tunnel; held by the loop, the listener's slot
// while Ready and every channel task.
class MuxTunnel {
 public:
  explicit MuxTunnel(std::shared_ptr<vexo_common::Clock> clock) : clock(std::move(clock)) {}

  // The strand of the tunnel loop, on which every channel runs too: the
  // loop writes a channel's chunks to its local socket itself (InlineSink).
  boost::asio::any_io_executor strand;
  const std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  const std::shared_ptr<TunnelWriter> writer = std::make_shared<TunnelWriter>();
  std::mutex table_mu;
  ChannelTable table;
  std::mutex notices_mu;
  std::unordered_map<std::string, vexo_common::Instant> notices;  // refusal text -> last seen
  std::atomic<std::int32_t> next_id{1};
  const std::shared_ptr<vexo_common::Clock> clock;

  // Live channels (entries of the table).
  std::size_t channel_count() {
    std::lock_guard lk(table_mu);
    return table.size();
  }
};

struct TunnelOptions {
  // The clock of the refusal notices' quiet period.
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
  std::uint64_t read_timeout_ms = TUNNEL_READ_TIMEOUT;
  // The peer stream runs over a KCP leg: the peer is told "kcp" when the
  // listener ends the tunnel.
  bool over_kcp = false;
};

// Starts the tunnel on a freshly logged-in peer stream: sets the slot Ready
// and spawns the tunnel loop on `ex`. Returns the tunnel, on which the caller
// opens the channel of the connection that made it connect.
std::shared_ptr<MuxTunnel> start_tunnel(const boost::asio::any_io_executor& ex, vexo_common::stream::Stream stream,
                                        client::Session session, std::shared_ptr<SlotCell> slot,
                                        std::shared_ptr<CloseSignal> close_signal, TunnelOptions options = {});

// Makes a channel of an accepted local connection: queues its Open and runs
// it on the connection's executor. Takes over the connection and the initial
// bytes; on an error both are dropped, so the connection closes.
vexo_common::Status open_channel(const std::shared_ptr<MuxTunnel>& tunnel, const std::string& host,
                                 std::int32_t port, boost::asio::ip::tcp::socket local, std::string initial);

}  // namespace client::port_forward_tunnel
