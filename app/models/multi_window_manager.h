// The per-window hub of the UI's windows: `NorValisMultiWindowManager`.
//
// Only the main window's manager keeps window lists: every session window
// (remote desktop, file transfer, camera view, port forward, terminal) is
// created from the main window, hidden windows are reused where sessions do
// not open in tabs, and the set of shown windows decides when the process
// ends (its last shown window hidden: every sub-window closes, then the main
// window). A sub-window's manager only calls the main window (window 0).
//
// The same object opens sessions to a peer from any window (`connect`),
// saves and restores window geometry (one record per window type in the
// local UI options, and per peer for remote and camera windows), and answers
// the main window's window calls ("show", "hide", "connect", ...).
//
// Everything runs on the engine's loop; operations interleave only at their
// waits (window calls, option writes, timers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/input_geometry.h"
#include "models/state_model.h"
#include "models/tab_controller.h"
#include "models/window_kind.h"
#include "models/window_platform.h"

namespace app::utils {

using models::WindowType;

// "Main", "RemoteDesktop", ... as in the geometry option keys.
std::string windowTypeName(WindowType type);
// The member of that name; none for any other text.
std::optional<WindowType> windowTypeFromName(std::string_view name);

// ---- start arguments --------------------------------------------------------------

// A session asked for by peer ID.
struct SessionRequest {
  WindowType type = WindowType::RemoteDesktop;
  std::string peerId;
  bool forceRelay = false;
  std::optional<std::string> password;
  std::optional<bool> isSharedPassword;
  std::string loginMethod;
  std::optional<bool> isRDP;  // port forward only
  std::optional<std::string> switchUuid;  // remote desktop only
  std::optional<std::string> connToken;
  // Terminal only: the peer's shell runs with administrator rights.
  bool isTerminalAdmin = false;
};

// The start argument text of a session window (also the argument of the
// "new_..." window calls): "type", "id", "password" (may be null),
// "forceRelay", then "switch_uuid", "isRDP", "isSharedPassword", "connToken"
// when given and "loginMethod" when not empty. A terminal always writes
// "isSharedPassword" and "connToken" (possibly null), then "isTerminalAdmin"
// (true) for an administrator terminal: the flag travels with its session,
// so it can neither leak into the next terminal nor race other threads as a
// process variable would.
std::string sessionStartArgument(const SessionRequest& request);

// An area of the screen a display window covers: left, top, right, bottom.
struct ScreenRect {
  double l = 0, t = 0, r = 0, b = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// ---- geometry records ----------------------------------------------------------------

inline constexpr double kDefaultWindowWidth = 1280;
inline constexpr double kDefaultWindowHeight = 720;
inline constexpr double kMaxRestoredSize = 6480;
inline constexpr Millis kSaveWindowDebounce{1000};
inline constexpr Millis kReapplyWindowStateDelay{300};

// One saved window geometry. The text form is exact: the six keys in this
// order, null for a missing value, the numbers as reals ("1280.0").
struct LastWindowPosition {
  std::optional<double> width, height, offsetWidth, offsetHeight;
  std::optional<bool> isMaximized, isFullscreen;

  std::string toString() const;
  // None for an empty text and for a text that is not such an object (a
  // number written without a fraction part is not a real); the failure is
  // logged.
  static std::optional<LastWindowPosition> loadFromString(const std::string& text);
  friend bool operator==(const LastWindowPosition&, const LastWindowPosition&) = default;
};

struct RestoredSize {
  double width = 0, height = 0;
};
// A missing size, or one below 1 or above 6480, takes 1280 x 720.
RestoredSize adjustRestoreMainWindowSize(std::optional<double> width, std::optional<double> height);
// Where the window may go: none when an offset is missing or the window
// would overlap no screen by at least 10 x 10 (without screens: an assumed
// 3840 x 3840 area).
std::optional<std::pair<double, double>> adjustRestoreMainWindowOffset(std::optional<double> left,
                                                                       std::optional<double> top, double width,
                                                                       double height,
                                                                       const std::vector<ScreenInfo>& screens);

// ---- the manager -----------------------------------------------------------------------

// The answer of one window call; none when no window was called.
struct MultiWindowCallResult {
  std::optional<Json> answer;
  bool called = false;
};

struct ConnectOptions {
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isTerminal = false;
  bool isTerminalAdmin = false;  // with isTerminal: run the peer's shell as administrator
  bool isTcpTunneling = false;
  bool isRDP = false;
  bool forceRelay = false;
  std::optional<std::string> password;
  std::optional<bool> isSharedPassword;
  std::optional<std::string> connToken;
  std::string loginMethod;
};

class NorValisMultiWindowManager {
 public:
  // `state` is the engine's window state (full screen is read from it and
  // restored through it); it may be null. All four outlive the manager.
  NorValisMultiWindowManager(WindowPlatform& platform, CoreApi& core, Scheduler& sched,
                             models::StateGlobal* state = nullptr);
  ~NorValisMultiWindowManager();
  NorValisMultiWindowManager(const NorValisMultiWindowManager&) = delete;
  NorValisMultiWindowManager& operator=(const NorValisMultiWindowManager&) = delete;

