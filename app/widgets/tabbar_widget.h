// The tab bar every window of the UI is built from: a 28-pixel title strip
// of its own (logo, tab chips, the window action panel) above the page of
// the selected tab. The strip moves the window when dragged and maximises or
// restores it on a double click; the action panel holds the drop-down of
// hidden tabs, a window-given tail and the minimise, maximise/restore and
// close buttons. It also listens to its window's events (moves, sizes,
// maximise, focus, the close request) through the window host.
//
// Glyphs of the old icon font "Tabbar" are drawn with Adwaita symbolic icons
// (tabbarIconName); tab icons are Material Icons glyph names.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/resize_edge_frame.h"
#include "widgets/tabbar_action_icon.h"
#include "models/common/task.h"
#include "widgets/vq/theme_scope.h"
#include "models/instance_registry.h"
#include "models/tab_controller.h"

namespace app::models {
class StateGlobal;
}  // namespace app::models

namespace app::desktop {

class MenuEntryBase;

// What a tab bar needs of its window and engine. Every field may be left
// empty; the defaults are those of a window without a core.
struct TabBarEnv {
  std::int64_t windowId = 0;                   // currentWindowId (0: the main window)
  models::StateGlobal* state = nullptr;        // the engine's StateGlobal
  Scheduler* scheduler = nullptr;              // default: the GLib scheduler
  models::BarClickDetector* clicks = nullptr;  // shared by the engine's tab bars
  // The core, which says whether the build is incoming-only and gives the
  // desktop's double-click time; none: neither (500 ms).
  std::shared_ptr<CoreApi> core;
  // The window-geometry store (saveWindowPosition for this window).
  std::function<void(bool flush)> saveFrame;
  // The window operations (default: the window host for windowId).
  std::shared_ptr<models::WindowControl> window;
  // The window's instance registry. A sub-window's tab bar registers its
  // close check there (the close button's `onWindowCloseButton`): every close
  // of the window then asks it, and the close button only closes the window.
  models::InstanceRegistry* registry = nullptr;
};

struct TabThemeConf {
  double iconSize = 15;
};

struct DesktopTabOptions {
  // Placed in the action panel before the window buttons (made with
  // Gtk::manage).
  Gtk::Widget* tail = nullptr;
  bool showMaximize = true;
  // Wraps the page area: receives it, answers the view to show.
  std::function<Gtk::Widget*(Gtk::Widget* pageArea)> pageViewBuilder;
  // The entries of a tab's right-click menu.
  std::function<std::vector<std::shared_ptr<MenuEntryBase>>(const std::string& key)> tabMenuBuilder;
  // Asked by the close button: true (or none) lets the window close. In a
  // sub-window with a registry it is the window's close check, which the
  // window manager's close asks too.
  std::function<Task<std::optional<bool>>()> onWindowCloseButton;
  // A tab's content from its key, icon view (null when none), label view.
  std::function<Gtk::Widget*(const std::string& key, Gtk::Widget* icon, Gtk::Widget* label, TabThemeConf)>
      tabBuilder;
  // A tab label text -> the label to show.
  std::function<std::shared_ptr<Observable<std::string>>(const std::string& label)> labelGetter;
  std::optional<double> maxLabelWidth;  // 200 when none
  // A tab's name for a screen reader from its key and shown label (the
  // label when none): tabs whose labels are alike say what they are.
  std::function<std::string(const std::string& key, const std::string& shown)> accessibleName;
};

class DesktopTab : public Gtk::Box, public VqThemed {
 public:
  // The label of a session tab for a peer ID: its alias (stored peer option
  // "alias") or the ID, with "@" and the peer's host name unless already in
  // it. The session windows hand it (bound to their core) as labelGetter.
  static std::shared_ptr<Observable<std::string>> tablabelGetter(CoreApi& core, const std::string& peerId);

  DesktopTab(std::shared_ptr<models::DesktopTabController> controller, DesktopTabOptions options, TabBarEnv env);
  ~DesktopTab() override;

  models::DesktopTabController& controller() { return *controller_; }
  bool isMainWindow() const { return models::isMainWindowType(controller_->tabType()); }
  const Observable<std::vector<std::string>>& invisibleTabKeys() const { return invisibleTabKeys_; }
  // The title strip's free area (drag, double click) and the action panel's
  // buttons, for tests and for windows that place things relative to them.
  Gtk::Widget& titleStrip();
  Gtk::Widget* minimizeButton();
  Gtk::Widget* maximizeButton();
  Gtk::Widget* closeButton();
  // The drop-down of hidden tabs (null while it is not shown).
  Gtk::Widget* dropDownButton();
  // The chip of a tab (null when the strip does not show it).
  Gtk::Widget* chip(const std::string& key);
  // The page area.
  Gtk::Stack& pageArea();
  void restyle() override;

  // The tab bar's handling of the window's close request: saves the frame,
  // then hides the window (a main window with prevent-close off really
  // closes; a sub-window first clears its tabs).
  // For windows whose close request no window manager handles.
  void onWindowClose();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<models::DesktopTabController> controller_;
  Observable<std::vector<std::string>> invisibleTabKeys_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop
