#include "widgets/tabbar_action_icon.h"

#include "models/common.h"
#include "widgets/tabbar_paint.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

std::string tabbarIconName(char32_t glyph) {
  switch (glyph) {
    case kTabbarMinimize: return "window-minimize-symbolic";
    case kTabbarMaximize: return "window-maximize-symbolic";
    case kTabbarRestore: return "window-restore-symbolic";
    case kTabbarClose: return "window-close-symbolic";
    case kTabbarSettings: return "emblem-system-symbolic";
    case kTabbarAdd: return "list-add-symbolic";
    default: return "";
  }
}

// ---- action icon --------------------------------------------------------------------------------

ActionIcon::ActionIcon(Options options) : options_(std::move(options)) {
  access_.activate = [this] { tap(); };
  set_visible_window(false);
  set_app_paintable(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK |
             Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
  // The keyboard reaches it as any button (Tab, then Enter or Space); a
  // click does not move the focus away from where the user works.
  set_can_focus(bool(options_.onTap));
  set_focus_on_click(false);
  set_size_request(options_.boxSize, options_.boxSize);
  set_valign(Gtk::ALIGN_CENTER);
  image_.set_halign(Gtk::ALIGN_CENTER);
  image_.set_valign(Gtk::ALIGN_CENTER);
  add(image_);
  image_.show();
  set_tooltip_text(options_.message);
  nameForAssistiveTools();
  followWindowTheme(*this);
  restyle();
}

void ActionIcon::nameForAssistiveTools() {
  // A screen reader (and a test) finds the button by what its tooltip says.
  if (auto a = get_accessible()) {
    a->set_name(options_.message);
    a->set_role(Atk::ROLE_PUSH_BUTTON);
  }
}

void ActionIcon::setGlyph(char32_t glyph, const std::string& message) {
  options_.glyph = glyph;
  options_.message = message;
  set_tooltip_text(message);
  nameForAssistiveTools();
  restyle();
}

void ActionIcon::setOnTap(std::function<void()> onTap) {
  options_.onTap = std::move(onTap);
  set_can_focus(bool(options_.onTap));
  restyle();
}

void ActionIcon::tap() {
  if (!options_.onTap) return;
  auto run = options_.onTap;  // the tap may rebuild this icon
  run();
}

void ActionIcon::restyle() {
  const auto& t = tabbarOf(*this);
  theme::Color c = theme::Color(0xFF9E9E9E);  // grey without an action
  if (options_.onTap) c = options_.isClose && hovered_ ? theme::kWhite : t.unselectedIconColor;
  const std::string name = options_.glyph ? tabbarIconName(options_.glyph) : options_.iconName;
  setSymbolic(image_, name, options_.iconSize, c);
  queue_draw();
}

bool ActionIcon::on_enter_notify_event(GdkEventCrossing*) {
  hovered_ = true;
  restyle();
  return false;
}

bool ActionIcon::on_leave_notify_event(GdkEventCrossing* e) {
  if (e->detail == GDK_NOTIFY_INFERIOR) return false;
  hovered_ = false;
  pressed_ = false;
  restyle();
  return false;
}

bool ActionIcon::on_button_press_event(GdkEventButton* e) {
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return true;
  pressed_ = true;
  if (options_.onTapDown) options_.onTapDown(e->x_root, e->y_root);
  return true;  // the title strip does not start a move from here
}

bool ActionIcon::on_button_release_event(GdkEventButton* e) {
  if (e->button != 1 || !pressed_) return true;
  pressed_ = false;
  tap();
  return true;
}

bool ActionIcon::on_key_press_event(GdkEventKey* e) {
  if (!isActivationKey(e->keyval)) return Gtk::EventBox::on_key_press_event(e);
  tap();
  return true;
}

bool ActionIcon::on_focus_in_event(GdkEventFocus* e) {
  queue_draw();
  return Gtk::EventBox::on_focus_in_event(e);
}

bool ActionIcon::on_focus_out_event(GdkEventFocus* e) {
  queue_draw();
  return Gtk::EventBox::on_focus_out_event(e);
}

bool ActionIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if ((hovered_ || has_focus()) && options_.onTap) {
    const auto& t = tabbarOf(*this);
    setSourceColor(cr, options_.isClose && hovered_ ? theme::Color(0xFFC0362C) : t.actionHoverColor);
    cr->paint();
  }
  return Gtk::EventBox::on_draw(cr);
}

Gtk::Widget* makeAddButton(std::function<void()> toMainWindowOnTop) {
  ActionIcon::Options o;
  o.message = tr("New Connection");
  o.glyph = kTabbarAdd;
  o.onTap = std::move(toMainWindowOnTop);
  return Gtk::make_managed<ActionIcon>(std::move(o));
}

}  // namespace app::desktop
