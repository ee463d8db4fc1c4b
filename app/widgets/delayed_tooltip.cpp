#include "widgets/delayed_tooltip.h"

#include "widgets/vq/theme_scope.h"

namespace app::desktop {

namespace {

constexpr int kOffset = 16;  // below and right of the pointer, clear of its shape

Gdk::RGBA rgba(theme::Color c) {
  Gdk::RGBA out;
  out.set_rgba(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0);
  return out;
}

}  // namespace

DelayedTooltip::DelayedTooltip(Gtk::Widget& target, std::string text, std::chrono::milliseconds delay)
    : target_(target), text_(std::move(text)), delay_(delay) {
  target_.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::POINTER_MOTION_MASK |
                     Gdk::BUTTON_PRESS_MASK);
  signals_.push_back(target_.signal_enter_notify_event().connect(
      [this](GdkEventCrossing* e) {
        pointerX_ = static_cast<int>(e->x_root);
        pointerY_ = static_cast<int>(e->y_root);
        if (!popup_) arm();
        return false;
      },
      false));
  // Resting means no motion for the delay: each move starts it again.
  signals_.push_back(target_.signal_motion_notify_event().connect(
      [this](GdkEventMotion* e) {
        pointerX_ = static_cast<int>(e->x_root);
        pointerY_ = static_cast<int>(e->y_root);
        if (!popup_) arm();
        return false;
      },
      false));
  signals_.push_back(target_.signal_leave_notify_event().connect(
      [this](GdkEventCrossing* e) {
        // Moving onto a child of the row is still over the row.
        if (e->detail != GDK_NOTIFY_INFERIOR) hide();
        return false;
      },
      false));
  signals_.push_back(target_.signal_button_press_event().connect(
      [this](GdkEventButton*) {
        hide();
        return false;
      },
      false));
  signals_.push_back(target_.signal_unmap().connect([this] { hide(); }));
}

DelayedTooltip::~DelayedTooltip() {
  for (auto& c : signals_) c.disconnect();
  timer_.disconnect();
}

Gtk::Window* DelayedTooltip::shown() const { return popup_ && popup_->get_visible() ? popup_.get() : nullptr; }

void DelayedTooltip::arm() {
  timer_.disconnect();
  timer_ = Glib::signal_timeout().connect(
      [this] {
        show(pointerX_, pointerY_);
        return false;
      },
      static_cast<unsigned>(delay_.count()));
}

void DelayedTooltip::show(int rootX, int rootY) {
  if (text_.empty() || !target_.get_mapped()) return;
  popup_ = std::make_unique<Gtk::Window>(Gtk::WINDOW_POPUP);
  Gtk::Window& w = *popup_;
  w.set_type_hint(Gdk::WINDOW_TYPE_HINT_TOOLTIP);
  w.set_name("delayed-tooltip");
  if (auto* top = dynamic_cast<Gtk::Window*>(target_.get_toplevel())) w.set_transient_for(*top);
  // The inverse surface of the window's theme, as GTK's own tooltips here.
  const theme::VqPalette& p = paletteOf(target_);
  w.override_background_color(rgba(p.inverse));
  auto* label = Gtk::make_managed<Gtk::Label>(text_);
  label->override_color(rgba(p.onInverse));
  label->set_line_wrap(true);
  label->set_max_width_chars(48);
  label->set_margin_start(10);
  label->set_margin_end(10);
  label->set_margin_top(6);
  label->set_margin_bottom(6);
  w.add(*label);
  w.get_accessible()->set_role(Atk::ROLE_TOOL_TIP);
  w.get_accessible()->set_name(text_);
  w.move(rootX + kOffset, rootY + kOffset);
  w.show_all();
}

void DelayedTooltip::hide() {
  timer_.disconnect();
  popup_.reset();
}

void setDelayedTooltip(Gtk::Widget& target, const std::string& text, std::chrono::milliseconds delay) {
  auto* tip = new DelayedTooltip(target, text, delay);
  target.set_data("norvalis-delayed-tooltip", tip, [](void* p) { delete static_cast<DelayedTooltip*>(p); });
}

}  // namespace app::desktop
