#include "server/features/port_forward_mux.h"

#include "server/features/port_forward_tunnel.h"
#include "vexo_common/log.h"

namespace server::features {

PortForwardMuxFeature::PortForwardMuxFeature(PortForwardMuxHost& host) : host_(host) {}

void PortForwardMuxFeature::start(const std::string& target, bool is_rdp) {
  // The tunnel lives in the feature and asks only while one of the peer's
  // messages is handled, so the host is there for each question.
  tunnel_ = std::make_shared<HostTunnel>(
      target, is_rdp, host_.handle(), [&host = host_] { return host.tunnel_allowed(); },
      [&host = host_] { return host.take_tunnel_slot(); });
}

void PortForwardMuxFeature::on_data(std::int32_t channel_id, std::string_view bytes) {
  if (tunnel_) tunnel_->on_data(channel_id, bytes);
}

vexo_common::Task<std::optional<bool>> PortForwardMuxFeature::on_message(jqb::Message& msg) {
  if (!msg.has_port_forward_channel()) co_return std::nullopt;
  if (!tunnel_) {
    NV_DEBUG(TUNNEL_LOG_TARGET, "port forward channel frame on a non-multiplexed connection");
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

}  // namespace server::features
