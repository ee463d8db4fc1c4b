// The terminal part of the host connection (see connection_terminal.cpp).
#pragma once

#include <string>

#include "message.pb.h"
#include "vexo_common/async_fwd.h"

namespace server::connection {

class Connection;

struct TerminalHooks {
  // Attaches the connection to its terminal service.
  static void start(Connection& c);
  // One terminal action of the peer; the answer goes back to the peer.
  static vexo_common::Task<bool> on_action(Connection& c, const jqb::TerminalAction& action);
  // A terminal_persistent option sent during the session.
  static void on_option(Connection& c, const jqb::OptionMessage& option);
  // Detaches the connection (a non-persistent service goes with it).
  static void stop(Connection& c);
};

}  // namespace server::connection
