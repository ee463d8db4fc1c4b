#include "common/widgets/session_dialogs.h"

#include "common/debug_print.h"
#include "desktop/widgets/insecure_prompt.h"
#include "desktop/widgets/vq/vq_components.h"

namespace app::desktop {

namespace {

using generated_bridge::SessionId;

}  // namespace

DialogSessionUi::DialogSessionUi(OverlayDialogManager& dialogs, models::PlatformFFI& ffi,
                                 std::function<void(const std::string&)> closeTab,
                                 std::function<void(const std::string&)> openUrl)
    : dialogs_(dialogs), ffi_(ffi), closeTab_(std::move(closeTab)), openUrl_(std::move(openUrl)) {}

SessionDialogCalls DialogSessionUi::callsFor(const std::string& sessionId) {
  SessionDialogCalls s;
  s.sessionId = sessionId;
  models::PlatformFFI* ffi = &ffi_;
  const auto sid = SessionId::parse(sessionId);
  s.login = [ffi, sid](const std::string& user, const std::string& osPw, const std::string& pw, bool remember) {
    if (!sid || !ffi->hasFfiBind()) return;
    // Not waited for: the core answers with the session's next message.
    ffi->ffiBind().sessionLogin(*sid, user, osPw, pw, remember);
  };
  s.send2FA = [ffi, sid](const std::string& code, bool trust) {
    if (sid && ffi->hasFfiBind()) ffi->ffiBind().sessionSend2Fa(*sid, code, trust);
  };
  s.getRemember = [ffi, sid](std::function<void(bool)> done) {
    if (!sid || !ffi->hasFfiBind()) {
      done(false);
      return;
    }
    ffi->ffiBind().sessionGetRemember(*sid, [done](generated_bridge::BridgeResult<std::optional<bool>> r) {
      done(r && r.value().value_or(false));
    });
  };
  s.enableTrustedDevices = [ffi, sid] {
    if (!sid || !ffi->hasFfiBind()) return false;
    try {
      return ffi->ffiBind().sessionGetEnableTrustedDevices(*sid);
    } catch (const std::exception& e) {
      debugPrint(std::string("sessionGetEnableTrustedDevices: ") + e.what());
      return false;
    }
  };
  auto close = closeTab_;
  s.closeConnection = [close] {
    if (close) close("");
  };
  s.openUrl = openUrl_;
  return s;
}

void DialogSessionUi::showMsgBox(const models::MsgBox& box) {
  debugPrint("[Session dialogs] " + box.type + " \"" + box.title + "\"");
  if (showInsecureConnectionPrompt(callsFor(box.sessionId), dialogs_, ffi_, box.type, box.title, box.text, box.link))
    return;  // wired by cm
  msgBox(callsFor(box.sessionId), dialogs_, box.type, box.title, box.text, box.link, box.onOk, box.reconnect,
         static_cast<int>(box.reconnectTimeout));
}

void DialogSessionUi::showTypedDialog(const models::MsgBox& box) {
  debugPrint("[Session dialogs] " + box.type + " \"" + box.title + "\"");
  if (!handleSessionMsgBox(callsFor(box.sessionId), dialogs_, box.type, box.title, box.text, box.link)) {
    // The elevation prompts: shown as plain boxes until their own dialogs exist.
    showMsgBox(box);
  }
}

void DialogSessionUi::showDialog(const models::DialogRequest& r) {
  auto* dm = &dialogs_;
  auto openUrl = openUrl_;
  dialogs_.show(
      [r, dm, openUrl] {
        DialogFrame f;
        f.content = msgboxContent(r.type, r.title, r.text, openUrl);
        if (r.maxWidth > 0) f.maxWidth = static_cast<int>(r.maxWidth);
        for (const auto& b : r.buttons) {
          VqButton::Options o;
          o.label = tr(b.label);
          o.variant = b.style == "primary" ? theme::VqButtonVariant::primary : theme::VqButtonVariant::secondary;
          o.onPressed = b.onPressed;
          f.actions.push_back(Gtk::manage(new VqButton(o)));
        }
        const std::string tag = r.tag;
        auto onClose = r.onClose;
        f.onCancel = [dm, tag, onClose] {
          dm->dismissByTag(tag);
          if (onClose) onClose();
        };
        return f;
      },
      r.tag);
}

}  // namespace app::desktop
