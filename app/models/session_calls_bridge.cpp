#include "models/session_calls_bridge.h"

#include <string>
#include <utility>

#include "common/debug_print.h"
#include "common/scheduler.h"
#include "models/bridge_call.h"

namespace app::models {

namespace gb = generated_bridge;
using namespace bridge_call;

namespace {

// Input sends: fired, their replies and errors not heard by the key path.
template <class F>
void fire(const char* what, F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    debugPrint(std::string("[InputModel] ") + what + " failed: " + e.what());
  }
}

class BridgeStream final : public SessionStream {
 public:
  explicit BridgeStream(gb::StreamSubscription sub) : sub_(std::move(sub)) {}

 private:
  gb::StreamSubscription sub_;
};

SessionItem toItem(gb::EventToUI&& e) {
  if (auto* ev = std::get_if<gb::event_to_ui::Event>(&e)) return session_item::Event{std::move(ev->text)};
  if (auto* rgba = std::get_if<gb::event_to_ui::Rgba>(&e)) return session_item::Rgba{static_cast<std::int64_t>(rgba->display)};
  if (auto* tex = std::get_if<gb::event_to_ui::Texture>(&e)) {
    return session_item::Texture{static_cast<std::int64_t>(tex->display), tex->gpu_texture};
  }
  auto& cur = std::get<gb::event_to_ui::Cursor>(e);
  session_item::Cursor c;
  c.id = std::move(cur.id);
  c.shape = CursorShapeData{cur.shape.hotx, cur.shape.hoty, cur.shape.width, cur.shape.height, std::move(cur.shape.rgba)};
  return c;
}

}  // namespace

Result<std::string> BridgeSessionCalls::sessionAddSync(const SessionAddArgs& a) {
  return sync([&] {
    return ffi_.ffiBind().sessionAddSync(sessionId(a.sessionId), a.peerId, a.isFileTransfer, a.isViewCamera, a.isPortForward,
                                         a.isRdp, a.isTerminal, a.switchUuid, a.forceRelay, a.password,
                                         a.isSharedPassword, a.connToken, a.loginMethod);
  });
}

Result<std::string> BridgeSessionCalls::sessionAddExistedSync(const std::string& peerId, const std::string& s,
                                                              const std::vector<std::int32_t>& displays,
                                                              bool isViewCamera) {
  return sync([&] { return ffi_.ffiBind().sessionAddExistedSync(peerId, sessionId(s), displays, isViewCamera); });
}

std::unique_ptr<SessionStream> BridgeSessionCalls::sessionStart(const std::string& s, const std::string& peerId,
                                                                std::optional<std::vector<std::int32_t>> displays,
                                                                std::function<void(SessionItem)> onItem) {
  auto item = [onItem = std::move(onItem)](gb::EventToUI e) { onItem(toItem(std::move(e))); };
  auto onError = [s](const gb::BridgeError& e) { debugPrint("session stream " + s + ": " + e.what()); };
  // No stream (and nothing thrown into the loop) when it cannot start.
  try {
    auto& bind = ffi_.ffiBind();
    auto stream = displays ? bind.sessionStartWithDisplays(sessionId(s), peerId, *displays)
                           : bind.sessionStart(sessionId(s), peerId);
    return std::make_unique<BridgeStream>(stream.listen(item, onError));
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to start the session: ") + e.what());
    return nullptr;
  }
}

Task<void> BridgeSessionCalls::sessionClose(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionClose(sessionId(s), done); });
}
Task<void> BridgeSessionCalls::sessionReconnect(const std::string& s, bool forceRelay) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionReconnect(sessionId(s), forceRelay, done); });
}

