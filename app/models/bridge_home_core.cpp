#include "models/bridge_home_core.h"

#include <string>

#include "common/debug_print.h"

namespace app::models {

namespace {

// A failed read logs and answers the type's empty value (false, "").
template <class T>
T readOr(const char* what, Result<T> r) {
  if (r) return *r;
  debugPrint(std::string(what) + " failed: " + r.error());
  return {};
}

}  // namespace

bool BridgeHomeCore::isIncomingOnly() { return readOr("is_incoming_only", api_.isIncomingOnly()); }
bool BridgeHomeCore::isOutgoingOnly() { return readOr("is_outgoing_only", api_.isOutgoingOnly()); }
bool BridgeHomeCore::isDisableSettings() { return readOr("is_disable_settings", api_.isDisableSettings()); }
bool BridgeHomeCore::mainIsInstalled() { return readOr("main_is_installed", api_.mainIsInstalled()); }
bool BridgeHomeCore::mainCurrentIsWayland() {
  return readOr("main_current_is_wayland", api_.mainCurrentIsWayland());
}
bool BridgeHomeCore::mainIsLoginWayland() { return readOr("main_is_login_wayland", api_.mainIsLoginWayland()); }
bool BridgeHomeCore::mainIsOptionFixed(const std::string& key) {
  return readOr("main_is_option_fixed", api_.mainIsOptionFixed(key));
}
std::string BridgeHomeCore::mainGetBuildinOption(const std::string& key) {
  return readOr("main_get_buildin_option", api_.mainGetBuildinOption(key));
}
std::string BridgeHomeCore::mainGetCommonSync(const std::string& key) {
  return readOr("main_get_common_sync", api_.mainGetCommonSync(key));
}
Task<std::string> BridgeHomeCore::mainGetMyId() { return api_.mainGetMyId(); }
Task<std::string> BridgeHomeCore::mainGetTemporaryPassword() { return api_.mainGetTemporaryPassword(); }
Task<void> BridgeHomeCore::mainUpdateTemporaryPassword() { return api_.mainUpdateTemporaryPassword(); }
Task<std::string> BridgeHomeCore::mainGetError() { return api_.mainGetError(); }
Task<std::string> BridgeHomeCore::mainGetConnectStatus() { return api_.mainGetConnectStatus(); }
Task<bool> BridgeHomeCore::isPresetPassword() { return api_.isPresetPassword(); }

}  // namespace app::models
