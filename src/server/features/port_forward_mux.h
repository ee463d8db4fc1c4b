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

namespace server::port_forward_mux {
class HostTunnel;
}

namespace server::connection {

class PortForwardMuxFeature final : public ConnectionFeature {
 public:
  // `control` is the connection's control permissions, which decide whether
  // tunnels stay allowed.
  PortForwardMuxFeature(FeatureHost& host, std::optional<jqb::ControlPermissions> control);

  // Starts the tunnel of a multiplexed login for `target`.
  void start(const std::string& target, bool is_rdp);
  bool active() const { return static_cast<bool>(tunnel_); }
  // One data chunk of channel `channel_id`; only while active.
  void on_data(std::int32_t channel_id, std::string_view bytes);

  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // Ends every channel.
  void on_close() override;

 private:
  FeatureHost& host_;
  std::optional<jqb::ControlPermissions> control_;
  std::shared_ptr<port_forward_mux::HostTunnel> tunnel_;
};

}  // namespace server::connection
