// The session toolbar's bar: the class its files share (its life and
// layout, the expanded strip, the collapsed handle and its drag, the
// displays' and menus' anchors, the keys and shortcuts).
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "widgets/material_mod_popup_menu.h"
#include "widgets/draggable_overlay.h"
#include "widgets/gdk_key_event.h"
#include "widgets/popup_menu.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "widgets/remote_toolbar_parts.h"
#include "widgets/toolbar/chat_menu.h"
#include "widgets/toolbar/control_menu.h"
#include "widgets/toolbar/display_menu.h"
#include "widgets/toolbar/keyboard_menu.h"
#include "widgets/toolbar/menu_entries.h"
#include "widgets/toolbar/voice_call_menu.h"
#include "widgets/toast.h"
#include "widgets/vq/vq_paint.h"
#include "widgets/toolbar_page.h"
#include "widgets/session_dialogs.h"
#include "widgets/wayland_keyboard_dialog.h"
#include "models/wayland_keyboard_prompt.h"
#include "host/services.h"
#include "host/window_host.h"
#include "models/bridge_call.h"
#include "models/input_model.h"
#include "models/local_shortcut_dispatcher.h"
#include "models/model_overlay.h"
#include "models/core_api_bridge.h"
#include "models/toolbar_core.h"
#include "models/toolbar_custom_scale.h"
#include "models/toolbar_docking.h"
#include "models/toolbar_entries.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"
#include "models/toolbar_screen_adjustor.h"
#include "models/toolbar_state.h"
#include "models/session_toolbar_shortcuts.h"
#include "models/multi_window_manager.h"

namespace app::desktop::remote_toolbar {

using namespace models;
using namespace toolbar;

class RemoteToolbar : public Gtk::Box, public ToolbarMenuHost {
 public:
  RemoteToolbar(ToolbarPage& page, PlatformFFI& platform, Scheduler& sched, StateGlobal& global,
                std::function<void()> closeTab, std::function<OverlayDialogManager*()> dialogs,
                std::weak_ptr<DesktopTabController> tabs, std::function<utils::NorValisMultiWindowManager*()> windows);

  ~RemoteToolbar() override;

  std::shared_ptr<ToolbarState> toolbarState() const { return state_; }

  const ToolbarSession& session() const override { return session_; }
  Gtk::Widget& barWidget() override { return *this; }
  ToolbarEdge edge() const override { return docking_->edge.get(); }
  utils::NorValisMultiWindowManager* windows() override { return windows_ ? windows_() : nullptr; }
  std::function<void()> closeTab() const override { return closeTab_; }
  ShortcutModelActions& shortcuts() override { return shortcuts_; }

 private:
  Task<void> start(bool force);

  bool isCamera() const { return ffi_ && ffi_->connType() == ConnType::viewCamera; }

  ToolbarSize pageSize() const { return {double(overlay_.get_allocated_width()), double(overlay_.get_allocated_height())}; }

  bool place(Gtk::Widget* w, Gdk::Rectangle& a);

  void scheduleRebuild();

  void rebuild();

  std::vector<Gtk::Widget*> focusableButtons();
  int focusedButtonIndex();

  Gtk::Button* toolbarButton(const std::string& text, const std::string& tooltip, const char* cls,
                             std::function<void(Gtk::Button&)> onPress);
  Gtk::Button* styledButton(Gtk::Button& button, const std::string& tooltip, const char* cls,
                            std::function<void(Gtk::Button&)> onPress);

  Gtk::Widget* buildStrip(bool horizontal);

  Gtk::Button* recordButton();

  Gtk::Widget* buildHandle(ToolbarEdge edge, bool horizontal);

  ToolbarPoint pagePoint(double rootX, double rootY);

  // ---- displays ----

  std::string cycleTooltip();

  bool privacyAllowsDisplaySwitch() override;

  bool displaysAsIndividualWindows() override;

  void nextDisplay();

  void showMonitor(std::int64_t display, bool updateCursorPos);

  void openMonitorInNewWindow(std::int64_t display);

  Gtk::Widget* monitorRow(bool horizontal, bool rowForm);

  std::vector<std::shared_ptr<MenuEntryBase>> monitorEntries();

