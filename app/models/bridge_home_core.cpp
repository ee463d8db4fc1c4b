#include "models/bridge_home_core.h"

#include <string>
#include <utility>

#include "common/debug_print.h"
#include "models/bridge_call.h"

namespace app::models {

namespace {

// A failed read logs and answers the type's empty value (false, "").
template <class F>
auto readOr(const char* what, F&& f) -> decltype(f()) {
  auto r = bridge_call::sync(std::forward<F>(f));
  if (r) return *r;
  debugPrint(std::string(what) + " failed: " + r.error());
  return {};
}

}  // namespace

bool BridgeHomeCore::isIncomingOnly() {
  return readOr("is_incoming_only", [&] { return ffi_.ffiBind().isIncomingOnly(); });
}
bool BridgeHomeCore::isOutgoingOnly() {
  return readOr("is_outgoing_only", [&] { return ffi_.ffiBind().isOutgoingOnly(); });
}
bool BridgeHomeCore::isDisableSettings() {
  return readOr("is_disable_settings", [&] { return ffi_.ffiBind().isDisableSettings(); });
}
bool BridgeHomeCore::mainIsInstalled() {
  return readOr("main_is_installed", [&] { return ffi_.ffiBind().mainIsInstalled(); });
}
bool BridgeHomeCore::mainCurrentIsWayland() {
  return readOr("main_current_is_wayland", [&] { return ffi_.ffiBind().mainCurrentIsWayland(); });
}
bool BridgeHomeCore::mainIsLoginWayland() {
  return readOr("main_is_login_wayland", [&] { return ffi_.ffiBind().mainIsLoginWayland(); });
}
bool BridgeHomeCore::mainIsOptionFixed(const std::string& key) {
  return readOr("main_is_option_fixed", [&] { return ffi_.ffiBind().mainIsOptionFixed(key); });
}
std::string BridgeHomeCore::mainGetBuildinOption(const std::string& key) {
  return readOr("main_get_buildin_option", [&] { return ffi_.ffiBind().mainGetBuildinOption(key); });
}
std::string BridgeHomeCore::mainGetCommonSync(const std::string& key) {
  return readOr("main_get_common_sync", [&] { return ffi_.ffiBind().mainGetCommonSync(key); });
}
Task<std::string> BridgeHomeCore::mainGetMyId() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetMyId(cb); });
}
Task<std::string> BridgeHomeCore::mainGetTemporaryPassword() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetTemporaryPassword(cb); });
}
Task<void> BridgeHomeCore::mainUpdateTemporaryPassword() {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainUpdateTemporaryPassword(cb); });
}
Task<std::string> BridgeHomeCore::mainGetError() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetError(cb); });
}
Task<std::string> BridgeHomeCore::mainGetConnectStatus() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetConnectStatus(cb); });
}
Task<bool> BridgeHomeCore::isPresetPassword() {
  return bridge_call::async<bool>([&](auto cb) { ffi_.ffiBind().isPresetPassword(cb); });
}

}  // namespace app::models
