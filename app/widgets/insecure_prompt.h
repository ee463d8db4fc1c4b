// The insecure-connection prompt in a session's dialog manager: the message
// body of the box (selectable), at most 500 pixels wide, with "Continue"
// (outlined) and "Disconnect". Enter and Escape both answer "Disconnect".
// A second prompt for the same session replaces the first: every dialog of
// the session goes before it shows.
#pragma once

#include <memory>
#include <string>

#include "widgets/dialog.h"
#include "models/core_api.h"
#include "models/insecure_prompt.h"

namespace app::desktop {

// Shows the prompt when `type` is an insecure-connection type and answers
// true; any other type shows nothing and answers false. The answer goes to
// `core`, which the prompt keeps while it is up or waits for the core.
bool showInsecureConnectionPrompt(const SessionDialogCalls& s, OverlayDialogManager& dm, std::shared_ptr<CoreApi> core,
                                  const std::string& type, const std::string& title, const std::string& text,
                                  const std::string& link);

}  // namespace app::desktop
