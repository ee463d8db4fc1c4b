#include "models/terminal_calls_bridge.h"

#include "models/bridge_call.h"

namespace app::models {

using namespace bridge_call;

namespace {

constexpr const char* kLogArea = "Terminal";

std::uint32_t dim(int v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

Task<void> BridgeTerminalCalls::sessionOpenTerminal(const std::string& s, int terminalId, int rows, int cols) {
  return asyncUnit(
      [&](auto done) { ffi_.ffiBind().sessionOpenTerminal(sessionId(s), terminalId, dim(rows), dim(cols), done); });
}
Task<void> BridgeTerminalCalls::sessionSendTerminalInput(const std::string& s, int terminalId,
                                                         const std::string& data) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSendTerminalInput(sessionId(s), terminalId, data, done); });
}
Task<void> BridgeTerminalCalls::sessionResizeTerminal(const std::string& s, int terminalId, int rows, int cols) {
  return asyncUnit(
      [&](auto done) { ffi_.ffiBind().sessionResizeTerminal(sessionId(s), terminalId, dim(rows), dim(cols), done); });
}
Task<void> BridgeTerminalCalls::sessionCloseTerminal(const std::string& s, int terminalId) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionCloseTerminal(sessionId(s), terminalId, done); });
}
std::string BridgeTerminalCalls::mainGetLocalOption(const std::string& key) {
  return orEmpty<std::string>(kLogArea, "mainGetLocalOption", [&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}
Task<void> BridgeTerminalCalls::mainSetLocalOption(const std::string& key, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainSetLocalOption(key, value, done); });
}
std::string BridgeTerminalCalls::mainGetPeerOptionSync(const std::string& peerId, const std::string& key) {
  return orEmpty<std::string>(kLogArea, "mainGetPeerOptionSync",
                              [&] { return ffi_.ffiBind().mainGetPeerOptionSync(peerId, key); });
}
bool BridgeTerminalCalls::sessionGetToggleOptionSync(const std::string& s, const std::string& key) {
  return orEmpty<bool>(kLogArea, "sessionGetToggleOptionSync",
                       [&] { return ffi_.ffiBind().sessionGetToggleOptionSync(sessionId(s), key); });
}
Task<void> BridgeTerminalCalls::sessionToggleOption(const std::string& s, const std::string& key) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionToggleOption(sessionId(s), key, done); });
}
bool BridgeTerminalCalls::isDisableSettings() {
  return orEmpty<bool>(kLogArea, "isDisableSettings", [&] { return ffi_.ffiBind().isDisableSettings(); });
}
bool BridgeTerminalCalls::mainIsOptionFixed(const std::string& key) {
  return orEmpty<bool>(kLogArea, "mainIsOptionFixed", [&] { return ffi_.ffiBind().mainIsOptionFixed(key); });
}
std::string BridgeTerminalCalls::mainGetPeerSync(const std::string& peerId) {
  return orEmpty<std::string>(kLogArea, "mainGetPeerSync", [&] { return ffi_.ffiBind().mainGetPeerSync(peerId); });
}
Task<void> BridgeTerminalCalls::sessionAddPortForward(const std::string& s, int localPort,
                                                      const std::string& remoteHost, int remotePort) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionAddPortForward(sessionId(s), localPort, remoteHost, remotePort, done);
  });
}
Task<void> BridgeTerminalCalls::sessionRemovePortForward(const std::string& s, int localPort) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionRemovePortForward(sessionId(s), localPort, done); });
}
Task<void> BridgeTerminalCalls::sessionNewRdp(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionNewRdp(sessionId(s), done); });
}

}  // namespace app::models
