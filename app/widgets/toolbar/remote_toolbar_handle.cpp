// The toolbar's handle, all that shows of it collapsed: the grip that drags
// and docks it, fullscreen, minimize and the collapse arrow.
#include "widgets/toolbar/remote_toolbar_bar.h"

#include "widgets/toolbar/remote_toolbar.h"

namespace app::desktop::remote_toolbar {

Gtk::Widget* RemoteToolbar::buildHandle(ToolbarEdge edge, bool horizontal) {
  auto* box = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  box->get_style_context()->add_class("nv-handle");
  box->get_style_context()->add_class(edgeName(edge));
  if (horizontal) {
    box->set_size_request(-1, kToolbarHandle);
  } else {
    box->set_size_request(kToolbarHandle, -1);
  }
  // The grip.
  auto* grip = Gtk::make_managed<Grip>();
  grip->set_size_request(kToolbarHandle, kToolbarHandle);
  grip->set_name("remote-toolbar-grip");
  grip->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  grip->signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
    pressed_ = true;
    pressAt_ = pagePoint(e->x_root, e->y_root);
    docking_->pointerDown(pressAt_);
    return true;
  });
  grip->signal_motion_notify_event().connect([this](GdkEventMotion* e) {
    if (!pressed_) return false;
    const auto p = pagePoint(e->x_root, e->y_root);
    if (!docking_->dragging.get()) {
      if (std::abs(p.x - pressAt_.x) + std::abs(p.y - pressAt_.y) < 3) return true;
      docking_->dragStart(pageSize());
    }
    docking_->dragUpdate(p, pageSize());
    return true;
  });
  grip->signal_button_release_event().connect([this](GdkEventButton* e) {
    if (e->button != 1 || !pressed_) return false;
    pressed_ = false;
    if (docking_->dragging.get()) docking_->dragEnd();
    return true;
  });
  box->pack_start(*grip, Gtk::PACK_SHRINK);

  auto handleButton = [box, this](const std::string& text, const std::string& key, std::function<void()> fn) {
    const std::string tip = tr_(key);
    auto* b = Gtk::make_managed<Gtk::Button>(text);
    b->get_style_context()->add_class("nv-hb");
    b->set_size_request(kToolbarHandle, kToolbarHandle);
    b->set_relief(Gtk::RELIEF_NONE);
    keyboardReachable(*b);
    b->set_tooltip_text(tip);
    // Named by its tooltip, not by its glyph.
    b->get_accessible()->set_name(tip);
    b->signal_clicked().connect(fn);
    box->pack_start(*b, Gtk::PACK_SHRINK);
    return b;
  };
  const bool collapsed = state_->collapse.get();
  const auto& pi = ffi_->ffiModel().pi();
  const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
  if (collapsed && total > 1 && localOption("allow-monitor-switch-main-toolbar") == "Y" &&
      localOption("allow-monitor-switch-min-toolbar") == "Y" && privacyAllowsDisplaySwitch()) {
    handleButton(MonitorCycle{total, pi.currentDisplay}.label(), cycleTooltip(), [this] { nextDisplay(); });
  }
  const bool fullscreen = global_.fullscreen().get();
  handleButton(fullscreen ? "\u25A2" : "\u25A1", fullscreen ? "Exit Fullscreen" : "Fullscreen",
               [this, fullscreen] { global_.setFullscreen(!fullscreen); });
  if (fullscreen) {
    handleButton("\u2212", "Minimize", [this] { host::WindowHost::instance().minimize(global_.windowId()); });
  }
  static const char* arrows[4][2] = {
      {"\u25B2", "\u25BC"}, {"\u25B6", "\u25C0"}, {"\u25BC", "\u25B2"}, {"\u25C0", "\u25B6"}};
  const char* collapseKey = collapsed ? "Show Toolbar" : "Hide Toolbar";
  auto* collapse = handleButton(arrows[static_cast<int>(edge)][collapsed ? 1 : 0], collapseKey,
                                [this] { state_->switchCollapse(sid_); });
  // The collapsed strip is all a keyboard user meets at first: its show
  // button tells the key that brings the keyboard into the toolbar.
  if (auto combo = shortcutDisplay_.formatFor("toggle_toolbar")) {
    const std::string named = tr_(collapseKey) + " (" + *combo + ")";
    collapse->set_tooltip_text(named);
    collapse->get_accessible()->set_description(named);
  }
  return box;
}

ToolbarPoint RemoteToolbar::pagePoint(double rootX, double rootY) {
  int ox = 0, oy = 0;
  if (auto w = overlay_.get_window()) w->get_origin(ox, oy);
  if (!overlay_.get_has_window()) {
    auto a = overlay_.get_allocation();
    ox += a.get_x();
    oy += a.get_y();
  }
  return {rootX - ox, rootY - oy};
}

}  // namespace app::desktop::remote_toolbar
