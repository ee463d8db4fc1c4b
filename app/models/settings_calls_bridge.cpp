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

bool BridgeSettingsCalls::mainGetUseTextureRender() {
  return bridge_call::orEmpty<bool>("settings", "mainGetUseTextureRender",
                                    [&] { return ffi_.ffiBind().mainGetUseTextureRender(); });
}

bool BridgeSettingsCalls::mainHasHwcodec() {
  return bridge_call::orEmpty<bool>("settings", "mainHasHwcodec", [&] { return ffi_.ffiBind().mainHasHwcodec(); });
}

bool BridgeSettingsCalls::mainHasVram() {
  return bridge_call::orEmpty<bool>("settings", "mainHasVram", [&] { return ffi_.ffiBind().mainHasVram(); });
}

Task<void> BridgeSettingsCalls::mainCheckHwcodec() {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainCheckHwcodec(cb); });
}

Task<bool> BridgeSettingsCalls::mainSupportRemoveWallpaper() {
  return bridge_call::async<bool>([&](auto cb) { ffi_.ffiBind().mainSupportRemoveWallpaper(cb); });
}

Task<void> BridgeSettingsCalls::mainTestWallpaper(std::uint64_t seconds) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainTestWallpaper(seconds, cb); });
}

Result<std::string> BridgeSettingsCalls::mainVideoSaveDirectory(bool root) {
  return bridge_call::sync([&] { return ffi_.ffiBind().mainVideoSaveDirectory(root); });
}

Task<bool> BridgeSettingsCalls::mainIsUsingPublicServer() {
  return bridge_call::async<bool>([&](auto cb) { ffi_.ffiBind().mainIsUsingPublicServer(cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetOptions() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetOptions(cb); });
}

Task<std::vector<std::string>> BridgeSettingsCalls::mainGetSocks() {
  return bridge_call::async<std::vector<std::string>>([&](auto cb) { ffi_.ffiBind().mainGetSocks(cb); });
}

Task<void> BridgeSettingsCalls::mainSetSocks(const std::string& proxy, const std::string& username,
                                             const std::string& password) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainSetSocks(proxy, username, password, cb); });
}

Task<std::string> BridgeSettingsCalls::mainTestIfValidServer(const std::string& server, bool testWithProxy) {
  return bridge_call::async<std::string>(
      [&](auto cb) { ffi_.ffiBind().mainTestIfValidServer(server, testWithProxy, cb); });
}

std::size_t BridgeSettingsCalls::mainMaxEncryptLen() {
  // The core's own limit when it cannot be asked.
  const auto len = api_.mainMaxEncryptLen();
  return len ? static_cast<std::size_t>(*len) : 128;
}

std::string BridgeSettingsCalls::mainGetUnlockPin() {
  auto pin = api_.mainGetUnlockPin();
  return pin ? *pin : std::string();
}

std::string BridgeSettingsCalls::mainSetUnlockPin(const std::string& pin) {
  auto answer = api_.mainSetUnlockPin(pin);
  return answer ? *answer : answer.error();
}

Task<void> BridgeSettingsCalls::mainChangeId(const std::string& newId) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainChangeId(newId, cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetAsyncStatus() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetAsyncStatus(cb); });
}

bool BridgeSettingsCalls::mainHasValid2FaSync() {
  return bridge_call::orEmpty<bool>("settings", "mainHasValid2FaSync", [&] { return ffi_.ffiBind().mainHasValid2FaSync(); });
}

Task<std::string> BridgeSettingsCalls::mainGenerate2Fa() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGenerate2Fa(cb); });
}

Task<bool> BridgeSettingsCalls::mainVerify2Fa(const std::string& code) {
  return bridge_call::async<bool>([&](auto cb) { ffi_.ffiBind().mainVerify2Fa(code, cb); });
}

Task<std::string> BridgeSettingsCalls::mainGetTrustedDevices() {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetTrustedDevices(cb); });
}

Task<void> BridgeSettingsCalls::mainRenewTrustedDevices(const std::string& json) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainRenewTrustedDevices(json, cb); });
}

Task<void> BridgeSettingsCalls::mainRemoveTrustedDevices(const std::string& json) {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainRemoveTrustedDevices(json, cb); });
}

Task<void> BridgeSettingsCalls::mainClearTrustedDevices() {
  return bridge_call::asyncUnit([&](auto cb) { ffi_.ffiBind().mainClearTrustedDevices(cb); });
}

bool BridgeSettingsCalls::mainHasValidBotSync() {
  return bridge_call::orEmpty<bool>("settings", "mainHasValidBotSync", [&] { return ffi_.ffiBind().mainHasValidBotSync(); });
}

Task<std::string> BridgeSettingsCalls::mainVerifyBot(const std::string& token) {
  return bridge_call::async<std::string>([&](auto cb) { ffi_.ffiBind().mainVerifyBot(token, cb); });
}

}  // namespace app::models
