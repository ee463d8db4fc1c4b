// A modal dialog of a view's own, laid over an overlay (not the window's
// dialog manager): a dimming barrier that takes every click, and a dialog
// surface in the middle with an icon, title, subtitle, close button,
// content and footer buttons. It is freed after `close()`, or with the
// overlay when that goes first (its window closed or rebuilt under it).
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "models/common/vq_blocks.h"
#include "widgets/dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// The barrier and the surface; destroying it removes both.
class OwnModalDialog : public Gtk::EventBox, public VqThemed {
  using VqType = theme::VqType;


 public:
  struct Frame {
    std::string title, subtitle, icon;
    theme::VqTone tone = theme::VqTone::accent;
    Gtk::Widget* content = nullptr;
    std::vector<Gtk::Widget*> actions;
    std::function<void()> onClose;        // the close button
    std::function<void()> onBarrierClick; // a click outside the surface
    int minWidth = 420, maxWidth = 420;
  };

  // Shows the dialog over `over`, which owns it from then on.
  static OwnModalDialog* open(Gtk::Overlay& over, Frame f) {
    // Managed before the overlay takes it, so that the overlay's reference
    // is the only one.
    auto* d = Gtk::manage(new OwnModalDialog(over, std::move(f)));
    over.add_overlay(*d);
    d->show_all();
    d->followWindowTheme(*d);
    d->restyle();
    return d;
  }

 private:
  OwnModalDialog(Gtk::Overlay& over, Frame f) : over_(over), frame_(std::move(f)), surface_(Gtk::ORIENTATION_VERTICAL) {
    set_name("shortcut-modal-barrier");
    set_visible_window(true);
    set_app_paintable(true);
    add_events(Gdk::BUTTON_PRESS_MASK);
    surface_.set_halign(Gtk::ALIGN_CENTER);
    surface_.set_valign(Gtk::ALIGN_CENTER);
    surface_.set_size_request(frame_.minWidth, -1);
    surface_.setPadding(24, 20, 24, 20);
    surface_.set_margin_start(40);
    surface_.set_margin_end(40);
    surface_.set_margin_top(32);
    surface_.set_margin_bottom(32);

    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    icon_ = Gtk::make_managed<VqIcon>(frame_.icon, 20);
    icon_->set_valign(Gtk::ALIGN_START);
    header->pack_start(*icon_, false, false);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    title_ = Gtk::make_managed<VqLabel>(frame_.title, VqType::title);
    title_->set_xalign(0);
    texts->pack_start(*title_, false, false);
    if (!frame_.subtitle.empty()) {
      subtitle_ = Gtk::make_managed<VqLabel>(frame_.subtitle, VqType::small);
      subtitle_->set_xalign(0);
      texts->pack_start(*subtitle_, false, false);
    }
    header->pack_start(*texts, true, true);
    auto* close = Gtk::make_managed<VqIconButton>(
        VqIconButton::Options{"close", [this] { if (frame_.onClose) frame_.onClose(); }, {}, tr("Close"), 28, 16});
    close->set_valign(Gtk::ALIGN_START);
    header->pack_start(*close, false, false);
    surface_.content().pack_start(*header, false, false);
    if (frame_.content) {
      frame_.content->set_margin_top(16);
      surface_.content().pack_start(*frame_.content, false, false);
    }
    auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    footer->set_halign(Gtk::ALIGN_END);
    footer->set_margin_top(20);
    for (auto* a : frame_.actions) footer->pack_start(*a, false, false);
    surface_.content().pack_start(*footer, false, false);
    // The surface swallows its own clicks, so only the barrier's reach
    // the outside handler.
    surfaceBox_.add_events(Gdk::BUTTON_PRESS_MASK);
    surfaceBox_.signal_button_press_event().connect([](GdkEventButton*) { return true; }, false);
    surfaceBox_.set_halign(Gtk::ALIGN_CENTER);
    surfaceBox_.set_valign(Gtk::ALIGN_CENTER);
    surfaceBox_.add(surface_);
    add(surfaceBox_);
    // A screen reader hears a dialog by its title, not a panel among the
    // window's controls.
    atk_object_set_role(surfaceBox_.get_accessible()->gobj(), ATK_ROLE_DIALOG);
    surfaceBox_.get_accessible()->set_name(frame_.title);
  }

 public:
  // Also drops the key handler, and with it what the handler holds.
  ~OwnModalDialog() override { keys_.disconnect(); }

  // Every key press of the window while the dialog is up.
  void takeKeys(std::function<bool(GdkEventKey*)> onKey) {
    if (auto* win = dynamic_cast<Gtk::Window*>(over_.get_toplevel()))
      keys_ = win->signal_key_press_event().connect(std::move(onKey), false);
  }

  // Moves the keyboard to the dialog's next (or previous) control, round
  // the dialog and never to the window under the barrier.
  void moveFocus(bool forward) {
    std::vector<Gtk::Widget*> ring;
    collectFocusable(surface_, ring);
    if (ring.empty()) return;
    auto* win = dynamic_cast<Gtk::Window*>(get_toplevel());
    auto* now = win ? win->get_focus() : nullptr;
    const auto at = std::find(ring.begin(), ring.end(), now);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(ring.size());
    std::ptrdiff_t next = forward ? 0 : n - 1;
    if (at != ring.end()) next = ((at - ring.begin()) + (forward ? 1 : n - 1)) % n;
    ring[static_cast<std::size_t>(next)]->grab_focus();
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    // Off the overlay now, freed later with the key handler: the close may
    // run inside one of the dialog's handlers. The reference keeps it until
    // then whatever happens to the overlay.
    reference();
    static_cast<Gtk::Container&>(over_).remove(*this);
    auto* self = this;
    Glib::signal_idle().connect_once([self] { self->unreference(); });
  }

  void restyle() override {
    const auto& p = paletteOf(*this);
    surface_.setDecoration({p.surface, p.border, 1, 14, {}}, false);
    title_->setColor(p.text);
    if (subtitle_) subtitle_->setColor(p.textMuted);
    const auto tone = theme::vqNoticeColors(p, frame_.tone);
    icon_->setColor(tone.content);
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    setSourceColor(cr, paletteOf(*this).scrim);
    cr->paint();
    return Gtk::EventBox::on_draw(cr);
  }
  bool on_button_press_event(GdkEventButton*) override {
    if (frame_.onBarrierClick) frame_.onBarrierClick();
    return true;
  }

 private:
  static void collectFocusable(Gtk::Widget& w, std::vector<Gtk::Widget*>& out) {
    if (!w.get_visible() || !w.get_child_visible() || !w.is_sensitive()) return;
    if (w.get_can_focus()) out.push_back(&w);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* child : c->get_children()) collectFocusable(*child, out);
  }

  Gtk::Overlay& over_;
  Frame frame_;
  Gtk::EventBox surfaceBox_;
  VqSurface surface_;
  VqIcon* icon_ = nullptr;
  VqLabel* title_ = nullptr;
  VqLabel* subtitle_ = nullptr;
  sigc::connection keys_;
  bool closing_ = false;
};

}  // namespace app::desktop
