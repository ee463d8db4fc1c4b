// The controls every settings tab uses: a switch row bound to one boolean
// option, buttons, a labelled row and a titled card. A tab
// builds them afresh each time it is built; they read the core when made.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "widgets/vq/settings_blocks.h"
#include "models/settings_model.h"

namespace app::desktop {

// `_OptionCheckBox`: the switch row of one boolean option. The label is
// translated here. After each change it shows the option as read back.
class OptionCheckBox : public VqSettingsToggle {
 public:
  OptionCheckBox(CoreApi& calls, const std::string& labelKey, models::OptionCheckBoxSpec spec,
                 Gtk::Widget* trailing = nullptr);
  ~OptionCheckBox() override;
  models::OptionCheckBoxModel& model() { return *model_; }

 private:
  OptionCheckBox(std::shared_ptr<models::OptionCheckBoxModel> model, std::shared_ptr<OptionCheckBox*> alive,
                 const std::string& labelKey, Gtk::Widget* trailing);
  static std::function<void(bool)> changer(std::shared_ptr<models::OptionCheckBoxModel> model);

  // Set to this row while it lives: a store may end after the row went.
  std::shared_ptr<OptionCheckBox*> alive_;
  // Shared with the change in flight.
  std::shared_ptr<models::OptionCheckBoxModel> model_;
};

// A drop-down on a page that scrolls: the wheel over it scrolls the page
// and never changes its choice, which a click or the keyboard does. A page
// turned by the wheel would otherwise change whichever setting passed
// under the pointer, unseen.
class PageComboBox : public Gtk::ComboBoxText {
 protected:
  bool on_scroll_event(GdkEventScroll* event) override;
};

// `_Button`: a button alone in its row, outlined unless `filled`; without
// `onPressed` it is inert and looks disabled. `tip` is translated.
Gtk::Widget* settingButton(const std::string& labelKey, std::function<void()> onPressed, bool filled = false,
                           const std::string& tip = {});

// A translated label with a child beside it, indented 15; greyed when not
// enabled.
Gtk::Widget* subLabeledWidget(const std::string& labelKey, Gtk::Widget& child, bool enabled = true);

// `_Card`: a settings card with the translated title. Rows added with
// `add` get the card's margins; switch rows (`addFullBleed`) bring their own.
class SettingCard : public VqSettingsCard {
 public:
  explicit SettingCard(const std::string& titleKey);
  void add(Gtk::Widget& row);
  void addFullBleed(Gtk::Widget& row) { add_row(row); }
};

}  // namespace app::desktop
