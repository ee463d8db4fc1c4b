// The question a session asks when the end-to-end encryption of its link
// could not be verified: go on ("Continue") or stop ("Disconnect", also the
// answer of Escape and Enter). The answer goes to the core as the session's
// "continue-insecure-connection" setting; stopping also closes the session's
// connection. The view shows it in the session's dialog manager.
#pragma once

#include <functional>
#include <string>

#include "common/task.h"

namespace app::models {

// Message-box types that show this prompt instead of an ordinary box.
bool isInsecureConnectionType(const std::string& type);

// The dialog's tag: session id, type, title, text and link joined by "-".
std::string insecurePromptTag(const std::string& sessionId, const std::string& type, const std::string& title,
                              const std::string& text, const std::string& link);

struct InsecurePromptCalls {
  std::function<Task<void>(std::string sessionId, std::string key, std::string value)> sessionSetCommon;
  std::function<void()> dismissAll;        // every dialog of the session
  std::function<void()> closeConnection;  // the session's tab or window
};

// "Continue": the answer is sent without waiting, then the dialogs go.
void insecurePromptContinue(const InsecurePromptCalls& calls, const std::string& sessionId);
// "Disconnect": waits until the core has the answer, dismisses the dialogs
// and closes the connection.
Task<void> insecurePromptDisconnect(InsecurePromptCalls calls, std::string sessionId);

}  // namespace app::models
