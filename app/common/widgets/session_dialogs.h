// A session view's dialogs for the session models: the message boxes, the
// connection dialogs (password, OS login, second factor, wrong password,
// waiting for the peer) and the loading dialog, shown in the view's dialog
// manager, with the answers sent to the core through the window's binding.
// The session page hands it to its models as their SessionUi.
#pragma once

#include <functional>
#include <string>

#include "common/widgets/dialog.h"
#include "models/model.h"
#include "models/platform_model.h"

namespace app::desktop {

class DialogSessionUi : public models::SessionUi {
 public:
  // `closeTab` closes the tab of a peer id (the empty id: the current tab).
  DialogSessionUi(OverlayDialogManager& dialogs, models::PlatformFFI& ffi,
                  std::function<void(const std::string&)> closeTab, std::function<void(const std::string&)> openUrl = {});

  void showMsgBox(const models::MsgBox& box) override;
  void showTypedDialog(const models::MsgBox& box) override;
  void showDialog(const models::DialogRequest& request) override;
  void dismissDialog(const std::string& tag) override { dialogs_.dismissByTag(tag); }
  void dismissAllDialogs() override { dialogs_.dismissAll(); }
  void showLoading(const std::string& text, std::function<void()> onCancel) override {
    dialogs_.showLoading(text, std::move(onCancel));
  }
  void closeTab(const std::string& peerId) override {
    if (closeTab_) closeTab_(peerId);
  }

  // The calls a session's dialogs make, for the session `sessionId`.
  SessionDialogCalls callsFor(const std::string& sessionId);

 private:
  OverlayDialogManager& dialogs_;
  models::PlatformFFI& ffi_;
  std::function<void(const std::string&)> closeTab_;
  std::function<void(const std::string&)> openUrl_;
};

}  // namespace app::desktop
