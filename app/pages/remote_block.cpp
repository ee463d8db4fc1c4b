#include "pages/remote_block.h"

namespace app::desktop {

namespace {

// Whether `widget` is `area` or lies inside it.
bool isInside(Gtk::Widget* widget, Gtk::Widget& area) {
  for (Gtk::Widget* w = widget; w; w = w->get_parent()) {
    if (w == &area) return true;
  }
  return false;
}

}  // namespace

// ---- RemoteBlock --------------------------------------------------------------------------

RemoteBlock::RemoteBlock(CoreApi& core, Scheduler& sched, std::shared_ptr<Observable<bool>> flag,
                         Gtk::Widget& content, bool mask, BlockCheck check, bool recheckOnFront)
    : core_(core),
      sched_(sched),
      flag_(std::move(flag)),
      check_(std::move(check)),
      maskShown_(mask),
      recheckOnFront_(recheckOnFront) {
  // A window of its own, so that moving onto the mask or a child is not
  // leaving the area.
  set_visible_window(true);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  overlay_.add(content);
  // The absorber takes every pointer event over the content while blocked.
  absorber_.set_visible_window(false);
  absorber_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK |
                       Gdk::POINTER_MOTION_MASK | Gdk::SMOOTH_SCROLL_MASK);
  absorber_.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  absorber_.signal_button_release_event().connect([](GdkEventButton*) { return true; });
  absorber_.signal_scroll_event().connect([](GdkEventScroll*) { return true; });
  absorber_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    if (maskShown_) {
      cr->set_source_rgba(0, 0, 0, 0.5);
      cr->paint();
    }
    return true;
  });
  absorber_.set_no_show_all(true);
  overlay_.add_overlay(absorber_);
  add(overlay_);
  overlay_.show();
  content.show();
  sub_ = flag_->listen([this](const bool& b) { apply(b); });
  apply(flag_->get());
}

RemoteBlock::~RemoteBlock() {
  for (auto& c : windowConnections_) c.disconnect();
}

void RemoteBlock::on_realize() {
  Gtk::EventBox::on_realize();
  for (auto& c : windowConnections_) c.disconnect();
  windowConnections_.clear();
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    // Before the focused widget sees a key.
    windowConnections_.push_back(
        top->signal_key_press_event().connect(sigc::mem_fun(*this, &RemoteBlock::onWindowKey), false));
    windowConnections_.push_back(
        top->signal_key_release_event().connect(sigc::mem_fun(*this, &RemoteBlock::onWindowKey), false));
    // Coming back to the foreground checks again.
    if (recheckOnFront_) {
      windowConnections_.push_back(top->property_is_active().signal_changed().connect([this, top] {
        if (top->is_active()) recheck();
      }));
    }
  }
}

bool RemoteBlock::onWindowKey(GdkEventKey*) {
  if (!flag_->get()) return false;
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = top ? top->get_focus() : nullptr;
  return !focus || isInside(focus, *this);
}

void RemoteBlock::apply(bool blocked) {
  absorber_.set_visible(blocked);
  if (!blocked) return;
  // Above every window of the content, also those made after the overlay's.
  if (auto win = absorber_.get_parent_window()) win->raise();
  // Nothing inside keeps the keyboard.
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    if (Gtk::Widget* focus = top->get_focus(); focus && isInside(focus, *this)) top->unset_focus();
  }
}

void RemoteBlock::recheck() { shouldBeBlocked(core_, sched_, flag_, check_, checks_.start()).detachLogged(); }

bool RemoteBlock::on_enter_notify_event(GdkEventCrossing* event) {
  if (event->detail != GDK_NOTIFY_INFERIOR) recheck();
  return false;
}

bool RemoteBlock::on_leave_notify_event(GdkEventCrossing* event) {
  if (event->detail == GDK_NOTIFY_INFERIOR) return false;
  checks_.end();
  flag_->set(false);
  return false;
}

}  // namespace app::desktop
