// The toolbar's core calls over the engine's binding, each the operation of
// the same name of the generated interface. Reads that fail answer the empty
// value; calls fired without waiting log their failures.
#pragma once

#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "models/toolbar_calls.h"

namespace app::models {

class BridgeToolbarCalls final : public ToolbarCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeToolbarCalls(PlatformFFI& ffi) : api_(ffi) {}

  std::string mainGetLocalOption(const std::string& key) override;
  void mainSetLocalOption(const std::string& key, const std::string& value) override;
  std::string getLocalUiOption(const std::string& key) override;
  void setLocalUiOption(const std::string& key, const std::string& value) override;
  std::string mainGetUserDefaultOption(const std::string& key) override;
  bool mainCurrentIsWayland() override;
  std::string mainGetMainDisplay() override;
  Task<std::optional<std::string>> sessionGetOption(const std::string& sessionId, const std::string& key) override;
  void sessionPeerOption(const std::string& sessionId, const std::string& name, const std::string& value) override;
  Task<std::optional<bool>> sessionGetToggleOption(const std::string& sessionId, const std::string& key) override;
  bool sessionGetToggleOptionSync(const std::string& sessionId, const std::string& key) override;
  Task<void> sessionToggleOption(const std::string& sessionId, const std::string& key) override;
  Task<std::optional<std::string>> sessionGetViewStyle(const std::string& sessionId) override;
  Task<void> sessionSetViewStyle(const std::string& sessionId, const std::string& value) override;
  Task<std::optional<std::string>> sessionGetUiOption(const std::string& sessionId, const std::string& key) override;
  Task<void> sessionSetUiOption(const std::string& sessionId, const std::string& key,
                                const std::string& value) override;
  Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string& sessionId) override;
  Task<void> sessionSetKeyboardMode(const std::string& sessionId, const std::string& mode) override;
  bool sessionIsKeyboardModeSupported(const std::string& sessionId, const std::string& mode) override;
  Task<void> sessionSwitchDisplay(const std::string& sessionId, const std::vector<std::int32_t>& displays) override;
  Task<void> sessionChangeResolution(const std::string& sessionId, std::int32_t display, std::int32_t width,
                                     std::int32_t height) override;
  void sessionCtrlAltDel(const std::string& sessionId) override;
  void sessionLockScreen(const std::string& sessionId) override;
  void sessionRefresh(const std::string& sessionId, std::int64_t display) override;
  void sessionTakeScreenshot(const std::string& sessionId, std::int64_t display) override;
  void sessionRestartRemoteDevice(const std::string& sessionId) override;
  void sessionInputOsPassword(const std::string& sessionId, const std::string& password) override;
  std::string sessionGetCommonSync(const std::string& sessionId, const std::string& key) override;
  std::string sessionGetConnToken(const std::string& sessionId) override;
  std::string sessionGetDisplaysAsIndividualWindows(const std::string& sessionId) override;
  void sessionSetDisplaysAsIndividualWindows(const std::string& sessionId, const std::string& value) override;

  // The display, keyboard and chat menus and the toolbar's dialogs.
  Task<std::optional<std::string>> sessionGetImageQuality(const std::string& sessionId);
  Task<void> sessionSetImageQuality(const std::string& sessionId, const std::string& value);
  Task<std::optional<std::vector<std::int32_t>>> sessionGetCustomImageQuality(const std::string& sessionId);
  Task<void> sessionSetCustomImageQuality(const std::string& sessionId, std::int32_t value);
  Task<void> sessionSetCustomFps(const std::string& sessionId, std::int32_t fps);
  Task<std::string> sessionAlternativeCodecs(const std::string& sessionId);
  void sessionChangePreferCodec(const std::string& sessionId);
  Task<std::optional<std::string>> sessionGetScrollStyle(const std::string& sessionId);
  Task<void> sessionSetScrollStyle(const std::string& sessionId, const std::string& value);
  Task<std::optional<std::int32_t>> sessionGetEdgeScrollEdgeThickness(const std::string& sessionId);
  Task<void> sessionSetEdgeScrollEdgeThickness(const std::string& sessionId, std::int32_t value);
  void sessionTogglePrivacyMode(const std::string& sessionId, const std::string& implKey, bool on);
  void sessionToggleVirtualDisplay(const std::string& sessionId, std::int32_t index, bool on);
  bool sessionIsMultiUiSession(const std::string& sessionId);
  void sessionSendChat(const std::string& sessionId, const std::string& text);
  void sessionRequestVoiceCall(const std::string& sessionId);
  void sessionCloseVoiceCall(const std::string& sessionId);
  Task<std::optional<std::int32_t>> sessionGetTrackpadSpeed(const std::string& sessionId);
  Task<void> sessionSetTrackpadSpeed(const std::string& sessionId, std::int32_t value);
  std::string sessionGetReverseMouseWheelSync(const std::string& sessionId);
  void sessionSetReverseMouseWheel(const std::string& sessionId, const std::string& value);
  std::string mainSupportedInputSource();
  Task<bool> mainIsUsingPublicServer();

 private:
  BridgeCoreApi api_;
};

}  // namespace app::models
