#include "widgets/toast.h"

#include <algorithm>

#include "models/common/theme.h"
#include "widgets/dialog.h"

namespace app::desktop {

namespace {
constexpr const char* kOverlayKey = "norvalis-toast-overlay";
}

ToastOverlay::ToastOverlay() : label_("", theme::VqType::small) {
  // An input-only window: the surface inside draws the bubble.
  bubble_.set_visible_window(false);
  bubble_.add_events(Gdk::BUTTON_PRESS_MASK);
  bubble_.signal_button_press_event().connect([this](GdkEventButton*) {
    close();
    return true;
  });
  surface_.setPadding(16, 10, 16, 10);
  label_.set_line_wrap(true);
  label_.set_max_width_chars(48);
  surface_.content().pack_start(spinner_, false, false);
  surface_.content().pack_start(label_, false, false);
  bubble_.add(surface_);
  bubble_.set_halign(Gtk::ALIGN_CENTER);
  bubble_.set_valign(Gtk::ALIGN_END);
  bubble_.show_all();
  bubble_.set_no_show_all(true);
  bubble_.hide();
  add_overlay(bubble_);
  // Below the bubble the content takes the pointer as usual.
  set_overlay_pass_through(bubble_, false);
  signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // The toast stands at 80 % of the height.
    bubble_.set_margin_bottom(std::max(0, int(a.get_height() * 0.2)));
  });
  followWindowTheme(*this);
}

ToastOverlay::~ToastOverlay() {
  timer_.disconnect();
  if (window_ && g_object_get_data(G_OBJECT(window_->gobj()), kOverlayKey) == this)
    g_object_set_data(G_OBJECT(window_->gobj()), kOverlayKey, nullptr);
}

ToastOverlay* ToastOverlay::of(const Gtk::Widget& widget) {
  auto* top = const_cast<Gtk::Widget&>(widget).get_toplevel();
  if (!top || !top->get_is_toplevel()) return nullptr;
  return static_cast<ToastOverlay*>(g_object_get_data(G_OBJECT(top->gobj()), kOverlayKey));
}

void ToastOverlay::attachTo(Gtk::Window& window) {
  window_ = &window;
  g_object_set_data(G_OBJECT(window.gobj()), kOverlayKey, this);
}

void ToastOverlay::present(const std::string& text, int durationMs, bool error) {
  timer_.disconnect();
  error_ = error;
  label_.set_text(text);
  label_.set_visible(!text.empty());
  spinner_.set_visible(text.empty());
  if (text.empty()) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
  restyle();
  // Announced as it shows: a notice (an alert for an error) that says its
  // text, or that something is under way.
  if (auto acc = bubble_.get_accessible()) {
    acc->set_role(error ? Atk::ROLE_ALERT : Atk::ROLE_NOTIFICATION);
    acc->set_name(text.empty() ? tr("Waiting") : text);
  }
  bubble_.show();
  timer_ = Glib::signal_timeout().connect(
      [this] {
        close();
        return false;
      },
      static_cast<unsigned>(std::max(1, durationMs)));
}

void ToastOverlay::close() {
  timer_.disconnect();
  spinner_.stop();
  bubble_.hide();
}

void ToastOverlay::restyle() {
  const auto& p = paletteOf(*this);
  const theme::Color fill = error_ ? p.danger : p.inverse;
  const theme::Color content = error_ ? theme::kWhite : p.onInverse;
  surface_.setDecoration({fill, theme::kTransparent, 0, 8, theme::VqShadow::popover(p)}, false);
  label_.setColor(content);
}

void showToast(const Gtk::Widget& widget, const std::string& text, int durationMs, bool error) {
  if (auto* overlay = ToastOverlay::of(widget)) overlay->present(text, durationMs, error);
}

}  // namespace app::desktop
