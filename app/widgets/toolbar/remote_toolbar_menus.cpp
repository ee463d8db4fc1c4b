// The toolbar's displays (switching, the monitor row and menu) and where
// its menus and dialogs open.
#include "widgets/toolbar/remote_toolbar_bar.h"

namespace app::desktop::remote_toolbar {

std::string RemoteToolbar::cycleTooltip() {
  const auto& pi = ffi_->ffiModel().pi();
  return monitorCycleTooltip(MonitorCycle{static_cast<std::int64_t>(pi.displays.get().size()), pi.currentDisplay},
                             tr_("Switch display"));
}

bool RemoteToolbar::privacyAllowsDisplaySwitch() {
  const std::string privacy = displayMenu_.privacyState();
  const auto& pi = ffi_->ffiModel().pi();
  return privacy.empty() || allowDisplaySwitchInPrivacyMode(pi.platform, pi.version, privacy);
}

bool RemoteToolbar::displaysAsIndividualWindows() {
  return toolbar_core::text("sessionGetDisplaysAsIndividualWindows",
                            calls_.sessionGetDisplaysAsIndividualWindows(sid_)) == "Y";
}

void RemoteToolbar::nextDisplay() {
  const auto& pi = ffi_->ffiModel().pi();
  MonitorCycle c{static_cast<std::int64_t>(pi.displays.get().size()), pi.currentDisplay};
  if (auto t = c.next()) showMonitor(*t, false);
}

// In a window of its own (a peer of several sessions, with "displays as
// individual windows" on), or in this tab.
void RemoteToolbar::showMonitor(std::int64_t display, bool updateCursorPos) {
  const auto& pi = ffi_->ffiModel().pi();
  switch (monitorPress(display, pi.currentDisplay, pi.isSupportMultiUiSession, displaysAsIndividualWindows())) {
    case MonitorPress::nothing:
      return;
    case MonitorPress::sameTab:
      openMonitorInTheSameTab(display, *ffi_, true, updateCursorPos).detachLogged();
      return;
    case MonitorPress::newWindow:
      openMonitorInNewWindow(display);
      return;
  }
}

void RemoteToolbar::openMonitorInNewWindow(std::int64_t display) {
  utils::NorValisMultiWindowManager* m = windows_ ? windows_() : nullptr;
  if (!m) {
    toast("The other windows are not ready yet: try again in a moment", true);
    return;
  }
  Json arg = Json::object();
  arg["window_id"] = global_.windowId();
  arg["peer_id"] = peerId_;
  arg["display"] = display;
  arg["display_count"] = ffi_->ffiModel().pi().displays.get().size();
  arg["window_type"] = static_cast<int>(WindowType::RemoteDesktop);
  m->call(WindowType::Main, "open_monitor_session", Json(arg.dump())).detachLogged();
}

// One button per display (numbered, the current one in the accent
// colour), then all displays at once for a peer of several sessions.
Gtk::Widget* RemoteToolbar::monitorRow(bool horizontal, bool rowForm) {
  const auto& pi = ffi_->ffiModel().pi();
  const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
  auto* box = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL, 2);
  box->set_name("monitor-row");
  std::vector<std::string> shown;
  for (std::int64_t i : monitorButtonIndices(total, pi.isSupportMultiUiSession)) {
    const bool current = i == pi.currentDisplay;
    const std::string tip = monitorButtonTooltipKey(i, rowForm);
    auto* b = toolbarButton(i == -1 ? "" : std::to_string(i + 1), tip, current ? "monitor-current" : "monitor",
                            [this, i, rowForm](Gtk::Button&) {
                              if (!rowForm) {
                                page_.input().refreshMousePos();
                                // After the button's own click, which goes with the menu.
                                Glib::signal_idle().connect_once([this, weak = std::weak_ptr<bool>(alive_)] {
                                  if (!weak.expired() && monitorMenu_) monitorMenu_->pop();
                                });
                              }
                              showMonitor(i, !rowForm);
                            });
    if (i == -1) {
      b->remove();
      b->add(*Gtk::make_managed<MonitorMiniature>(pi.displays.get(), pi.currentDisplay, 0xFFA83246));
    }
    const std::string name = tr_(i == -1 ? "All monitors" : "#{" + std::to_string(i + 1) + "} monitor");
    b->get_accessible()->set_name(name);
    shown.push_back(name);
    if (!rowForm) {
      b->set_margin_start(6);
      b->set_margin_end(6);
      b->set_margin_top(12);
      b->set_margin_bottom(12);
    }
    box->pack_start(*b, Gtk::PACK_SHRINK);
  }
  MenuReport::log(rowForm ? "Monitors" : "Select Monitor", shown);
  return box;
}

std::vector<std::shared_ptr<MenuEntryBase>> RemoteToolbar::monitorEntries() {
  const auto& pi = ffi_->ffiModel().pi();
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  out.push_back(std::make_shared<MenuEntryWidget>([this] { return monitorRow(true, false); }));
  if (pi.isSupportMultiUiSession) {
    out.push_back(divider());
    TToggleMenu t;
    t.label = "Show displays as individual windows";
    t.value = displaysAsIndividualWindows();
    t.onChanged = [this](bool v) {
      toolbar_core::fire("sessionSetDisplaysAsIndividualWindows",
                         calls_.sessionSetDisplaysAsIndividualWindows(sid_, v ? "Y" : "N"));
    };
    out.push_back(toggleEntry(tr_, t));
  }
  return out;
}

RemoteToolbar::Anchor RemoteToolbar::anchorOf(Gtk::Widget& from) {
  Anchor a;
  a.top = dynamic_cast<Gtk::Window*>(from.get_toplevel());
  if (!a.top) return a;
  a.dismiss = [this, weak = std::weak_ptr<bool>(alive_)] {
    if (!weak.expired()) page_.input().refreshMousePos();
  };
  const ToolbarEdge edge = docking_->edge.get();
  const int w = from.get_allocated_width(), h = from.get_allocated_height();
  int ax = 0, ay = h;
  if (edge == ToolbarEdge::left) {
    ax = w;
    ay = 0;
  } else if (edge == ToolbarEdge::right || edge == ToolbarEdge::bottom) {
    ay = 0;
  }
  from.translate_coordinates(*a.top, ax, ay, a.x, a.y);
  return a;
}

void RemoteToolbar::openMenu(Gtk::Widget& from, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
  openMenuAt(anchorOf(from), std::move(entries));
}

ToolbarDialogEnv RemoteToolbar::dialogEnv() {
  ToolbarDialogEnv e;
  e.dialogs = dialogs_ ? dialogs_() : nullptr;
  e.sched = &sched_;
  e.platform = &platform_;
  e.ffi = ffi_;
  e.toastAnchor = &overlay_;
  return e;
}

// Shows a toggle entry for each of `list`.
void RemoteToolbar::addToggles(std::vector<std::shared_ptr<MenuEntryBase>>& out, const std::vector<TToggleMenu>& list) {
  toolbar::addToggles(tr_, out, list);
}

std::shared_ptr<MenuEntryBase> RemoteToolbar::submenu(const std::string& title, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
  return toolbar::submenu(tr_, title, std::move(entries));
}

}  // namespace app::desktop::remote_toolbar
