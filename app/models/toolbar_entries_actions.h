// What each entry of the session toolbar's "Control Actions" menu does: the
// handlers behind the list `toolbarControls` builds. The core is reached
// through its interface (models/core_api.h); dialogs, other windows and the session's own
// state through `ControlActionHost`, which the session window implements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/toolbar_entries.h"

namespace app::models {

class FFI;

// A session of another kind to the same peer, opened as the connection
// page's menu opens one.
struct SiblingSession {
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isTerminal = false;
  bool isTcpTunneling = false;
  std::string loginMethod;
  std::optional<std::string> connToken;
};

class ControlActionHost {
 public:
  virtual ~ControlActionHost() = default;

  // The program's windows.
  virtual void connect(const std::string& peerId, const SiblingSession& session) = 0;

  // The session window's dialogs.
  virtual void showRequestElevation() = 0;
  // `login`: the password is saved and then used to log in; otherwise it is
  // only edited. `onClose` runs when the dialog closes.
  virtual void showOsPasswordDialog(bool login, std::function<void()> onClose) = 0;
  // The restart confirmation; `confirmed` runs on OK.
  virtual void confirmRestart(std::function<void()> confirmed) = 0;
  virtual void confirmSwitchSides() = 0;
  virtual void showNoteDialog() = 0;
  // The account's login dialog; `signedIn` runs once it completes with a
  // login, not when it is cancelled or fails, nor after the window went.
  virtual void login(std::function<void()> signedIn) = 0;
  // Asks the main window to read the signed-in user again.
  virtual void refreshMainWindowUser() = 0;
  virtual void showMsgBox(const std::string& type, const std::string& title, const std::string& text) = 0;
  virtual void sendClipboardKeystrokes() = 0;
  virtual void resetWaylandChoice() = 0;

  // The session's state.
  virtual std::int64_t currentDisplay() = 0;  // -1: all displays in one view
  virtual std::size_t displayCount() = 0;
  virtual bool screenshotPending() = 0;
  virtual void startScreenshotTimer() = 0;  // 30 s, or until the "screenshot" event
  virtual bool blockInput() = 0;
  virtual void setBlockInput(bool blocked) = 0;
};

struct ControlSession {
  std::string sessionId;
  std::string peerId;
  CoreApi& calls;
  ControlActionHost& host;
};

// Every handler of the control list, for one session. The note needs a
// logged-in account: without one the login dialog comes first.
ControlActions controlActionTable(const ControlSession& s);

// What the core reports of the session that the list depends on.
bool screenshotSupported(CoreApi& calls, const std::string& sessionId);

// The "OS Password" entry: the stored password (the session option
// "os-password") goes to the peer at once; without one the password dialog
// opens to save one and log in with it. Its pencil button opens the dialog
// only to edit the stored one. A press of the pencil also reaches the entry
// it sits in: that one press of the entry does nothing.
void handleOsPasswordAction(CoreApi& calls, const std::string& sessionId, ControlActionHost& host);
void handleOsPasswordEditIcon(ControlActionHost& host);
bool osPasswordEditIconPressed();  // shared by every session of the process

// The view-mode switches, from the keyboard menu and from their shortcuts:
// the core flips the option and the session's model takes the value read
// back (the core tells only the peer's other windows). Showing my cursor
// also turns view-only on. `alive` is the caller's, which `calls` outlives.
Task<void> toggleViewOnly(CoreApi& calls, std::shared_ptr<FFI> f, std::weak_ptr<bool> alive);
Task<void> toggleShowMyCursor(CoreApi& calls, std::shared_ptr<FFI> f, std::weak_ptr<bool> alive);

}  // namespace app::models
