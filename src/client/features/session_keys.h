// The session's entry into the key event pipeline: one local key event of a
// session window becomes the peer's key events, sent through that session.
// The pipeline's current session (where grabbed keys and the legacy mode's
// Ctrl+Alt+Del and lock-screen events go) is the session of the registry
// that holds the current view; each client context installs that link in
// its key pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "keyboard/keyboard.h"

namespace client::session_keys {

using keyboard::LocalKeyEvent;
using keyboard::ViewId;

// A test's replacement of the session shortcut matcher's first look at an
// event is the session's client context's `shortcut_matcher`; with none, the
// shortcut matcher of keyboard/shortcuts.h looks.

// Converts the event by `mode` (a mode text) and sends the result through
// `session`, in order. Repeated presses of a held modifier send nothing.
// `view` is the session view that delivered the key (the current view when
// not given).
void process_key_event(const ViewId& view, const std::string& mode, const LocalKeyEvent& ev, std::int32_t lock_modes,
                       const Session& session);
void process_key_event(const std::string& mode, const LocalKeyEvent& ev, std::int32_t lock_modes,
                       const Session& session);

// The matcher for a key a session view delivered: events go through
// `session`, its toggle "allow_swap_key" and the push go to the view's
// session.
bool match_shortcut(const ViewId& view, const LocalKeyEvent& ev, const std::string& mode,
                    const Session& session);

// (Re)installs, in `client`'s key pipeline, the link to the session
// registry's current view (every client context does when it is made).
void use_session_registry(ClientContext& client);

}  // namespace client::session_keys
