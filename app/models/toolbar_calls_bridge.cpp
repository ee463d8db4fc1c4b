#include "models/toolbar_calls_bridge.h"

#include "common/debug_print.h"
#include "models/bridge_call.h"

namespace app::models {

namespace gb = generated_bridge;
using namespace bridge_call;

namespace {

constexpr const char* kLogArea = "Toolbar";

// Fired, not awaited: a failure is logged.
template <class F>
void fire(const std::string& what, F&& start) {
  auto done = [what](gb::BridgeResult<gb::Unit> r) {
    if (!r) debugPrint("[Toolbar] " + what + " failed: " + r.error().what());
  };
  try {
    start(done);
  } catch (const std::exception& e) {
    debugPrint("[Toolbar] " + what + " failed: " + e.what());
  }
}

}  // namespace

std::string BridgeToolbarCalls::mainGetLocalOption(const std::string& key) {
  return orEmpty<std::string>(kLogArea, "mainGetLocalOption", [&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}
void BridgeToolbarCalls::mainSetLocalOption(const std::string& key, const std::string& value) {
  fire("mainSetLocalOption " + key, [&](auto done) { ffi_.ffiBind().mainSetLocalOption(key, value, done); });
}
std::string BridgeToolbarCalls::getLocalUiOption(const std::string& key) {
  return orEmpty<std::string>(kLogArea, "getLocalUiOption", [&] { return ffi_.ffiBind().getLocalUiOption(key); });
}
void BridgeToolbarCalls::setLocalUiOption(const std::string& key, const std::string& value) {
  fire("setLocalUiOption " + key, [&](auto done) { ffi_.ffiBind().setLocalUiOption(key, value, done); });
}
std::string BridgeToolbarCalls::mainGetUserDefaultOption(const std::string& key) {
  return orEmpty<std::string>(kLogArea, "mainGetUserDefaultOption",
                              [&] { return ffi_.ffiBind().mainGetUserDefaultOption(key); });
}
bool BridgeToolbarCalls::mainCurrentIsWayland() {
  return orEmpty<bool>(kLogArea, "mainCurrentIsWayland", [&] { return ffi_.ffiBind().mainCurrentIsWayland(); });
}
std::string BridgeToolbarCalls::mainGetMainDisplay() {
  return orEmpty<std::string>(kLogArea, "mainGetMainDisplay", [&] { return ffi_.ffiBind().mainGetMainDisplay(); });
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetOption(const std::string& s, const std::string& key) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetOption(sessionId(s), key, done); });
}
void BridgeToolbarCalls::sessionPeerOption(const std::string& s, const std::string& name, const std::string& value) {
  fire("sessionPeerOption " + name,
       [&](auto done) { ffi_.ffiBind().sessionPeerOption(sessionId(s), name, value, done); });
}
Task<std::optional<bool>> BridgeToolbarCalls::sessionGetToggleOption(const std::string& s, const std::string& key) {
  return async<std::optional<bool>>([&](auto done) { ffi_.ffiBind().sessionGetToggleOption(sessionId(s), key, done); });
}
bool BridgeToolbarCalls::sessionGetToggleOptionSync(const std::string& s, const std::string& key) {
  return orEmpty<bool>(kLogArea, "sessionGetToggleOptionSync",
                       [&] { return ffi_.ffiBind().sessionGetToggleOptionSync(sessionId(s), key); });
}
Task<void> BridgeToolbarCalls::sessionToggleOption(const std::string& s, const std::string& key) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionToggleOption(sessionId(s), key, done); });
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetViewStyle(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetViewStyle(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetViewStyle(const std::string& s, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetViewStyle(sessionId(s), value, done); });
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetUiOption(const std::string& s, const std::string& k) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetUiOption(sessionId(s), k, done); });
}
Task<void> BridgeToolbarCalls::sessionSetUiOption(const std::string& s, const std::string& k, const std::string& v) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetUiOption(sessionId(s), k, v, done); });
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetKeyboardMode(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetKeyboardMode(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetKeyboardMode(const std::string& s, const std::string& mode) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetKeyboardMode(sessionId(s), mode, done); });
}
bool BridgeToolbarCalls::sessionIsKeyboardModeSupported(const std::string& s, const std::string& mode) {
  return orEmpty<bool>(kLogArea, "sessionIsKeyboardModeSupported",
                       [&] { return ffi_.ffiBind().sessionIsKeyboardModeSupported(sessionId(s), mode); });
}
Task<void> BridgeToolbarCalls::sessionSwitchDisplay(const std::string& s, const std::vector<std::int32_t>& displays) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSwitchDisplay(true, sessionId(s), displays, done); });
}
Task<void> BridgeToolbarCalls::sessionChangeResolution(const std::string& s, std::int32_t display, std::int32_t width,
                                                       std::int32_t height) {
  return asyncUnit(
      [&](auto done) { ffi_.ffiBind().sessionChangeResolution(sessionId(s), display, width, height, done); });
}
void BridgeToolbarCalls::sessionCtrlAltDel(const std::string& s) {
  fire("sessionCtrlAltDel", [&](auto done) { ffi_.ffiBind().sessionCtrlAltDel(sessionId(s), done); });
}
void BridgeToolbarCalls::sessionLockScreen(const std::string& s) {
  fire("sessionLockScreen", [&](auto done) { ffi_.ffiBind().sessionLockScreen(sessionId(s), done); });
}
void BridgeToolbarCalls::sessionRefresh(const std::string& s, std::int64_t display) {
  fire("sessionRefresh",
       [&](auto done) { ffi_.ffiBind().sessionRefresh(sessionId(s), static_cast<std::uint64_t>(display), done); });
}

