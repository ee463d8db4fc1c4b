// What a remote page adds to its image view for shortcuts and gestures:
// the session's shortcut registry with the session actions (run when the core
// reports "shortcut_triggered" or the UI's own matcher fires), the UI's
// matching of the stored bindings, and the wheel, touchpad scroll and pinch
// controllers. They are wired from what the window gives the page (its
// environment, here) and what any session page shows (its view, input and
// session).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/common.h"
#include "models/common/shared_state.h"
#include "widgets/toolbar_page.h"
#include "models/model.h"
#include "models/other_windows.h"
#include "models/relative_mouse_model.h"
#include "models/session_calls_bridge.h"
#include "models/shortcut_model.h"
#include "models/state_model.h"

namespace Gtk {
class Widget;
}

namespace app::desktop {

class OverlayDialogManager;

// What the window gives its pages.
struct RemotePageEnv {
  // Shared: a closing session and its textures finish after the page.
  std::shared_ptr<models::BridgeSessionCalls> calls;
  Scheduler* sched = nullptr;
  std::shared_ptr<Scheduler> schedOwner;  // keeps `sched` for a session closing after the page
  SharedStates* states = nullptr;
  ConnectionTypeStates* connTypes = nullptr;
  models::StateGlobal* stateGlobal = nullptr;
  models::SessionUi* ui = nullptr;
  std::shared_ptr<http::HttpService> http;  // the window's requests to the API server
  // The peer's other session windows, where a touch pan may go on (none: a
  // pan stays in this window).
  std::shared_ptr<models::touch::SessionWindows> windows;
  // The window's dialogs over the session (none: the page asks nothing).
  std::function<OverlayDialogManager*()> dialogs;
  // The window's keep-awake bookkeeping (none: the page keeps nothing awake).
  std::shared_ptr<WakelockManager> wakelock;
};

// Called once when the page is built.
void wireRemoteInputControllers(ToolbarPage& page, const RemotePageEnv& env);

// The registry of the page's session, where the toolbar adds its own
// actions and refreshers; none before the page was wired.
models::ShortcutModel* shortcutModelOf(ToolbarPage& page);

// What relative mouse mode needs of the window that shows `image`: the
// window's frame on the screen, the view's scale and size, and moving the
// cursor (`moveCursor`: the core's cursor move in the product). Toasts go to
// `toast` with the text key.
models::RelativeMouseModel::Deps relativeMouseWindowDeps(Gtk::Widget& image, std::function<bool(int, int)> moveCursor,
                                                         std::function<void(const std::string&)> toast);

// Runs `changed` whenever the window that shows `widget` moves or changes
// size (whichever window that is, also after the widget moved to another);
// for as long as the widget lives.
void followWindowFrame(Gtk::Widget& widget, std::function<void()> changed);

// The pointer-lock centre of relative mouse mode follows the window that
// shows `image`: `deps` (for the model about to be made) gets the disabled
// hook that cancels a pending computation; `model` reaches that model once
// made. Kept by the caller for as long as the image lives.
std::shared_ptr<models::PointerLockRecentre> followWindowForPointerLock(
    Gtk::Widget& image, models::RelativeMouseModel::Deps& deps, std::function<bool()> modeOn,
    std::function<models::RelativeMouseModel*()> model, Scheduler& sched);

}  // namespace app::desktop
