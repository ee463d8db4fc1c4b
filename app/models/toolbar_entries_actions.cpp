#include "models/toolbar_entries_actions.h"

#include "models/model.h"
#include "models/toolbar_core.h"

namespace app::models {

namespace {

enum class Sibling { fileTransfer, viewCamera, terminal, tcpTunneling };

// The common value "login_method" and the connection token go with the new
// session, so that it logs in as this one did.
void openSibling(const ControlSession& s, Sibling which) {
  SiblingSession kind;
  kind.isFileTransfer = which == Sibling::fileTransfer;
  kind.isViewCamera = which == Sibling::viewCamera;
  kind.isTerminal = which == Sibling::terminal;
  kind.isTcpTunneling = which == Sibling::tcpTunneling;
  kind.loginMethod =
      toolbar_core::text("sessionGetCommonSync", s.calls.sessionGetCommonSync(s.sessionId, "login_method", ""));
  const std::string token = toolbar_core::text("sessionGetConnToken", s.calls.sessionGetConnToken(s.sessionId));
  if (!token.empty()) kind.connToken = token;
  s.host.connect(s.peerId, kind);
}

}  // namespace

namespace {
bool& editIconPressed() {
  static bool pressed = false;
  return pressed;
}
}  // namespace

bool osPasswordEditIconPressed() { return editIconPressed(); }

void handleOsPasswordAction(CoreApi& calls, const std::string& sessionId, ControlActionHost& host) {
  if (editIconPressed()) {
    editIconPressed() = false;
    return;
  }
  CoreApi* core = &calls;
  ControlActionHost* h = &host;
  calls.sessionGetOption(sessionId, "os-password")
      .then([core, h, sessionId](const Result<std::optional<std::string>>& r) {
        const std::string password = r && *r ? **r : std::string();
        if (!password.empty()) {
          toolbar_core::fire("sessionInputOsPassword", core->sessionInputOsPassword(sessionId, password));
        } else {
          h->showOsPasswordDialog(true, [] { editIconPressed() = false; });
        }
      });
}

void handleOsPasswordEditIcon(ControlActionHost& host) {
  editIconPressed() = true;
  host.showOsPasswordDialog(false, [] { editIconPressed() = false; });
}

bool screenshotSupported(CoreApi& calls, const std::string& sessionId) {
  return toolbar_core::text("sessionGetCommonSync", calls.sessionGetCommonSync(sessionId, "is_screenshot_supported", "")) ==
         "true";
}

ControlActions controlActionTable(const ControlSession& s) {
  // The handlers outlive this call: they hold what they need by value (the
  // calls and the host outlive the menu that holds the handlers).
  const std::string sid = s.sessionId;
  CoreApi* calls = &s.calls;
  ControlActionHost* host = &s.host;
  ControlActions a;
  a.requestElevation = [host] { host->showRequestElevation(); };
  a.osPassword = [calls, sid, host] { handleOsPasswordAction(*calls, sid, *host); };
  a.osPasswordEdit = [host] { handleOsPasswordEditIcon(*host); };
  a.sendClipboardKeystrokes = [host] { host->sendClipboardKeystrokes(); };
  a.resetWaylandChoice = [host] { host->resetWaylandChoice(); };
  const auto sibling = [s](Sibling which) { return [s, which] { openSibling(s, which); }; };
  a.transferFile = sibling(Sibling::fileTransfer);
  a.viewCamera = sibling(Sibling::viewCamera);
  a.terminal = sibling(Sibling::terminal);
  a.tcpTunneling = sibling(Sibling::tcpTunneling);
  // A note goes to the account's audit record: without a signed-in account
  // the user signs in first, and the main window, which shows the account,
  // reads the new user.
  a.note = [calls, host] {
    if (!toolbar_core::read("mainGetLocalOption", calls->mainGetLocalOption("access_token")).empty()) {
      host->showNoteDialog();
      return;
    }
    host->login([host] {
      host->refreshMainWindowUser();
      host->showNoteDialog();
    });
  };
  a.ctrlAltDel = [calls, sid] { toolbar_core::fire("sessionCtrlAltDel", calls->sessionCtrlAltDel(sid)); };
  a.restart = [calls, host, sid] {
    host->confirmRestart(
        [calls, sid] { toolbar_core::fire("sessionRestartRemoteDevice", calls->sessionRestartRemoteDevice(sid)); });
  };
  a.lock = [calls, sid] { toolbar_core::fire("sessionLockScreen", calls->sessionLockScreen(sid)); };
  // The label flips at once; the core confirms later.
  a.toggleBlockInput = [calls, host, sid] {
    const bool blocked = host->blockInput();
    calls->sessionToggleOption(sid, blockInputToggleOption(blocked)).detachLogged();
    host->setBlockInput(!blocked);
  };
  a.switchSides = [host] { host->confirmSwitchSides(); };
  a.refresh = [calls, host, sid] {
    const std::int64_t current = host->currentDisplay();
    const auto refresh = [calls, &sid](std::uint64_t display) {
      toolbar_core::fire("sessionRefresh", calls->sessionRefresh(sid, display));
    };
    if (current != -1) {
      refresh(static_cast<std::uint64_t>(current));
      return;
    }
    for (std::size_t i = 0; i < host->displayCount(); ++i) refresh(i);
  };
  a.screenshot = [calls, host, sid] {
    if (host->screenshotPending()) return;
    const std::int64_t current = host->currentDisplay();
    if (current == -1) {
      host->showMsgBox("custom-nook-nocancel-hasclose-info", "Take screenshot",
                       "screenshot-merged-screen-not-supported-tip");
      return;
    }
    toolbar_core::fire("sessionTakeScreenshot",
                       calls->sessionTakeScreenshot(sid, static_cast<std::uint64_t>(current)));
    host->startScreenshotTimer();
  };
  return a;
}

Task<void> toggleViewOnly(CoreApi& calls, std::shared_ptr<FFI> f, std::weak_ptr<bool> alive) {
  const std::string sid = f->sessionId();
  // What the window shows is read back below, whether the toggle took or not.
  (void)(co_await calls.sessionToggleOption(sid, "view-only"));
  if (alive.expired() || f->closed()) co_return;
  f->ffiModel().setViewOnly(f->id(), toolbar_core::toggleOn(calls, sid, "view-only"));
  f->ffiModel().setShowMyCursor(toolbar_core::toggleOn(calls, sid, "show-my-cursor"));
}

Task<void> toggleShowMyCursor(CoreApi& calls, std::shared_ptr<FFI> f, std::weak_ptr<bool> alive) {
  const std::string sid = f->sessionId();
  (void)(co_await calls.sessionToggleOption(sid, "show-my-cursor"));
  if (alive.expired() || f->closed()) co_return;
  const bool shown = toolbar_core::toggleOn(calls, sid, "show-my-cursor");
  f->ffiModel().setShowMyCursor(shown);
  if (!shown || f->ffiModel().viewOnly()) co_return;
  (void)(co_await calls.sessionToggleOption(sid, "view-only"));
  if (alive.expired() || f->closed()) co_return;
  f->ffiModel().setViewOnly(f->id(), toolbar_core::toggleOn(calls, sid, "view-only"));
}

}  // namespace app::models