void BridgeToolbarCalls::sessionTakeScreenshot(const std::string& s, std::int64_t display) {
  fire("sessionTakeScreenshot", [&](auto done) {
    ffi_.ffiBind().sessionTakeScreenshot(sessionId(s), static_cast<std::uint64_t>(display), done);
  });
}
void BridgeToolbarCalls::sessionRestartRemoteDevice(const std::string& s) {
  fire("sessionRestartRemoteDevice", [&](auto done) { ffi_.ffiBind().sessionRestartRemoteDevice(sessionId(s), done); });
}
void BridgeToolbarCalls::sessionInputOsPassword(const std::string& s, const std::string& password) {
  fire("sessionInputOsPassword",
       [&](auto done) { ffi_.ffiBind().sessionInputOsPassword(sessionId(s), password, done); });
}
std::string BridgeToolbarCalls::sessionGetCommonSync(const std::string& s, const std::string& key) {
  return orEmpty<std::optional<std::string>>(kLogArea, "sessionGetCommonSync", [&] {
           return std::optional<std::string>(ffi_.ffiBind().sessionGetCommonSync(sessionId(s), key, ""));
         }).value_or("");
}
std::string BridgeToolbarCalls::sessionGetConnToken(const std::string& s) {
  return orEmpty<std::optional<std::string>>(kLogArea, "sessionGetConnToken", [&] {
           return std::optional<std::string>(ffi_.ffiBind().sessionGetConnToken(sessionId(s)));
         }).value_or("");
}
std::string BridgeToolbarCalls::sessionGetDisplaysAsIndividualWindows(const std::string& s) {
  return orEmpty<std::optional<std::string>>(kLogArea, "sessionGetDisplaysAsIndividualWindows", [&] {
           return std::optional<std::string>(ffi_.ffiBind().sessionGetDisplaysAsIndividualWindows(sessionId(s)));
         }).value_or("");
}
void BridgeToolbarCalls::sessionSetDisplaysAsIndividualWindows(const std::string& s, const std::string& value) {
  fire("sessionSetDisplaysAsIndividualWindows",
       [&](auto done) { ffi_.ffiBind().sessionSetDisplaysAsIndividualWindows(sessionId(s), value, done); });
}

