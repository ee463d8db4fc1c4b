// The consent dialog before text is typed into a Linux peer on Wayland: the
// warning, a link to the page that explains it, "Don't ask again for this
// remote computer", Cancel and OK. The rules are the model's
// (models/wayland_keyboard_prompt.h).
#pragma once

#include <functional>
#include <string>

#include "common/task.h"
#include "common/widgets/dialog.h"
#include "models/platform_model.h"

namespace app::desktop {

// The page that explains why typed text may be readable on such a peer.
inline constexpr const char* kWaylandKeyboardIssueUrl = "https://github.com/norvalis/norvalis/issues/wayland-keyboard";

struct WaylandKeyboardDialogEnv {
  std::string connectionId;  // the session id as text
  models::PlatformFFI* platform = nullptr;
  std::string peerId;
  std::function<void(bool)> setKeyboardInput;
  std::function<void(const std::string&)> toast;  // a translated text
  std::function<void(const std::string&)> openUrl;
};

// Shows the dialog and returns at once; `guardedAction` runs on OK.
void showWaylandKeyboardInputWarningDialog(OverlayDialogManager& dm, WaylandKeyboardDialogEnv env,
                                           std::function<Task<void>()> guardedAction);

// What the control menu's "Send clipboard keystrokes" runs: `action` at once,
// or, for a Linux peer on Wayland without the remembered consent and not
// answered on this connection yet, after the user's OK (the keyboard-input
// flag is off while the dialog asks).
void guardWaylandKeyboardInput(OverlayDialogManager& dm, WaylandKeyboardDialogEnv env, bool linuxWaylandPeer,
                               std::function<Task<void>()> action);

}  // namespace app::desktop
