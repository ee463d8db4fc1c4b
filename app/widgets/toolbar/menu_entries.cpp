#include "widgets/toolbar/menu_entries.h"

#include <gtkmm.h>

#include "models/common/debug_print.h"
#include "models/platform_model.h"

namespace app::desktop::toolbar {

using models::TRadioMenu;
using models::TToggleMenu;

namespace {

// The menu's inner space at either side: no entry's text meets its edge.
Gtk::Border sideInset() {
  Gtk::Border b;
  b.set_left(6);
  b.set_right(6);
  return b;
}

}  // namespace

Translate translatorOf(models::PlatformFFI& platform) {
  return [&platform](const std::string& key) { return platform.translatedOrKey(key); };
}

void MenuReport::log(const std::string& menu, const std::vector<std::string>& labels) {
  std::string line = "[Toolbar] menu \"" + menu + "\":";
  for (const auto& l : labels) line += " [" + l + "]";
  debugPrint(line);
}

std::shared_ptr<MenuEntryBase> textEntry(const Translate& t, const std::string& key, std::function<void()> proc) {
  MenuReport::add(proc ? t(key) : t(key) + " (disabled)");
  auto e = std::make_shared<MenuEntryButton>(
      [label = t(key)](const theme::TextStyle&) -> Gtk::Widget* { return Gtk::make_managed<Gtk::Label>(label); },
      proc ? proc : std::function<void()>([] {}));
  e->dismissOnClicked = true;
  e->padding = sideInset();
  if (!proc) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

std::shared_ptr<MenuEntryBase> radioEntry(const Translate& t, const TRadioMenu& r) {
  std::function<void()> proc;
  if (r.onChanged) proc = [fn = r.onChanged, v = r.value] { fn(v); };
  const bool chosen = r.value == r.groupValue;
  // The log marks the choice as the menu draws it.
  MenuReport::add((chosen ? "\u25CF " : "\u25CB ") + t(r.label) + r.suffix + (proc ? "" : " (disabled)"));
  auto e = std::make_shared<MenuEntryButton>(
      [label = t(r.label) + r.suffix](const theme::TextStyle&) -> Gtk::Widget* {
        return Gtk::make_managed<Gtk::Label>(label);
      },
      proc ? proc : std::function<void()>([] {}));
  e->chosen = chosen;
  e->dismissOnClicked = r.closeOnActivate;
  e->padding = sideInset();
  if (!proc) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

std::shared_ptr<MenuEntryBase> toggleEntry(const Translate& tr, const TToggleMenu& t) {
  MenuReport::add(t.onChanged ? tr(t.label) : tr(t.label) + " (disabled)");
  auto value = std::make_shared<Observable<bool>>(t.value);
  auto e = std::make_shared<MenuEntrySwitchSync>(tr(t.label), value, [fn = t.onChanged](bool v) -> Task<void> {
    if (fn) fn(v);
    return Task<void>::ready({});
  });
  e->dismissOnClicked = true;
  e->padding = sideInset();
  if (!t.onChanged) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

std::shared_ptr<MenuEntryBase> divider() {
  MenuReport::add("---");
  return std::make_shared<MenuEntryDivider>();
}

void addToggles(const Translate& tr, std::vector<std::shared_ptr<MenuEntryBase>>& out,
                const std::vector<TToggleMenu>& list) {
  for (const auto& t : list) out.push_back(toggleEntry(tr, t));
}

std::shared_ptr<MenuEntryBase> submenu(const Translate& tr, const std::string& title,
                                       std::vector<std::shared_ptr<MenuEntryBase>> entries) {
  MenuReport::add(tr(title));
  auto e = std::make_shared<MenuEntrySubMenu>(tr(title), std::move(entries));
  e->padding = sideInset();
  return e;
}

std::vector<Gtk::Widget*> MenuEntryWidget::build(MenuContext&, const MenuConfig&) {
  Gtk::Widget* w = builder_ ? builder_() : nullptr;
  if (!w) w = Gtk::make_managed<Gtk::Label>("");
  return {w};
}

void withDismissStep(const std::vector<std::shared_ptr<MenuEntryBase>>& entries, const std::function<void()>& step) {
  if (!step) return;
  for (const auto& e : entries) {
    if (!e) continue;
    if (!e->dismissCallback) e->dismissCallback = step;
    if (auto* sub = dynamic_cast<MenuEntrySubMenu*>(e.get())) withDismissStep(sub->entries, step);
  }
}

void openMenuAt(const MenuAnchor& a, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
  if (!a.top || entries.empty()) return;
  withDismissStep(entries, a.dismiss);
  showMenu(*a.top, entries, a.x, a.y);
}

}  // namespace app::desktop::toolbar
