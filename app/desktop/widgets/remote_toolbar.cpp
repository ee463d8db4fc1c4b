#include "desktop/widgets/remote_toolbar.h"

#include <gtkmm.h>

#include <cmath>

#include "common/debug_print.h"
#include "common/shared_state.h"
#include "desktop/pages/remote_page.h"
#include "desktop/pages/remote_tab_page.h"
#include "desktop/widgets/material_mod_popup_menu.h"
#include "desktop/widgets/popup_menu.h"
#include "host/window_host.h"
#include "models/toolbar_calls_bridge.h"
#include "models/toolbar_docking.h"
#include "models/toolbar_entries.h"
#include "models/toolbar_state.h"

namespace app::desktop {

namespace {

using namespace models;

constexpr const char* kCss = R"css(
.nv-toolbar { background-color: #0E0E10; border: 1px solid rgba(255,255,255,0.1); border-radius: 10px; }
.nv-handle { background-color: #0E0E10; border: 1px solid rgba(255,255,255,0.1); }
.nv-handle.top { border-radius: 0 0 5px 5px; }
.nv-handle.bottom { border-radius: 5px 5px 0 0; }
.nv-handle.left { border-radius: 0 5px 5px 0; }
.nv-handle.right { border-radius: 5px 0 0 5px; }
button.nv-tb, button.nv-hb { padding: 0; margin: 0; border: none; background-image: none; box-shadow: none;
  text-shadow: none; background-color: transparent; }
button.nv-tb { min-width: 32px; min-height: 32px; border-radius: 8px; color: #FFFFFF; }
button.nv-tb:hover { background-color: rgba(255,255,255,0.12); }
button.nv-tb.active { background-color: #A83246; }
button.nv-tb.active:hover { background-color: #7A1C2C; }
button.nv-tb.danger { background-color: #C0362C; }
button.nv-tb.danger:hover { background-color: #A42B22; }
button.nv-hb { min-width: 20px; min-height: 20px; border-radius: 0; color: rgba(255,255,255,0.85); }
button.nv-hb:hover { background-color: rgba(255,255,255,0.15); }
.nv-grip { color: #7A6F72; }
)css";

void installCss() {
  static bool done = false;
  if (done) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto css = Gtk::CssProvider::create();
  try {
    css->load_from_data(kCss);
  } catch (const Glib::Error& e) {
    debugPrint("toolbar style: " + std::string(e.what()));
    return;
  }
  Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  done = true;
}

// The drop preview: the toolbar's outline at the place it would take.
class DropPreview : public Gtk::DrawingArea {
 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width(), h = get_allocated_height();
    if (w < 4 || h < 4) return true;
    const double r = 6, x = 0.75, y = 0.75, ww = w - 1.5, hh = h - 1.5;
    cr->begin_new_sub_path();
    cr->arc(x + ww - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + ww - r, y + hh - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + hh - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    cr->set_source_rgba(0xA8 / 255.0, 0x32 / 255.0, 0x46 / 255.0, 0.10);
    cr->fill_preserve();
    cr->set_source_rgba(0xA8 / 255.0, 0x32 / 255.0, 0x46 / 255.0, 0.55);
    cr->set_line_width(1.5);
    cr->stroke();
    return true;
  }
};

std::shared_ptr<MenuEntryBase> textEntry(const std::string& label, std::function<void()> proc) {
  auto e = std::make_shared<MenuEntryButton>(
      [label](const theme::TextStyle&) -> Gtk::Widget* { return Gtk::make_managed<Gtk::Label>(label); },
      proc ? proc : std::function<void()>([] {}));
  e->dismissOnClicked = true;
  if (!proc) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

// A radio entry: the chosen one marked.
std::shared_ptr<MenuEntryBase> radioEntry(const TRadioMenu& r) {
  std::function<void()> proc;
  if (r.onChanged) proc = [fn = r.onChanged, v = r.value] { fn(v); };
  auto e = textEntry((r.value == r.groupValue ? "\u25CF " : "\u25CB ") + r.label, proc);
  e->dismissOnClicked = r.closeOnActivate;
  return e;
}

std::shared_ptr<MenuEntryBase> toggleEntry(const TToggleMenu& t) {
  auto value = std::make_shared<Observable<bool>>(t.value);
  auto e = std::make_shared<MenuEntrySwitchSync>(t.label, value, [fn = t.onChanged](bool v) -> Task<void> {
    if (fn) fn(v);
    return Task<void>::ready({});
  });
  e->dismissOnClicked = true;
  if (!t.onChanged) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

// Each page's toolbar state, for its tab's menu.
std::map<const RemotePage*, std::weak_ptr<ToolbarState>>& toolbarStates() {
  static std::map<const RemotePage*, std::weak_ptr<ToolbarState>> m;
  return m;
}

class RemoteToolbar : public Gtk::Box {
 public:
  RemoteToolbar(RemotePage& page, PlatformFFI& platform, Scheduler& sched, StateGlobal& global,
                std::function<void()> closeTab)
      : page_(page),
        calls_(platform),
        sched_(sched),
        global_(global),
        closeTab_(std::move(closeTab)),
        ffi_(page.ffi()),
        sid_(page.sessionId()),
        peerId_(page.peerId()) {
    set_name("remote-toolbar");
    installCss();
    state_ = std::make_shared<ToolbarState>(calls_);
    std::weak_ptr<FFI> weakFfi = ffi_;
    docking_ = ToolbarDocking::create(calls_, sched_, sid_, [weakFfi] {
      auto f = weakFfi.lock();
      return f && f->ffiModel().pi().isSet.get();
    });
    autoHide_ = std::make_unique<ToolbarAutoHide>(sched_, *state_, [d = docking_] { return d->dragging.get(); });
    docking_->loadDragBounds();

    page_.add_overlay(preview_);
    page_.set_overlay_pass_through(preview_, true);
    preview_.set_no_show_all(true);
    placeConn_ = page_.signal_get_child_position().connect(sigc::mem_fun(*this, &RemoteToolbar::place), false);
    signal_size_allocate().connect([this](Gtk::Allocation& a) {
      if (!docking_->dragging.get()) docking_->measuredSize.set(ToolbarSize{double(a.get_width()), double(a.get_height())});
    });

    // The pointer over the remote view restarts the automatic collapse.
    auto& image = page_.image();
    hoverConns_.push_back(image.signal_enter_notify_event().connect(
        [this](GdkEventCrossing* e) {
          if (e->detail != GDK_NOTIFY_INFERIOR) autoHide_->pointerInView(true);
          return false;
        },
        false));
    hoverConns_.push_back(image.signal_leave_notify_event().connect(
        [this](GdkEventCrossing* e) {
          if (e->detail != GDK_NOTIFY_INFERIOR) autoHide_->pointerInView(false);
          return false;
        },
        false));

    const auto later = [this] { scheduleRebuild(); };
    const auto relayout = [this] { page_.queue_resize(); };
    subs_.push_back(state_->collapse.listen([later](const bool&) { later(); }));
    subs_.push_back(state_->hide.listen([later](const bool&) { later(); }));
    subs_.push_back(state_->initialized.listen([later](const bool&) { later(); }));
    subs_.push_back(state_->pinObservable().listen([later](const bool&) { later(); }));
    subs_.push_back(docking_->dockingReady.listen([later](const bool&) { later(); }));
    subs_.push_back(docking_->edge.listen([later](const ToolbarEdge&) { later(); }));
    subs_.push_back(docking_->fraction.listen([relayout](const double&) { relayout(); }));
    subs_.push_back(docking_->dragging.listen([this, later](const bool& d) {
      if (!d) later();
      preview_.set_visible(d);
      page_.queue_resize();
    }));
    subs_.push_back(docking_->previewEdge.listen([relayout](const auto&) { relayout(); }));
    subs_.push_back(docking_->previewFraction.listen([relayout](const auto&) { relayout(); }));
    if (ffi_) {
      auto& pi = ffi_->ffiModel().pi();
      // A toolbar waiting for the peer's information becomes ready then.
      subs_.push_back(pi.isSet.listen([this](const bool& set) {
        if (set) docking_->sync(false).detach();
        scheduleRebuild();
      }));
      subs_.push_back(pi.displaysCount.listen([later](const std::int64_t&) { later(); }));
      if (auto* states = ffi_->env().states) {
        if (auto* cur = shared_state::CurrentDisplayState.tryFind(*states, peerId_)) {
          subs_.push_back(cur->listen([later](const std::int64_t&) { later(); }));
        }
      }
    }
    subs_.push_back(global_.fullscreen().listen([later](const bool&) { later(); }));

    // Start: the cached place at once, then after the first frame the stored
    // place and the pin/collapse/hide of the session.
    const bool force = docking_->applyCacheAtStart();
    startTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this, force] { start(force).detach(); }));
    rebuild();
  }

  ~RemoteToolbar() override {
    toolbarStates().erase(&page_);
    docking_->dispose();
    placeConn_.disconnect();
    for (auto& c : hoverConns_) c.disconnect();
    subs_.clear();
  }

  std::shared_ptr<ToolbarState> toolbarState() const { return state_; }

 private:
  Task<void> start(bool force) {
    std::weak_ptr<bool> alive = alive_;
    auto d = docking_;
    auto s = state_;
    const std::string sid = sid_;
    co_await d->sync(force);
    if (alive.expired()) co_return;
    auto r = co_await s->init(sid);
    if (!r) debugPrint("toolbar state: " + r.error());
  }

  ToolbarSize pageSize() const { return {double(page_.get_allocated_width()), double(page_.get_allocated_height())}; }

  bool place(Gtk::Widget* w, Gdk::Rectangle& a) {
    if (w == this) {
      int minW, natW, minH, natH;
      get_preferred_width(minW, natW);
      get_preferred_height(minH, natH);
      const auto at = toolbarOffsetForEdge(docking_->edge.get(), pageSize(), {double(natW), double(natH)},
                                           docking_->fraction.get());
      a = Gdk::Rectangle(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), natW, natH);
      return true;
    }
    if (w == &preview_) {
      const auto pe = docking_->previewEdge.get();
      const auto pf = docking_->previewFraction.get();
      if (!docking_->dragging.get() || !pe || !pf) {
        a = Gdk::Rectangle(0, 0, 1, 1);
        return true;
      }
      const auto size = toolbarSizeForEdge(*pe, docking_->measuredSize.get());
      const auto at = toolbarOffsetForEdge(*pe, pageSize(), size, *pf);
      a = Gdk::Rectangle(int(at.x), int(at.y), int(size.width), int(size.height));
      return true;
    }
    return false;
  }

  void scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    rebuildTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this] {
                            rebuildPending_ = false;
                            rebuild();
                          }));
  }

  void rebuild() {
    // A drag keeps its grip until it ends.
    if (docking_->dragging.get()) return;
    for (auto* c : get_children()) remove(*c);
    if (!state_->initialized.get() || !docking_->dockingReady.get() || state_->hide.get()) {
      hide();
      return;
    }
    const ToolbarEdge edge = docking_->edge.get();
    const bool horizontal = isHorizontal(edge);
    set_orientation(horizontal ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
    const bool collapsed = state_->collapse.get();
    Gtk::Widget* strip = collapsed ? nullptr : buildStrip(horizontal);
    Gtk::Widget* handle = buildHandle(edge, horizontal);
    const bool stripFirst = edge == ToolbarEdge::top || edge == ToolbarEdge::left;
    if (strip && stripFirst) pack_start(*strip, Gtk::PACK_SHRINK);
    pack_start(*handle, Gtk::PACK_SHRINK);
    if (strip && !stripFirst) pack_start(*strip, Gtk::PACK_SHRINK);
    if (horizontal) {
      handle->set_halign(Gtk::ALIGN_CENTER);
    } else {
      handle->set_valign(Gtk::ALIGN_CENTER);
    }
    show_all();
    page_.queue_resize();
    if (!collapsed) autoHide_->trigger();
  }

  Gtk::Button* toolbarButton(const std::string& text, const std::string& tooltip, const char* cls,
                             std::function<void(Gtk::Button&)> onPress) {
    auto* b = Gtk::make_managed<Gtk::Button>(text);
    b->get_style_context()->add_class("nv-tb");
    if (cls) b->get_style_context()->add_class(cls);
    b->set_size_request(kToolbarButton, kToolbarButton);
    b->set_tooltip_text(tooltip);
    b->set_relief(Gtk::RELIEF_NONE);
    b->set_can_focus(false);
    b->signal_clicked().connect([b, onPress] { onPress(*b); });
    return b;
  }

  Gtk::Widget* buildStrip(bool horizontal) {
    auto* frame = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
    frame->get_style_context()->add_class("nv-toolbar");
    auto* row = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
    if (horizontal) {
      row->set_margin_start(kToolbarSpacing);
      row->set_margin_end(kToolbarSpacing);
    } else {
      row->set_margin_top(kToolbarSpacing);
      row->set_margin_bottom(kToolbarSpacing);
    }
    frame->pack_start(*row, Gtk::PACK_SHRINK);
    const bool pinned = state_->pin();
    row->pack_start(*toolbarButton(pinned ? "\u25C6" : "\u25C7", pinned ? "Unpin Toolbar" : "Pin Toolbar",
                                   pinned ? "active" : nullptr, [this](Gtk::Button&) { state_->switchPin(); }),
                    Gtk::PACK_SHRINK);
    const auto& pi = ffi_->ffiModel().pi();
    const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
    if (total > 1 && calls_.mainGetLocalOption("allow-monitor-switch-main-toolbar") == "Y") {
      row->pack_start(*toolbarButton(MonitorCycle{total, pi.currentDisplay}.label(), cycleTooltip(), nullptr,
                                     [this](Gtk::Button&) { nextDisplay(); }),
                      Gtk::PACK_SHRINK);
    }
    if (total > 1) {
      row->pack_start(*toolbarButton("\u25AD", "Select Monitor", nullptr,
                                     [this](Gtk::Button& b) { openMenu(b, monitorEntries()); }),
                      Gtk::PACK_SHRINK);
    }
    row->pack_start(*toolbarButton("\u2699", "Control Actions", nullptr,
                                   [this](Gtk::Button& b) { openMenu(b, controlEntries()); }),
                    Gtk::PACK_SHRINK);
    row->pack_start(*toolbarButton("\u25A3", "Display Settings", nullptr,
                                   [this](Gtk::Button& b) { openDisplayMenu(b).detach(); }),
                    Gtk::PACK_SHRINK);
    if (ffi_->connType() == ConnType::defaultConn && ffi_->ffiModel().keyboard()) {
      row->pack_start(*toolbarButton("\u2328", "Keyboard Settings", nullptr,
                                     [this](Gtk::Button& b) { openKeyboardMenu(b).detach(); }),
                      Gtk::PACK_SHRINK);
    }
    row->pack_start(*toolbarButton("\u2715", "Close", "danger", [this](Gtk::Button&) {
      if (closeTab_) closeTab_();
    }),
                    Gtk::PACK_SHRINK);
    return frame;
  }

  Gtk::Widget* buildHandle(ToolbarEdge edge, bool horizontal) {
    auto* box = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
    box->get_style_context()->add_class("nv-handle");
    box->get_style_context()->add_class(edgeName(edge));
    if (horizontal) {
      box->set_size_request(-1, kToolbarHandle);
    } else {
      box->set_size_request(kToolbarHandle, -1);
    }
    // The grip.
    auto* grip = Gtk::make_managed<Gtk::EventBox>();
    auto* dots = Gtk::make_managed<Gtk::Label>(horizontal ? "\u2237" : "\u2237");
    dots->get_style_context()->add_class("nv-grip");
    grip->add(*dots);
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

    auto handleButton = [box](const std::string& text, const std::string& tip, std::function<void()> fn) {
      auto* b = Gtk::make_managed<Gtk::Button>(text);
      b->get_style_context()->add_class("nv-hb");
      b->set_size_request(kToolbarHandle, kToolbarHandle);
      b->set_relief(Gtk::RELIEF_NONE);
      b->set_can_focus(false);
      b->set_tooltip_text(tip);
      b->signal_clicked().connect(fn);
      box->pack_start(*b, Gtk::PACK_SHRINK);
    };
    const bool collapsed = state_->collapse.get();
    const auto& pi = ffi_->ffiModel().pi();
    const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
    if (collapsed && total > 1 && calls_.mainGetLocalOption("allow-monitor-switch-main-toolbar") == "Y" &&
        calls_.mainGetLocalOption("allow-monitor-switch-min-toolbar") == "Y") {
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
    handleButton(arrows[static_cast<int>(edge)][collapsed ? 1 : 0], collapsed ? "Show Toolbar" : "Hide Toolbar",
                 [this] { state_->switchCollapse(sid_); });
    return box;
  }

  ToolbarPoint pagePoint(double rootX, double rootY) {
    int ox = 0, oy = 0;
    if (auto w = page_.get_window()) w->get_origin(ox, oy);
    if (!page_.get_has_window()) {
      auto a = page_.get_allocation();
      ox += a.get_x();
      oy += a.get_y();
    }
    return {rootX - ox, rootY - oy};
  }

  // ---- displays ----

  std::string cycleTooltip() {
    const auto& pi = ffi_->ffiModel().pi();
    MonitorCycle c{static_cast<std::int64_t>(pi.displays.get().size()), pi.currentDisplay};
    return "Switch display (" + c.label() + "/" + std::to_string(c.total) + ")";
  }

  void nextDisplay() {
    const auto& pi = ffi_->ffiModel().pi();
    MonitorCycle c{static_cast<std::int64_t>(pi.displays.get().size()), pi.currentDisplay};
    if (auto t = c.next()) openMonitorInTheSameTab(*t, false);
  }

  void openMonitorInTheSameTab(std::int64_t display, bool updateCursorPos) {
    auto& pi = ffi_->ffiModel().pi();
    std::vector<std::int32_t> shown;
    if (display == -1) {
      for (std::size_t i = 0; i < pi.displays.get().size(); ++i) shown.push_back(static_cast<std::int32_t>(i));
    } else {
      shown.push_back(static_cast<std::int32_t>(display));
    }
    calls_.sessionSwitchDisplay(sid_, shown).detach();
    ffi_->ffiModel().switchToNewDisplay(display, peerId_, updateCursorPos).detach();
  }

  std::vector<std::shared_ptr<MenuEntryBase>> monitorEntries() {
    const auto& pi = ffi_->ffiModel().pi();
    const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    for (std::int64_t i : monitorButtonIndices(total, pi.isSupportMultiUiSession)) {
      TRadioMenu r;
      r.label = i == -1 ? "All monitors" : "#" + std::to_string(i + 1) + " monitor";
      r.value = std::to_string(i);
      r.groupValue = std::to_string(pi.currentDisplay);
      r.onChanged = [this, i](const std::string&) {
        if (ffi_->ffiModel().pi().currentDisplay == i) return;
        openMonitorInTheSameTab(i, true);
      };
      out.push_back(radioEntry(r));
    }
    return out;
  }

  // ---- menus ----

  // Where a button's menu opens: below it on the top edge, beside it on the
  // side edges, over it on the bottom edge (pushed inside the screen).
  struct Anchor {
    Gtk::Window* top = nullptr;
    int x = 0, y = 0;
  };
  Anchor anchorOf(Gtk::Widget& from) {
    Anchor a;
    a.top = dynamic_cast<Gtk::Window*>(from.get_toplevel());
    if (!a.top) return a;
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

  void openMenu(Gtk::Widget& from, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
    openMenuAt(anchorOf(from), std::move(entries));
  }
  static void openMenuAt(const Anchor& a, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
    if (!a.top || entries.empty()) return;
    showMenu(*a.top, entries, a.x, a.y);
  }

  std::vector<std::shared_ptr<MenuEntryBase>> controlEntries() {
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    ControlFacts f;
    f.desktop = ffi_->connType() == ConnType::defaultConn;
    f.viewCamera = ffi_->connType() == ConnType::viewCamera;
    f.platform = pi.platform;
    f.version = pi.version;
    f.sasEnabled = pi.sasEnabled;
    f.permissions = fm.permissions();
    f.viewOnly = fm.viewOnly();
    f.canElevate = ffi_->elevationModel().canElevate;
    f.waylandPeer = pi.isWayland();
    if (auto* core = ffi_->env().core) {
      if (auto n = core->peerGetSessionsCount(peerId_, connTypeNumber(ffi_->connType()))) f.sessionsToPeer = *n;
    }
    if (auto* states = ffi_->env().states) {
      if (auto* b = shared_state::BlockInputState.tryFind(*states, peerId_)) f.blockInput = b->get();
    }
    ControlActions a;
    a.ctrlAltDel = [this] { calls_.sessionCtrlAltDel(sid_); };
    a.lock = [this] { calls_.sessionLockScreen(sid_); };
    a.refresh = [this] {
      const auto& p = ffi_->ffiModel().pi();
      if (p.currentDisplay == -1) {
        for (std::size_t i = 0; i < p.displays.get().size(); ++i) calls_.sessionRefresh(sid_, static_cast<std::int64_t>(i));
      } else {
        calls_.sessionRefresh(sid_, p.currentDisplay);
      }
    };
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    for (const auto& e : toolbarControls(f, a, &shortcuts_)) {
      if (e.divider) {
        out.push_back(std::make_shared<MenuEntryDivider>());
      } else {
        out.push_back(textEntry(e.label, e.onPressed));
      }
    }
    return out;
  }

  Task<void> openDisplayMenu(Gtk::Button& from) {
    // The button may be rebuilt while the core answers: its place is taken now.
    const Anchor anchor = anchorOf(from);
    std::weak_ptr<bool> alive = alive_;
    auto vs = co_await calls_.sessionGetViewStyle(sid_);
    if (alive.expired()) co_return;
    const std::string group = vs && *vs ? **vs : std::string();
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    auto styles = toolbarViewStyle(
        group,
        [this, alive](const std::string& v) {
          auto setStyle = [](ToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string value,
                             std::weak_ptr<bool> alive) -> Task<void> {
            co_await calls.sessionSetViewStyle(sid, value);
            if (alive.expired() || f->closed()) co_return;
            co_await f->canvasModel().updateViewStyle();
          };
          setStyle(calls_, ffi_, sid_, v, alive).detach();
        },
        &shortcuts_);
    for (const auto& r : styles) out.push_back(radioEntry(r));

    if (auto res = resolutionEntries(); !res.empty()) {
      out.push_back(std::make_shared<MenuEntryDivider>());
      auto sub = std::make_shared<MenuEntrySubMenu>("Resolution", std::move(res));
      out.push_back(sub);
    }
    auto toggles = displayToggles();
    if (!toggles.empty()) {
      out.push_back(std::make_shared<MenuEntryDivider>());
      for (const auto& t : toggles) out.push_back(toggleEntry(t));
    }
    openMenuAt(anchor, std::move(out));
  }

  std::vector<TToggleMenu> displayToggles() {
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    DisplayToggleFacts f;
    f.desktop = ffi_->connType() == ConnType::defaultConn;
    f.keyboard = fm.keyboard();
    f.viewOnly = fm.viewOnly();
    f.permissions = fm.permissions();
    f.platform = pi.platform;
    f.version = pi.version;
    f.codecFormat = ffi_->qualityMonitorModel().data().codecFormat.value_or("");
    f.multiUiSession = pi.isSupportMultiUiSession;
    f.displayCount = pi.displays.get().size();
    f.showMonitorsToolbar = calls_.mainGetUserDefaultOption("show_monitors_toolbar") == "Y";
    f.option = [this](const std::string& n) { return calls_.sessionGetToggleOptionSync(sid_, n); };
    DisplayToggleActions a;
    a.toggle = [this](const std::string& name) {
      auto run = [](ToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string n) -> Task<void> {
        co_await calls.sessionToggleOption(sid, n);
        if (n == "show-quality-monitor" && !f->closed()) co_await f->qualityMonitorModel().checkShowQualityMonitor(sid);
      };
      run(calls_, ffi_, sid_, name).detach();
    };
    return toolbarDisplayToggle(f, a, &shortcuts_);
  }

  std::vector<std::shared_ptr<MenuEntryBase>> resolutionEntries() {
    if (ffi_->connType() != ConnType::defaultConn) return {};
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    ResolutionFacts f;
    f.keyboard = fm.keyboard();
    f.currentDisplay = pi.currentDisplay;
    f.display = pi.tryGetDisplayIfNotAllDisplay();
    f.rect = fm.rect();
    f.scale = pi.scaleOfDisplay(pi.currentDisplay);
    f.supported = pi.resolutions;
    f.remembered = global_.getLastResolutionGroupValue(peerId_, static_cast<int>(pi.currentDisplay));
    const std::string main = calls_.mainGetMainDisplay();
    if (!main.empty()) {
      try {
        const auto j = nlohmann::json::parse(main);
        if (j.contains("w") && j.contains("h")) f.local = Resolution{j["w"].get<std::int64_t>(), j["h"].get<std::int64_t>()};
      } catch (const std::exception& e) {
        debugPrint("Failed to decode " + main + ", " + e.what());
      }
    }
    const auto menu = resolutionMenu(f);
    if (!menu) return {};
    auto request = [this, f](std::optional<std::string> value) {
      global_.setLastResolutionGroupValue(peerId_, static_cast<int>(f.currentDisplay), value);
      if (auto r = resolutionRequest(f, value, "", "")) {
        calls_.sessionChangeResolution(sid_, static_cast<std::int32_t>(f.currentDisplay),
                                       static_cast<std::int32_t>(r->width), static_cast<std::int32_t>(r->height))
            .detach();
      }
    };
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    if (menu->showOriginal && menu->original) {
      const auto o = *menu->original;
      out.push_back(textEntry("resolution_original_tip " + std::to_string(o.width) + "x" + std::to_string(o.height),
                              [request, o] { request(std::to_string(o.width) + "x" + std::to_string(o.height)); }));
    }
    if (menu->showFitLocal) {
      if (auto best = bestFitResolution(f)) {
        const auto b = *best;
        out.push_back(textEntry("resolution_fit_local_tip " + std::to_string(menu->fitLocal.width) + "x" +
                                    std::to_string(menu->fitLocal.height),
                                [request, b] { request(std::to_string(b.width) + "x" + std::to_string(b.height)); }));
      }
    }
    if (menu->divider && !out.empty()) out.push_back(std::make_shared<MenuEntryDivider>());
    for (const auto& s : menu->supported) {
      TRadioMenu r;
      r.label = s;
      r.value = s;
      r.groupValue = menu->groupValue;
      r.onChanged = [request](const std::string& v) { request(v); };
      out.push_back(radioEntry(r));
    }
    return out;
  }

  Task<void> openKeyboardMenu(Gtk::Button& from) {
    const Anchor anchor = anchorOf(from);
    std::weak_ptr<bool> alive = alive_;
    auto mode = co_await calls_.sessionGetKeyboardMode(sid_);
    if (alive.expired()) co_return;
    const std::string current = mode && *mode ? **mode : std::string("legacy");
    KeyboardModeFacts f;
    f.inputSource = global_.getInputSource();
    f.waylandPeer = ffi_->ffiModel().pi().isWayland();
    f.viewOnly = ffi_->ffiModel().viewOnly();
    f.supported = [this](const std::string& m) { return calls_.sessionIsKeyboardModeSupported(sid_, m); };
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    for (const auto& r : keyboardModeEntries(f, current, [this](const std::string& m) {
           auto run = [](ToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string m) -> Task<void> {
             co_await calls.sessionSetKeyboardMode(sid, m);
             if (auto* in = f->inputModel(); in && !f->closed()) co_await in->updateKeyboardMode();
           };
           run(calls_, ffi_, sid_, m).detach();
         })) {
      out.push_back(radioEntry(r));
    }
    KeyboardToggleFacts kf;
    kf.keyboard = ffi_->ffiModel().keyboard();
    kf.viewOnly = ffi_->ffiModel().viewOnly();
    kf.platform = ffi_->ffiModel().pi().platform;
    kf.option = [this](const std::string& n) { return calls_.sessionGetToggleOptionSync(sid_, n); };
    auto toggles = toolbarKeyboardToggles(
        kf, [this](const std::string& n) { calls_.sessionToggleOption(sid_, n).detach(); }, &shortcuts_);
    if (!toggles.empty()) {
      out.push_back(std::make_shared<MenuEntryDivider>());
      for (const auto& t : toggles) out.push_back(toggleEntry(t));
    }
    openMenuAt(anchor, std::move(out));
  }

  RemotePage& page_;
  BridgeToolbarCalls calls_;
  Scheduler& sched_;
  StateGlobal& global_;
  std::function<void()> closeTab_;
  std::shared_ptr<FFI> ffi_;
  std::string sid_, peerId_;
  std::shared_ptr<ToolbarState> state_;
  std::shared_ptr<ToolbarDocking> docking_;
  std::unique_ptr<ToolbarAutoHide> autoHide_;
  ShortcutActionMap shortcuts_;
  DropPreview preview_;
  sigc::connection placeConn_;
  std::vector<sigc::connection> hoverConns_;
  std::vector<Subscription> subs_;
  Timer startTimer_, rebuildTimer_;
  bool rebuildPending_ = false;
  bool pressed_ = false;
  ToolbarPoint pressAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::shared_ptr<ToolbarState> attachRemoteToolbar(RemotePage& page, PlatformFFI& platform, Scheduler& sched,
                                                  StateGlobal& state, std::function<void()> closeTab) {
  if (!page.ffi()) return nullptr;
  auto* bar = Gtk::make_managed<RemoteToolbar>(page, platform, sched, state, std::move(closeTab));
  page.add_overlay(*bar);
  toolbarStates()[&page] = bar->toolbarState();
  return bar->toolbarState();
}

std::function<std::vector<std::shared_ptr<MenuEntryBase>>(const std::string& key)> remoteTabMenuBuilder(
    RemoteTabPageState& window, PlatformFFI& platform) {
  auto calls = std::make_shared<BridgeToolbarCalls>(platform);
  return [&window, calls](const std::string& key) {
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    RemotePage* page = window.page(key);
    if (!page || !page->ffi()) return out;
    auto ffi = page->ffi();
    auto it = toolbarStates().find(page);
    auto state = it == toolbarStates().end() ? nullptr : it->second.lock();
    const std::string sid = page->sessionId();
    auto& fm = ffi->ffiModel();
    TabMenuFacts f;
    f.toolbarHidden = state && state->hide.get();
    f.platform = fm.pi().platform;
    f.sasEnabled = fm.pi().sasEnabled;
    f.permissions = fm.permissions();
    f.viewOnly = fm.viewOnly();
    std::string fingerprint;
    if (auto* fp = shared_state::FingerprintState.tryFind(window.states(), key)) fingerprint = fp->get();
    TabMenuActions a;
    if (state) a.switchHide = [state, sid] { state->switchHide(sid); };
    a.lock = [calls, sid] { calls->sessionLockScreen(sid); };
    a.ctrlAltDel = [calls, sid] { calls->sessionCtrlAltDel(sid); };
    a.copyFingerprint = [fingerprint] { Gtk::Clipboard::get()->set_text(fingerprint); };
    // After the menu's own event: the tab and its page go.
    a.close = [&window, key] { Glib::signal_idle().connect_once([&window, key] { window.controller().closeBy(key); }); };
    for (const auto& e : tabMenuEntries(f, a)) {
      if (e.divider) {
        out.push_back(std::make_shared<MenuEntryDivider>());
        continue;
      }
      auto entry = std::dynamic_pointer_cast<MenuEntryButton>(textEntry(e.label, e.onPressed));
      entry->padding = Gtk::Border();
      entry->padding.set_left(8);
      entry->padding.set_right(5);
      out.push_back(entry);
    }
    return out;
  };
}

}  // namespace app::desktop
