#include "models/insecure_prompt.h"

namespace app::models {

bool isInsecureConnectionType(const std::string& type) { return type.find("insecure-connection") != std::string::npos; }

std::string insecurePromptTag(const std::string& sessionId, const std::string& type, const std::string& title,
                              const std::string& text, const std::string& link) {
  return sessionId + "-" + type + "-" + title + "-" + text + "-" + link;
}

void insecurePromptContinue(CoreApi& core, const std::string& sessionId, const std::function<void()>& dismissAll) {
  core.sessionSetCommon(sessionId, "continue-insecure-connection", "Y").detachLogged();
  if (dismissAll) dismissAll();
}

Task<void> insecurePromptDisconnect(CoreApi& core, std::string sessionId, std::function<void()> closeSession) {
  (void)co_await core.sessionSetCommon(sessionId, "continue-insecure-connection", "N");
  if (closeSession) closeSession();
}

}  // namespace app::models
