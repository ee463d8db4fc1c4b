#include "desktop/pages/remote_bridge.h"

#include <utility>

#include "common/debug_print.h"

namespace app::desktop {

namespace gb = generated_bridge;

namespace {

std::optional<gb::SessionId> sid(const std::string& text) { return gb::SessionId::parse(text); }

// An asynchronous operation as a Task: `call(callback)` starts it.
template <class T, class Call>
Task<T> async(Call&& call) {
  Completer<T> c;
  try {
    call([c](gb::BridgeResult<T> r) {
      if (r) {
        c.complete(std::move(r).value());
      } else {
        c.complete(Err(r.error().what()));
      }
    });
  } catch (const std::exception& e) {
    c.complete(Err(e.what()));
  }
  return c.task();
}

template <class Call>
Task<void> asyncUnit(Call&& call) {
  Completer<void> c;
  try {
    call([c](gb::BridgeResult<gb::Unit> r) {
      if (r) {
        c.complete({});
      } else {
        c.complete(Err(r.error().what()));
      }
    });
  } catch (const std::exception& e) {
    c.complete(Err(e.what()));
  }
  return c.task();
}

template <class Call>
auto sync(Call&& call) -> Result<decltype(call())> {
  try {
    return call();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

template <class Call>
Status syncVoid(Call&& call) {
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Err badId(const std::string& s) { return Err("not a session id: " + s); }

// Input sends: fired, their replies and errors not heard by the key path.
template <class Call>
void fire(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    debugPrint(std::string("[InputModel] ") + what + " failed: " + e.what());
  }
}

// The stream of a session view, kept open while this lives.
class BridgeStreamHolder final : public models::SessionStream {
 public:
  explicit BridgeStreamHolder(gb::StreamSubscription s) : sub_(std::move(s)) {}

 private:
  gb::StreamSubscription sub_;
};

models::SessionItem toItem(gb::EventToUI item) {
  using namespace models;
  if (auto* e = std::get_if<gb::event_to_ui::Event>(&item)) return session_item::Event{std::move(e->text)};
  if (auto* r = std::get_if<gb::event_to_ui::Rgba>(&item))
    return session_item::Rgba{static_cast<std::int64_t>(r->display)};
  if (auto* t = std::get_if<gb::event_to_ui::Texture>(&item))
    return session_item::Texture{static_cast<std::int64_t>(t->display), t->gpu_texture};
  auto& c = std::get<gb::event_to_ui::Cursor>(item);
  return session_item::Cursor{
      c.id, CursorShapeData{c.shape.hotx, c.shape.hoty, c.shape.width, c.shape.height, std::move(c.shape.rgba)}};
}

}  // namespace

Result<std::string> BridgeSessionCalls::sessionAddSync(const models::SessionAddArgs& a) {
  auto id = sid(a.sessionId);
  if (!id) return badId(a.sessionId);
  return sync([&] {
    return ffi_.ffiBind().sessionAddSync(*id, a.peerId, a.isFileTransfer, a.isViewCamera, a.isPortForward, a.isRdp,
                                         a.isTerminal, a.switchUuid, a.forceRelay, a.password, a.isSharedPassword,
                                         a.connToken, a.loginMethod);
  });
}

Result<std::string> BridgeSessionCalls::sessionAddExistedSync(const std::string& peerId, const std::string& sessionId,
                                                              const std::vector<std::int32_t>& displays,
                                                              bool isViewCamera) {
  auto id = sid(sessionId);
  if (!id) return badId(sessionId);
  return sync([&] { return ffi_.ffiBind().sessionAddExistedSync(peerId, *id, displays, isViewCamera); });
}

std::unique_ptr<models::SessionStream> BridgeSessionCalls::sessionStart(
    const std::string& sessionId, const std::string& peerId, std::optional<std::vector<std::int32_t>> displays,
    std::function<void(models::SessionItem)> onItem) {
  auto id = sid(sessionId);
  if (!id) return nullptr;
  auto on = [onItem = std::move(onItem)](gb::EventToUI item) { onItem(toItem(std::move(item))); };
  auto onError = [sessionId](const gb::BridgeError& e) {
    debugPrint("session stream " + sessionId + ": " + e.what());
  };
  try {
    if (displays) {
      return std::make_unique<BridgeStreamHolder>(
          ffi_.ffiBind().sessionStartWithDisplays(*id, peerId, *displays).listen(on, onError));
    }
    return std::make_unique<BridgeStreamHolder>(ffi_.ffiBind().sessionStart(*id, peerId).listen(on, onError));
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to start the session: ") + e.what());
    return nullptr;
  }
}

#define NV_ID_OR(ret)                    \
  auto id = sid(sessionId);              \
  if (!id) return ret;

Task<void> BridgeSessionCalls::sessionClose(const std::string& sessionId) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionClose(*id, cb); });
}

