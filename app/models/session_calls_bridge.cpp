#include "models/session_calls_bridge.h"

#include <stdexcept>

#include "common/scheduler.h"

namespace app::models {

namespace gb = generated_bridge;

namespace {

gb::SessionId sid(const std::string& text) {
  auto id = gb::SessionId::parse(text);
  if (!id) throw std::invalid_argument("not a session id: '" + text + "'");
  return *id;
}

// A synchronous call as a Result.
template <class F>
auto sync(F&& call) -> Result<decltype(call())> {
  try {
    return call();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}
template <class F>
Status syncVoid(F&& call) {
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

// An asynchronous call as a Task: `start` gets the completion callback.
template <class T, class F>
Task<T> async(F&& start) {
  Completer<T> c;
  try {
    start([c](gb::BridgeResult<T> r) {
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
template <class F>
Task<void> asyncUnit(F&& start) {
  Completer<void> c;
  try {
    start([c](gb::BridgeResult<gb::Unit> r) {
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
    return ffi_.ffiBind().sessionAddSync(sid(a.sessionId), a.peerId, a.isFileTransfer, a.isViewCamera, a.isPortForward,
                                         a.isRdp, a.isTerminal, a.switchUuid, a.forceRelay, a.password,
                                         a.isSharedPassword, a.connToken, a.loginMethod);
  });
}

Result<std::string> BridgeSessionCalls::sessionAddExistedSync(const std::string& peerId, const std::string& sessionId,
                                                              const std::vector<std::int32_t>& displays,
                                                              bool isViewCamera) {
  return sync([&] { return ffi_.ffiBind().sessionAddExistedSync(peerId, sid(sessionId), displays, isViewCamera); });
}

std::unique_ptr<SessionStream> BridgeSessionCalls::sessionStart(const std::string& sessionId, const std::string& peerId,
                                                                std::optional<std::vector<std::int32_t>> displays,
                                                                std::function<void(SessionItem)> onItem) {
  auto& bind = ffi_.ffiBind();
  auto item = [onItem](gb::EventToUI e) { onItem(toItem(std::move(e))); };
  auto stream = displays ? bind.sessionStartWithDisplays(sid(sessionId), peerId, *displays)
                         : bind.sessionStart(sid(sessionId), peerId);
  return std::make_unique<BridgeStream>(stream.listen(item));
}

Task<void> BridgeSessionCalls::sessionClose(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionClose(sid(s), done); });
}
Task<void> BridgeSessionCalls::sessionReconnect(const std::string& s, bool forceRelay) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionReconnect(sid(s), forceRelay, done); });
}

Result<std::uint64_t> BridgeSessionCalls::sessionGetRgbaSize(const std::string& s, std::int64_t display) {
  return sync([&] { return ffi_.getRgbaSize(sid(s), static_cast<std::uint64_t>(display)); });
}
std::optional<std::span<const std::uint8_t>> BridgeSessionCalls::getRgba(const std::string& s, std::int64_t display,
                                                                         std::size_t size) {
  try {
    return ffi_.getRgba(sid(s), static_cast<std::int32_t>(display), size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
Status BridgeSessionCalls::sessionNextRgba(const std::string& s, std::int64_t display) {
  return syncVoid([&] { ffi_.nextRgba(sid(s), static_cast<std::uint64_t>(display)); });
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
  return sync([&] { return ffi_.ffiBind().sessionGetToggleOptionSync(sid(s), name); });
}
Result<std::optional<std::string>> BridgeSessionCalls::sessionGetUseAllMyDisplaysForTheRemoteSession(const std::string& s) {
  return sync([&] { return ffi_.ffiBind().sessionGetUseAllMyDisplaysForTheRemoteSession(sid(s)); });
}
Result<bool> BridgeSessionCalls::sessionIsKeyboardModeSupported(const std::string& s, const std::string& mode) {
  return sync([&] { return ffi_.ffiBind().sessionIsKeyboardModeSupported(sid(s), mode); });
}
Result<std::string> BridgeSessionCalls::mainGetLocalOption(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetLocalOption(key); });
}

Task<std::optional<std::string>> BridgeSessionCalls::sessionGetOption(const std::string& s, const std::string& key) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetOption(sid(s), key, done); });
}
Task<std::optional<bool>> BridgeSessionCalls::sessionGetToggleOption(const std::string& s, const std::string& key) {
  return async<std::optional<bool>>([&](auto done) { ffi_.ffiBind().sessionGetToggleOption(sid(s), key, done); });
}
Task<void> BridgeSessionCalls::sessionSetUiOption(const std::string& s, const std::string& k, const std::string& v) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetUiOption(sid(s), k, v, done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetViewStyle(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetViewStyle(sid(s), done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetScrollStyle(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetScrollStyle(sid(s), done); });
}
Task<std::optional<std::int32_t>> BridgeSessionCalls::sessionGetEdgeScrollEdgeThickness(const std::string& s) {
  return async<std::optional<std::int32_t>>(
      [&](auto done) { ffi_.ffiBind().sessionGetEdgeScrollEdgeThickness(sid(s), done); });
}
Task<void> BridgeSessionCalls::sessionSetSize(const std::string& s, std::int64_t d, std::int64_t w, std::int64_t h) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionSetSize(sid(s), static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(w),
                                  static_cast<std::uint64_t>(h), done);
  });
}
Task<void> BridgeSessionCalls::sessionSwitchDisplay(bool isDesktop, const std::string& s,
                                                    const std::vector<std::int32_t>& displays) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSwitchDisplay(isDesktop, sid(s), displays, done); });
}
Task<void> BridgeSessionCalls::sessionRequestNewDisplayInitMsgs(const std::string& s, std::int64_t d) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionRequestNewDisplayInitMsgs(sid(s), static_cast<std::uint64_t>(d < 0 ? 0 : d), done);
  });
}
Task<void> BridgeSessionCalls::sessionOnWaitingForImageDialogShow(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionOnWaitingForImageDialogShow(sid(s), done); });
}
Task<void> BridgeSessionCalls::sessionInputOsPassword(const std::string& s, const std::string& v) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionInputOsPassword(sid(s), v, done); });
}
Task<std::optional<std::string>> BridgeSessionCalls::sessionGetKeyboardMode(const std::string& s) {
  return async<std::optional<std::string>>([&](auto done) { ffi_.ffiBind().sessionGetKeyboardMode(sid(s), done); });
}
Task<void> BridgeSessionCalls::sessionSetKeyboardMode(const std::string& s, const std::string& mode) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSetKeyboardMode(sid(s), mode, done); });
}
Task<void> BridgeSessionCalls::sessionSwitchSides(const std::string& s) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionSwitchSides(sid(s), done); });
}
Task<std::string> BridgeSessionCalls::sessionHandleScreenshot(const std::string& s, const std::string& action) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().sessionHandleScreenshot(sid(s), action, done); });
}
Task<void> BridgeSessionCalls::sessionRecordScreen(const std::string& s, bool start) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionRecordScreen(sid(s), start, done); });
}
Task<void> BridgeSessionCalls::sessionRefresh(const std::string& s, std::int64_t d) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionRefresh(sid(s), static_cast<std::uint64_t>(d), done); });
}
Task<std::optional<CursorShapeData>> BridgeSessionCalls::sessionGetCursorShape(const std::string& s,
                                                                                const std::string& cursorId) {
  Completer<std::optional<CursorShapeData>> c;
  try {
    ffi_.ffiBind().sessionGetCursorShape(sid(s), cursorId, [c](gb::BridgeResult<std::optional<gb::CursorShape>> r) {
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
