// The terminal and port-forward windows' core calls over the engine's
// binding. Reads that fail answer the empty value; asynchronous calls answer
// their failure in the Task.
#pragma once

#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "models/port_forward_model.h"
#include "models/terminal_model.h"

namespace app::models {

class BridgeTerminalCalls final : public TerminalCalls, public PortForwardCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeTerminalCalls(PlatformFFI& ffi) : api_(ffi) {}

  Task<void> sessionOpenTerminal(const std::string& sessionId, int terminalId, int rows, int cols) override;
  Task<void> sessionSendTerminalInput(const std::string& sessionId, int terminalId, const std::string& data) override;
  Task<void> sessionResizeTerminal(const std::string& sessionId, int terminalId, int rows, int cols) override;
  Task<void> sessionCloseTerminal(const std::string& sessionId, int terminalId) override;
  std::string mainGetLocalOption(const std::string& key) override;
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override;
  std::string mainGetPeerOptionSync(const std::string& peerId, const std::string& key) override;
  bool sessionGetToggleOptionSync(const std::string& sessionId, const std::string& key) override;
  Task<void> sessionToggleOption(const std::string& sessionId, const std::string& key) override;
  bool isDisableSettings() override;
  bool mainIsOptionFixed(const std::string& key) override;

  std::string mainGetPeerSync(const std::string& peerId) override;
  Task<void> sessionAddPortForward(const std::string& sessionId, int localPort, const std::string& remoteHost,
                                   int remotePort) override;
  Task<void> sessionRemovePortForward(const std::string& sessionId, int localPort) override;
  Task<void> sessionNewRdp(const std::string& sessionId) override;

 private:
  BridgeCoreApi api_;
};

}  // namespace app::models
