// The terminal of a host connection: the attach to its terminal service once
// the terminal login is done, the peer's terminal actions and the persistent
// option, and the detach when the connection ends.
#pragma once

#include <memory>
#include <string>

#include "server/features/feature.h"
#include "server/services/service.h"

namespace server::features {

class TerminalFeature final : public ConnectionFeature {
 public:
  explicit TerminalFeature(FeatureHost& host) : host_(host) {}

  // The service the login asks for (a new one when empty) and whether it
  // outlives the session; the login fills them in.
  std::string service_id;
  bool persistent = false;

  // Attaches the connection to its terminal service.
  void start();
  bool attached() const { return static_cast<bool>(core_); }

  // A terminal action is answered to the peer; a terminal_persistent option
  // is applied and left to the other features (it is not taken).
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // Detaches the connection (a non-persistent service goes with it).
  void on_close() override;

 private:
  vexo_common::Task<bool> on_action(const jqb::TerminalAction& action);

  FeatureHost& host_;
  std::unique_ptr<CoreService> core_;  // forwards the terminal output
};

}  // namespace server::features
