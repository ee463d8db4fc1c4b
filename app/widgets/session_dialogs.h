// A session view's dialogs for the session models: the message boxes, the
// connection dialogs (password, OS login, second factor, wrong password,
// waiting for the peer) and the loading dialog, shown in the view's dialog
// manager, with the answers sent to the core through the window's binding.
// The session page hands it to its models as their SessionUi.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "widgets/dialog.h"
#include "models/model.h"
#include "models/platform_model.h"

namespace app::desktop {

// The elevation exchange: the request (ask the remote user, or send an
// administrator's account), the wait for its approval and the failure with
// its retry. Tags begin with the session id.
void showRequestElevationDialog(const SessionDialogCalls& s, OverlayDialogManager& dm);
void showWaitUacDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type);
void showElevationError(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                        const std::string& title, const std::string& text);
// The peer's input is blocked by an elevated window: wait, or request
// elevation. Not shown while the session's elevation dialogs are open.
void showOnBlockDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                       const std::string& title, const std::string& text);
// The choice among the peer's Windows sessions ("sid"/"name" JSON list);
// nothing for an empty or unreadable list.
void showWindowsSessionsDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& title,
                               const std::string& text, const std::string& windowsSessions);
// The peer's OS password for automatic login; `osPassword` absent: read from
// the session's peer option. `onClose` runs after OK and Cancel.
void showSetOSPassword(const SessionDialogCalls& s, OverlayDialogManager& dm, bool login,
                       std::optional<std::string> osPassword, std::function<void()> onClose);
void showConfirmSwitchSidesDialog(const SessionDialogCalls& s, OverlayDialogManager& dm);
// The note sent to the audit server for this session.
void showAuditDialog(const SessionDialogCalls& s, OverlayDialogManager& dm);
// An incoming print job: print on the default or a chosen printer, or not.
void showPrinterRequestDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, int jobId,
                              const std::string& path);

// Puts `text` on the desktop's clipboard, for every application of it.
void setDesktopClipboardText(const std::string& text);
// The monitors of the desktop, in its logical coordinates.
std::vector<models::Rect> desktopScreens();

class DialogSessionUi : public models::SessionUiWithoutDesktopView {
 public:
  // `closeTab` closes the tab of a peer id (the empty id: the current tab).
  DialogSessionUi(OverlayDialogManager& dialogs, models::PlatformFFI& ffi,
                  std::function<void(const std::string&)> closeTab, std::function<void(const std::string&)> openUrl = {});

  void showMsgBox(const models::MsgBox& box) override;
  void showTypedDialog(const models::MsgBox& box) override;
  void showWindowsSessionChooser(const std::string& sessionId, const std::string& title, const std::string& text,
                                 const std::string& sessionsJson) override;
  // The print job of the session's "printer_request" event.
  void forwardEvent(const std::string& name, const models::Json& event) override;
  void showDialog(const models::DialogRequest& request) override;
  void dismissDialog(const std::string& tag) override { dialogs_.dismissByTag(tag); }
  void dismissAllDialogs() override { dialogs_.dismissAll(); }
  void showLoading(const std::string& text, std::function<void()> onCancel) override {
    dialogs_.showLoading(text, std::move(onCancel));
  }
  void closeTab(const std::string& peerId) override {
    if (closeTab_) closeTab_(peerId);
  }
  std::string translate(const std::string& key) override { return ffi_.translatedOrKey(key); }
  void setClipboardText(const std::string& text) override { setDesktopClipboardText(text); }
  std::vector<models::Rect> localScreens() override { return desktopScreens(); }

  // Over the window that holds the dialogs; an empty text: the spinner.
  void showToast(const std::string& text, std::int64_t durMs, bool isError) override;
  void showLoadingIndicator(std::int64_t durMs) override { showToast("", durMs, false); }

  // The session whose events come without its id (a print job).
  void setSessionId(std::string sessionId) { sessionId_ = std::move(sessionId); }
  // Where the session keeps what its login dialog has typed (a window
  // whose view is built again while the dialog is open).
  void setLoginDraft(std::shared_ptr<LoginDialogDraft> draft) { loginDraft_ = std::move(draft); }

  // The calls a session's dialogs make, for the session `sessionId`.
  SessionDialogCalls callsFor(const std::string& sessionId);

 private:
  OverlayDialogManager& dialogs_;
  models::PlatformFFI& ffi_;
  std::function<void(const std::string&)> closeTab_;
  std::function<void(const std::string&)> openUrl_;
  std::string sessionId_;
  std::shared_ptr<LoginDialogDraft> loginDraft_;
};

}  // namespace app::desktop
