// The pieces of the tab bar's strip: a tab's chip, its close control, its
// capped label and the divider between chips.
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "models/common.h"
#include "widgets/dialog.h"  // tr
#include "widgets/vq/control_accessible.h"
#include "widgets/tabbar_paint.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// The close control of a chip: 15 wide always, its icon only while shown.
class CloseControl : public Gtk::EventBox {
 public:
  explicit CloseControl(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    access_.activate = [this] {
      if (closable_ && onClose_) onClose_();
    };
    set_visible_window(false);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
    set_size_request(15, 15);
    set_valign(Gtk::ALIGN_CENTER);
    add(image_);
    image_.show();
    if (auto a = get_accessible()) {
      a->set_name(tr("Close tab"));
      a->set_role(Atk::ROLE_PUSH_BUTTON);
    }
  }
  ~CloseControl() override { pendingClose_.disconnect(); }
  // A closable tab's control takes the keyboard focus (Tab, then Enter or
  // Space), and shows itself while it has it; a click leaves the focus.
  // Without an action it is no button for a screen reader either.
  void setClosable(bool closable) {
    closable_ = closable;
    set_can_focus(closable);
    set_focus_on_click(false);
    if (closable) add_events(Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
    if (auto a = get_accessible()) {
      a->set_role(closable ? Atk::ROLE_PUSH_BUTTON : Atk::ROLE_FILLER);
      a->set_name(closable ? tr("Close tab") : "");
    }
    set_tooltip_text(closable ? tr("Close tab") : "");
  }
  void update(bool visible, bool selected, const theme::TabbarTheme& t) {
    visible_ = visible;
    setSymbolic(image_, "window-close-symbolic", 15, selected ? t.selectedCloseIconColor : t.unselectedIconColor);
    image_.set_opacity(shown() ? 1.0 : 0.0);
    hoverColor_ = t.closeHoverColor;
    queue_draw();
  }

 protected:
  bool on_enter_notify_event(GdkEventCrossing*) override {
    hovered_ = true;
    queue_draw();
    return false;
  }
  bool on_leave_notify_event(GdkEventCrossing*) override {
    hovered_ = false;
    queue_draw();
    return false;
  }
  bool on_focus_in_event(GdkEventFocus* e) override {
    image_.set_opacity(shown() ? 1.0 : 0.0);
    queue_draw();
    return Gtk::EventBox::on_focus_in_event(e);
  }
  bool on_focus_out_event(GdkEventFocus* e) override {
    image_.set_opacity(visible_ ? 1.0 : 0.0);
    queue_draw();
    return Gtk::EventBox::on_focus_out_event(e);
  }
  bool on_key_press_event(GdkEventKey* e) override {
    if (!isActivationKey(e->keyval)) return Gtk::EventBox::on_key_press_event(e);
    if (closable_) closeSoon();
    return true;
  }
  bool on_button_press_event(GdkEventButton* e) override { return visible_ && e->button == 1; }
  bool on_button_release_event(GdkEventButton* e) override {
    if (!visible_ || e->button != 1) return false;
    closeSoon();  // the chip goes with the tab
    return true;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if ((visible_ && hovered_) || (closable_ && is_focus())) {
      setSourceColor(cr, hoverColor_);
      const double w = get_allocated_width(), h = get_allocated_height();
      cr->arc(w / 2, h / 2, std::min(w, h) / 2, 0, 2 * M_PI);
      cr->fill();
    }
    return Gtk::EventBox::on_draw(cr);
  }

 private:
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }
  bool shown() const { return visible_ || (closable_ && is_focus()); }
  // At the next idle, once the event that asked for it is over; never once
  // the control is gone (its strip, whose tabs the action reaches, may go
  // first).
  void closeSoon() {
    if (!onClose_ || pendingClose_.connected()) return;
    pendingClose_ = Glib::signal_idle().connect([run = onClose_] {
      run();
      return false;
    });
  }

  common::ControlAccess access_;
  std::function<void()> onClose_;
  sigc::connection pendingClose_;
  Gtk::Image image_;
  bool visible_ = false, hovered_ = false, closable_ = false;
  theme::Color hoverColor_;
};

