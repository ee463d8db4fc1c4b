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

#include "models/common/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "widgets/control_accessible.h"
#include "models/common/task.h"
#include "widgets/theme_scope.h"
#include "models/instance_registry.h"
#include "models/tab_controller.h"

namespace app::models {
class StateGlobal;
}  // namespace app::models

namespace app::desktop {

class MenuEntryBase;

// Code points of the icon font "Tabbar" used by the windows.
inline constexpr char32_t kTabbarMinimize = 0xE609;
inline constexpr char32_t kTabbarMaximize = 0xE606;
inline constexpr char32_t kTabbarRestore = 0xE607;
inline constexpr char32_t kTabbarClose = 0xE668;
inline constexpr char32_t kTabbarSettings = 58920;  // 0xE628
inline constexpr char32_t kTabbarAdd = 58980;       // 0xE664
// The Adwaita symbolic icon that stands for a "Tabbar" glyph ("" for an
// unknown one).
std::string tabbarIconName(char32_t glyph);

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
};

// A square icon button of the title strip (12-pixel icon in a 27 box).
class ActionIcon : public Gtk::EventBox, public VqThemed {
 public:
  struct Options {
    std::string message;                      // tooltip (translated by the caller)
    char32_t glyph = 0;                       // a "Tabbar" glyph, or
    std::string iconName;                     // an icon name when glyph is 0
    std::function<void()> onTap;              // none: grey, no hover colour
    std::function<void(double x, double y)> onTapDown;  // root coordinates
    bool isClose = false;
    int iconSize = 12;
    int boxSize = 27;
  };
  explicit ActionIcon(Options options);
  void setGlyph(char32_t glyph, const std::string& message);
  void setOnTap(std::function<void()> onTap);
  bool hovered() const { return hovered_; }
  void restyle() override;

 protected:
  bool on_enter_notify_event(GdkEventCrossing* e) override;
  bool on_leave_notify_event(GdkEventCrossing* e) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_button_release_event(GdkEventButton* e) override;
  bool on_key_press_event(GdkEventKey* e) override;
  bool on_focus_in_event(GdkEventFocus* e) override;
  bool on_focus_out_event(GdkEventFocus* e) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }

 private:
  void nameForAssistiveTools();
  void tap();
  common::ControlAccess access_;  // a screen reader's click is a tap
  Options options_;
  Gtk::Image image_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// The "New Connection" button of the file-transfer and camera windows: brings
// the main window to the front (`toMainWindowOnTop` does the window call).
Gtk::Widget* makeAddButton(std::function<void()> toMainWindowOnTop);

// The frameless window's resize band around its content: the child sits
// inside a band as wide as the window state's resize-edge size (none in full
// screen, maximised or not resizable); a press of button 1 on the band
// resizes the window from that edge or corner, and the pointer over it shows
// that edge's resize cursor. The band is painted in the page colour.
class ResizeEdgeFrame : public Gtk::EventBox {
 public:
  // `edgeSize` null: no band. `startResizing` gets the edge as
  // host::ResizeEdge numbers it (0 top left ... 7 bottom right).
  ResizeEdgeFrame(const Observable<double>* edgeSize, std::function<void(int edge)> startResizing);
  ~ResizeEdgeFrame() override;
  // 0..7 as above, -1 inside the band.
  int edgeAt(double x, double y) const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_motion_notify_event(GdkEventMotion* e) override;
  void on_add(Gtk::Widget* child) override;

 private:
  void applyEdge();
  // As edgeAt for an event of `window`; -1 for a child's window.
  int edgeUnder(GdkWindow* window, double x, double y) const;
  std::function<void(int)> startResizing_;
  double edge_ = 0;
  Subscription edgeSub_;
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
