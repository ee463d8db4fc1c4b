// What the session toolbar needs of the page it sits on and of the window
// of session tabs that holds the pages. The page and the window implement
// these, so the toolbar knows nothing else of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "models/common/shared_state.h"

namespace Gtk {
class Overlay;
class Widget;
}  // namespace Gtk
namespace app::models {
class FFI;
class InputModel;
class SessionUi;
class ShortcutModel;
}  // namespace app::models

namespace app::desktop {

class OverlayDialogManager;

// One session's page: the overlay the bar, its drop preview and its toasts
// show over; the remote view whose hover restarts the bar's collapse; the
// session's container and input.
class ToolbarPage {
 public:
  virtual Gtk::Overlay& overlay() = 0;
  virtual Gtk::Widget& remoteView() = 0;
  virtual models::InputModel& input() = 0;
  // None once the page was built without a session.
  virtual std::shared_ptr<models::FFI> ffi() const = 0;
  virtual const std::string& sessionId() const = 0;
  virtual const std::string& peerId() const = 0;
  // The session's shortcut registry, where the bar adds its actions and
  // refreshers; none before the page was wired.
  virtual models::ShortcutModel* shortcuts() = 0;

 protected:
  ~ToolbarPage() = default;
};

// The window of session tabs, for a tab's right-click menu.
class ToolbarTabs {
 public:
  // The page of tab `key`, none when the tab is gone.
  virtual ToolbarPage* toolbarPage(const std::string& key) const = 0;
  virtual SharedStates& states() = 0;
  // Expires when the window's state goes (its views may outlive it).
  virtual std::weak_ptr<void> lifetime() const = 0;
  // The session's dialogs of tab `key` (kept as long as the window's state).
  virtual models::SessionUi* sessionUi(const std::string& key) = 0;
  // Takes tab `key` away now, its page and session with it.
  virtual void removeTab(const std::string& key) = 0;
  // How many tabs the window holds, its own window id, whether it is the
  // camera window, and the dialogs of its current view (none between two
  // builds of the view).
  virtual int tabCount() const = 0;
  virtual std::int64_t tabWindowId() const = 0;
  virtual bool cameraWindow() const = 0;
  virtual OverlayDialogManager* windowDialogs() const = 0;

 protected:
  ~ToolbarTabs() = default;
};

}  // namespace app::desktop
