// The note dialog shown when a connection ends (or before a tab closes) on
// a server that keeps an audit record of connections: the message it stands
// in for, the note field, "ask me again", and its buttons. The rules are the
// model's (models/conn_end_note.h); this draws them in the window's dialog
// manager and reads the session's facts from the core.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "widgets/dialog.h"
#include "models/conn_end_note.h"
#include "models/platform_model.h"

namespace app::models {
class FFI;
}

namespace app::desktop {

struct ConnEndNoteSession {
  std::shared_ptr<CoreApi> core;  // none: no session container
  std::string sessionId;          // empty: no session container
  Scheduler* sched = nullptr;
  // FfiModel.reconnect of the session.
  std::function<void(bool forceRelay)> reconnect;
  // The window's requests to the API server (the note's PUT).
  std::shared_ptr<http::HttpService> http;
};

// The note's view of a session container of a window: the core over the
// binding, the session's id, and its reconnect while the container lives.
ConnEndNoteSession connEndNoteSessionOf(models::PlatformFFI& platform, Scheduler& sched,
                                        std::shared_ptr<http::HttpService> http,
                                        const std::shared_ptr<models::FFI>& session);

bool allowAskForNoteAtEndOfConnection(const ConnEndNoteSession& s, bool closeSession);

// Answers true when the dialog ended keeping the session (close cancelled);
// false when it was not offered or ended with OK.
Task<bool> showConnEndAuditDialogCloseCanceled(OverlayDialogManager& dm, ConnEndNoteSession s,
                                               std::optional<std::string> type = std::nullopt,
                                               std::optional<std::string> title = std::nullopt,
                                               std::optional<std::string> text = std::nullopt);

// The dialog itself over the window's dialog manager; answers its result
// (true: the session stays).
Task<bool> showConnEndNoteDialog(OverlayDialogManager& dm, models::ConnEndNoteLayout layout, bool askOption,
                                 bool optionFixed, models::ConnEndNoteDeps deps);

}  // namespace app::desktop
