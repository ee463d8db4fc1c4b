// The multiplexed port-forward part of the host connection (see
// connection_port_forward_mux.cpp).
#pragma once

#include <string>

#include "message.pb.h"
#include "vexo_common/async_fwd.h"

namespace server::connection {

class Connection;

struct PortForwardMuxHooks {
  // Starts the tunnel of a multiplexed login for `target`; true.
  static bool start(Connection& c, const std::string& target, bool is_rdp);
  // One channel message of the peer.
  static vexo_common::Task<bool> on_channel(Connection& c, jqb::PortForwardChannel msg);
  // Ends every channel.
  static void stop(Connection& c);
};

}  // namespace server::connection
