// The multiplexed port forward of a host connection: the tunnel is made at
// the login, takes the peer's channel messages (and, through `on_data`, the
// data chunks the connection peeks out of its frames) and ends with the
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/features/feature.h"
#include "server/services/peer_tunnels.h"

namespace server::features {

class HostTunnel;

// What the port forward asks of its connection beyond a feature's share.
class PortForwardMuxHost : public virtual FeatureHost {
 public:
  // Whether the peer may open tunnels now (asked at each channel's open).
  virtual bool tunnel_allowed() const = 0;
  // A place among the peer's tunnels for one more channel; none when the
  // peer holds as many as it may.
  virtual std::optional<PeerTunnels::Slot> take_tunnel_slot() = 0;
};

class PortForwardMuxFeature final : public ConnectionFeature {
 public:
  explicit PortForwardMuxFeature(PortForwardMuxHost& host);

  // Starts the tunnel of a multiplexed login for `target`.
  void start(const std::string& target, bool is_rdp);
  bool active() const { return static_cast<bool>(tunnel_); }
  // One data chunk of channel `channel_id`; only while active.
  void on_data(std::int32_t channel_id, std::string_view bytes);

  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // Ends every channel.
  void on_close() override;

 private:
  PortForwardMuxHost& host_;
  std::shared_ptr<HostTunnel> tunnel_;
};

}  // namespace server::features
