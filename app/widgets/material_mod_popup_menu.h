// The application's own popup menu: a popup window over the parent window,
// exactly as wide as its widest item, opened with its top-left corner at a
// point (no margin from the window edges beyond the system insets), closed by
// a click outside, by Escape or by a chosen item. Items are 20 high; an item
// may open a submenu beside itself after the pointer rests on it for 200 ms
// (or at once when pressed); moving on to another entry of the parent menu
// closes the submenu after 400 ms. Placement rules: models/menu_placement.h.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "widgets/vq/control_accessible.h"
#include "models/common/scheduler.h"
#include "widgets/popup_menu.h"
#include "models/menu_placement.h"

namespace app::desktop {

class PopupMenuWindow;

// A plain menu item: content over the whole item, start-aligned, at least
// `height` high, hover (8 %) and pressed/focused (10 %) highlights; a click
// runs onTap and closes the menu.
class PopupMenuItem : public Gtk::EventBox {
 public:
  PopupMenuItem(MenuContext& ctx, Gtk::Widget* child, std::function<void()> onTap, double height = 20,
                std::optional<Gtk::Border> padding = std::nullopt);
  bool hovered() const { return hovered_; }
  // A press that the content's own button did not take.
  virtual void handleTap();
  // What a screen reader's "click" does: a tap unless its content says
  // otherwise (the entry's own button).
  common::ControlAccess& access() { return access_; }

 protected:
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }
  bool on_enter_notify_event(GdkEventCrossing* e) override;
  bool on_leave_notify_event(GdkEventCrossing* e) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_button_release_event(GdkEventButton* e) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

  common::ControlAccess access_;
  MenuContext& ctx_;
  std::function<void()> onTap_;
  bool hovered_ = false, pressed_ = false;
};

// The item of the entry family: inside an open submenu a tap closes the
// submenu and the whole menu; elsewhere like a plain item.
class MenuEntryButtonItem : public PopupMenuItem {
 public:
  MenuEntryButtonItem(MenuContext& ctx, Gtk::Widget* child, double height = 20);
  void handleTap() override;
};

class PopupMenuDivider : public Gtk::DrawingArea {
 public:
  explicit PopupMenuDivider(double height);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

// The item that opens a submenu.
class PopupSubMenuItem : public Gtk::EventBox {
 public:
  PopupSubMenuItem(MenuContext& ctx, Gtk::Widget* child, std::vector<std::shared_ptr<MenuEntryBase>> entries,
                   MenuConfig config, std::shared_ptr<Observable<bool>> enabled, Gtk::Border padding);
  ~PopupSubMenuItem() override;

  bool submenuOpen() const { return static_cast<bool>(submenu_); }
  PopupMenuWindow* submenu() { return submenu_.get(); }
  bool timerPending() const { return timer_ != 0; }
  // Opens now (enabled, entries not empty, not open, its menu is the top one).
  void openSubmenu();
  void closeSubmenu();
  // Closes the submenu and the whole menu (an entry chosen, Escape).
  void dismissSubmenu();
  // Pointer entered (true) or left (false) the item.
  void hoverTrigger(bool entering);
  // The pointer moved (root coordinates) inside the parent menu.
  void parentPointerMoved(double rootX, double rootY);
  // The pointer went onto another entry of the parent menu: closes the
  // submenu 400 ms later (unless a close is pending already).
  void otherEntryEntered();
  // The pointer is back over the item or over the submenu.
  void stopTimer() { cancelTimer(); }
  // A press (root coordinates) inside the parent menu.
  void parentPointerPressed(double rootX, double rootY);
  MenuContext& context() { return ctx_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* e) override;
  bool on_leave_notify_event(GdkEventCrossing* e) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }

 private:
  bool insideItem(double rootX, double rootY) const;
  void cancelTimer();

  common::ControlAccess access_;
  MenuContext& ctx_;
  std::vector<std::shared_ptr<MenuEntryBase>> entries_;
  MenuConfig config_;
  std::shared_ptr<Observable<bool>> enabled_;
  Subscription enabledSub_;
  std::unique_ptr<PopupMenuWindow> submenu_;
  Scheduler::TimerId timer_ = 0;
  bool hovered_ = false;
};

