#include "models/toolbar_calls_bridge.h"

#include "common/debug_print.h"
#include "models/bridge_call.h"

namespace app::models {

namespace gb = generated_bridge;
using namespace bridge_call;

namespace {

// A read that fails counts as the empty value.
template <class T, class F>
T orEmpty(const char* what, F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    debugPrint(std::string("[Toolbar] ") + what + " failed: " + e.what());
    return T{};
  }
}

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
  return orEmpty<std::string>("mainGetLocalOption", [&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}
void BridgeToolbarCalls::mainSetLocalOption(const std::string& key, const std::string& value) {
  fire("mainSetLocalOption " + key, [&](auto done) { ffi_.ffiBind().mainSetLocalOption(key, value, done); });
}
std::string BridgeToolbarCalls::getLocalUiOption(const std::string& key) {
  return orEmpty<std::string>("getLocalUiOption", [&] { return ffi_.ffiBind().getLocalUiOption(key); });
}
void BridgeToolbarCalls::setLocalUiOption(const std::string& key, const std::string& value) {
  fire("setLocalUiOption " + key, [&](auto done) { ffi_.ffiBind().setLocalUiOption(key, value, done); });
}
std::string BridgeToolbarCalls::mainGetUserDefaultOption(const std::string& key) {
  return orEmpty<std::string>("mainGetUserDefaultOption", [&] { return ffi_.ffiBind().mainGetUserDefaultOption(key); });
}
bool BridgeToolbarCalls::mainCurrentIsWayland() {
  return orEmpty<bool>("mainCurrentIsWayland", [&] { return ffi_.ffiBind().mainCurrentIsWayland(); });
}
std::string BridgeToolbarCalls::mainGetMainDisplay() {
  return orEmpty<std::string>("mainGetMainDisplay", [&] { return ffi_.ffiBind().mainGetMainDisplay(); });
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
  return orEmpty<bool>("sessionGetToggleOptionSync",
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
Task<std::optional<std::string>> BridgeToolbarCalls::sessionGetKeyboardMode(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetKeyboardMode(sessionId(s), done); });
}
Task<void> BridgeToolbarCalls::sessionSetKeyboardMode(const std::string& s, const std::string& mode) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetKeyboardMode(sessionId(s), mode, done); });
}
bool BridgeToolbarCalls::sessionIsKeyboardModeSupported(const std::string& s, const std::string& mode) {
  return orEmpty<bool>("sessionIsKeyboardModeSupported",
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

}  // namespace app::models
