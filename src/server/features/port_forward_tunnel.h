// The host's side of a multiplexed port-forward tunnel: the channel table of
// one connection, the checks on Open (permission, limit, target), the
// connection to the target with early data kept, and the dispatch of the
// peer's channel messages. Runs on the connection's task. Also the connect
// to a target that the plain tunnel shares.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port_forward_mux/port_forward_mux.h"
#include "server/services/peer_tunnels.h"
#include "server/services/service.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace server::features {

inline constexpr const char* TUNNEL_LOG_TARGET = "libnorvalis::server::port_forward_mux";
// The refusal of a tunnel or channel beyond the peer's MAX_TUNNELS_PER_PEER.
inline constexpr const char* TOO_MANY_TUNNELS = "Too many port forward tunnels";

// Resolves a port-forward target and connects to the first address that
// takes the connection; the resolver's or the last connect's error text.
// With a tunnel's `slot` (which must outlive the call), each socket is bound
// before its connect and the slot learns its local end: a connection into
// this host is then known for the peer's as soon as it is accepted.
vexo_common::Task<vexo_common::Result<boost::asio::ip::tcp::socket>> connect_target(
    std::string host, std::string port, server::PeerTunnels::Slot* slot = nullptr);

class HostTunnel {
 public:
  // `target` is the login's normalized target ("host:port"); `is_rdp` when
  // the login asked for the built-in RDP target.
  // `take_slot` gives each channel its place among the peer's tunnels (none
  // when the peer holds as many as it may).
  HostTunnel(std::string target, bool is_rdp, ConnHandle conn, std::function<bool()> tunnel_permission,
             std::function<std::optional<server::PeerTunnels::Slot>()> take_slot, std::uint64_t connect_limit_ms = 3000);
  ~HostTunnel();
  HostTunnel(const HostTunnel&) = delete;
  HostTunnel& operator=(const HostTunnel&) = delete;

  // Data chunks move on to their channel without a copy.
  vexo_common::Task<void> on_message(jqb::PortForwardChannel msg);
  // A data chunk read in place from its frame (see peek_port_forward_data).
  void on_data(std::int32_t channel_id, std::string_view bytes);
  // Ends every channel: the table is dropped and the tunnel stop fires.
  void stop();
  std::size_t channel_count() const { return table_.size(); }

 private:
  class ConnWriter;
  void on_open(const jqb::PortForwardOpen& open);

  std::string target_;
  bool is_rdp_;
  std::function<bool()> tunnel_permission_;
  std::function<std::optional<server::PeerTunnels::Slot>()> take_slot_;
  std::uint64_t connect_limit_ms_;
  std::shared_ptr<ConnWriter> writer_;
  std::shared_ptr<::port_forward_mux::StopSignal> stop_;
  ::port_forward_mux::ChannelTable table_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// The normalized text of a requested target: an empty host is "localhost",
// "RDP" with port 0 is "localhost:3389".
std::string normalized_target(const std::string& host, std::int32_t port);

}  // namespace server::features
