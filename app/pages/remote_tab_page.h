// The remote-desktop window (and the camera window, its twin for camera
// views): one tab per peer, each showing that session's page, under the
// window's tab bar. The window's state (its tab controller,
// the sessions' pages, the shared per-peer states) lives as long as the
// window's engine; the views over it may be rebuilt at any time without
// touching the sessions.
//
// Other windows reach it through window calls: "new_remote_desktop" adds a
// session (or brings the peer's open tab forward), "active_session",
// "active_display_session" (the peer's tab showing a display), "get_remote_list", "get_session_id_list", "get_cached_session_data" (hands
// a live session over to another window), "remote_window_coords" (where
// the shown displays sit on screen), "set_fullscreen" ("true" or not),
// "onDestroy", "rebuild".
#pragma once

#include <gtkmm/widget.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "models/http_service.h"
#include "models/common/shared_state.h"
#include "models/core_api_bridge.h"
#include "models/session_calls_bridge.h"
#include "pages/remote_page.h"
#include "pages/session_tab_window.h"
#include "widgets/toolbar_page.h"
#include "models/tab_controller.h"

namespace host {
class Engine;
struct MethodResponse;
}

namespace app::models {
class PlatformFFI;
struct StartDescription;
}  // namespace app::models
namespace app::utils {
class NorValisMultiWindowManager;
}

namespace app::desktop {

class OverlayDialogManager;

// "Direct and encrypted connection" ... with " (<stream type>)" when known;
// a "Relay" stream shows as TCP.
std::string getConnectionText(bool secure, bool direct, const std::string& streamType);

// The fingerprint line of a tab's tooltip: "N/A" when empty; past 40
// characters the 40th becomes a line break.
std::string fingerprintTooltipText(const std::string& fingerprint);

// The arguments of a session of the window's start map or of
// "new_remote_desktop"; an invalid "session_id" fails.
Result<RemotePageArgs> remotePageArgsFromJson(const nlohmann::json& j);

class RemoteTabPageState : public SessionTabWindow, public ToolbarTabs {
 public:
  // `windowId` is the window's own id; `ffi` the window's core binding.
  // `camera`: the camera window (tabs of camera views, added by
  // "new_view_camera"); otherwise the remote-desktop window.
  RemoteTabPageState(std::int64_t windowId, models::PlatformFFI& ffi, models::StateGlobal& state,
                     std::shared_ptr<Scheduler> sched, bool camera = false);
  bool camera() const { return camera_; }
  ~RemoteTabPageState();

  SharedStates& states() override { return states_; }
  ConnectionTypeStates& connTypes() { return connTypes_; }

  // Adds the session's tab. A peer that already has a tab gets that tab
  // selected and nothing is built, so its running session keeps its state.
  Status newRemoteDesktop(const nlohmann::json& args);
  RemotePage* page(const std::string& key) const;
  ToolbarPage* toolbarPage(const std::string& key) const override { return page(key); }
  void removeTab(const std::string& key) override { controller().closeBy(key); }
  int tabCount() const override { return controller_->length(); }
  std::int64_t tabWindowId() const override { return windowId_; }
  bool cameraWindow() const override { return camera_; }
  OverlayDialogManager* windowDialogs() const override { return dialogs_; }

  // The window's handler of calls from other windows.
  // `caller` is the calling window's id (logged with the call).
  void handleWindowCall(const std::string& method, const std::string& arg,
                        std::function<void(Result<std::optional<std::string>>)> reply, std::int64_t caller = 0);

  // "get_cached_session_data": the peer data cached by the session of tab
  // `id`, or none (logged); with `close`, the tab then goes without ending
  // its session.
  std::optional<std::string> cachedSessionData(const std::string& argJson);
  // "remote_window_coords": the selected session's displays, canvas and
  // cursor with this window's frame, or none (logged) when either is missing.
  std::optional<std::string> remoteWindowCoords();
  // Reads this window's frame; the multi-window layer by default.
  void setFrameReader(std::function<std::optional<models::Rect>()> f) { frameReader_ = std::move(f); }

  // The title follows the selected tab (a window handed a new session after
  // its last one ended names the new peer); also run once the window's
  // manager is up.
  void updateTitle();

