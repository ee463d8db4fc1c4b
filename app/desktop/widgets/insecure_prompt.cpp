#include "desktop/widgets/insecure_prompt.h"

namespace app::desktop {

InsecureConnectionPrompt::InsecureConnectionPrompt(const std::string& title, const std::string& text,
                                                   const std::string& continueLabel,
                                                   const std::string& disconnectLabel,
                                                   std::function<void()> onContinue,
                                                   std::function<void()> onDisconnect)
    : VqCard(nullptr, 20), onDisconnect_(std::move(onDisconnect)) {
  const auto& p = paletteOf(*this);
  title_ = std::make_unique<VqLabel>(title, theme::VqType::heading, p.text);
  title_->set_xalign(0);
  text_ = std::make_unique<VqLabel>(text, theme::VqType::body, p.textSecondary);
  text_->set_xalign(0);
  text_->set_line_wrap(true);
  text_->set_selectable(true);
  text_->set_max_width_chars(60);
  continue_ = std::make_unique<VqButton>(VqButton::Options{
      .label = continueLabel, .onPressed = std::move(onContinue), .variant = theme::VqButtonVariant::secondary});
  disconnect_ = std::make_unique<VqButton>(VqButton::Options{.label = disconnectLabel, .onPressed = [this] {
    if (onDisconnect_) onDisconnect_();
  }});
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.pack_start(*continue_, Gtk::PACK_SHRINK);
  buttons_.pack_start(*disconnect_, Gtk::PACK_SHRINK);
  column_.pack_start(*title_, Gtk::PACK_SHRINK);
  column_.pack_start(*text_, Gtk::PACK_SHRINK);
  column_.pack_start(buttons_, Gtk::PACK_SHRINK);
  content().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  set_can_focus(true);
  add_events(Gdk::KEY_PRESS_MASK);
  signal_map().connect([this] { grab_focus(); });
}

bool InsecureConnectionPrompt::on_key_press_event(GdkEventKey* e) {
  // Both the submit and the cancel key stop the session.
  if (e->keyval == GDK_KEY_Escape || e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
    if (onDisconnect_) onDisconnect_();
    return true;
  }
  return VqCard::on_key_press_event(e);
}

}  // namespace app::desktop
