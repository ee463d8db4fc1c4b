// What a remote page adds to its image view for shortcuts and gestures:
// the session's shortcut registry with the session actions (run when the core
// reports "shortcut_triggered" or the UI's own matcher fires), the UI's
// matching of the stored bindings, and the wheel, touchpad scroll and pinch
// controllers.
#pragma once

#include "models/shortcut_model.h"

namespace app::desktop {

class RemotePage;
struct RemotePageEnv;

// Called once when the page is built.
void wireRemoteInputControllers(RemotePage& page, const RemotePageEnv& env);

// The registry of the page's session, where the toolbar adds its own
// actions and refreshers; none before the page was wired.
models::ShortcutModel* shortcutModelOf(RemotePage& page);

}  // namespace app::desktop
