#include "desktop/widgets/insecure_prompt.h"

#include <memory>

#include "models/bridge_call.h"

namespace app::desktop {

bool showInsecureConnectionPrompt(const SessionDialogCalls& s, OverlayDialogManager& dm,
                                  models::InsecurePromptCalls calls, const std::string& type, const std::string& title,
                                  const std::string& text, const std::string& link) {
  if (!models::isInsecureConnectionType(type)) return false;
  dm.dismissAll();
  OverlayDialogManager* mgr = &dm;
  if (!calls.dismissAll) calls.dismissAll = [mgr] { mgr->dismissAll(); };
  if (!calls.closeConnection) calls.closeConnection = s.closeConnection;
  const std::string sessionId = s.sessionId;
  auto goOn = [calls, sessionId] { models::insecurePromptContinue(calls, sessionId); };
  // Pressed once: a second press (or Escape after a click) while the core
  // answers must not send the answer again.
  auto answered = std::make_shared<bool>(false);
  auto stop = [calls, sessionId, answered] {
    if (*answered) return;
    *answered = true;
    models::insecurePromptDisconnect(calls, sessionId).detach();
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

bool showInsecureConnectionPrompt(const SessionDialogCalls& s, OverlayDialogManager& dm, models::PlatformFFI& ffi,
                                  const std::string& type, const std::string& title, const std::string& text,
                                  const std::string& link) {
  models::InsecurePromptCalls calls;
  models::PlatformFFI* core = &ffi;
  calls.sessionSetCommon = [core](std::string sid, std::string key, std::string value) -> Task<void> {
    if (!core->hasFfiBind()) return Task<void>::ready({});
    return models::bridge_call::asyncUnit([&](auto done) {
      core->ffiBind().sessionSetCommon(models::bridge_call::sessionId(sid), key, value, done);
    });
  };
  return showInsecureConnectionPrompt(s, dm, std::move(calls), type, title, text, link);
}

}  // namespace app::desktop
