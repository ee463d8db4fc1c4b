// The host connection's multiplexed port forward: the tunnel is made at the
// login, takes the peer's channel messages and ends with the connection.
#include "server/connection.h"
#include "server/connection_port_forward_mux.h"
#include "server/port_forward_mux.h"
#include "vexo_common/log.h"

namespace server::connection {

bool PortForwardMuxHooks::start(Connection& c, const std::string& target, bool is_rdp) {
  auto control = c.control_permissions_;
  c.port_forward_mux_ = std::make_shared<port_forward_mux::HostTunnel>(
      target, is_rdp, c.handle(), [control] { return permission_enabled("enable-tunnel", control); });
  return true;
}

vexo_common::Task<bool> PortForwardMuxHooks::on_channel(Connection& c, jqb::PortForwardChannel msg) {
  if (!c.port_forward_mux_) {
    NV_DEBUG(port_forward_mux::LOG_TARGET, "port forward channel frame on a non-multiplexed connection");
    co_return true;
  }
  auto tunnel = c.port_forward_mux_;
  co_await tunnel->on_message(std::move(msg));
  co_return true;
}

void PortForwardMuxHooks::stop(Connection& c) {
  if (c.port_forward_mux_) c.port_forward_mux_->stop();
  c.port_forward_mux_.reset();
}

}  // namespace server::connection