  // ---- menus ----

  // Where a button's menu opens: below it on the top edge, beside it on the
  // side edges, over it on the bottom edge (pushed inside the screen).
  using Anchor = MenuAnchor;
  Anchor anchorOf(Gtk::Widget& from) override;

  void openMenu(Gtk::Widget& from, std::vector<std::shared_ptr<MenuEntryBase>> entries);

  void toast(const std::string& text, bool error) { showToast(overlay_, text, 3000, error); }

  ToolbarDialogEnv dialogEnv() override;

  void addToggles(std::vector<std::shared_ptr<MenuEntryBase>>& out, const std::vector<TToggleMenu>& list);
  std::shared_ptr<MenuEntryBase> submenu(const std::string& title, std::vector<std::shared_ptr<MenuEntryBase>> entries);

  // ---- the mobile peer's action bar ----

  void setMobileActionsVisible(bool visible);

  void updateMobileBar();

  // ---- the session's shortcuts that act on its window ----

  void registerSessionShortcuts();

  void listenToKeys();

  bool onKey(GdkEventKey* e);
  // The arrow keys go round the toolbar's buttons.
  bool arrowKey(guint keyval);
  std::optional<std::string> shortcutOf(const GdkEventKey* e);
  void runShortcut(const std::string& action);

  void switchTab(int step);

  // ---- the menus' actions as session shortcuts ----
  std::function<bool()> shortcutsUsable() const;
  ToolbarShortcutBuilders shortcutBuilders();
  static Task<void> buildCursorShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self);
  static Task<void> buildImageQualityShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self);
  static Task<void> buildCodecShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self);
  static Task<void> buildViewStyleShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self);

  std::string localOption(const std::string& key);

  std::weak_ptr<DesktopTabController> tabs_;
  ToolbarPage& page_;
  Gtk::Overlay& overlay_;
  PlatformFFI& platform_;
  Translate tr_ = translatorOf(platform_);
  std::function<OverlayDialogManager*()> dialogs_;
  std::function<utils::NorValisMultiWindowManager*()> windows_;
  BridgeCoreApi calls_;
  Scheduler& sched_;
  StateGlobal& global_;
  std::function<void()> closeTab_;
  std::shared_ptr<FFI> ffi_;
  std::string sid_, peerId_;
  std::shared_ptr<ToolbarState> state_;
  std::shared_ptr<ToolbarDocking> docking_;
  std::unique_ptr<ToolbarAutoHide> autoHide_;
  ShortcutModelActions shortcuts_{[this] { return page_.shortcuts(); }};
  ShortcutDisplay shortcutDisplay_{calls_};
  DropPreview preview_;
  sigc::connection placeConn_, focusConn_;
  std::vector<sigc::connection> viewConns_;
  std::vector<Subscription> subs_;
  Timer startTimer_, rebuildTimer_;
  PopupMenuWindow* monitorMenu_ = nullptr;  // while the monitor menu is open
  DraggableKeyPosition mobilePosition_{"draggablePositionMobile"};
  std::unique_ptr<DraggableMobileActions> mobileBar_;
  bool mobileVisible_ = true;
  double mobileScale_ = 0;
  bool rebuildPending_ = false;
  bool focusOnBuild_ = false;  // the next build gives its first button the keyboard
  // The keys held down that ran a shortcut in the toolbar, with the action
  // each runs on its release (none: it ran on the press).
  std::map<guint, std::string> shortcutKeysDown_;
  bool pressed_ = false;
  ToolbarPoint pressAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ToolbarSession session_{overlay_, page_.input(), platform_, calls_, global_, ffi_, sid_, peerId_, tr_, alive_};
  KeyboardMenu keyboardMenu_{*this};
  VoiceCallMenu voiceCallMenu_{*this};
  ChatMenu chatMenu_{*this};
  ControlMenu controlMenu_{*this};
  DisplayMenu displayMenu_{*this, sched_};
  // The strip and handle a rebuild replaced (a rebuild may follow a press of
  // one of their buttons); last, so it goes first.
  DroppedWidgets dropped_;
};

}  // namespace app::desktop::remote_toolbar