  // The running window: none in the main window.
  void setCurrentWindow(std::optional<std::int64_t> id, std::optional<WindowType> type);
  std::optional<std::int64_t> currentWindowId() const { return currentWindowId_; }
  std::optional<WindowType> currentWindowType() const { return currentWindowType_; }
  bool isMainWindow() const { return !currentWindowId_.has_value(); }
  // Expires with the manager: work scheduled for later checks it.
  std::weak_ptr<bool> aliveToken() const { return alive_; }
  // The window system and the core it works with, for the window's sessions.
  WindowPlatform& platform() { return platform_; }
  CoreApi& core() { return core_; }

  // What the views give: rebuilding this window's view, moving the pointer
  // through the runner (answers whether it moved), refreshing the logged-in
  // user from the account server (done when the refresh is), and showing an
  // ID in the connection page's fields.
  std::function<void()> reloadCurrentWindow;
  std::function<Task<bool>(std::int64_t dx, std::int64_t dy)> bumpMouse;
  std::function<Task<void>()> refreshCurrentUser;
  std::function<void(const std::string& formattedId)> showIdInFields;

  // ---- opening sessions (main window) ----
  Task<MultiWindowCallResult> newRemoteDesktop(std::string peerId, bool forceRelay, std::string loginMethod,
                                               std::optional<std::string> password,
                                               std::optional<bool> isSharedPassword = std::nullopt,
                                               std::optional<std::string> switchUuid = std::nullopt);
  Task<MultiWindowCallResult> newFileTransfer(std::string peerId, bool forceRelay, std::string loginMethod,
                                              std::optional<std::string> password,
                                              std::optional<bool> isSharedPassword = std::nullopt,
                                              std::optional<std::string> connToken = std::nullopt);
  Task<MultiWindowCallResult> newViewCamera(std::string peerId, bool forceRelay, std::string loginMethod,
                                            std::optional<std::string> password,
                                            std::optional<bool> isSharedPassword = std::nullopt,
                                            std::optional<std::string> connToken = std::nullopt);
  Task<MultiWindowCallResult> newPortForward(std::string peerId, bool isRDP, bool forceRelay, std::string loginMethod,
                                             std::optional<std::string> password,
                                             std::optional<bool> isSharedPassword = std::nullopt,
                                             std::optional<std::string> connToken = std::nullopt);
  Task<MultiWindowCallResult> newTerminal(std::string peerId, bool forceRelay, std::string loginMethod,
                                          std::optional<std::string> password,
                                          std::optional<bool> isSharedPassword = std::nullopt,
                                          std::optional<std::string> connToken = std::nullopt,
                                          bool isTerminalAdmin = false);
  // The common path of the first four: asks the windows of the type whether
  // one has the peer already (when there are several, or tabs are off), then
  // opens a tab, reuses a hidden window or creates one.
  Task<MultiWindowCallResult> newSession(SessionRequest request, std::string method);
  // Creates a window for a session; answers its id.
  std::int64_t newSessionWindow(WindowType type, const std::string& peerId, const std::string& argument,
                                bool withScreenRect);

  // Calls the first shown window of the type (or its first window); `Main`
  // reaches window 0 from any window. Nothing is called for a type without
  // windows.
  Task<MultiWindowCallResult> call(WindowType type, std::string method, Json argument);

  // ---- shown windows ----
  Task<void> registerActiveWindow(std::int64_t id);
  Task<void> unregisterActiveWindow(std::int64_t id);
  void registerActiveWindowListener(std::function<Task<void>()> listener);
  const std::vector<std::int64_t>& activeWindowIds() const { return activeWindowIds_; }
  const std::vector<std::int64_t>& inactiveWindowIds() const { return inactiveWindowIds_; }
  // The type's windows in creation order (Main: {0}; Unknown: none).
  std::vector<std::int64_t> windowList(WindowType type) const;
  // The main window's listener: when no window is shown any more, saves the
  // main window's geometry, closes every sub-window and then the main window.
  Task<void> onActiveWindowChanged();
  Task<void> closeAllSubWindows();
  void clearWindowType(WindowType type);
  // Brings a window on top: window 0 when none (restored when minimised,
  // shown, focused and counted as shown).
  Task<void> windowOnTop(std::optional<std::int64_t> id);

