#include "models/bridge_home_core.h"

#include <exception>

#include "common/debug_print.h"

namespace app::models {

namespace {

using generated_bridge::BridgeResult;
using generated_bridge::SessionId;
using generated_bridge::Unit;

template <class F>
auto sync_call(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

template <class F>
bool sync_bool(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    debugPrint(std::string(what) + " failed: " + e.what());
    return false;
  }
}

template <class F>
std::string sync_text(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    debugPrint(std::string(what) + " failed: " + e.what());
    return {};
  }
}

// Starts an asynchronous bridge call whose reply completes the task; a call
// that cannot start (a missing export) fails the task at once.
template <class T, class Start>
Task<T> async_call(Start&& start) {
  Completer<T> c;
  try {
    start([c](BridgeResult<T> r) {
      if (r) {
        c.complete(std::move(r).value());
      } else {
        c.complete(Err(std::string(r.error().what())));
      }
    });
  } catch (const std::exception& e) {
    c.complete(Err(std::string(e.what())));
  }
  return c.task();
}

template <class Start>
Task<void> async_unit(Start&& start) {
  Completer<void> c;
  try {
    start([c](BridgeResult<Unit> r) {
      if (r) {
        c.complete({});
      } else {
        c.complete(Err(std::string(r.error().what())));
      }
    });
  } catch (const std::exception& e) {
    c.complete(Err(std::string(e.what())));
  }
  return c.task();
}

}  // namespace

Result<std::string> BridgeHomeCore::mainGetOptionSync(const std::string& key) {
  return sync_call([&] { return bind_.mainGetOptionSync(key); });
}
Result<std::string> BridgeHomeCore::mainGetLocalOption(const std::string& key) {
  return sync_call([&] { return bind_.mainGetLocalOption(key); });
}
Result<std::string> BridgeHomeCore::mainGetPeerOptionSync(const std::string& id, const std::string& key) {
  return sync_call([&] { return bind_.mainGetPeerOptionSync(id, key); });
}
Result<std::string> BridgeHomeCore::mainGetPeerSync(const std::string& id) {
  return sync_call([&] { return bind_.mainGetPeerSync(id); });
}
Result<std::string> BridgeHomeCore::mainGetInputSource() {
  return sync_call([&] { return bind_.mainGetInputSource(); });
}
Result<bool> BridgeHomeCore::isCustomClient() {
  return sync_call([&] { return bind_.isCustomClient(); });
}

Task<std::string> BridgeHomeCore::mainGetOption(const std::string& key) {
  return async_call<std::string>([&](auto cb) { bind_.mainGetOption(key, cb); });
}
Task<void> BridgeHomeCore::mainSetOption(const std::string& key, const std::string& value) {
  return async_unit([&](auto cb) { bind_.mainSetOption(key, value, cb); });
}
Task<std::string> BridgeHomeCore::mainGetCommon(const std::string& key) {
  return async_call<std::string>([&](auto cb) { bind_.mainGetCommon(key, cb); });
}
Task<void> BridgeHomeCore::mainCheckMouseTime() {
  return async_unit([&](auto cb) { bind_.mainCheckMouseTime(cb); });
}
Task<double> BridgeHomeCore::mainGetMouseTime() {
  return async_call<double>([&](auto cb) { bind_.mainGetMouseTime(cb); });
}
Task<void> BridgeHomeCore::sessionRefresh(const std::string& sessionId, int display) {
  auto id = SessionId::parse(sessionId);
  if (!id) return Task<void>::ready(Err("not a session id: " + sessionId));
  return async_unit([&](auto cb) { bind_.sessionRefresh(*id, static_cast<uint64_t>(display), cb); });
}
Task<void> BridgeHomeCore::mainSetInputSource(const std::string& sessionId, const std::string& value) {
  auto id = SessionId::parse(sessionId);
  if (!id) return Task<void>::ready(Err("not a session id: " + sessionId));
  return async_unit([&](auto cb) { bind_.mainSetInputSource(*id, value, cb); });
}

bool BridgeHomeCore::isIncomingOnly() {
  return sync_bool("is_incoming_only", [&] { return bind_.isIncomingOnly(); });
}
bool BridgeHomeCore::isOutgoingOnly() {
  return sync_bool("is_outgoing_only", [&] { return bind_.isOutgoingOnly(); });
}
bool BridgeHomeCore::isDisableSettings() {
  return sync_bool("is_disable_settings", [&] { return bind_.isDisableSettings(); });
}
bool BridgeHomeCore::mainIsInstalled() {
  return sync_bool("main_is_installed", [&] { return bind_.mainIsInstalled(); });
}
bool BridgeHomeCore::mainCurrentIsWayland() {
  return sync_bool("main_current_is_wayland", [&] { return bind_.mainCurrentIsWayland(); });
}
bool BridgeHomeCore::mainIsLoginWayland() {
  return sync_bool("main_is_login_wayland", [&] { return bind_.mainIsLoginWayland(); });
}
bool BridgeHomeCore::mainIsOptionFixed(const std::string& key) {
  return sync_bool("main_is_option_fixed", [&] { return bind_.mainIsOptionFixed(key); });
}
std::string BridgeHomeCore::mainGetBuildinOption(const std::string& key) {
  return sync_text("main_get_buildin_option", [&] { return bind_.mainGetBuildinOption(key); });
}
std::string BridgeHomeCore::mainGetCommonSync(const std::string& key) {
  return sync_text("main_get_common_sync", [&] { return bind_.mainGetCommonSync(key); });
}
Task<std::string> BridgeHomeCore::mainGetMyId() {
  return async_call<std::string>([&](auto cb) { bind_.mainGetMyId(cb); });
}
Task<std::string> BridgeHomeCore::mainGetTemporaryPassword() {
  return async_call<std::string>([&](auto cb) { bind_.mainGetTemporaryPassword(cb); });
}
Task<void> BridgeHomeCore::mainUpdateTemporaryPassword() {
  return async_unit([&](auto cb) { bind_.mainUpdateTemporaryPassword(cb); });
}
Task<std::string> BridgeHomeCore::mainGetError() {
  return async_call<std::string>([&](auto cb) { bind_.mainGetError(cb); });
}
Task<std::string> BridgeHomeCore::mainGetConnectStatus() {
  return async_call<std::string>([&](auto cb) { bind_.mainGetConnectStatus(cb); });
}
Task<bool> BridgeHomeCore::isPresetPassword() {
  return async_call<bool>([&](auto cb) { bind_.isPresetPassword(cb); });
}

}  // namespace app::models
