// Menus described as entries: a button, a divider, a submenu and a check-box
// switch (reading its value back from an asynchronous source, or holding a
// value the caller supplies). When a menu opens, each entry builds its menu
// item for the menu and a shared MenuConfig, from the rows the menu makes
// (MenuContext); the application's own popup menu
// (material_mod_popup_menu.h) is that menu and shows them.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/common/theme.h"
#include "widgets/vq/control_accessible.h"

namespace app::desktop {

class MenuEntryBase;
class PopupSubMenuItem;

struct MenuConfig {
  double height = 20;        // entry height
  double dividerHeight = 3;  // divider entries
  std::optional<double> boxWidth;  // none: entries take their natural width
  theme::Color commonColor = theme::Color(0xFF7A1C2Cu);
};

// What an entry and its item know of the menu they are in: the route that
// pops the whole menu, the submenu they sit in (none at the top level), and
// how the menu makes its items.
class MenuContext {
 public:
  virtual ~MenuContext() = default;
  // Closes the menu (and its submenus) once; later calls do nothing.
  virtual void pop() = 0;
  virtual bool canPop() const = 0;
  // The submenu item whose submenu holds the entry, or null.
  virtual PopupSubMenuItem* submenuScope() const { return nullptr; }
  virtual Scheduler& scheduler() = 0;
  // A chosen entry closes the submenu it sits in and the whole menu, or the
  // menu.
  virtual void dismissChosen() = 0;

  // The menu's own items that the entries are built into: a row that a tap
  // chooses (a screen reader's click too, unless `click` takes it), a
  // divider, and the row that opens a submenu of `entries`.
  struct MenuRow {
    Gtk::Widget& widget;
    common::ControlAccess& access;
  };
  virtual MenuRow buttonItem(Gtk::Widget* content, double height, std::function<bool()> click) = 0;
  virtual Gtk::Widget* dividerItem(double height) = 0;
  virtual Gtk::Widget* subMenuItem(Gtk::Widget* row, std::vector<std::shared_ptr<MenuEntryBase>> entries,
                                   const MenuConfig& config, std::shared_ptr<Observable<bool>> enabled,
                                   Gtk::Border padding) = 0;
};

class MenuEntryBase {
 public:
  virtual ~MenuEntryBase() = default;
  // Exactly one menu item (made with Gtk::manage) for the menu `ctx`.
  virtual std::vector<Gtk::Widget*> build(MenuContext& ctx, const MenuConfig& conf) = 0;

  bool dismissOnClicked = false;
  std::function<void()> dismissCallback;
  std::shared_ptr<Observable<bool>> enabled;  // null: enabled
  bool isEnabled() const { return !enabled || enabled->get(); }
};

// Builds every entry with one configuration, in order.
std::vector<Gtk::Widget*> buildEntries(const std::vector<std::shared_ptr<MenuEntryBase>>& entries, MenuContext& ctx,
                                       const MenuConfig& conf);

class MenuEntryButton : public MenuEntryBase {
 public:
  // `childBuilder` gets the text style to draw with (enabled or disabled).
  MenuEntryButton(std::function<Gtk::Widget*(const theme::TextStyle&)> childBuilder, std::function<void()> proc);
  std::vector<Gtk::Widget*> build(MenuContext& ctx, const MenuConfig& conf) override;

  std::function<Gtk::Widget*(const theme::TextStyle&)> childBuilder;
  std::function<void()> proc;
  Gtk::Border padding{};
  // A choice among others: a mark before the text, full while chosen; a
  // screen reader hears a radio item, checked while chosen. None: a plain
  // entry.
  std::optional<bool> chosen;
};

class MenuEntryDivider : public MenuEntryBase {
 public:
  std::vector<Gtk::Widget*> build(MenuContext& ctx, const MenuConfig& conf) override;
};

class MenuEntrySubMenu : public MenuEntryBase {
 public:
  MenuEntrySubMenu(std::string text, std::vector<std::shared_ptr<MenuEntryBase>> entries);
  std::vector<Gtk::Widget*> build(MenuContext& ctx, const MenuConfig& conf) override;

  std::string text;
  std::vector<std::shared_ptr<MenuEntryBase>> entries;
  Gtk::Border padding{};
  double iconScale = 1.0;
};

enum class SwitchType { scheckbox };

class MenuEntrySwitchBase : public MenuEntryBase {
 public:
  explicit MenuEntrySwitchBase(std::string text) : text(std::move(text)) {}
  std::vector<Gtk::Widget*> build(MenuContext& ctx, const MenuConfig& conf) override;
  // The value the check box shows.
  virtual const Observable<bool>& curOption() const = 0;
  // Stores a value and updates the shown one; nothing for none.
  virtual Task<void> setOption(std::optional<bool> v) = 0;
  // Closes the menu after a choice when dismissOnClicked (once), then runs
  // dismissCallback.
  void tryPop(MenuContext& ctx);

  SwitchType switchType = SwitchType::scheckbox;
  std::string text;
  Gtk::Border padding{};
  std::shared_ptr<Observable<theme::TextStyle>> textStyle;
};

// Reads its value from `getter`; after a change shows what the getter
// confirms, not what was clicked.
class MenuEntrySwitch : public MenuEntrySwitchBase {
 public:
  MenuEntrySwitch(std::string text, std::function<Task<bool>()> getter, std::function<Task<void>(bool)> setter);
  const Observable<bool>& curOption() const override { return *value_; }
  Task<void> setOption(std::optional<bool> v) override;

  std::function<Task<bool>()> getter;
  std::function<Task<void>(bool)> setter;

 private:
  std::shared_ptr<Observable<bool>> value_ = std::make_shared<Observable<bool>>(false);
};

// Holds the caller's observable value.
class MenuEntrySwitchSync : public MenuEntrySwitchBase {
 public:
  MenuEntrySwitchSync(std::string text, std::shared_ptr<Observable<bool>> value,
                      std::function<Task<void>(bool)> setter);
  const Observable<bool>& curOption() const override { return *value_; }
  Task<void> setOption(std::optional<bool> v) override;

  std::function<Task<void>(bool)> setter;

 private:
  std::shared_ptr<Observable<bool>> value_;
};

}  // namespace app::desktop
