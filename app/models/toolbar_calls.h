// The core operations the session toolbar uses, by their bridge names. The
// engine's binding implements it (toolbar_calls_bridge.cpp); headless tests
// give a recording stand-in. Calls the toolbar fires without waiting return
// nothing; their failures are logged by the implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/task.h"

namespace app::models {

class ToolbarCalls {
 public:
  virtual ~ToolbarCalls() = default;

  // Local options of the program and of its UI (synchronous reads).
  virtual std::string mainGetLocalOption(const std::string& key) = 0;
  virtual void mainSetLocalOption(const std::string& key, const std::string& value) = 0;
  virtual std::string getLocalUiOption(const std::string& key) = 0;
  virtual void setLocalUiOption(const std::string& key, const std::string& value) = 0;
  virtual std::string mainGetUserDefaultOption(const std::string& key) = 0;
  virtual bool mainCurrentIsWayland() = 0;
  virtual std::string mainGetMainDisplay() = 0;

  // Session options.
  virtual Task<std::optional<std::string>> sessionGetOption(const std::string& sessionId, const std::string& key) = 0;
  virtual void sessionPeerOption(const std::string& sessionId, const std::string& name, const std::string& value) = 0;
  virtual Task<std::optional<bool>> sessionGetToggleOption(const std::string& sessionId, const std::string& key) = 0;
  virtual bool sessionGetToggleOptionSync(const std::string& sessionId, const std::string& key) = 0;
  virtual Task<void> sessionToggleOption(const std::string& sessionId, const std::string& key) = 0;

  // View, keyboard and displays.
  virtual Task<std::optional<std::string>> sessionGetViewStyle(const std::string& sessionId) = 0;
  virtual Task<void> sessionSetViewStyle(const std::string& sessionId, const std::string& value) = 0;
  // UI options the core keeps for the session's peer.
  virtual Task<std::optional<std::string>> sessionGetUiOption(const std::string& sessionId, const std::string& key) = 0;
  virtual Task<void> sessionSetUiOption(const std::string& sessionId, const std::string& key,
                                        const std::string& value) = 0;
  virtual Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string& sessionId) = 0;
  virtual Task<void> sessionSetKeyboardMode(const std::string& sessionId, const std::string& mode) = 0;
  virtual bool sessionIsKeyboardModeSupported(const std::string& sessionId, const std::string& mode) = 0;
  virtual Task<void> sessionSwitchDisplay(const std::string& sessionId, const std::vector<std::int32_t>& displays) = 0;
  virtual Task<void> sessionChangeResolution(const std::string& sessionId, std::int32_t display, std::int32_t width,
                                             std::int32_t height) = 0;

  // Control actions.
  virtual void sessionCtrlAltDel(const std::string& sessionId) = 0;
  virtual void sessionLockScreen(const std::string& sessionId) = 0;
  virtual void sessionRefresh(const std::string& sessionId, std::int64_t display) = 0;
  virtual void sessionTakeScreenshot(const std::string& sessionId, std::int64_t display) = 0;
  virtual void sessionRestartRemoteDevice(const std::string& sessionId) = 0;
  virtual void sessionInputOsPassword(const std::string& sessionId, const std::string& password) = 0;
  // The session's common values ("is_screenshot_supported", "login_method")
  // and its connection token; empty when unset.
  virtual std::string sessionGetCommonSync(const std::string& sessionId, const std::string& key) = 0;
  virtual std::string sessionGetConnToken(const std::string& sessionId) = 0;

  // Each display of a multi-session peer in a window of its own ("Y"/"N").
  virtual std::string sessionGetDisplaysAsIndividualWindows(const std::string& sessionId) = 0;
  virtual void sessionSetDisplaysAsIndividualWindows(const std::string& sessionId, const std::string& value) = 0;
};

}  // namespace app::models
