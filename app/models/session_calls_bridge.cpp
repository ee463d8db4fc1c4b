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
// They stay on the binding's fire-and-forget form: CoreApi answers each call
// through a Task, which a key or a mouse move would make and drop unheard.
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
  explicit BridgeStream(CoreSubscription sub) : sub_(std::move(sub)) {}

 private:
  CoreSubscription sub_;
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
  return api_.sessionAddSync(a.sessionId, a.peerId, a.isFileTransfer, a.isViewCamera, a.isPortForward, a.isRdp,
                             a.isTerminal, a.switchUuid, a.forceRelay, a.password, a.isSharedPassword, a.connToken,
                             a.loginMethod);
}

Result<std::string> BridgeSessionCalls::sessionAddExistedSync(const std::string& peerId, const std::string& s,
                                                              const std::vector<std::int32_t>& displays,
                                                              bool isViewCamera) {
  return api_.sessionAddExistedSync(peerId, s, displays, isViewCamera);
}

std::unique_ptr<SessionStream> BridgeSessionCalls::sessionStart(const std::string& s, const std::string& peerId,
                                                                std::optional<std::vector<std::int32_t>> displays,
                                                                std::function<void(SessionItem)> onItem) {
  // An error before the stream is made is its failed start; later ones are
  // the running stream's.
  struct Start {
    bool made = false;
    bool failed = false;
  };
  auto start = std::make_shared<Start>();
  StreamFns<gb::EventToUI> fns;
  fns.item = [onItem = std::move(onItem)](gb::EventToUI e) { onItem(toItem(std::move(e))); };
  fns.error = [s, start](const std::string& e) {
    if (start->made) return debugPrint("session stream " + s + ": " + e);
    start->failed = true;
    debugPrint("Failed to start the session: " + e);
  };
  CoreSubscription sub = displays ? api_.sessionStartWithDisplays(s, peerId, *displays, std::move(fns))
                                  : api_.sessionStart(s, peerId, std::move(fns));
  start->made = true;
  // No stream (and nothing thrown into the loop) when it cannot start.
  if (start->failed) return nullptr;
  return std::make_unique<BridgeStream>(std::move(sub));
}

Task<void> BridgeSessionCalls::sessionClose(const std::string& s) {
  return api_.sessionClose(s);
}
Task<void> BridgeSessionCalls::sessionReconnect(const std::string& s, bool forceRelay) {
  return api_.sessionReconnect(s, forceRelay);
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
  return api_.mainHasGpuTextureRender();
}
Result<bool> BridgeSessionCalls::mainGetUseTextureRender() {
  return api_.mainGetUseTextureRender();
}
Result<bool> BridgeSessionCalls::isSupportMultiUiSession(const std::string& version) {
  return api_.isSupportMultiUiSession(version);
}
Result<std::uint64_t> BridgeSessionCalls::peerGetSessionsCount(const std::string& peerId, std::int32_t connType) {
  return api_.peerGetSessionsCount(peerId, connType);
}
Result<bool> BridgeSessionCalls::sessionGetToggleOptionSync(const std::string& s, const std::string& name) {
  return api_.sessionGetToggleOptionSync(s, name);
}
Result<std::optional<std::string>> BridgeSessionCalls::sessionGetUseAllMyDisplaysForTheRemoteSession(const std::string& s) {
  return api_.sessionGetUseAllMyDisplaysForTheRemoteSession(s);
}
Result<bool> BridgeSessionCalls::sessionIsKeyboardModeSupported(const std::string& s, const std::string& mode) {
  return api_.sessionIsKeyboardModeSupported(s, mode);
}
Result<std::string> BridgeSessionCalls::mainGetLocalOption(const std::string& key) {
  return api_.mainGetLocalOption(key);
}

