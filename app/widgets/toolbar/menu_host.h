// What the session toolbar's bar gives each of its menus: the session they
// act on, where a button's menu opens, the toolbar's dialogs and the
// session's shortcuts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "widgets/remote_toolbar_dialogs.h"
#include "widgets/toolbar/menu_entries.h"
#include "models/core_api.h"
#include "models/toolbar_core.h"
#include "models/toolbar_docking.h"

namespace Gtk {
class Overlay;
class Widget;
}
namespace app::models {
class FFI;
class InputModel;
class PlatformFFI;
class ShortcutModelActions;
class StateGlobal;
}  // namespace app::models

namespace app::utils {
class NorValisMultiWindowManager;
}

namespace app::desktop::toolbar {

// The session a toolbar belongs to; it lives as long as the bar.
struct ToolbarSession {
  // The session's page, over which the menus' windows and toasts show.
  Gtk::Overlay& page;
  // The page's input (the keyboard menu reads relative mouse mode's support).
  models::InputModel& input;
  models::PlatformFFI& platform;
  CoreApi& calls;
  models::StateGlobal& global;
  std::shared_ptr<models::FFI> ffi;
  std::string sid;
  std::string peerId;
  Translate tr;
  // Expires with the bar: a menu's coroutine checks it after each wait.
  std::weak_ptr<bool> alive;

  // The session in the core, for the menus' entries.
  models::toolbar_core::Session core() const { return {calls, sid, alive}; }
};

class ToolbarMenuHost {
 public:
  virtual ~ToolbarMenuHost() = default;
  virtual const ToolbarSession& session() const = 0;
  // Where the menu of the button `from` opens: below it on the top edge,
  // beside it on the side edges, over it on the bottom edge.
  virtual MenuAnchor anchorOf(Gtk::Widget& from) = 0;
  virtual ToolbarDialogEnv dialogEnv() = 0;
  virtual models::ShortcutModelActions& shortcuts() = 0;
  // The bar itself and the edge it is docked to (a menu's window opens
  // clear of it).
  virtual Gtk::Widget& barWidget() = 0;
  virtual models::ToolbarEdge edge() const = 0;
  // The window's manager (none before it is set up), through which the
  // peer's other sessions open.
  virtual utils::NorValisMultiWindowManager* windows() = 0;
  // Ends the session's tab.
  virtual std::function<void()> closeTab() const = 0;
  // Whether the peer's displays open in windows of their own.
  virtual bool displaysAsIndividualWindows() = 0;
  // Whether the session's privacy mode lets it switch displays.
  virtual bool privacyAllowsDisplaySwitch() = 0;
};

}  // namespace app::desktop::toolbar
