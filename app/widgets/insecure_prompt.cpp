#include "widgets/insecure_prompt.h"

#include <memory>

namespace app::desktop {

bool showInsecureConnectionPrompt(const SessionDialogCalls& s, OverlayDialogManager& dm, std::shared_ptr<CoreApi> core,
                                  const std::string& type, const std::string& title, const std::string& text,
                                  const std::string& link) {
  if (!models::isInsecureConnectionType(type)) return false;
  dm.dismissAll();
  OverlayDialogManager* mgr = &dm;
  const auto dismissAll = [mgr] { mgr->dismissAll(); };
  const std::function<void()> closeConnection = s.closeConnection;
  const std::string sessionId = s.sessionId;
  auto goOn = [core, sessionId, dismissAll] { models::insecurePromptContinue(*core, sessionId, dismissAll); };
  // Pressed once: a second press (or Escape after a click) while the core
  // answers must not send the answer again.
  auto answered = std::make_shared<bool>(false);
  auto stop = [core, sessionId, dismissAll, closeConnection, answered] {
    if (*answered) return;
    *answered = true;
    // The task holds `core` until the core has answered.
    [](std::shared_ptr<CoreApi> core, std::string sessionId, std::function<void()> close) -> Task<void> {
      co_await models::insecurePromptDisconnect(*core, std::move(sessionId), std::move(close));
    }(core, sessionId, [dismissAll, closeConnection] {
      dismissAll();
      if (closeConnection) closeConnection();
    }).detachLogged();
  };
  auto openUrl = s.openUrl;
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, title, text, openUrl);
        f.actions.push_back(dialogButton("Continue", theme::VqButtonVariant::secondary, goOn));
        f.actions.push_back(dialogButton("Disconnect", theme::VqButtonVariant::primary, stop));
        f.onSubmit = stop;
        f.onCancel = stop;
        f.maxWidth = 500;
        return f;
      },
      models::insecurePromptTag(sessionId, type, title, text, link));
  return true;
}

}  // namespace app::desktop
