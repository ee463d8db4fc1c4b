// The session window's way to the core: the session models' calls
// (SessionCalls) and the input model's calls (InputCore) over the window's
// bridge object. Asynchronous calls answer Tasks completed by their replies
// on the window's loop; synchronous ones answer a Result (a failed call is
// an error, never an exception); input sends are fired and not awaited.
#pragma once

#include <memory>
#include <string>

#include "common/core_calls.h"
#include "models/input_model.h"
#include "models/platform_model.h"
#include "models/session_calls.h"

namespace app::desktop {

class BridgeSessionCalls final : public models::SessionCalls, public models::InputCore {
 public:
  explicit BridgeSessionCalls(models::PlatformFFI& ffi) : ffi_(ffi) {}

  // SessionCalls
  Result<std::string> sessionAddSync(const models::SessionAddArgs& a) override;
  Result<std::string> sessionAddExistedSync(const std::string& peerId, const std::string& sessionId,
                                            const std::vector<std::int32_t>& displays, bool isViewCamera) override;
  std::unique_ptr<models::SessionStream> sessionStart(const std::string& sessionId, const std::string& peerId,
                                                      std::optional<std::vector<std::int32_t>> displays,
                                                      std::function<void(models::SessionItem)> onItem) override;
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
  Result<std::optional<std::string>> sessionGetUseAllMyDisplaysForTheRemoteSession(
      const std::string& sessionId) override;
  Result<bool> sessionIsKeyboardModeSupported(const std::string& sessionId, const std::string& mode) override;
  Result<std::string> mainGetLocalOption(const std::string& key) override;
  Task<std::optional<std::string>> sessionGetOption(const std::string& sessionId, const std::string& key) override;
  Task<std::optional<bool>> sessionGetToggleOption(const std::string& sessionId, const std::string& key) override;
  Task<void> sessionSetUiOption(const std::string& sessionId, const std::string& key,
                                const std::string& value) override;
  Task<std::optional<std::string>> sessionGetViewStyle(const std::string& sessionId) override;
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
  Task<std::optional<models::CursorShapeData>> sessionGetCursorShape(const std::string& sessionId,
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

  // Texture registration and keys.
  void registerPixelbufferTexture(const std::string& sessionId, std::int64_t display, std::uint64_t ptr);
  std::int32_t getNextTextureKey();

 private:
  models::PlatformFFI& ffi_;
};

// The app-wide helpers' calls (the window state's input source, options).
class BridgeCoreCalls final : public CoreCalls {
 public:
  explicit BridgeCoreCalls(models::PlatformFFI& ffi) : ffi_(ffi) {}
  Result<std::string> mainGetOptionSync(const std::string& key) override;
  Result<std::string> mainGetLocalOption(const std::string& key) override;
  Result<std::string> mainGetPeerOptionSync(const std::string& id, const std::string& key) override;
  Result<std::string> mainGetPeerSync(const std::string& id) override;
  Result<std::string> mainGetInputSource() override;
  Result<bool> isCustomClient() override;
  Task<std::string> mainGetOption(const std::string& key) override;
  Task<void> mainSetOption(const std::string& key, const std::string& value) override;
  Task<std::string> mainGetCommon(const std::string& key) override;
  Task<void> mainCheckMouseTime() override;
  Task<double> mainGetMouseTime() override;
  Task<void> sessionRefresh(const std::string& sessionId, int display) override;
  Task<void> mainSetInputSource(const std::string& sessionId, const std::string& value) override;

 private:
  models::PlatformFFI& ffi_;
};

}  // namespace app::desktop