Result<std::uint64_t> BridgeSessionCalls::sessionGetRgbaSize(const std::string& s, std::int64_t display) {
  return sync([&] { return ffi_.getRgbaSize(sessionId(s), static_cast<std::uint64_t>(display)); });
}
std::optional<std::span<const std::uint8_t>> BridgeSessionCalls::getRgba(const std::string& s, std::int64_t display,
                                                                         std::size_t size) {
  try {
    return ffi_.getRgba(sessionId(s), static_cast<std::int32_t>(display), size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
Status BridgeSessionCalls::sessionNextRgba(const std::string& s, std::int64_t display) {
  return syncVoid([&] { ffi_.nextRgba(sessionId(s), static_cast<std::uint64_t>(display)); });
}
Result<bool> BridgeSessionCalls::mainHasGpuTextureRender() {
  return sync([&] { return ffi_.ffiBind().mainHasGpuTextureRender(); });
}
Result<bool> BridgeSessionCalls::mainGetUseTextureRender() {
  return sync([&] { return ffi_.ffiBind().mainGetUseTextureRender(); });
}
Result<bool> BridgeSessionCalls::isSupportMultiUiSession(const std::string& version) {
  return sync([&] { return ffi_.ffiBind().isSupportMultiUiSession(version); });
}
Result<std::uint64_t> BridgeSessionCalls::peerGetSessionsCount(const std::string& peerId, std::int32_t connType) {
  return sync([&] { return ffi_.ffiBind().peerGetSessionsCount(peerId, connType); });
}
Result<bool> BridgeSessionCalls::sessionGetToggleOptionSync(const std::string& s, const std::string& name) {
  return sync([&] { return ffi_.ffiBind().sessionGetToggleOptionSync(sessionId(s), name); });
}
Result<std::optional<std::string>> BridgeSessionCalls::sessionGetUseAllMyDisplaysForTheRemoteSession(const std::string& s) {
  return sync([&] { return ffi_.ffiBind().sessionGetUseAllMyDisplaysForTheRemoteSession(sessionId(s)); });
}
Result<bool> BridgeSessionCalls::sessionIsKeyboardModeSupported(const std::string& s, const std::string& mode) {
  return sync([&] { return ffi_.ffiBind().sessionIsKeyboardModeSupported(sessionId(s), mode); });
}
Result<std::string> BridgeSessionCalls::mainGetLocalOption(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}

Result<bool> BridgeSessionCalls::isDisableAccount() {
  return sync([&] { return ffi_.ffiBind().isDisableAccount(); });
}
Result<std::string> BridgeSessionCalls::sessionGetAuditServerSync(const std::string& s, const std::string& typ) {
  return sync([&] { return ffi_.ffiBind().sessionGetAuditServerSync(sessionId(s), typ); });
}
Result<std::string> BridgeSessionCalls::sessionGetAuditGuid(const std::string& s) {
  return sync([&] { return ffi_.ffiBind().sessionGetAuditGuid(sessionId(s)); });
}
Task<void> BridgeSessionCalls::sessionSetAuditGuid(const std::string& s, const std::string& guid) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetAuditGuid(sessionId(s), guid, done); });
}
Result<std::string> BridgeSessionCalls::sessionGetConnSessionId(const std::string& s) {
  return sync([&] { return ffi_.ffiBind().sessionGetConnSessionId(sessionId(s)); });
}
Task<void> BridgeSessionCalls::mainHttpRequest(const std::string& url, const std::string& method,
                                               const std::optional<std::string>& body, const std::string& header) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainHttpRequest(url, method, body, header, done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::mainGetHttpStatus(const std::string& url) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().mainGetHttpStatus(url, done); });
}

Task<std::optional<std::string>> BridgeSessionCalls::sessionGetOption(const std::string& s, const std::string& key) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetOption(sessionId(s), key, done); });
}
Task<std::optional<bool>> BridgeSessionCalls::sessionGetToggleOption(const std::string& s, const std::string& key) {
  return async<std::optional<bool>>([&](auto done) { ffi_.ffiBind().sessionGetToggleOption(sessionId(s), key, done); });
}
Task<void> BridgeSessionCalls::sessionSetUiOption(const std::string& s, const std::string& k, const std::string& v) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetUiOption(sessionId(s), k, v, done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetViewStyle(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetViewStyle(sessionId(s), done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetUiOption(const std::string& s, const std::string& k) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetUiOption(sessionId(s), k, done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetScrollStyle(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetScrollStyle(sessionId(s), done); });
}
Task<std::optional<std::int32_t>> BridgeSessionCalls::sessionGetEdgeScrollEdgeThickness(const std::string& s) {
  return async<std::optional<std::int32_t>>(
      [&](auto done) { ffi_.ffiBind().sessionGetEdgeScrollEdgeThickness(sessionId(s), done); });
}
Task<void> BridgeSessionCalls::sessionSetSize(const std::string& s, std::int64_t d, std::int64_t w, std::int64_t h) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionSetSize(sessionId(s), static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(w),
                                  static_cast<std::uint64_t>(h), done);
  });
}
Task<void> BridgeSessionCalls::sessionSwitchDisplay(bool isDesktop, const std::string& s,
                                                    const std::vector<std::int32_t>& displays) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSwitchDisplay(isDesktop, sessionId(s), displays, done); });
}
Task<void> BridgeSessionCalls::sessionRequestNewDisplayInitMsgs(const std::string& s, std::int64_t d) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionRequestNewDisplayInitMsgs(sessionId(s), static_cast<std::uint64_t>(d < 0 ? 0 : d), done);
  });
}
Task<void> BridgeSessionCalls::sessionOnWaitingForImageDialogShow(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionOnWaitingForImageDialogShow(sessionId(s), done); });
}
Task<void> BridgeSessionCalls::sessionInputOsPassword(const std::string& s, const std::string& v) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionInputOsPassword(sessionId(s), v, done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetKeyboardMode(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetKeyboardMode(sessionId(s), done); });
}
Task<void> BridgeSessionCalls::sessionSetKeyboardMode(const std::string& s, const std::string& mode) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetKeyboardMode(sessionId(s), mode, done); });
}
Task<void> BridgeSessionCalls::sessionSwitchSides(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSwitchSides(sessionId(s), done); });
}
Task<std::string> BridgeSessionCalls::sessionHandleScreenshot(const std::string& s, const std::string& action) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().sessionHandleScreenshot(sessionId(s), action, done); });
}
Task<void> BridgeSessionCalls::sessionRecordScreen(const std::string& s, bool start) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionRecordScreen(sessionId(s), start, done); });
}
Task<void> BridgeSessionCalls::sessionRefresh(const std::string& s, std::int64_t d) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionRefresh(sessionId(s), static_cast<std::uint64_t>(d), done); });
}
Task<std::optional<CursorShapeData>> BridgeSessionCalls::sessionGetCursorShape(const std::string& s,
                                                                                const std::string& cursorId) {
  Completer<std::optional<CursorShapeData>> c;
  try {
    ffi_.ffiBind().sessionGetCursorShape(sessionId(s), cursorId, [c](gb::BridgeResult<std::optional<gb::CursorShape>> r) {
      if (!r) return c.complete(Err(r.error().what()));
      const auto& v = r.value();
      if (!v) return c.complete(std::optional<CursorShapeData>());
      c.complete(std::optional(CursorShapeData{v->hotx, v->hoty, v->width, v->height, v->rgba}));
    });
  } catch (const std::exception& e) {
    c.complete(Err(e.what()));
  }
  return c.task();
}
Task<void> BridgeSessionCalls::mainLoadRecentPeers() {
  return asyncUnit([&](auto done) { ffi_.ffiBind().mainLoadRecentPeers(done); });
}