  // The window's close button: every tab goes; true lets the window close.
  bool handleWindowCloseButton();
  // Before the close button takes several tabs: "Disconnect all devices?"
  // over the window's dialogs, unless the local option
  // "enable-confirm-closing-tabs" is "N". True when the tabs may go; the
  // question's box is stored as the option.
  Task<bool> confirmCloseTabs();

  // How the window leaves and comes back through its manager: `close` as
  // from the close button (the window hides and the main window is told),
  // `onTop` shows and focuses it and tells the main window it is shown
  // (the shell's `closeWindow` and `onTop`). Unset: the window is closed for
  // good, or shown and focused directly.
  struct WindowHooks {
    std::function<void()> close;
    std::function<void()> onTop;
    // Onto a local screen, then full screen
    std::function<Task<void>(const models::Rect&)> moveToScreen;
    // The window's title for the peer of its selected tab ("<label> -
    // Remote Desktop - <app>"); none until the window's manager is up.
    std::function<std::optional<std::string>(const std::string& peerId)> titleFor;
    // The window's manager, through which the toolbar opens the peer's
    // other sessions and displays (none before it is set up).
    std::function<utils::NorValisMultiWindowManager*()> manager;
  };
  void setWindowHooks(WindowHooks hooks) {
    closeWindow = std::move(hooks.close);
    onTop = std::move(hooks.onTop);
    windowHooks_ = std::move(hooks);
    updateTitle();
  }

  // The dialog manager of the window's current view (none between two
  // builds of the view). A session's message boxes and login dialogs show
  // there; the view sets and clears it. A session's box or login dialog
  // open when the view goes shows again over the next one.
  void setDialogs(OverlayDialogManager* dialogs);
  OverlayDialogManager* dialogs() const { return dialogs_; }
  // Expires when this state goes (at the window's end the view may outlive
  // it).
  std::weak_ptr<void> lifetime() const override { return lifetime_; }
  // The session's dialogs of the tab `key`: kept as long as this state, so a
  // session closing after its page may still reach them.
  models::SessionUi* sessionUi(const std::string& key) override;
  // Closes the tab `key` once the current event is handled (a dialog's
  // button must not end the page whose session it belongs to under its feet).
  using SessionTabWindow::closeTabLater;

 private:
  class PageDialogs;
  class OtherWindows;
  void updateRemoteCount();

  bool camera_;
  models::BridgeCoreApi coreCalls_;
  OverlayDialogManager* dialogs_ = nullptr;
  std::shared_ptr<char> lifetime_ = std::make_shared<char>(0);
  // Beside the shell's close and onTop, which it also sets.
  WindowHooks windowHooks_;
  std::map<std::string, std::unique_ptr<PageDialogs>> pageDialogs_;
  std::function<std::optional<models::Rect>()> frameReader_;
  // The other remote-desktop windows, through the window's manager.
  std::shared_ptr<models::touch::SessionWindows> otherWindows_;
  std::string titledKey_;
  Subscription tabsSub_, textsSub_;
};

// A session tab's content: its icon, the connection's icon once the session
// reported how it is connected, its label and the unread badge; the
// connection's description and the peer's fingerprint are its tooltip.
Gtk::Widget* sessionTabContent(RemoteTabPageState& s, const std::string& key, Gtk::Widget* icon, Gtk::Widget* label);

// The remote-desktop window's content for the application root; the state
// is made on first use from the window's start map and kept by the engine.
std::function<Gtk::Widget*()> remoteTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                  const nlohmann::json& startArgument);

// The camera window's content, made the same way.
std::function<Gtk::Widget*()> viewCameraTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                      const nlohmann::json& startArgument);

// Hands the window's calls from other windows to its sessions ("rebuild"
// runs `reload`); called once the window's start has set up its manager,
// whose own stand-in handler this replaces. Nothing when the window has no
// sessions' state.
void takeRemoteWindowCalls(host::Engine& engine, std::function<void()> reload);
// The tab bar's note, shown while the selected session is in relative mouse
// mode, of the keys that leave it.
Gtk::Widget* relativeMouseModeHint(std::shared_ptr<models::DesktopTabController> tabs, models::StateGlobal& state);
// What goes back to the calling window: "active_session" and
// "active_display_session" answer a boolean (the callers test for one), the
// others their text, or nothing.
host::MethodResponse remoteWindowCallAnswer(const std::string& method, const Result<std::optional<std::string>>& r);

}  // namespace app::desktop