// ---- display, keyboard and chat menus, dialogs ----

Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetImageQuality(const std::string& s) {
  return async<std::optional<std::string>>(
      [&](auto done) { ffi_.ffiBind().sessionGetImageQuality(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetImageQuality(const std::string& s, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetImageQuality(sessionId(s), value, done); });
}
Task<std::optional<std::vector<std::int32_t>>> BridgeToolbarCalls::sessionGetCustomImageQuality(const std::string& s) {
  return async<std::optional<std::vector<std::int32_t>>>(
      [&](auto done) { ffi_.ffiBind().sessionGetCustomImageQuality(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetCustomImageQuality(const std::string& s, std::int32_t value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetCustomImageQuality(sessionId(s), value, done); });
}
Task<void> BridgeToolbarCalls::sessionSetCustomFps(const std::string& s, std::int32_t fps) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetCustomFps(sessionId(s), fps, done); });
}
Task<std::string> BridgeToolbarCalls::sessionAlternativeCodecs(const std::string& s) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().sessionAlternativeCodecs(sessionId(s), done); });
}
void BridgeToolbarCalls::sessionChangePreferCodec(const std::string& s) {
  fire("sessionChangePreferCodec", [&](auto done) { ffi_.ffiBind().sessionChangePreferCodec(sessionId(s), done); });
}
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetScrollStyle(const std::string& s) {
  return async<std::optional<std::string>>(
      [&](auto done) { ffi_.ffiBind().sessionGetScrollStyle(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetScrollStyle(const std::string& s, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetScrollStyle(sessionId(s), value, done); });
}
Task<std::optional<std::int32_t>> BridgeToolbarCalls::sessionGetEdgeScrollEdgeThickness(const std::string& s) {
  return async<std::optional<std::int32_t>>(
      [&](auto done) { ffi_.ffiBind().sessionGetEdgeScrollEdgeThickness(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetEdgeScrollEdgeThickness(const std::string& s, std::int32_t value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetEdgeScrollEdgeThickness(sessionId(s), value, done); });
}
void BridgeToolbarCalls::sessionTogglePrivacyMode(const std::string& s, const std::string& implKey, bool on) {
  fire("sessionTogglePrivacyMode",
       [&](auto done) { ffi_.ffiBind().sessionTogglePrivacyMode(sessionId(s), implKey, on, done); });
}
void BridgeToolbarCalls::sessionToggleVirtualDisplay(const std::string& s, std::int32_t index, bool on) {
  fire("sessionToggleVirtualDisplay",
       [&](auto done) { ffi_.ffiBind().sessionToggleVirtualDisplay(sessionId(s), index, on, done); });
}
bool BridgeToolbarCalls::sessionIsMultiUiSession(const std::string& s) {
  return orEmpty<bool>(kLogArea, "sessionIsMultiUiSession",
                       [&] { return ffi_.ffiBind().sessionIsMultiUiSession(sessionId(s)); });
}
void BridgeToolbarCalls::sessionSendChat(const std::string& s, const std::string& text) {
  fire("sessionSendChat", [&](auto done) { ffi_.ffiBind().sessionSendChat(sessionId(s), text, done); });
}
void BridgeToolbarCalls::sessionRequestVoiceCall(const std::string& s) {
  fire("sessionRequestVoiceCall", [&](auto done) { ffi_.ffiBind().sessionRequestVoiceCall(sessionId(s), done); });
}
void BridgeToolbarCalls::sessionCloseVoiceCall(const std::string& s) {
  fire("sessionCloseVoiceCall", [&](auto done) { ffi_.ffiBind().sessionCloseVoiceCall(sessionId(s), done); });
}
Task<std::optional<std::int32_t>> BridgeToolbarCalls::sessionGetTrackpadSpeed(const std::string& s) {
  return async<std::optional<std::int32_t>>(
      [&](auto done) { ffi_.ffiBind().sessionGetTrackpadSpeed(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetTrackpadSpeed(const std::string& s, std::int32_t value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetTrackpadSpeed(sessionId(s), value, done); });
}
std::string BridgeToolbarCalls::sessionGetReverseMouseWheelSync(const std::string& s) {
  return orEmpty<std::optional<std::string>>(
             kLogArea, "sessionGetReverseMouseWheelSync",
             [&] { return ffi_.ffiBind().sessionGetReverseMouseWheelSync(sessionId(s)); })
      .value_or("");
}
void BridgeToolbarCalls::sessionSetReverseMouseWheel(const std::string& s, const std::string& value) {
  fire("sessionSetReverseMouseWheel",
       [&](auto done) { ffi_.ffiBind().sessionSetReverseMouseWheel(sessionId(s), value, done); });
}
std::string BridgeToolbarCalls::mainSupportedInputSource() {
  return orEmpty<std::string>(kLogArea, "mainSupportedInputSource",
                              [&] { return ffi_.ffiBind().mainSupportedInputSource(); });
}
Task<bool> BridgeToolbarCalls::mainIsUsingPublicServer() {
  return async<bool>([&](auto done) { ffi_.ffiBind().mainIsUsingPublicServer(done); });
}

}  // namespace app::models
