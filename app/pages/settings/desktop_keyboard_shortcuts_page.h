// The keyboard shortcuts page of the settings window: every bindable action
// of this platform by group with its stored combination, edit and clear per
// row, and the reset to the defaults. It keeps nothing: each build reads the
// record afresh. Also the General tab's "Keyboard shortcuts" card that
// switches shortcuts and pass-through and opens the page.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "widgets/keyboard_shortcuts.h"
#include "widgets/vq/vq_paint.h"
#include "models/platform_model.h"
#include "models/settings_model.h"
#include "models/shortcut_settings.h"

namespace app::desktop {

class VqSettingsPage;

class DesktopKeyboardShortcutsPage : public Gtk::Overlay {
 public:
  // `calls` outlives the page; `onBack` removes it.
  DesktopKeyboardShortcutsPage(CoreApi& calls, ShortcutText translate,
                               std::function<void()> onBack);
  ~DesktopKeyboardShortcutsPage() override { *alive_ = false; }

  // Builds the body again from the stored record.
  void rebuild();
  void resetToDefaultsWithConfirm();

 protected:
  // The page covers the settings window in its surface colour.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Gtk::Widget* buildBody();
  void edit(const std::string& actionId, const std::string& labelKey);
  void clear(const std::string& actionId);
  // After a write: a failed store is logged; the body shows the record.
  void afterWrite(Task<void> write);

  CoreApi& calls_;
  models::ShortcutRecord record_;
  models::ShortcutDisplay display_;
  ShortcutText tr_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Widget* body_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The bodies replaced (a write that ends at once rebuilds from inside the
  // pressed row's handler); last, so it goes first.
  DroppedWidgets dropped_;
};

// The General tab's card: "Enable keyboard shortcuts in remote session";
// while on, "Pass-through to remote" and "Configure shortcuts...". Both
// switches are the option "keyboard-shortcuts" (greyed when it is fixed).
// The card builds itself again after each change.
Gtk::Widget* keyboardShortcutsCard(CoreApi& calls, std::function<void()> onConfigure);

// The card at the end of the General tab (`page`), its page opening over
// `over` and gone again with its back button. Nothing without the window's
// core.
void addKeyboardShortcutsCard(VqSettingsPage& page, Gtk::Overlay& over, std::shared_ptr<CoreApi> calls);

}  // namespace app::desktop
