// The core operations that a session view's models use, by their bridge
// names (the lowerCamel form). The engine's binding implements it over the
// bridge object (models/session_calls_bridge.h); headless tests give a
// recording stand-in. Like CoreCalls: synchronous calls answer a Result,
// asynchronous ones a Task completed on the engine's loop; a session is named
// by the text of its UUID.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/task.h"

namespace app::models {

// A cursor image the core keeps: hotspot, size and RGBA pixels.
struct CursorShapeData {
  std::int32_t hotx = 0;
  std::int32_t hoty = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const CursorShapeData&) const = default;
};

// One item of a session view's event stream.
namespace session_item {
struct Event {  // a JSON event text, or "close"
  std::string text;
};
struct Rgba {  // a frame of the display is ready to be read in place
  std::int64_t display = 0;
};
struct Texture {  // a frame of the display went to its texture
  std::int64_t display = 0;
  bool gpu = false;
};
struct Cursor {
  std::string id;
  CursorShapeData shape;
};
}  // namespace session_item
using SessionItem = std::variant<session_item::Event, session_item::Rgba, session_item::Texture, session_item::Cursor>;

// Keeps a session's event stream open; destroying it stops listening.
class SessionStream {
 public:
  virtual ~SessionStream() = default;
};

// A session's "add" flags and login facts.
struct SessionAddArgs {
  std::string sessionId;
  std::string peerId;
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isPortForward = false;
  bool isRdp = false;
  bool isTerminal = false;
  std::string switchUuid;
  bool forceRelay = false;
  std::string password;
  bool isSharedPassword = false;
  std::optional<std::string> connToken;
  std::string loginMethod;
};

class SessionCalls {
 public:
  virtual ~SessionCalls() = default;

  // ---- session set-up (synchronous) ----
  virtual Result<std::string> sessionAddSync(const SessionAddArgs& a) = 0;
  virtual Result<std::string> sessionAddExistedSync(const std::string& peerId, const std::string& sessionId,
                                                    const std::vector<std::int32_t>& displays,
                                                    bool isViewCamera) = 0;
  // Opens the session's event stream; `displays` given: session_start_with_displays.
  // Items arrive on the engine's loop while the answer lives.
  virtual std::unique_ptr<SessionStream> sessionStart(const std::string& sessionId, const std::string& peerId,
                                                      std::optional<std::vector<std::int32_t>> displays,
                                                      std::function<void(SessionItem)> onItem) = 0;
  virtual Task<void> sessionClose(const std::string& sessionId) = 0;
  virtual Task<void> sessionReconnect(const std::string& sessionId, bool forceRelay) = 0;

  // ---- frames (synchronous) ----
  virtual Result<std::uint64_t> sessionGetRgbaSize(const std::string& sessionId, std::int64_t display) = 0;
  // The frame in place (core memory, `size` bytes), none when the core has
  // none. Valid until sessionNextRgba for the display.
  virtual std::optional<std::span<const std::uint8_t>> getRgba(const std::string& sessionId, std::int64_t display,
                                                               std::size_t size) = 0;
  virtual Status sessionNextRgba(const std::string& sessionId, std::int64_t display) = 0;
  virtual Result<bool> mainHasGpuTextureRender() = 0;
  virtual Result<bool> mainGetUseTextureRender() = 0;

  // ---- facts (synchronous) ----
  virtual Result<bool> isSupportMultiUiSession(const std::string& version) = 0;
  virtual Result<std::uint64_t> peerGetSessionsCount(const std::string& peerId, std::int32_t connType) = 0;
  virtual Result<bool> sessionGetToggleOptionSync(const std::string& sessionId, const std::string& name) = 0;
  virtual Result<std::optional<std::string>> sessionGetUseAllMyDisplaysForTheRemoteSession(
      const std::string& sessionId) = 0;
  virtual Result<bool> sessionIsKeyboardModeSupported(const std::string& sessionId, const std::string& mode) = 0;
  virtual Result<std::string> mainGetLocalOption(const std::string& key) = 0;
  // The audit record of the session's connection (the note at its end).
  virtual Result<bool> isDisableAccount() = 0;
  virtual Result<std::string> sessionGetAuditServerSync(const std::string& sessionId, const std::string& typ) = 0;
  virtual Result<std::string> sessionGetAuditGuid(const std::string& sessionId) = 0;
  virtual Task<void> sessionSetAuditGuid(const std::string& sessionId, const std::string& guid) = 0;
  virtual Result<std::string> sessionGetConnSessionId(const std::string& sessionId) = 0;

  // ---- asynchronous ----
  virtual Task<std::optional<std::string>> sessionGetOption(const std::string& sessionId, const std::string& key) = 0;
  virtual Task<std::optional<bool>> sessionGetToggleOption(const std::string& sessionId, const std::string& key) = 0;
  virtual Task<void> sessionSetUiOption(const std::string& sessionId, const std::string& key,
                                        const std::string& value) = 0;
  virtual Task<std::optional<std::string>> sessionGetViewStyle(const std::string& sessionId) = 0;
  virtual Task<std::optional<std::string>> sessionGetScrollStyle(const std::string& sessionId) = 0;
  virtual Task<std::optional<std::int32_t>> sessionGetEdgeScrollEdgeThickness(const std::string& sessionId) = 0;
  virtual Task<void> sessionSetSize(const std::string& sessionId, std::int64_t display, std::int64_t width,
                                    std::int64_t height) = 0;
  virtual Task<void> sessionSwitchDisplay(bool isDesktop, const std::string& sessionId,
                                          const std::vector<std::int32_t>& displays) = 0;
  virtual Task<void> sessionRequestNewDisplayInitMsgs(const std::string& sessionId, std::int64_t display) = 0;
  virtual Task<void> sessionOnWaitingForImageDialogShow(const std::string& sessionId) = 0;
  virtual Task<void> sessionInputOsPassword(const std::string& sessionId, const std::string& value) = 0;
  virtual Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string& sessionId) = 0;
  virtual Task<void> sessionSetKeyboardMode(const std::string& sessionId, const std::string& mode) = 0;
  virtual Task<void> sessionSwitchSides(const std::string& sessionId) = 0;
  virtual Task<std::string> sessionHandleScreenshot(const std::string& sessionId, const std::string& action) = 0;
  virtual Task<void> sessionRecordScreen(const std::string& sessionId, bool start) = 0;
  virtual Task<void> sessionRefresh(const std::string& sessionId, std::int64_t display) = 0;
  virtual Task<std::optional<CursorShapeData>> sessionGetCursorShape(const std::string& sessionId,
                                                                      const std::string& cursorId) = 0;
  virtual Task<void> mainLoadRecentPeers() = 0;
  // A UI option the core keeps for the session's peer
  // ("custom_scale_percent"); none unless the binding reads it.
  virtual Task<std::optional<std::string>> sessionGetUiOption(const std::string& /*sessionId*/,
                                                              const std::string& /*key*/) {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>());
  }
};

}  // namespace app::models
