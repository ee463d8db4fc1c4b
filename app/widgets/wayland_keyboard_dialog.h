// The consent dialog before text is typed into a Linux peer on Wayland: the
// warning, a link to the page that explains it, "Don't ask again for this
// remote computer", Cancel and OK. The rules are the model's
// (models/wayland_keyboard_prompt.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/core_api.h"
#include "models/common/task.h"
#include "widgets/dialog.h"

namespace app::desktop {

// The page that explains why typed text may be readable on such a peer.
inline constexpr const char* kWaylandKeyboardIssueUrl = "https://github.com/norvalis/norvalis/issues/wayland-keyboard";

// The consent is remembered for the peer through `core`.
struct WaylandKeyboardDialogEnv {
  std::string connectionId;  // the session id as text
  std::shared_ptr<CoreApi> core;
  std::string peerId;
  std::function<void(const std::string&)> toast;  // a translated text
  std::function<void(const std::string&)> openUrl;
};

// Shows the dialog and returns at once; `guardedAction` runs on OK.
void showWaylandKeyboardInputWarningDialog(OverlayDialogManager& dm, WaylandKeyboardDialogEnv env,
                                           std::function<Task<void>()> guardedAction);

}  // namespace app::desktop
