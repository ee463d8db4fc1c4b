#include "models/terminal_calls_bridge.h"

#include "models/bridge_call.h"

namespace app::models {

namespace {

constexpr const char* kLogArea = "Terminal";

std::uint32_t dim(int v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

Task<void> BridgeTerminalCalls::sessionOpenTerminal(const std::string& s, int terminalId, int rows, int cols) {
  return api_.sessionOpenTerminal(s, terminalId, dim(rows), dim(cols));
}
Task<void> BridgeTerminalCalls::sessionSendTerminalInput(const std::string& s, int terminalId,
                                                         const std::string& data) {
  return api_.sessionSendTerminalInput(s, terminalId, data);
}
Task<void> BridgeTerminalCalls::sessionResizeTerminal(const std::string& s, int terminalId, int rows, int cols) {
  return api_.sessionResizeTerminal(s, terminalId, dim(rows), dim(cols));
}
Task<void> BridgeTerminalCalls::sessionCloseTerminal(const std::string& s, int terminalId) {
  return api_.sessionCloseTerminal(s, terminalId);
}
std::string BridgeTerminalCalls::mainGetLocalOption(const std::string& key) {
  return bridge_call::valueOrEmpty(kLogArea, "mainGetLocalOption", api_.mainGetLocalOption(key));
}
Task<void> BridgeTerminalCalls::mainSetLocalOption(const std::string& key, const std::string& value) {
  return api_.mainSetLocalOption(key, value);
}
std::string BridgeTerminalCalls::mainGetPeerOptionSync(const std::string& peerId, const std::string& key) {
  return bridge_call::valueOrEmpty(kLogArea, "mainGetPeerOptionSync", api_.mainGetPeerOptionSync(peerId, key));
}
bool BridgeTerminalCalls::sessionGetToggleOptionSync(const std::string& s, const std::string& key) {
  return bridge_call::valueOrEmpty(kLogArea, "sessionGetToggleOptionSync", api_.sessionGetToggleOptionSync(s, key));
}
Task<void> BridgeTerminalCalls::sessionToggleOption(const std::string& s, const std::string& key) {
  return api_.sessionToggleOption(s, key);
}
bool BridgeTerminalCalls::isDisableSettings() {
  return bridge_call::valueOrEmpty(kLogArea, "isDisableSettings", api_.isDisableSettings());
}
bool BridgeTerminalCalls::mainIsOptionFixed(const std::string& key) {
  return bridge_call::valueOrEmpty(kLogArea, "mainIsOptionFixed", api_.mainIsOptionFixed(key));
}
std::string BridgeTerminalCalls::mainGetPeerSync(const std::string& peerId) {
  return bridge_call::valueOrEmpty(kLogArea, "mainGetPeerSync", api_.mainGetPeerSync(peerId));
}
Task<void> BridgeTerminalCalls::sessionAddPortForward(const std::string& s, int localPort,
                                                      const std::string& remoteHost, int remotePort) {
  return api_.sessionAddPortForward(s, localPort, remoteHost, remotePort);
}
Task<void> BridgeTerminalCalls::sessionRemovePortForward(const std::string& s, int localPort) {
  return api_.sessionRemovePortForward(s, localPort);
}
Task<void> BridgeTerminalCalls::sessionNewRdp(const std::string& s) {
  return api_.sessionNewRdp(s);
}

}  // namespace app::models
