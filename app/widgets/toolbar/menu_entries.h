// What the session toolbar's menus are made of: translated entries (text,
// radio, switch, divider, submenu, a row of widgets), the log line of each
// menu shown, and where a button's menu opens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "widgets/material_mod_popup_menu.h"
#include "widgets/popup_menu.h"
#include "models/toolbar_entries.h"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk
namespace app::models {
class PlatformFFI;
}

namespace app::desktop::toolbar {

// Labels are translation keys; composed labels translate their parts first
// (a text the table lacks shows as it is).
using Translate = std::function<std::string(const std::string&)>;

Translate translatorOf(models::PlatformFFI& platform);

// What a menu shows, in the log (tests and bug reports read it): the labels
// of the entries made while a report is open, in order.
class MenuReport {
 public:
  explicit MenuReport(std::string menu) : menu_(std::move(menu)), outer_(current()) { current() = this; }
  ~MenuReport() {
    current() = outer_;
    log(menu_, labels_);
  }
  MenuReport(const MenuReport&) = delete;
  MenuReport& operator=(const MenuReport&) = delete;
  static void add(const std::string& label) {
    if (current()) current()->labels_.push_back(label);
  }
  static void log(const std::string& menu, const std::vector<std::string>& labels);

 private:
  static MenuReport*& current() {
    static MenuReport* open = nullptr;
    return open;
  }
  std::string menu_;
  MenuReport* outer_;
  std::vector<std::string> labels_;
};

std::shared_ptr<MenuEntryBase> textEntry(const Translate& t, const std::string& key, std::function<void()> proc);
// A radio entry: the chosen one marked.
std::shared_ptr<MenuEntryBase> radioEntry(const Translate& t, const models::TRadioMenu& r);
std::shared_ptr<MenuEntryBase> toggleEntry(const Translate& tr, const models::TToggleMenu& t);
std::shared_ptr<MenuEntryBase> divider();
// Adds a toggle entry for each of `list`.
void addToggles(const Translate& tr, std::vector<std::shared_ptr<MenuEntryBase>>& out,
                const std::vector<models::TToggleMenu>& list);
std::shared_ptr<MenuEntryBase> submenu(const Translate& tr, const std::string& title,
                                       std::vector<std::shared_ptr<MenuEntryBase>> entries);

// A menu row made of its own widgets (a slider, a row of buttons).
class MenuEntryWidget : public MenuEntryBase {
 public:
  explicit MenuEntryWidget(std::function<Gtk::Widget*()> builder) : builder_(std::move(builder)) {}
  std::vector<Gtk::Widget*> build(MenuContext&, const MenuConfig&) override;

 private:
  std::function<Gtk::Widget*()> builder_;
};

// Where a button's menu opens: a point of its top-level window.
struct MenuAnchor {
  Gtk::Window* top = nullptr;
  int x = 0, y = 0;
  // The session's menu-dismiss step, run when a pick closes the menu and
  // before the pick's own action: the pointer's last position goes to the
  // peer again, as the menu held the pointer while it was open.
  std::function<void()> dismiss;
};
// Gives every entry of `entries`, those of their submenus too, the dismiss
// step `step` where it has none of its own.
void withDismissStep(const std::vector<std::shared_ptr<MenuEntryBase>>& entries, const std::function<void()>& step);
// Opens `entries` at `a` (nothing without a window or entries), with its
// dismiss step.
void openMenuAt(const MenuAnchor& a, std::vector<std::shared_ptr<MenuEntryBase>> entries);

}  // namespace app::desktop::toolbar