Result<bool> BridgeSessionCalls::isDisableAccount() {
  return api_.isDisableAccount();
}
Result<std::string> BridgeSessionCalls::sessionGetAuditServerSync(const std::string& s, const std::string& typ) {
  return api_.sessionGetAuditServerSync(s, typ);
}
Result<std::string> BridgeSessionCalls::sessionGetAuditGuid(const std::string& s) {
  return api_.sessionGetAuditGuid(s);
}
Task<void> BridgeSessionCalls::sessionSetAuditGuid(const std::string& s, const std::string& guid) {
  return api_.sessionSetAuditGuid(s, guid);
}
Result<std::string> BridgeSessionCalls::sessionGetConnSessionId(const std::string& s) {
  return api_.sessionGetConnSessionId(s);
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetOption(const std::string& s, const std::string& key) {
  return api_.sessionGetOption(s, key);
}
Task<std::optional<bool>> BridgeSessionCalls::sessionGetToggleOption(const std::string& s, const std::string& key) {
  return api_.sessionGetToggleOption(s, key);
}
Task<void> BridgeSessionCalls::sessionSetUiOption(const std::string& s, const std::string& k, const std::string& v) {
  return api_.sessionSetUiOption(s, k, v);
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetViewStyle(const std::string& s) {
  return api_.sessionGetViewStyle(s);
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetUiOption(const std::string& s, const std::string& k) {
  return api_.sessionGetUiOption(s, k);
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetScrollStyle(const std::string& s) {
  return api_.sessionGetScrollStyle(s);
}
Task<std::optional<std::int32_t>> BridgeSessionCalls::sessionGetEdgeScrollEdgeThickness(const std::string& s) {
  return api_.sessionGetEdgeScrollEdgeThickness(s);
}
Task<void> BridgeSessionCalls::sessionSetSize(const std::string& s, std::int64_t d, std::int64_t w, std::int64_t h) {
  return api_.sessionSetSize(s, static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(w),
                                  static_cast<std::uint64_t>(h));
}
Task<void> BridgeSessionCalls::sessionSwitchDisplay(bool isDesktop, const std::string& s,
                                                    const std::vector<std::int32_t>& displays) {
  return api_.sessionSwitchDisplay(isDesktop, s, displays);
}
Task<void> BridgeSessionCalls::sessionRequestNewDisplayInitMsgs(const std::string& s, std::int64_t d) {
  return api_.sessionRequestNewDisplayInitMsgs(s, static_cast<std::uint64_t>(d < 0 ? 0 : d));
}
Task<void> BridgeSessionCalls::sessionOnWaitingForImageDialogShow(const std::string& s) {
  return api_.sessionOnWaitingForImageDialogShow(s);
}
Task<void> BridgeSessionCalls::sessionInputOsPassword(const std::string& s, const std::string& v) {
  return api_.sessionInputOsPassword(s, v);
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetKeyboardMode(const std::string& s) {
  return api_.sessionGetKeyboardMode(s);
}
Task<void> BridgeSessionCalls::sessionSetKeyboardMode(const std::string& s, const std::string& mode) {
  return api_.sessionSetKeyboardMode(s, mode);
}
Task<void> BridgeSessionCalls::sessionSwitchSides(const std::string& s) {
  return api_.sessionSwitchSides(s);
}
Task<std::string> BridgeSessionCalls::sessionHandleScreenshot(const std::string& s, const std::string& action) {
  return api_.sessionHandleScreenshot(s, action);
}
Task<void> BridgeSessionCalls::sessionRecordScreen(const std::string& s, bool start) {
  return api_.sessionRecordScreen(s, start);
}
Task<void> BridgeSessionCalls::sessionRefresh(const std::string& s, std::int64_t d) {
  return api_.sessionRefresh(s, static_cast<std::uint64_t>(d));
}
Task<std::optional<CursorShapeData>> BridgeSessionCalls::sessionGetCursorShape(const std::string& s,
                                                                                const std::string& cursorId) {
  auto shape = co_await api_.sessionGetCursorShape(s, cursorId);
  if (!shape) co_return Err(shape.error());
  const auto& v = *shape;
  if (!v) co_return std::optional<CursorShapeData>();
  co_return std::optional(CursorShapeData{v->hotx, v->hoty, v->width, v->height, v->rgba});
}
Task<void> BridgeSessionCalls::mainLoadRecentPeers() {
  return api_.mainLoadRecentPeers();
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
  auto key = api_.getNextTextureKey();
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
