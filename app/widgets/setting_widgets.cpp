#include "widgets/setting_widgets.h"

#include "widgets/dialog.h"

namespace app::desktop {

using theme::VqType;

OptionCheckBox::OptionCheckBox(CoreApi& calls, const std::string& labelKey,
                               models::OptionCheckBoxSpec spec, Gtk::Widget* trailing)
    : OptionCheckBox(std::make_shared<models::OptionCheckBoxModel>(calls, std::move(spec)),
                     std::make_shared<OptionCheckBox*>(nullptr), labelKey, trailing) {}

OptionCheckBox::OptionCheckBox(std::shared_ptr<models::OptionCheckBoxModel> model,
                               std::shared_ptr<OptionCheckBox*> alive, const std::string& labelKey,
                               Gtk::Widget* trailing)
    : VqSettingsToggle(tr(labelKey), model->shown(), model->interactive() ? changer(model) : nullptr,
                       trailing),
      alive_(std::move(alive)),
      model_(std::move(model)) {
  *alive_ = this;
  set_name("option-" + model_->key());
  // The row shows what was read back after each store (a store may end
  // after the row went).
  model_->onShown = [row = std::weak_ptr<OptionCheckBox*>(alive_)](bool shown) {
    auto live = row.lock();
    if (live && *live) (*live)->setValue(shown);
  };
}

std::function<void(bool)> OptionCheckBox::changer(std::shared_ptr<models::OptionCheckBoxModel> model) {
  return [model](bool value) { model->change(value).detachLogged(); };
}

OptionCheckBox::~OptionCheckBox() { *alive_ = nullptr; }

// Unhandled here, the scroll goes on to the page around the drop-down.
bool PageComboBox::on_scroll_event(GdkEventScroll*) { return false; }

Gtk::Widget* settingButton(const std::string& labelKey, std::function<void()> onPressed, bool filled,
                           const std::string& tip) {
  VqButton::Options o;
  o.label = tr(labelKey);
  o.onPressed = std::move(onPressed);
  o.variant = filled ? theme::VqButtonVariant::primary : theme::VqButtonVariant::secondary;
  o.size = theme::VqButtonSize::sm;
  auto* button = Gtk::make_managed<VqButton>(std::move(o));
  button->set_margin_start(12);
  button->set_margin_top(4);
  button->set_margin_bottom(4);
  button->set_sensitive(button->enabled());
  if (!tip.empty()) button->set_tooltip_text(tr(tip));
  return button;
}

Gtk::Widget* subLabeledWidget(const std::string& labelKey, Gtk::Widget& child, bool enabled) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->set_margin_start(48);
  auto* label = Gtk::make_managed<Gtk::Label>(tr(labelKey) + ": ");
  label->set_sensitive(enabled);
  row->pack_start(*label, false, false);
  row->pack_start(child, false, false);
  return row;
}

SettingCard::SettingCard(const std::string& titleKey) : VqSettingsCard(tr(titleKey)) {
  set_margin_start(40);
  set_margin_end(40);
  set_margin_top(8);
}

void SettingCard::add(Gtk::Widget& row) {
  row.set_margin_top(4);
  row.set_margin_bottom(4);
  row.set_margin_start(4);
  row.set_margin_end(16);
  add_row(row);
}

}  // namespace app::desktop