// One menu card in a popup window: the items in a vertical list with 8
// above and below, sized to the widest item.
class PopupMenuWindow : public Gtk::Window, public MenuContext {
 public:
  // Builds `entries` with `config` and places the card in `parent` by
  // `layout` (coordinates relative to the parent window's top-left).
  PopupMenuWindow(Gtk::Window& parent, const std::vector<std::shared_ptr<MenuEntryBase>>& entries,
                  const MenuConfig& config, models::MenuLayout layout, Scheduler& sched,
                  PopupMenuWindow* parentMenu = nullptr, PopupSubMenuItem* scope = nullptr);
  ~PopupMenuWindow() override;

  // Runs once when the menu closes (chosen item, outside click, Escape).
  void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
  void pop() override;
  bool canPop() const override { return !popped_; }
  PopupSubMenuItem* submenuScope() const override { return scope_; }
  Scheduler& scheduler() override { return sched_; }
  void dismissChosen() override;
  MenuRow buttonItem(Gtk::Widget* content, double height, std::function<bool()> click) override;
  Gtk::Widget* dividerItem(double height) override;
  Gtk::Widget* subMenuItem(Gtk::Widget* row, std::vector<std::shared_ptr<MenuEntryBase>> entries,
                           const MenuConfig& config, std::shared_ptr<Observable<bool>> enabled,
                           Gtk::Border padding) override;
  bool popped() const { return popped_; }
  // The top-level menu of this one.
  PopupMenuWindow& root();
  // Whether this menu has no open submenu over it.
  bool isCurrent() const;
  // Where the card went in the parent window's coordinates.
  models::MenuPoint placedAt() const { return placed_; }
  Gtk::Box& list() { return list_; }
  Gtk::Window& parentWindow() { return parent_; }
  // The pointer entered one of this menu's entries.
  void entryEntered(Gtk::Widget* entry);
  // Puts the keyboard on the first entry that takes it.
  void focusFirst();

 protected:
  bool on_key_press_event(GdkEventKey* e) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_motion_notify_event(GdkEventMotion* e) override;
  bool on_enter_notify_event(GdkEventCrossing* e) override;
  bool on_leave_notify_event(GdkEventCrossing* e) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_show() override;

 private:
  void place();
  bool grab();
  // The innermost open menu of this one's (itself when none is open over it).
  PopupMenuWindow& innermost();
  // A key in this menu: Up and Down move between its entries (submenu
  // entries too), Return, Space and Right choose the entry or open its
  // submenu, Left closes this submenu. False for any other key.
  bool menuKey(guint keyval);
  void moveFocus(int step);

  Gtk::Window& parent_;
  // The entries' items call back into them: they live as long as the menu.
  std::vector<std::shared_ptr<MenuEntryBase>> entries_;
  models::MenuLayout layout_;
  Scheduler& sched_;
  PopupMenuWindow* parentMenu_;
  PopupSubMenuItem* scope_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL};
  std::function<void()> onClosed_;
  bool popped_ = false;
  bool grabbed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  models::MenuPoint placed_;
  friend class PopupSubMenuItem;
};

// Opens a menu of `entries` in `parent` with its corner at (x, y) of the
// parent window (right-to-left: its right edge at x). The menu owns itself
// and goes when closed; `onClosed` runs then. Answers the menu while it is
// open (valid until closed).
PopupMenuWindow* showMenu(Gtk::Window& parent, const std::vector<std::shared_ptr<MenuEntryBase>>& entries, double x,
                          double y, std::function<void()> onClosed = {}, const MenuConfig& config = {},
                          models::TextDirection direction = models::TextDirection::ltr);

// How long a right-click menu stays open when nobody closes it.
inline constexpr Millis kRightMenuLifetime{300000};

// The right-click menu at a point of a widget's window (root coordinates);
// it closes by itself after `kRightMenuLifetime`.
PopupMenuWindow* showRightMenu(Gtk::Widget& from, const std::vector<std::shared_ptr<MenuEntryBase>>& entries,
                               double rootX, double rootY);

// Closes every menu of the program that is open, the toolkit's own menus
// too, as a press outside them or Escape would (nothing is chosen): at a
// change of language, as a menu keeps the texts it was opened with.
void closeOpenMenus();

}  // namespace app::desktop