  // ---- tabs and displays in their own windows ----
  Task<void> moveTabToNewWindow(std::int64_t windowId, std::string peerId, std::string sessionId, WindowType type);
  Task<void> openMonitorSession(std::int64_t windowId, std::string peerId, int display, int displayCount,
                                std::optional<ScreenRect> screenRect, int windowTypeIndex);
  Task<std::vector<std::string>> getOtherRemoteWindowCoords(std::int64_t windowId);
  // A session window's view of the others: the coordinates the main window
  // collects from every other shown remote-desktop window (an answer that
  // does not decode is logged and gives none).
  Task<std::vector<models::RemoteWindowCoords>> getOtherRemoteWindowCoordsFromMain();
  // Those, each with its frame's offset from this window's frame, and that
  // frame; none (logged) when this window's frame cannot be read.
  Task<std::optional<models::OtherWindowCoords>> fillRemoteCoordsAndGetCurFrame();
  // Puts this window on the screen area (a 600 x 400 frame 30 from its
  // corner) and 300 ms later in full screen; nothing without an area or
  // when the window is full screen there already. The full-screen step runs
  // even when another placement started meanwhile.
  Task<void> tryMoveToScreenAndSetFullscreen(std::optional<ScreenRect> rect);

  // ---- titles ----
  // A session window's kind ("Remote Desktop - ") before the application's
  // name; the main and terminal windows have the name alone.
  std::string getWindowName(std::optional<WindowType> override = std::nullopt);
  std::string getWindowNameWithId(const std::string& peerId, std::optional<WindowType> override = std::nullopt);

  // ---- connecting ----
  // From any window: cleans the ID (spaces, relay marker) and opens the
  // session here (main window) or asks the main window to.
  Task<void> connect(std::string peerId, ConnectOptions options = {});
  Task<void> connectMainDesktop(std::string peerId, ConnectOptions options);

  // ---- the main window's window calls ----
  // Answers one call made to the main window (null for no answer); an
  // argument of the wrong shape fails the call.
  Task<Json> handleMainWindowCall(std::string method, Json argument, std::int64_t caller);
  // Rebuilds this window and asks every other sub-window to rebuild.
  void reloadAllWindows();

  // ---- geometry ----
  // "wm_" (+ "incoming_" / "outgoing_" for such builds) + the type's name.
  std::string windowFramePrefix();
  std::string windowFrameKey(WindowType type) { return windowFramePrefix() + windowTypeName(type); }
  Task<void> restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId = std::nullopt,
                                   std::optional<std::string> peerId = std::nullopt,
                                   std::optional<int> display = std::nullopt);
  // Without flush the write waits 1 s for further changes; with flush a
  // pending write is replaced by writing the current geometry now.
  Task<void> saveWindowPosition(WindowType type, std::optional<std::int64_t> windowId = std::nullopt,
                                bool flush = false);
  const std::optional<LastWindowPosition>& lastWindowPosition() const { return lastWindowPosition_; }
  bool saveIsPending() const { return pendingSave_.has_value(); }

  // A window's close (prevent-close on), from its close button or the window
  // manager: saves the geometry at once, then the main window hides and
  // stops counting as shown. A sub-window then asks `check` (its tab bar's,
  // which ends its sessions, asking the user first where it asks); unless
  // that keeps the window, it hides and tells the main window "hide".
  Task<void> onWindowCloseRequested(std::shared_ptr<models::WindowCloseCheck> check = nullptr);

 private:
  std::vector<std::int64_t>* mutableList(WindowType type);
  Task<MultiWindowCallResult> newSessionImpl(bool openInTabs, WindowType type, std::string method,
                                             std::string peerId, std::string argument,
                                             std::optional<ScreenRect> screenRect);
  Task<void> runListeners();
  Task<void> closeWindows(WindowType type);
  Task<void> saveWindowPositionActual(WindowType type, std::optional<std::int64_t> windowId,
                                      LastWindowPosition record);
  Task<void> saveSessionWindowPosition(WindowType type, std::int64_t windowId, bool isMaximized,
                                       bool isFullscreen, LastWindowPosition record);
  LastWindowPosition preFrame(WindowType type, bool isMaximized, bool isFullscreen);
  bool isFullscreen() const;

  WindowPlatform& platform_;
  CoreApi& core_;
  Scheduler& sched_;
  models::StateGlobal* state_;
  std::optional<std::int64_t> currentWindowId_;
  std::optional<WindowType> currentWindowType_;

  std::vector<std::int64_t> activeWindowIds_;
  std::vector<std::int64_t> inactiveWindowIds_;
  std::vector<std::function<Task<void>()>> activeWindowListeners_;
  std::vector<std::int64_t> remoteDesktopWindowIds_, fileTransferWindowIds_, viewCameraWindowIds_,
      portForwardWindowIds_, terminalWindowIds_;
  bool closingApp_ = false;

  std::optional<LastWindowPosition> lastWindowPosition_;
  struct PendingSave {
    WindowType type;
    std::optional<std::int64_t> windowId;
  };
  std::optional<PendingSave> pendingSave_;
  Timer saveTimer_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The window's manager as the other parts of the same window find it:
// `engine.app_state<EngineWindowManager>().manager` (null until the window's
// start made it). The tab bar saves the geometry and reports its close
// button through it.
struct EngineWindowManager {
  NorValisMultiWindowManager* manager = nullptr;
};

}  // namespace app::utils