Task<void> BridgeSessionCalls::sessionReconnect(const std::string& sessionId, bool forceRelay) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionReconnect(*id, forceRelay, cb); });
}

Result<std::uint64_t> BridgeSessionCalls::sessionGetRgbaSize(const std::string& sessionId, std::int64_t display) {
  NV_ID_OR(badId(sessionId));
  return sync([&] { return ffi_.getRgbaSize(*id, static_cast<std::uint64_t>(display)); });
}

std::optional<std::span<const std::uint8_t>> BridgeSessionCalls::getRgba(const std::string& sessionId,
                                                                         std::int64_t display, std::size_t size) {
  NV_ID_OR(std::nullopt);
  try {
    return ffi_.getRgba(*id, static_cast<std::int32_t>(display), size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status BridgeSessionCalls::sessionNextRgba(const std::string& sessionId, std::int64_t display) {
  NV_ID_OR(badId(sessionId));
  return syncVoid([&] { ffi_.nextRgba(*id, static_cast<std::uint64_t>(display)); });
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

Result<bool> BridgeSessionCalls::sessionGetToggleOptionSync(const std::string& sessionId, const std::string& name) {
  NV_ID_OR(badId(sessionId));
  return sync([&] { return ffi_.ffiBind().sessionGetToggleOptionSync(*id, name); });
}

Result<std::optional<std::string>> BridgeSessionCalls::sessionGetUseAllMyDisplaysForTheRemoteSession(
    const std::string& sessionId) {
  NV_ID_OR(badId(sessionId));
  return sync([&] { return ffi_.ffiBind().sessionGetUseAllMyDisplaysForTheRemoteSession(*id); });
}

Result<bool> BridgeSessionCalls::sessionIsKeyboardModeSupported(const std::string& sessionId,
                                                                const std::string& mode) {
  NV_ID_OR(badId(sessionId));
  return sync([&] { return ffi_.ffiBind().sessionIsKeyboardModeSupported(*id, mode); });
}

Result<std::string> BridgeSessionCalls::mainGetLocalOption(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}

Task<std::optional<std::string>> BridgeSessionCalls::sessionGetOption(const std::string& sessionId,
                                                                      const std::string& key) {
  NV_ID_OR(Task<std::optional<std::string>>::ready(badId(sessionId)));
  return async<std::optional<std::string>>([&](auto cb) { ffi_.ffiBind().sessionGetOption(*id, key, cb); });
}

Task<std::optional<bool>> BridgeSessionCalls::sessionGetToggleOption(const std::string& sessionId,
                                                                     const std::string& key) {
  NV_ID_OR(Task<std::optional<bool>>::ready(badId(sessionId)));
  return async<std::optional<bool>>([&](auto cb) { ffi_.ffiBind().sessionGetToggleOption(*id, key, cb); });
}

Task<void> BridgeSessionCalls::sessionSetUiOption(const std::string& sessionId, const std::string& key,
                                                  const std::string& value) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionSetUiOption(*id, key, value, cb); });
}

Task<std::optional<std::string>> BridgeSessionCalls::sessionGetViewStyle(const std::string& sessionId) {
  NV_ID_OR(Task<std::optional<std::string>>::ready(badId(sessionId)));
  return async<std::optional<std::string>>([&](auto cb) { ffi_.ffiBind().sessionGetViewStyle(*id, cb); });
}

Task<std::optional<std::string>> BridgeSessionCalls::sessionGetScrollStyle(const std::string& sessionId) {
  NV_ID_OR(Task<std::optional<std::string>>::ready(badId(sessionId)));
  return async<std::optional<std::string>>([&](auto cb) { ffi_.ffiBind().sessionGetScrollStyle(*id, cb); });
}

Task<std::optional<std::int32_t>> BridgeSessionCalls::sessionGetEdgeScrollEdgeThickness(const std::string& sessionId) {
  NV_ID_OR(Task<std::optional<std::int32_t>>::ready(badId(sessionId)));
  return async<std::optional<std::int32_t>>(
      [&](auto cb) { ffi_.ffiBind().sessionGetEdgeScrollEdgeThickness(*id, cb); });
}

Task<void> BridgeSessionCalls::sessionSetSize(const std::string& sessionId, std::int64_t display, std::int64_t width,
                                              std::int64_t height) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) {
    ffi_.ffiBind().sessionSetSize(*id, static_cast<std::uint64_t>(display), static_cast<std::uint64_t>(width),
                                  static_cast<std::uint64_t>(height), cb);
  });
}

