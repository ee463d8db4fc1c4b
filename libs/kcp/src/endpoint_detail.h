// The shared state behind a KcpEndpoint and its connections (internal).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kcp/endpoint_rules.h"
#include "kcp/ikcp.h"
#include "kcp/packet_def.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"
#include "vexo_common/notify.h"

namespace kcp::detail {

// Writes at most one record per call site every 5 s, prefixed "[x<n>] " with
// the number of occurrences since the last record.
class LimitedLog {
 public:
  void write(vexo_common::log::Level level, std::string_view message);

 private:
  std::mutex mu_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct StateRecord {
  vexo_common::Instant last_packet;
  std::shared_ptr<vexo_common::Notify> changed;
  std::shared_ptr<const Bytes> conn_data;
  std::uint32_t resends = 0;
  KcpFsm fsm = KcpFsm::Closed;
};

// The context the output hook gets from the control block.
struct OutputContext {
  IKCPCB* kcb = nullptr;
  std::uint32_t conv = 0;
  std::function<void(std::uint32_t conv, Bytes)> callback;
};

struct Connection {
  ConnId id;
  std::shared_ptr<vexo_common::Clock> clock;
  vexo_common::Instant created;
  std::weak_ptr<Shared> endpoint;

  std::mutex mu;  // guards kcb; held around single protocol calls only
  IKCPCB* kcb = nullptr;
  OutputContext ctx;

  vexo_common::Notify update_sig, recv_sig, send_sig, close_sig;
  std::atomic<bool> recv_wake{false}, send_wake{false}, peer_closed{false};
  std::atomic<bool> close_raised{false}, aborted{false}, hard_stop{false};

  std::shared_ptr<vexo_common::Channel<Bytes>> outgoing = std::make_shared<vexo_common::Channel<Bytes>>(kByteQueueCapacity, vexo_common::Overflow::Refuse);
  std::shared_ptr<vexo_common::Channel<Bytes>> incoming = std::make_shared<vexo_common::Channel<Bytes>>(kByteQueueCapacity, vexo_common::Overflow::Refuse);
  bool sender_taken = false;
  std::atomic<bool> receiver_taken{false};

  ~Connection();
  // Milliseconds since creation, wrapping; 0 before it.
  std::uint32_t clock_ms() const;
  // Ends the tasks and closes the outgoing queue. With `keep_received` the
  // receive task first hands over what the control block already holds
  // (acknowledged data must reach the reader: the peer counts it as
  // delivered), then closes the incoming queue; without it (the endpoint is
  // gone) the incoming queue closes at once.
  void abort(bool keep_received = true);
  void raise_close();
};

struct Shared {
  std::shared_ptr<vexo_common::Clock> clock;
  mutable std::mutex mu;  // both maps and the SynReceived count
  std::unordered_map<ConnId, StateRecord, ConnIdHash> states;
  std::unordered_map<ConnId, std::shared_ptr<Connection>, ConnIdHash> conns;
  std::size_t syn_received = 0;
  std::atomic<std::uint32_t> conv{0};
  std::shared_ptr<vexo_common::Channel<KcpPacket>> input = std::make_shared<vexo_common::Channel<KcpPacket>>(kPacketQueueCapacity, vexo_common::Overflow::Refuse);
  std::shared_ptr<vexo_common::Channel<KcpPacket>> output = std::make_shared<vexo_common::Channel<KcpPacket>>(kPacketQueueCapacity, vexo_common::Overflow::Refuse);
  bool output_taken = false;
  bool input_taken = false;
  vexo_common::Channel<ConnId> accepts{kAcceptBacklog, vexo_common::Overflow::Refuse};
  ConfigFactory factory = default_config;
  std::optional<boost::asio::any_io_executor> ex;
  bool keepalive_parity = false;  // under mu
  // Connections that took input since the input task last ran dry (under mu).
  std::vector<std::shared_ptr<Connection>> touched;
  std::atomic<bool> stopped{false};
  vexo_common::Notify stop;

  // Under mu: changes a record's state, keeping the SynReceived count.
  void set_fsm(StateRecord& rec, KcpFsm fsm);
  // Under mu.
  void erase_state(std::unordered_map<ConnId, StateRecord, ConnIdHash>::iterator it);
  // Removes (and aborts) a connection; takes mu.
  void remove_conn(const ConnId& key);
  void offer(KcpPacket packet);
};

}  // namespace kcp::detail
