#include "models/toolbar_calls_bridge.h"

#include <utility>

#include "common/debug_print.h"
#include "models/bridge_call.h"

namespace app::models {

namespace {

// Fired, not awaited: a failure is logged.
void fire(const std::string& what, Task<void> call) {
  call.then([what](const Status& r) {
    if (!r) debugPrint("[Toolbar] " + what + " failed: " + r.error());
  });
}

// A read whose failure counts as the empty value, logged.
template <class T>
T readOr(const char* what, Result<T> r) {
  return bridge_call::valueOrEmpty("Toolbar", what, std::move(r));
}

}  // namespace

std::string BridgeToolbarCalls::mainGetLocalOption(const std::string& key) {
  return readOr("mainGetLocalOption", api_.mainGetLocalOption(key));
}
void BridgeToolbarCalls::mainSetLocalOption(const std::string& key, const std::string& value) {
  fire("mainSetLocalOption " + key, api_.mainSetLocalOption(key, value));
}
std::string BridgeToolbarCalls::getLocalUiOption(const std::string& key) {
  return readOr("getLocalUiOption", api_.getLocalUiOption(key));
}
void BridgeToolbarCalls::setLocalUiOption(const std::string& key, const std::string& value) {
  fire("setLocalUiOption " + key, api_.setLocalUiOption(key, value));
}
std::string BridgeToolbarCalls::mainGetUserDefaultOption(const std::string& key) {
  return readOr("mainGetUserDefaultOption", api_.mainGetUserDefaultOption(key));
}
bool BridgeToolbarCalls::mainCurrentIsWayland() {
  return readOr("mainCurrentIsWayland", api_.mainCurrentIsWayland());
}
std::string BridgeToolbarCalls::mainGetMainDisplay() {
  return readOr("mainGetMainDisplay", api_.mainGetMainDisplay());
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetOption(const std::string& s, const std::string& key) {
  return api_.sessionGetOption(s, key);
}
void BridgeToolbarCalls::sessionPeerOption(const std::string& s, const std::string& name, const std::string& value) {
  fire("sessionPeerOption " + name, api_.sessionPeerOption(s, name, value));
}
Task<std::optional<bool>> BridgeToolbarCalls::sessionGetToggleOption(const std::string& s, const std::string& key) {
  return api_.sessionGetToggleOption(s, key);
}
bool BridgeToolbarCalls::sessionGetToggleOptionSync(const std::string& s, const std::string& key) {
  return readOr("sessionGetToggleOptionSync", api_.sessionGetToggleOptionSync(s, key));
}
Task<void> BridgeToolbarCalls::sessionToggleOption(const std::string& s, const std::string& key) {
  return api_.sessionToggleOption(s, key);
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetViewStyle(const std::string& s) {
  return api_.sessionGetViewStyle(s);
}
Task<void> BridgeToolbarCalls::sessionSetViewStyle(const std::string& s, const std::string& value) {
  return api_.sessionSetViewStyle(s, value);
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetUiOption(const std::string& s, const std::string& k) {
  return api_.sessionGetUiOption(s, k);
}
Task<void> BridgeToolbarCalls::sessionSetUiOption(const std::string& s, const std::string& k, const std::string& v) {
  return api_.sessionSetUiOption(s, k, v);
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetKeyboardMode(const std::string& s) {
  return api_.sessionGetKeyboardMode(s);
}
Task<void> BridgeToolbarCalls::sessionSetKeyboardMode(const std::string& s, const std::string& mode) {
  return api_.sessionSetKeyboardMode(s, mode);
}
bool BridgeToolbarCalls::sessionIsKeyboardModeSupported(const std::string& s, const std::string& mode) {
  return readOr("sessionIsKeyboardModeSupported", api_.sessionIsKeyboardModeSupported(s, mode));
}
Task<void> BridgeToolbarCalls::sessionSwitchDisplay(const std::string& s, const std::vector<std::int32_t>& displays) {
  return api_.sessionSwitchDisplay(true, s, displays);
}
Task<void> BridgeToolbarCalls::sessionChangeResolution(const std::string& s, std::int32_t display, std::int32_t width,
                                                       std::int32_t height) {
  return api_.sessionChangeResolution(s, display, width, height);
}
void BridgeToolbarCalls::sessionCtrlAltDel(const std::string& s) {
  fire("sessionCtrlAltDel", api_.sessionCtrlAltDel(s));
}
void BridgeToolbarCalls::sessionLockScreen(const std::string& s) {
  fire("sessionLockScreen", api_.sessionLockScreen(s));
}
void BridgeToolbarCalls::sessionRefresh(const std::string& s, std::int64_t display) {
  fire("sessionRefresh", api_.sessionRefresh(s, static_cast<std::uint64_t>(display)));
}

void BridgeToolbarCalls::sessionTakeScreenshot(const std::string& s, std::int64_t display) {
  fire("sessionTakeScreenshot", api_.sessionTakeScreenshot(s, static_cast<std::uint64_t>(display)));
}
void BridgeToolbarCalls::sessionRestartRemoteDevice(const std::string& s) {
  fire("sessionRestartRemoteDevice", api_.sessionRestartRemoteDevice(s));
}
void BridgeToolbarCalls::sessionInputOsPassword(const std::string& s, const std::string& password) {
  fire("sessionInputOsPassword", api_.sessionInputOsPassword(s, password));
}
std::string BridgeToolbarCalls::sessionGetCommonSync(const std::string& s, const std::string& key) {
  return readOr("sessionGetCommonSync", api_.sessionGetCommonSync(s, key, "")).value_or("");
}
std::string BridgeToolbarCalls::sessionGetConnToken(const std::string& s) {
  return readOr("sessionGetConnToken", api_.sessionGetConnToken(s)).value_or("");
}
std::string BridgeToolbarCalls::sessionGetDisplaysAsIndividualWindows(const std::string& s) {
  return readOr("sessionGetDisplaysAsIndividualWindows", api_.sessionGetDisplaysAsIndividualWindows(s)).value_or("");
}
void BridgeToolbarCalls::sessionSetDisplaysAsIndividualWindows(const std::string& s, const std::string& value) {
  fire("sessionSetDisplaysAsIndividualWindows", api_.sessionSetDisplaysAsIndividualWindows(s, value));
}

// ---- display, keyboard and chat menus, dialogs ----

Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetImageQuality(const std::string& s) {
  return api_.sessionGetImageQuality(s);
}
Task<void> BridgeToolbarCalls::sessionSetImageQuality(const std::string& s, const std::string& value) {
  return api_.sessionSetImageQuality(s, value);
}
Task<std::optional<std::vector<std::int32_t>>> BridgeToolbarCalls::sessionGetCustomImageQuality(const std::string& s) {
  return api_.sessionGetCustomImageQuality(s);
}
Task<void> BridgeToolbarCalls::sessionSetCustomImageQuality(const std::string& s, std::int32_t value) {
  return api_.sessionSetCustomImageQuality(s, value);
}
Task<void> BridgeToolbarCalls::sessionSetCustomFps(const std::string& s, std::int32_t fps) {
  return api_.sessionSetCustomFps(s, fps);
}
Task<std::string> BridgeToolbarCalls::sessionAlternativeCodecs(const std::string& s) {
  return api_.sessionAlternativeCodecs(s);
}
void BridgeToolbarCalls::sessionChangePreferCodec(const std::string& s) {
  fire("sessionChangePreferCodec", api_.sessionChangePreferCodec(s));
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetScrollStyle(const std::string& s) {
  return api_.sessionGetScrollStyle(s);
}
Task<void> BridgeToolbarCalls::sessionSetScrollStyle(const std::string& s, const std::string& value) {
  return api_.sessionSetScrollStyle(s, value);
}
Task<std::optional<std::int32_t>> BridgeToolbarCalls::sessionGetEdgeScrollEdgeThickness(const std::string& s) {
  return api_.sessionGetEdgeScrollEdgeThickness(s);
}
Task<void> BridgeToolbarCalls::sessionSetEdgeScrollEdgeThickness(const std::string& s, std::int32_t value) {
  return api_.sessionSetEdgeScrollEdgeThickness(s, value);
}
void BridgeToolbarCalls::sessionTogglePrivacyMode(const std::string& s, const std::string& implKey, bool on) {
  fire("sessionTogglePrivacyMode", api_.sessionTogglePrivacyMode(s, implKey, on));
}
void BridgeToolbarCalls::sessionToggleVirtualDisplay(const std::string& s, std::int32_t index, bool on) {
  fire("sessionToggleVirtualDisplay", api_.sessionToggleVirtualDisplay(s, index, on));
}
bool BridgeToolbarCalls::sessionIsMultiUiSession(const std::string& s) {
  return readOr("sessionIsMultiUiSession", api_.sessionIsMultiUiSession(s));
}
void BridgeToolbarCalls::sessionSendChat(const std::string& s, const std::string& text) {
  fire("sessionSendChat", api_.sessionSendChat(s, text));
}
void BridgeToolbarCalls::sessionRequestVoiceCall(const std::string& s) {
  fire("sessionRequestVoiceCall", api_.sessionRequestVoiceCall(s));
}
void BridgeToolbarCalls::sessionCloseVoiceCall(const std::string& s) {
  fire("sessionCloseVoiceCall", api_.sessionCloseVoiceCall(s));
}
Task<std::optional<std::int32_t>> BridgeToolbarCalls::sessionGetTrackpadSpeed(const std::string& s) {
  return api_.sessionGetTrackpadSpeed(s);
}
Task<void> BridgeToolbarCalls::sessionSetTrackpadSpeed(const std::string& s, std::int32_t value) {
  return api_.sessionSetTrackpadSpeed(s, value);
}
std::string BridgeToolbarCalls::sessionGetReverseMouseWheelSync(const std::string& s) {
  return readOr("sessionGetReverseMouseWheelSync", api_.sessionGetReverseMouseWheelSync(s)).value_or("");
}
void BridgeToolbarCalls::sessionSetReverseMouseWheel(const std::string& s, const std::string& value) {
  fire("sessionSetReverseMouseWheel", api_.sessionSetReverseMouseWheel(s, value));
}
std::string BridgeToolbarCalls::mainSupportedInputSource() {
  return readOr("mainSupportedInputSource", api_.mainSupportedInputSource());
}
Task<bool> BridgeToolbarCalls::mainIsUsingPublicServer() {
  return api_.mainIsUsingPublicServer();
}

}  // namespace app::models
