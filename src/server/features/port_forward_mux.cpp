#include "server/features/port_forward_mux.h"

#include "server/connection/connection_policy.h"
#include "server/connection/port_forward_mux.h"
#include "vexo_common/log.h"

namespace server::connection {

PortForwardMuxFeature::PortForwardMuxFeature(FeatureHost& host, std::optional<jqb::ControlPermissions> control)
    : host_(host), control_(std::move(control)) {}

void PortForwardMuxFeature::start(const std::string& target, bool is_rdp) {
  tunnel_ = std::make_shared<port_forward_mux::HostTunnel>(
      target, is_rdp, host_.handle(), [control = control_] { return permission_enabled("enable-tunnel", control); });
}

void PortForwardMuxFeature::on_data(std::int32_t channel_id, std::string_view bytes) {
  if (tunnel_) tunnel_->on_data(channel_id, bytes);
}

vexo_common::Task<std::optional<bool>> PortForwardMuxFeature::on_message(jqb::Message& msg) {
  if (!msg.has_port_forward_channel()) co_return std::nullopt;
  if (!tunnel_) {
    NV_DEBUG(port_forward_mux::LOG_TARGET, "port forward channel frame on a non-multiplexed connection");
    co_return true;
  }
  auto tunnel = tunnel_;
  co_await tunnel->on_message(std::move(*msg.mutable_port_forward_channel()));
  co_return true;
}

void PortForwardMuxFeature::on_close() {
  if (tunnel_) tunnel_->stop();
  tunnel_.reset();
}

}  // namespace server::connection