// One chip of the strip.
class TabChip : public Gtk::EventBox {
 public:
  // Tab reaches each chip, Enter or Space selects its tab; a screen reader
  // reads it as a page tab named by its label, can select it, and hears
  // which tab is the current one.
  TabChip() {
    access_.activate = [this] { tap(); };
    access_.selected = [this] { return selected; };
    set_can_focus(true);
    set_focus_on_click(false);
    add_events(Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
    if (auto a = get_accessible()) a->set_role(Atk::ROLE_PAGE_TAB);
  }
  ~TabChip() override { pendingTap_.disconnect(); }
  std::function<void()> onTap;
  Gtk::Widget* closeControl = nullptr;  // inside the chip
  std::function<void(double, double)> onSecondary;
  std::function<void(bool)> onHover;
  bool selected = false;
  int height = 28;
  void setHovered(bool h) { hovered_ = h; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing*) override {
    hovered_ = true;
    if (onHover) onHover(true);
    queue_draw();
    return false;
  }
  bool on_leave_notify_event(GdkEventCrossing* e) override {
    if (e->detail == GDK_NOTIFY_INFERIOR) return false;
    hovered_ = false;
    if (onHover) onHover(false);
    queue_draw();
    return false;
  }
  bool on_button_press_event(GdkEventButton* e) override {
    if (e->type != GDK_BUTTON_PRESS) return true;
    // Exactly the secondary button (not with the primary held).
    if (e->button == 3 && !(e->state & GDK_BUTTON1_MASK)) {
      if (onSecondary) onSecondary(e->x_root, e->y_root);
      return true;
    }
    if (e->button == 1) pressed_ = true;
    return true;  // dragging a tab does not move the window
  }
  bool on_button_release_event(GdkEventButton* e) override {
    if (e->button == 1 && pressed_) {
      pressed_ = false;
      tap();
    }
    return true;
  }
  bool on_key_press_event(GdkEventKey* e) override {
    if (!isActivationKey(e->keyval)) return Gtk::EventBox::on_key_press_event(e);
    tap();
    return true;
  }
  bool on_focus_in_event(GdkEventFocus* e) override {
    queue_draw();
    return Gtk::EventBox::on_focus_in_event(e);
  }
  bool on_focus_out_event(GdkEventFocus* e) override {
    queue_draw();
    return Gtk::EventBox::on_focus_out_event(e);
  }
  // The chip and then its close control: a focusable box would keep the
  // focus from its children.
  bool on_focus(Gtk::DirectionType dir) override {
    Gtk::Widget* inner = closeControl && closeControl->get_can_focus() ? closeControl : nullptr;
    const bool onChip = is_focus(), onInner = inner && inner->is_focus();
    if (dir == Gtk::DIR_TAB_FORWARD) {
      if (!onChip && !onInner) {
        grab_focus();
        return true;
      }
      if (onChip && inner) {
        inner->grab_focus();
        return true;
      }
      return false;
    }
    if (dir == Gtk::DIR_TAB_BACKWARD) {
      if (onInner) {
        grab_focus();
        return true;
      }
      if (!onChip) {
        (inner ? inner : static_cast<Gtk::Widget*>(this))->grab_focus();
        return true;
      }
      return false;
    }
    return Gtk::EventBox::on_focus(dir);
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width();
    const double top = 4, h = get_allocated_height() - top;
    const auto& p = paletteOf(*this);
    if (selected) {
      const auto& t = tabbarOf(*this);
      // Top corners rounded by 6; bordered on top, left and right.
      cr->begin_new_path();
      cr->move_to(0, top + h);
      cr->line_to(0, top + 6);
      cr->arc(6, top + 6, 6, M_PI, 1.5 * M_PI);
      cr->line_to(w - 6, top);
      cr->arc(w - 6, top + 6, 6, 1.5 * M_PI, 2 * M_PI);
      cr->line_to(w, top + h);
      setSourceColor(cr, t.selectedTabBackgroundColor);
      cr->fill_preserve();
      setSourceColor(cr, p.border);
      cr->set_line_width(1);
      cr->stroke();
    } else if (hovered_) {
      setSourceColor(cr, p.hover);
      roundedRectangle(cr, 0, top, w, h + 6, 6);
      cr->fill();
    }
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    if (is_focus() && (!window || window->get_focus_visible())) {
      setSourceColor(cr, p.focus);
      cr->set_line_width(2);
      roundedRectangle(cr, 1, top + 1, w - 2, h - 2, 6);
      cr->stroke();
    }
    return Gtk::EventBox::on_draw(cr);
  }

 private:
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }
  void tap() {
    if (!onTap || pendingTap_.connected()) return;
    // Selecting rebuilds the strip; not once the chip is gone (with its
    // strip).
    pendingTap_ = Glib::signal_idle().connect([run = onTap] {
      run();
      return false;
    });
  }
  common::ControlAccess access_;
  sigc::connection pendingTap_;
  bool hovered_ = false, pressed_ = false;
};

// A tab label no wider than the tab bar's maximum (the text is cut with an
// ellipsis).
class CappedLabel : public VqLabel {
 public:
  CappedLabel(const std::string& text, const theme::TextStyle& style, theme::Color color, int cap)
      : VqLabel(text, style, color), cap_(cap) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    VqLabel::get_preferred_width_vfunc(minimum, natural);
    natural = std::min(natural, cap_);
    minimum = std::min(minimum, natural);
  }

 private:
  int cap_;
};

class VDivider : public Gtk::DrawingArea {
 public:
  VDivider() { set_size_request(1, -1); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    setSourceColor(cr, tabbarOf(*this).dividerColor);
    cr->rectangle(0, 10, 1, std::max(0, get_allocated_height() - 16));
    cr->fill();
    return true;
  }
};

}  // namespace app::desktop
