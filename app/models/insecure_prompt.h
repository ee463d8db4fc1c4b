// The question a session asks when the end-to-end encryption of its link
// could not be verified: go on ("Continue") or stop ("Disconnect", also the
// answer of Escape and Enter). The answer goes to the core as the session's
// "continue-insecure-connection" setting; stopping also closes the session's
// connection. The view shows it in the session's dialog manager.
#pragma once

#include <functional>
#include <string>

#include "models/core_api.h"
#include "models/common/task.h"

namespace app::models {

// Message-box types that show this prompt instead of an ordinary box.
bool isInsecureConnectionType(const std::string& type);

// The dialog's tag: session id, type, title, text and link joined by "-".
std::string insecurePromptTag(const std::string& sessionId, const std::string& type, const std::string& title,
                              const std::string& text, const std::string& link);

// "Continue": the answer goes to the core without waiting, then
// `dismissAll` (every dialog of the session).
void insecurePromptContinue(CoreApi& core, const std::string& sessionId, const std::function<void()>& dismissAll);
// "Disconnect": waits until the core has the answer, then `closeSession`
// (the session's dialogs go and its tab or window closes). `core` must
// outlive the answer.
Task<void> insecurePromptDisconnect(CoreApi& core, std::string sessionId, std::function<void()> closeSession);

}  // namespace app::models
