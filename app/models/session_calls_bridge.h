// A session view's core calls over the engine's binding: the session models'
// calls (SessionCalls) and the input model's (InputCore). Each call forwards
// to the CoreApi method of the same name; errors (a failed call, a missing
// export, a session id that is not a UUID) come back as error results, never
// as exceptions; input sends are fired and not awaited (a failure is logged).
#pragma once

#include <memory>

#include "common/shared_state.h"
#include "models/core_api_bridge.h"
#include "models/input_model.h"
#include "models/model.h"
#include "models/platform_model.h"
#include "models/session_calls.h"

namespace app::models {

class BridgeSessionCalls final : public SessionCalls, public InputCore {
 public:
  // The binding must outlive this object.
  explicit BridgeSessionCalls(PlatformFFI& ffi) : ffi_(ffi), api_(ffi) {}
  // The binding, for calls this interface does not list.
  PlatformFFI& platform() { return ffi_; }

  Result<std::string> sessionAddSync(const SessionAddArgs& a) override;
  Result<std::string> sessionAddExistedSync(const std::string& peerId, const std::string& sessionId,
                                            const std::vector<std::int32_t>& displays, bool isViewCamera) override;
  std::unique_ptr<SessionStream> sessionStart(const std::string& sessionId, const std::string& peerId,
                                              std::optional<std::vector<std::int32_t>> displays,
                                              std::function<void(SessionItem)> onItem) override;
  Task<void> sessionClose(const std::string& sessionId) override;
  Task<void> sessionReconnect(const std::string& sessionId, bool forceRelay) override;
  Result<std::uint64_t> sessionGetRgbaSize(const std::string& sessionId, std::int64_t display) override;
  std::optional<std::span<const std::uint8_t>> getRgba(const std::string& sessionId, std::int64_t display,
                                                       std::size_t size) override;
  Status sessionNextRgba(const std::string& sessionId, std::int64_t display) override;
  Result<bool> mainHasGpuTextureRender() override;
  Result<bool> mainGetUseTextureRender() override;
  Result<bool> isSupportMultiUiSession(const std::string& version) override;
  Result<std::uint64_t> peerGetSessionsCount(const std::string& peerId, std::int32_t connType) override;
  Result<bool> sessionGetToggleOptionSync(const std::string& sessionId, const std::string& name) override;
  Result<std::optional<std::string>> sessionGetUseAllMyDisplaysForTheRemoteSession(const std::string& sessionId) override;
  Result<bool> sessionIsKeyboardModeSupported(const std::string& sessionId, const std::string& mode) override;
  Result<std::string> mainGetLocalOption(const std::string& key) override;
  Result<bool> isDisableAccount() override;
  Result<std::string> sessionGetAuditServerSync(const std::string& sessionId, const std::string& typ) override;
  Result<std::string> sessionGetAuditGuid(const std::string& sessionId) override;
  Task<void> sessionSetAuditGuid(const std::string& sessionId, const std::string& guid) override;
  Result<std::string> sessionGetConnSessionId(const std::string& sessionId) override;
  Task<std::optional<std::string>> sessionGetOption(const std::string& sessionId, const std::string& key) override;
  Task<std::optional<bool>> sessionGetToggleOption(const std::string& sessionId, const std::string& key) override;
  Task<void> sessionSetUiOption(const std::string& sessionId, const std::string& key, const std::string& value) override;
  Task<std::optional<std::string>> sessionGetViewStyle(const std::string& sessionId) override;
  Task<std::optional<std::string>> sessionGetUiOption(const std::string& sessionId,
                                                      const std::string& key) override;
  Task<std::optional<std::string>> sessionGetScrollStyle(const std::string& sessionId) override;
  Task<std::optional<std::int32_t>> sessionGetEdgeScrollEdgeThickness(const std::string& sessionId) override;
  Task<void> sessionSetSize(const std::string& sessionId, std::int64_t display, std::int64_t width,
                            std::int64_t height) override;
  Task<void> sessionSwitchDisplay(bool isDesktop, const std::string& sessionId,
                                  const std::vector<std::int32_t>& displays) override;
  Task<void> sessionRequestNewDisplayInitMsgs(const std::string& sessionId, std::int64_t display) override;
  Task<void> sessionOnWaitingForImageDialogShow(const std::string& sessionId) override;
  Task<void> sessionInputOsPassword(const std::string& sessionId, const std::string& value) override;
  Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string& sessionId) override;
  Task<void> sessionSetKeyboardMode(const std::string& sessionId, const std::string& mode) override;
  Task<void> sessionSwitchSides(const std::string& sessionId) override;
  Task<std::string> sessionHandleScreenshot(const std::string& sessionId, const std::string& action) override;
  Task<void> sessionRecordScreen(const std::string& sessionId, bool start) override;
  Task<void> sessionRefresh(const std::string& sessionId, std::int64_t display) override;
  Task<std::optional<CursorShapeData>> sessionGetCursorShape(const std::string& sessionId,
                                                              const std::string& cursorId) override;
  Task<void> mainLoadRecentPeers() override;

  // InputCore
  void sessionInputKey(const std::string& sessionId, const std::string& name, bool down, bool press, bool alt,
                       bool ctrl, bool shift, bool command) override;
  void sessionHandleUiRawKeyEvent(const std::string& sessionId, const std::string& name, std::int32_t platformCode,
                                  std::int32_t positionCode, std::int32_t lockModes, bool down) override;
  void sessionHandleUiKeyEvent(const std::string& sessionId, const std::string& character, std::int32_t usage,
                               std::int32_t lockModes, bool down) override;
  void sessionSendMouse(const std::string& sessionId, const std::string& msg) override;
  void sessionEnterOrLeave(const std::string& sessionId, bool enter) override;
  void setCurSessionId(const std::string& sessionId) override;

  // Texture registration and keys (-1 when the core gives none).
  void registerPixelbufferTexture(const std::string& sessionId, std::int64_t display, std::uint64_t ptr);
  std::int32_t getNextTextureKey();

 private:
  PlatformFFI& ffi_;
  BridgeCoreApi api_;
};

// The session models' part of one engine (window): the window's shared
// holders, its core calls, and in the main window the container without a
// session (`_globalFFI`) whose models serve the main window's pages. Kept
// in the engine (Engine::app_state), so each window has its own.
struct EngineSessionModels {
  SharedStates states;
  ConnectionTypeStates connTypes;
  std::unique_ptr<BridgeSessionCalls> core;
  SessionEnv env;
  std::shared_ptr<FFI> globalFFI;  // the main window's only
};

// Sets up the window's session environment over its binding; `mainWindow`
// also creates its `_globalFFI`. Runs once per engine.
void initSessionModels(EngineSessionModels& m, PlatformFFI& ffi, bool mainWindow);

}  // namespace app::models
