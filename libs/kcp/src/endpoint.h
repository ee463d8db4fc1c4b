// Reliable byte-stream connections over one datagram path. The endpoint owns
// no socket: the caller moves packets between the socket and the endpoint's
// input and output queues, one packet per datagram.
//
//   KcpEndpoint ep;                      // optionally ep.set_config_factory(...)
//   ep.run(executor);
//   auto in = ep.input_sender();         // the socket loop pushes datagrams here
//   auto out = ep.take_output_receiver();// ... and sends what comes out here
//   auto r = co_await ep.connect(3s, payload);   // or co_await ep.accept()
//   auto stream = KcpStream::open(ep, *r.id);
//
// The handshake uses the header flags: SYN -> SYN|ACK -> ACK|DATA; FIN closes
// one side, RST refuses, PING/PONG keep a connection alive. A state record per
// key is dropped after 60 s of silence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "vexo_common/notify.h"

namespace kcp {

struct ConnectResult {
  std::optional<ConnId> id;
  KcpError error;
  explicit operator bool() const { return id.has_value(); }
};

class KcpEndpoint;
class KcpStream;

namespace detail {
struct Shared;
struct Connection;
}  // namespace detail

class KcpEndpoint {
 public:
  explicit KcpEndpoint(std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());
  ~KcpEndpoint();
  KcpEndpoint(const KcpEndpoint&) = delete;
  KcpEndpoint& operator=(const KcpEndpoint&) = delete;

  void set_config_factory(ConfigFactory factory);
  std::shared_ptr<vexo_common::Channel<KcpPacket>> input_sender() const;
  // Once; later calls give nullptr.
  std::shared_ptr<vexo_common::Channel<KcpPacket>> take_output_receiver();
  // Starts the input, keep-alive and reaper tasks on `ex`; once.
  void run(const boost::asio::any_io_executor& ex);

  vexo_common::Task<ConnectResult> connect(std::chrono::milliseconds timeout, Bytes payload);
  vexo_common::Task<ConnectResult> accept();

  // The steps of the tasks, callable one at a time (tests drive them on a
  // manual clock). handle_packet returns the replies the input task sends.
  std::vector<KcpPacket> handle_packet(const KcpPacket& packet);
  void keepalive_pass();
  void reaper_pass();

  // Introspection.
  std::optional<KcpFsm> state_of(const ConnId& key) const;
  // Reads when the last packet of the connection came in (keep-alives
  // included); it reads none once the endpoint is gone or has no record of
  // the connection. It may outlive the endpoint and runs on any thread.
  std::function<std::optional<vexo_common::Instant>()> last_packet_reader(const ConnId& key) const;
  std::size_t state_count() const;
  bool has_connection(const ConnId& key) const;
  std::size_t accept_backlog() const;
  std::uint32_t resends_of(const ConnId& key) const;
  void set_next_conv(std::uint32_t conv);
  // The connection's control block parameters (under its lock), for tests.
  std::optional<IKCPCB> control_block_snapshot(const ConnId& key) const;

 private:
  friend class KcpStream;
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace kcp