// ---- input ----

void BridgeSessionCalls::sessionInputKey(const std::string& s, const std::string& name, bool down, bool press, bool alt,
                                         bool ctrl, bool shift, bool command) {
  fire("sessionInputKey",
       [&] { ffi_.ffiBind().sessionInputKey(sessionId(s), name, down, press, alt, ctrl, shift, command); });
}
void BridgeSessionCalls::sessionHandleUiRawKeyEvent(const std::string& s, const std::string& name,
                                                    std::int32_t platformCode, std::int32_t positionCode,
                                                    std::int32_t lockModes, bool down) {
  fire("sessionHandleUiRawKeyEvent", [&] {
    ffi_.ffiBind().sessionHandleUiRawKeyEvent(sessionId(s), name, platformCode, positionCode, lockModes, down);
  });
}
void BridgeSessionCalls::sessionHandleUiKeyEvent(const std::string& s, const std::string& character,
                                                 std::int32_t usage, std::int32_t lockModes, bool down) {
  fire("sessionHandleUiKeyEvent",
       [&] { ffi_.ffiBind().sessionHandleUiKeyEvent(sessionId(s), character, usage, lockModes, down); });
}
void BridgeSessionCalls::sessionSendMouse(const std::string& s, const std::string& msg) {
  fire("sessionSendMouse", [&] { ffi_.ffiBind().sessionSendMouse(sessionId(s), msg); });
}
void BridgeSessionCalls::sessionEnterOrLeave(const std::string& s, bool enter) {
  fire("sessionEnterOrLeave", [&] { ffi_.ffiBind().sessionEnterOrLeave(sessionId(s), enter); });
}
void BridgeSessionCalls::setCurSessionId(const std::string& s) {
  fire("setCurSessionId", [&] { ffi_.ffiBind().setCurSessionId(sessionId(s)); });
}

void BridgeSessionCalls::registerPixelbufferTexture(const std::string& s, std::int64_t display, std::uint64_t ptr) {
  fire("registerPixelbufferTexture",
       [&] { ffi_.registerPixelbufferTexture(sessionId(s), static_cast<std::uint64_t>(display), ptr); });
}
std::int32_t BridgeSessionCalls::getNextTextureKey() {
  auto key = sync([&] { return ffi_.ffiBind().getNextTextureKey(); });
  if (key) return *key;
  debugPrint("getNextTextureKey failed: " + key.error());
  return -1;
}

void initSessionModels(EngineSessionModels& m, PlatformFFI& ffi, bool mainWindow) {
  if (m.core) return;
  m.core = std::make_unique<BridgeSessionCalls>(ffi);
  m.env.core = m.core.get();
  m.env.sched = &glib_scheduler();
  m.env.states = &m.states;
  m.env.connTypes = &m.connTypes;
  m.env.isMainWindow = mainWindow;
  if (mainWindow) m.globalFFI = initGlobalFFI(m.env);
}

}  // namespace app::models
