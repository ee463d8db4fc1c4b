// The toolbar's control actions menu: what the session can do to the peer
// (keys, restart, elevation, OS password, switch sides, screenshots, block
// input, typing the clipboard, other sessions to the peer), as the peer's
// platform and permissions allow.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "widgets/toolbar/menu_host.h"

namespace app {
class CoreApi;
}  // namespace app
namespace app::models {
class ShortcutDisplay;
}  // namespace app::models
namespace app::desktop {
class LoginDialogs;
class OverlayDialogManager;
struct SessionDialogCalls;
struct WindowAccount;
}  // namespace app::desktop
namespace app::theme {
struct TextStyle;
}

namespace app::desktop::toolbar {

class ControlMenu {
 public:
  explicit ControlMenu(ToolbarMenuHost& bar);
  ~ControlMenu();
  ControlMenu(const ControlMenu&) = delete;
  ControlMenu& operator=(const ControlMenu&) = delete;

  // The menu's entries (building them registers their session shortcuts).
  std::vector<std::shared_ptr<MenuEntryBase>> entries();

 private:
  class ControlHost;

  const ToolbarSession& s() const { return bar_.session(); }
  // A row of the label and, at its end, a pencil button with its own action.
  std::function<Gtk::Widget*(const theme::TextStyle&)> trailingPencil(const std::string& label,
                                                                       std::function<void()> onPencil);
  // The label, then the combination bound to the entry's action in the
  // theme's hint colour.
  std::function<Gtk::Widget*(const theme::TextStyle&)> withShortcut(const std::string& label,
                                                                     const std::string& combo);
  bool accountsDisabled();
  bool blockInput();
  bool screenshotPending();
  // The window's dialog manager; none (said in a toast) while it has none.
  OverlayDialogManager* dialogManager();
  SessionDialogCalls sessionDialogCalls(OverlayDialogManager& dm);
  void toast(const std::string& text, bool error);
  // The login dialog over the session's dialogs; `signedIn` runs after a
  // login while the bar lives.
  void login(std::function<void()> signedIn);
  bool waylandKeyboardConsent();
  void typeClipboard(bool linuxWayland);
  void resetWaylandChoice();

  ToolbarMenuHost& bar_;
  std::unique_ptr<ControlHost> host_;
  // The session's core: the clipboard keystrokes and the consent reset keep
  // it while they wait. Each opening of the menu asks it for the
  // combinations again; the display decodes the record only when its text
  // changed.
  std::shared_ptr<CoreApi> core_;
  std::unique_ptr<models::ShortcutDisplay> shortcutDisplay_;
  // Made with the first login asked for here; the dialogs go first.
  std::shared_ptr<WindowAccount> account_;
  std::unique_ptr<LoginDialogs> login_;
  OverlayDialogManager* loginDialogs_ = nullptr;
};

}  // namespace app::desktop::toolbar