Task<void> BridgeSessionCalls::sessionSwitchDisplay(bool isDesktop, const std::string& sessionId,
                                                    const std::vector<std::int32_t>& displays) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionSwitchDisplay(isDesktop, *id, displays, cb); });
}

Task<void> BridgeSessionCalls::sessionRequestNewDisplayInitMsgs(const std::string& sessionId, std::int64_t display) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) {
    ffi_.ffiBind().sessionRequestNewDisplayInitMsgs(*id, static_cast<std::uint64_t>(display), cb);
  });
}

Task<void> BridgeSessionCalls::sessionOnWaitingForImageDialogShow(const std::string& sessionId) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionOnWaitingForImageDialogShow(*id, cb); });
}

Task<void> BridgeSessionCalls::sessionInputOsPassword(const std::string& sessionId, const std::string& value) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionInputOsPassword(*id, value, cb); });
}

Task<std::optional<std::string>> BridgeSessionCalls::sessionGetKeyboardMode(const std::string& sessionId) {
  NV_ID_OR(Task<std::optional<std::string>>::ready(badId(sessionId)));
  return async<std::optional<std::string>>([&](auto cb) { ffi_.ffiBind().sessionGetKeyboardMode(*id, cb); });
}

Task<void> BridgeSessionCalls::sessionSetKeyboardMode(const std::string& sessionId, const std::string& mode) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionSetKeyboardMode(*id, mode, cb); });
}

Task<void> BridgeSessionCalls::sessionSwitchSides(const std::string& sessionId) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionSwitchSides(*id, cb); });
}

Task<std::string> BridgeSessionCalls::sessionHandleScreenshot(const std::string& sessionId,
                                                              const std::string& action) {
  NV_ID_OR(Task<std::string>::ready(badId(sessionId)));
  return async<std::string>([&](auto cb) { ffi_.ffiBind().sessionHandleScreenshot(*id, action, cb); });
}

Task<void> BridgeSessionCalls::sessionRecordScreen(const std::string& sessionId, bool start) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().sessionRecordScreen(*id, start, cb); });
}

Task<void> BridgeSessionCalls::sessionRefresh(const std::string& sessionId, std::int64_t display) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit(
      [&](auto cb) { ffi_.ffiBind().sessionRefresh(*id, static_cast<std::uint64_t>(display), cb); });
}

Task<std::optional<models::CursorShapeData>> BridgeSessionCalls::sessionGetCursorShape(const std::string& sessionId,
                                                                                        const std::string& cursorId) {
  using R = std::optional<models::CursorShapeData>;
  NV_ID_OR(Task<R>::ready(badId(sessionId)));
  Completer<R> c;
  try {
    ffi_.ffiBind().sessionGetCursorShape(*id, cursorId, [c](auto r) {
      if (!r) {
        c.complete(Err(r.error().what()));
        return;
      }
      const auto& v = r.value();
      if (!v) {
        c.complete(R());
        return;
      }
      c.complete(R(models::CursorShapeData{v->hotx, v->hoty, v->width, v->height, v->rgba}));
    });
  } catch (const std::exception& e) {
    c.complete(Err(e.what()));
  }
  return c.task();
}

Task<void> BridgeSessionCalls::mainLoadRecentPeers() {
  return asyncUnit([&](auto cb) { ffi_.ffiBind().mainLoadRecentPeers(cb); });
}

// ---- input -----------------------------------------------------------------------------

void BridgeSessionCalls::sessionInputKey(const std::string& sessionId, const std::string& name, bool down, bool press,
                                         bool alt, bool ctrl, bool shift, bool command) {
  NV_ID_OR();
  fire("sessionInputKey", [&] { ffi_.ffiBind().sessionInputKey(*id, name, down, press, alt, ctrl, shift, command); });
}

