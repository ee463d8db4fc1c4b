#include "models/insecure_prompt.h"

namespace app::models {

bool isInsecureConnectionType(const std::string& type) { return type.find("insecure-connection") != std::string::npos; }

std::string insecurePromptTag(const std::string& sessionId, const std::string& type, const std::string& title,
                              const std::string& text, const std::string& link) {
  return sessionId + "-" + type + "-" + title + "-" + text + "-" + link;
}

void insecurePromptContinue(const InsecurePromptCalls& calls, const std::string& sessionId) {
  if (calls.sessionSetCommon) calls.sessionSetCommon(sessionId, "continue-insecure-connection", "Y").detach();
  if (calls.dismissAll) calls.dismissAll();
}

Task<void> insecurePromptDisconnect(InsecurePromptCalls calls, std::string sessionId) {
  if (calls.sessionSetCommon) {
    auto answer = calls.sessionSetCommon(sessionId, "continue-insecure-connection", "N");
    co_await answer;
  }
  if (calls.dismissAll) calls.dismissAll();
  if (calls.closeConnection) calls.closeConnection();
}

}  // namespace app::models
