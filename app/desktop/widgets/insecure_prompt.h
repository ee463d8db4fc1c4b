// The insecure-connection prompt in a session's dialog manager: the message
// body of the box (selectable), at most 500 pixels wide, with "Continue"
// (outlined) and "Disconnect". Enter and Escape both answer "Disconnect".
// A second prompt for the same session replaces the first: every dialog of
// the session goes before it shows.
#pragma once

#include <string>

#include "common/widgets/dialog.h"
#include "models/insecure_prompt.h"
#include "models/platform_model.h"

namespace app::desktop {

// Shows the prompt when `type` is an insecure-connection type and answers
// true; any other type shows nothing and answers false. `calls` carry the
// answer to the core; their dismissAll and closeConnection are filled from
// `dm` and `s` when empty.
bool showInsecureConnectionPrompt(const SessionDialogCalls& s, OverlayDialogManager& dm,
                                  models::InsecurePromptCalls calls, const std::string& type, const std::string& title,
                                  const std::string& text, const std::string& link);

// The same, answering through the core binding of `ffi`.
bool showInsecureConnectionPrompt(const SessionDialogCalls& s, OverlayDialogManager& dm, models::PlatformFFI& ffi,
                                  const std::string& type, const std::string& title, const std::string& text,
                                  const std::string& link);

}  // namespace app::desktop