void BridgeSessionCalls::sessionHandleUiRawKeyEvent(const std::string& sessionId, const std::string& name,
                                                    std::int32_t platformCode, std::int32_t positionCode,
                                                    std::int32_t lockModes, bool down) {
  NV_ID_OR();
  fire("sessionHandleUiRawKeyEvent", [&] {
    ffi_.ffiBind().sessionHandleUiRawKeyEvent(*id, name, platformCode, positionCode, lockModes, down);
  });
}

void BridgeSessionCalls::sessionHandleUiKeyEvent(const std::string& sessionId, const std::string& character,
                                                 std::int32_t usage, std::int32_t lockModes, bool down) {
  NV_ID_OR();
  fire("sessionHandleUiKeyEvent",
       [&] { ffi_.ffiBind().sessionHandleUiKeyEvent(*id, character, usage, lockModes, down); });
}

void BridgeSessionCalls::sessionSendMouse(const std::string& sessionId, const std::string& msg) {
  NV_ID_OR();
  fire("sessionSendMouse", [&] { ffi_.ffiBind().sessionSendMouse(*id, msg); });
}

void BridgeSessionCalls::sessionEnterOrLeave(const std::string& sessionId, bool enter) {
  NV_ID_OR();
  fire("sessionEnterOrLeave", [&] { ffi_.ffiBind().sessionEnterOrLeave(*id, enter); });
}

void BridgeSessionCalls::setCurSessionId(const std::string& sessionId) {
  NV_ID_OR();
  fire("setCurSessionId", [&] { ffi_.ffiBind().setCurSessionId(*id); });
}

void BridgeSessionCalls::registerPixelbufferTexture(const std::string& sessionId, std::int64_t display,
                                                    std::uint64_t ptr) {
  NV_ID_OR();
  fire("registerPixelbufferTexture",
       [&] { ffi_.registerPixelbufferTexture(*id, static_cast<std::uint64_t>(display), ptr); });
}

std::int32_t BridgeSessionCalls::getNextTextureKey() {
  try {
    return ffi_.ffiBind().getNextTextureKey();
  } catch (const std::exception& e) {
    debugPrint(std::string("getNextTextureKey failed: ") + e.what());
    return -1;
  }
}

// ---- app-wide calls --------------------------------------------------------------------

Result<std::string> BridgeCoreCalls::mainGetOptionSync(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetOptionSync(key); });
}
Result<std::string> BridgeCoreCalls::mainGetLocalOption(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}
Result<std::string> BridgeCoreCalls::mainGetPeerOptionSync(const std::string& id, const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetPeerOptionSync(id, key); });
}
Result<std::string> BridgeCoreCalls::mainGetPeerSync(const std::string& id) {
  return sync([&] { return ffi_.ffiBind().mainGetPeerSync(id); });
}
Result<std::string> BridgeCoreCalls::mainGetInputSource() {
  return sync([&] { return ffi_.ffiBind().mainGetInputSource(); });
}
Result<bool> BridgeCoreCalls::isCustomClient() {
  return sync([&] { return ffi_.ffiBind().isCustomClient(); });
}
Task<std::string> BridgeCoreCalls::mainGetOption(const std::string& key) {
  return async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetOption(key, cb); });
}
Task<void> BridgeCoreCalls::mainSetOption(const std::string& key, const std::string& value) {
  return asyncUnit([&](auto cb) { ffi_.ffiBind().mainSetOption(key, value, cb); });
}
Task<std::string> BridgeCoreCalls::mainGetCommon(const std::string& key) {
  return async<std::string>([&](auto cb) { ffi_.ffiBind().mainGetCommon(key, cb); });
}
Task<void> BridgeCoreCalls::mainCheckMouseTime() {
  return asyncUnit([&](auto cb) { ffi_.ffiBind().mainCheckMouseTime(cb); });
}
Task<double> BridgeCoreCalls::mainGetMouseTime() {
  return async<double>([&](auto cb) { ffi_.ffiBind().mainGetMouseTime(cb); });
}
Task<void> BridgeCoreCalls::sessionRefresh(const std::string& sessionId, int display) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit(
      [&](auto cb) { ffi_.ffiBind().sessionRefresh(*id, static_cast<std::uint64_t>(display), cb); });
}
Task<void> BridgeCoreCalls::mainSetInputSource(const std::string& sessionId, const std::string& value) {
  NV_ID_OR(Task<void>::ready(badId(sessionId)));
  return asyncUnit([&](auto cb) { ffi_.ffiBind().mainSetInputSource(*id, value, cb); });
}

}  // namespace app::desktop
