#include "models/settings_calls_bridge.h"

#include "models/bridge_call.h"

namespace app::models {

Task<void> BridgeSettingsCalls::mainSetLocalOption(const std::string& key, const std::string& value) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainSetLocalOption(key, value, cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetVersion() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetVersion(cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetBuildDate() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetBuildDate(cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetFingerprint() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetFingerprint(cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetLangs() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetLangs(cb); });
}

Task<void> BridgeSettingsCalls::mainChangeLanguage(const std::string& lang) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainChangeLanguage(lang, cb); });
}

Result<std::string> BridgeSettingsCalls::mainGetUserDefaultOption(const std::string& key) {
  return bridge_call::sync([&] { return ffi_.ffiBind().mainGetUserDefaultOption(key); });
}

Task<void> BridgeSettingsCalls::mainSetUserDefaultOption(const std::string& key, const std::string& value) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainSetUserDefaultOption(key, value, cb); });
}

Result<std::string> BridgeSettingsCalls::mainSupportedHwdecodings() {
  return bridge_call::sync([&] { return ffi_.ffiBind().mainSupportedHwdecodings(); });
}

}  // namespace app::models
