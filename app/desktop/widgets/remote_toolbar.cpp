#include "desktop/widgets/remote_toolbar.h"

#include <gtkmm.h>

#include <cmath>

#include "common.h"
#include "common/debug_print.h"
#include "common/shared_state.h"
#include "desktop/pages/remote_page.h"
#include "desktop/pages/remote_tab_page.h"
#include "desktop/widgets/material_mod_popup_menu.h"
#include "desktop/widgets/draggable_overlay.h"
#include "desktop/widgets/popup_menu.h"
#include "desktop/widgets/remote_toolbar_dialogs.h"
#include "desktop/widgets/toast.h"
#include "common/widgets/session_dialogs.h"
#include "common/widgets/wayland_keyboard_dialog.h"
#include "models/wayland_keyboard_prompt.h"
#include "host/services.h"
#include "host/window_host.h"
#include "models/bridge_call.h"
#include "models/input_model.h"
#include "models/model_overlay.h"
#include "models/toolbar_calls_bridge.h"
#include "models/toolbar_custom_scale.h"
#include "models/toolbar_docking.h"
#include "models/toolbar_entries.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"
#include "models/toolbar_screen_adjustor.h"
#include "models/toolbar_state.h"
#include "desktop/pages/remote_input_controllers.h"  // wired by shortcuts
#include "models/session_toolbar_shortcuts.h"       // wired by shortcuts
#include "utils/multi_window_manager.h"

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
button.nv-tb.monitor { background-color: #3B3437; margin: 6px 2px; }
button.nv-tb.monitor-current { background-color: #A83246; margin: 6px 2px; }
label.nv-unread { background-color: #E53935; border-radius: 8px; min-width: 16px; min-height: 16px; padding: 0 3px; }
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

// Labels are translation keys; composed labels translate their parts first
// (a text the table lacks shows as it is).
using Translate = std::function<std::string(const std::string&)>;

Translate translatorOf(PlatformFFI& platform) {
  return [&platform](const std::string& key) {
    if (!platform.hasFfiBind()) return key;
    try {
      return platform.translate(key, "");
    } catch (const std::exception& e) {
      debugPrint("[Toolbar] translate failed: " + std::string(e.what()));
      return key;
    }
  };
}

// What a menu shows, in the log (tests and bug reports read it): the labels
// of the entries made while a report is open, in order.
class MenuReport {
 public:
  explicit MenuReport(std::string menu) : menu_(std::move(menu)), outer_(current()) { current() = this; }
  ~MenuReport() {
    current() = outer_;
    log(menu_, labels_);
  }
  MenuReport(const MenuReport&) = delete;
  MenuReport& operator=(const MenuReport&) = delete;
  static void add(const std::string& label) {
    if (current()) current()->labels_.push_back(label);
  }
  static void log(const std::string& menu, const std::vector<std::string>& labels) {
    std::string line = "[Toolbar] menu \"" + menu + "\":";
    for (const auto& l : labels) line += " [" + l + "]";
    debugPrint(line);
  }

 private:
  static MenuReport*& current() {
    static MenuReport* open = nullptr;
    return open;
  }
  std::string menu_;
  MenuReport* outer_;
  std::vector<std::string> labels_;
};

std::shared_ptr<MenuEntryBase> textEntry(const Translate& t, const std::string& key, std::function<void()> proc) {
  MenuReport::add(proc ? t(key) : t(key) + " (disabled)");
  auto e = std::make_shared<MenuEntryButton>(
      [label = t(key)](const theme::TextStyle&) -> Gtk::Widget* { return Gtk::make_managed<Gtk::Label>(label); },
      proc ? proc : std::function<void()>([] {}));
  e->dismissOnClicked = true;
  if (!proc) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

// A radio entry: the chosen one marked.
std::shared_ptr<MenuEntryBase> radioEntry(const Translate& t, const TRadioMenu& r) {
  std::function<void()> proc;
  if (r.onChanged) proc = [fn = r.onChanged, v = r.value] { fn(v); };
  auto e = textEntry(t, (r.value == r.groupValue ? "\u25CF " : "\u25CB ") + t(r.label), proc);
  e->dismissOnClicked = r.closeOnActivate;
  return e;
}

std::shared_ptr<MenuEntryBase> toggleEntry(const Translate& tr, const TToggleMenu& t) {
  MenuReport::add(t.onChanged ? tr(t.label) : tr(t.label) + " (disabled)");
  auto value = std::make_shared<Observable<bool>>(t.value);
  auto e = std::make_shared<MenuEntrySwitchSync>(tr(t.label), value, [fn = t.onChanged](bool v) -> Task<void> {
    if (fn) fn(v);
    return Task<void>::ready({});
  });
  e->dismissOnClicked = true;
  if (!t.onChanged) e->enabled = std::make_shared<Observable<bool>>(false);
  return e;
}

// A menu row made of its own widgets (a slider, a row of buttons).
class MenuEntryWidget : public MenuEntryBase {
 public:
  explicit MenuEntryWidget(std::function<Gtk::Widget*()> builder) : builder_(std::move(builder)) {}
  std::vector<Gtk::Widget*> build(MenuContext&, const MenuConfig&) override {
    Gtk::Widget* w = builder_ ? builder_() : nullptr;
    if (!w) w = Gtk::make_managed<Gtk::Label>("");
    return {w};
  }

 private:
  std::function<Gtk::Widget*()> builder_;
};

std::shared_ptr<MenuEntryBase> divider() {
  MenuReport::add("---");
  return std::make_shared<MenuEntryDivider>();
}

// The custom scale row of the display menu; its control goes with it.
class CustomScaleRow : public Gtk::Box {
 public:
  explicit CustomScaleRow(CustomScaleControls::Deps deps) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4) {
    set_name("custom-scale");
    deps.changed = [this] { refresh(); };
    controls_ = std::make_unique<CustomScaleControls>(std::move(deps));
    auto button = [this](const char* text, const char* tip, const char* name, int step) {
      auto* b = Gtk::make_managed<Gtk::Button>(text);
      b->set_name(name);
      b->set_tooltip_text(tip);
      b->set_relief(Gtk::RELIEF_NONE);
      b->set_can_focus(false);
      b->signal_clicked().connect([this, step] { controls_->nudgeScale(step); });
      return b;
    };
    slider_.set_name("custom-scale-slider");
    slider_.get_accessible()->set_name("Custom scale slider");
    slider_.set_range(0.0, 1.0);
    slider_.set_increments(1.0 / 995, 10.0 / 995);
    slider_.set_digits(4);
    slider_.set_round_digits(-1);
    slider_.set_draw_value(true);
    slider_.set_value_pos(Gtk::POS_TOP);
    slider_.set_size_request(180, -1);
    slider_.signal_format_value().connect([](double v) { return Glib::ustring(customScaleLabel(v)); }, false);
    slider_.signal_value_changed().connect([this] {
      if (!showing_) controls_->onSliderChanged(slider_.get_value());
    });
    set_margin_start(6);
    set_margin_end(6);
    pack_start(*button("\u2212", "Decrease", "custom-scale-decrease", -1), Gtk::PACK_SHRINK);
    pack_start(slider_, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*button("+", "Increase", "custom-scale-increase", 1), Gtk::PACK_SHRINK);
    refresh();
    controls_->load().detach();
  }
  ~CustomScaleRow() override { controls_->dispose(); }

 private:
  void refresh() {
    showing_ = true;
    slider_.set_value(controls_->position());
    showing_ = false;
    slider_.get_accessible()->set_description(std::to_string(controls_->percent()) + "%");
  }

  std::unique_ptr<CustomScaleControls> controls_;
  Gtk::Scale slider_{Gtk::ORIENTATION_HORIZONTAL};
  bool showing_ = false;
};

// The peer's display layout in small: each display a numbered rectangle
// (the current one filled with `currentArgb`, the others white) in a box 32
// high, as wide as the layout needs; shrunk as a whole to `maxWidth` when
// given (a toolbar button keeps the toolbar's square).
class MonitorMiniature : public Gtk::DrawingArea {
 public:
  MonitorMiniature(std::vector<Display> displays, std::int64_t current, std::uint32_t currentArgb, int maxWidth = 0)
      : layout_(monitorMiniature(displays)), current_(current), argb_(currentArgb) {
    if (maxWidth > 0 && layout_.width > maxWidth) shrink_ = maxWidth / layout_.width;
    set_size_request(std::max(1, static_cast<int>(std::ceil(layout_.width * shrink_))), 32);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double dy = (get_allocated_height() / shrink_ - layout_.height) / 2;
    cr->scale(shrink_, shrink_);
    const auto channel = [](std::uint32_t v, int shift) { return ((v >> shift) & 0xFF) / 255.0; };
    for (std::size_t i = 0; i < layout_.rects.size(); ++i) {
      const Rect& r = layout_.rects[i];
      const bool current = static_cast<std::int64_t>(i) == current_;
      cr->rectangle(r.left, r.top + dy, r.width(), r.height());
      if (current) {
        cr->set_source_rgba(channel(argb_, 16), channel(argb_, 8), channel(argb_, 0), channel(argb_, 24));
      } else {
        cr->set_source_rgb(1, 1, 1);
      }
      cr->fill_preserve();
      cr->set_source_rgb(0.5, 0.5, 0.5);
      cr->set_line_width(1);
      cr->stroke();
      const std::string n = std::to_string(i + 1);
      cr->select_font_face("Sans", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
      cr->set_font_size(0.65 * std::min(r.width(), r.height()));
      Cairo::TextExtents te;
      cr->get_text_extents(n, te);
      if (current) {
        cr->set_source_rgb(1, 1, 1);
      } else {
        cr->set_source_rgb(0x3B / 255.0, 0x34 / 255.0, 0x37 / 255.0);
      }
      cr->move_to(r.left + (r.width() - te.width) / 2 - te.x_bearing,
                  r.top + dy + (r.height() - te.height) / 2 - te.y_bearing);
      cr->show_text(n);
    }
    return true;
  }

 private:
  MiniatureLayout layout_;
  std::int64_t current_;
  std::uint32_t argb_;
  double shrink_ = 1.0;
};

// Each page's toolbar state, for its tab's menu.
std::map<const RemotePage*, std::weak_ptr<ToolbarState>>& toolbarStates() {
  static std::map<const RemotePage*, std::weak_ptr<ToolbarState>> m;
  return m;
}

class RemoteToolbar : public Gtk::Box {
 public:
  RemoteToolbar(RemotePage& page, PlatformFFI& platform, Scheduler& sched, StateGlobal& global,
                std::function<void()> closeTab, std::function<OverlayDialogManager*()> dialogs,
                std::weak_ptr<DesktopTabController> tabs, std::function<utils::NorValisMultiWindowManager*()> windows)
      : tabs_(std::move(tabs)),
        page_(page),
        platform_(platform),
        dialogs_(std::move(dialogs)),
        windows_(std::move(windows)),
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
    chatPosition_.load(calls_, sched_);
    mobilePosition_.load(calls_, sched_);
    mobileVisible_ = calls_.getLocalUiOption(kShowMobileActionsOption) != "N";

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
      // The mobile peer's action bar shows once the first picture is in.
      subs_.push_back(pi.isSet.listen([this](const bool&) { updateMobileBar(); }));
      subs_.push_back(ffi_->ffiModel().waitForFirstImage.listen([this](const bool&) { updateMobileBar(); }));
      subs_.push_back(ffi_->canvasModel().addListener([this] { updateMobileBar(); }));
      if (auto* states = ffi_->env().states) {
        if (auto* cur = shared_state::CurrentDisplayState.tryFind(*states, peerId_)) {
          subs_.push_back(cur->listen([later](const std::int64_t&) { later(); }));
        }
      }
    }
    subs_.push_back(global_.fullscreen().listen([later](const bool&) { later(); }));
    subs_.push_back(voiceCallStatus(sid_).listen([later](const VoiceCallStatus&) { later(); }));
    // A message from the peer shows the chat window, and counts as unread
    // while the session's tab is not the one shown.
    subs_.push_back(sessionChat(sid_).revision().listen([this](const std::uint64_t&) {
      const auto& m = sessionChat(sid_).messages();
      if (m.empty() || m.back().mine) return;
      auto tabs = tabs_.lock();
      auto& wh = host::WindowHost::instance();
      ChatArrival a;
      a.peerId = peerId_;
      a.tabs = tabs.get();
      a.states = ffi_->env().states;
      a.minimized = wh.is_minimized(global_.windowId());
      a.showChat = [this] {
        if (!chat_) toggleChat(std::nullopt);
      };
      a.bringToFront = [this] {
        auto& w = host::WindowHost::instance();
        w.restore(global_.windowId());
        w.show(global_.windowId());
        w.focus(global_.windowId());
      };
      receiveSessionChat(a);
    }));

    // Start: the cached place at once, then after the first frame the stored
    // place and the pin/collapse/hide of the session.
    const bool force = docking_->applyCacheAtStart();
    startTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this, force] { start(force).detach(); }));
    rebuild();
    updateMobileBar();
    if (auto* m = shortcutModelOf(page_)) registerToolbarShortcuts(*m, shortcutsUsable(), shortcutBuilders());  // wired by shortcuts
  }

  ~RemoteToolbar() override {
    toolbarStates().erase(&page_);
    subs_.clear();
    chatSub_ = Subscription();
    chat_.reset();
    mobileBar_.reset();
    forgetToolbarSession(sid_);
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
    if (!tooltip.empty()) {
      b->set_tooltip_text(tr_(tooltip));
      b->get_accessible()->set_name(tr_(tooltip));
    }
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
    const bool pickMonitor = total > 1 && privacyAllowsDisplaySwitch();
    if (pickMonitor && calls_.mainGetLocalOption("allow-monitor-switch-main-toolbar") == "Y") {
      row->pack_start(*toolbarButton(MonitorCycle{total, pi.currentDisplay}.label(), cycleTooltip(), nullptr,
                                     [this](Gtk::Button&) { nextDisplay(); }),
                      Gtk::PACK_SHRINK);
    }
    if (pi.platform == "Android") {
      row->pack_start(*toolbarButton("\u2630", "Mobile Actions", mobileVisible_ ? "active" : nullptr,
                                     [this](Gtk::Button&) { setMobileActionsVisible(!mobileVisible_); }),
                      Gtk::PACK_SHRINK);
    }
    if (pickMonitor) {
      if (calls_.mainGetUserDefaultOption("show_monitors_toolbar") == "Y") {
        row->pack_start(*monitorRow(horizontal, true), Gtk::PACK_SHRINK);
      } else {
        auto* b = toolbarButton("", "Select Monitor", nullptr,
                                [this](Gtk::Button& b) {
                                  MenuReport report("Select Monitor options");
                                  const Anchor a = anchorOf(b);
                                  if (!a.top) return;
                                  std::weak_ptr<bool> weak = alive_;
                                  monitorMenu_ = showMenu(*a.top, monitorEntries(), a.x, a.y, [this, weak] {
                                    if (!weak.expired()) monitorMenu_ = nullptr;
                                  });
                                });
        b->set_name("select-monitor");
        b->get_accessible()->set_name(tr_("Select Monitor"));
        b->remove();
        b->add(*Gtk::make_managed<MonitorMiniature>(pi.displays.get(), pi.currentDisplay, 0x61000000,
                                                     kToolbarButton - 4));
        row->pack_start(*b, Gtk::PACK_SHRINK);
      }
    }
    row->pack_start(*toolbarButton("\u2699", "Control Actions", nullptr,
                                   [this](Gtk::Button& b) {
                                     MenuReport report("Control Actions");
                                     openMenu(b, controlEntries());
                                   }),
                    Gtk::PACK_SHRINK);
    row->pack_start(*toolbarButton("\u25A3", "Display Settings", nullptr,
                                   [this](Gtk::Button& b) { openDisplayMenu(b).detach(); }),
                    Gtk::PACK_SHRINK);
    if (ffi_->connType() == ConnType::defaultConn && ffi_->ffiModel().keyboard()) {
      row->pack_start(*toolbarButton("\u2328", "Keyboard Settings", nullptr,
                                     [this](Gtk::Button& b) { openKeyboardMenu(b).detach(); }),
                      Gtk::PACK_SHRINK);
    }
    row->pack_start(*toolbarButton("\u2709", "Chat", nullptr, [this](Gtk::Button& b) {
                                     MenuReport report("Chat");
                                     openMenu(b, chatEntries(b));
                                   }),
                    Gtk::PACK_SHRINK);
    switch (voiceCallStatus(sid_).get()) {
      case VoiceCallStatus::waitingForResponse:
        row->pack_start(*toolbarButton("\u260E", "Waiting", "danger",
                                       [this](Gtk::Button&) { calls_.sessionCloseVoiceCall(sid_); }),
                        Gtk::PACK_SHRINK);
        break;
      case VoiceCallStatus::connected:
        row->pack_start(*toolbarButton("\u260E", "Voice call", "active",
                                       [this](Gtk::Button& b) { openVoiceCallMenu(b).detach(); }),
                        Gtk::PACK_SHRINK);
        break;
      default:
        break;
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

    auto handleButton = [box, this](const std::string& text, const std::string& key, std::function<void()> fn) {
      const std::string tip = tr_(key);
      auto* b = Gtk::make_managed<Gtk::Button>(text);
      b->get_style_context()->add_class("nv-hb");
      b->set_size_request(kToolbarHandle, kToolbarHandle);
      b->set_relief(Gtk::RELIEF_NONE);
      b->set_can_focus(false);
      b->set_tooltip_text(tip);
      // Named by its tooltip, not by its glyph.
      b->get_accessible()->set_name(tip);
      b->signal_clicked().connect(fn);
      box->pack_start(*b, Gtk::PACK_SHRINK);
    };
    const bool collapsed = state_->collapse.get();
    const auto& pi = ffi_->ffiModel().pi();
    const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
    if (collapsed && total > 1 && calls_.mainGetLocalOption("allow-monitor-switch-main-toolbar") == "Y" &&
        calls_.mainGetLocalOption("allow-monitor-switch-min-toolbar") == "Y" && privacyAllowsDisplaySwitch()) {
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
    return monitorCycleTooltip(MonitorCycle{static_cast<std::int64_t>(pi.displays.get().size()), pi.currentDisplay},
                               tr_("Switch display"));
  }

  bool privacyAllowsDisplaySwitch() {
    const std::string privacy = privacyState();
    const auto& pi = ffi_->ffiModel().pi();
    return privacy.empty() || allowDisplaySwitchInPrivacyMode(pi.platform, pi.version, privacy);
  }

  bool displaysAsIndividualWindows() { return calls_.sessionGetDisplaysAsIndividualWindows(sid_) == "Y"; }

  void nextDisplay() {
    const auto& pi = ffi_->ffiModel().pi();
    MonitorCycle c{static_cast<std::int64_t>(pi.displays.get().size()), pi.currentDisplay};
    if (auto t = c.next()) showMonitor(*t, false);
  }

  // In a window of its own (a peer of several sessions, with "displays as
  // individual windows" on), or in this tab.
  void showMonitor(std::int64_t display, bool updateCursorPos) {
    const auto& pi = ffi_->ffiModel().pi();
    switch (monitorPress(display, pi.currentDisplay, pi.isSupportMultiUiSession, displaysAsIndividualWindows())) {
      case MonitorPress::nothing:
        return;
      case MonitorPress::sameTab:
        openMonitorInTheSameTab(display, *ffi_, true, updateCursorPos).detach();
        return;
      case MonitorPress::newWindow:
        openMonitorInNewWindow(display);
        return;
    }
  }

  void openMonitorInNewWindow(std::int64_t display) {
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
    m->call(WindowType::Main, "open_monitor_session", Json(arg.dump())).detach();
  }

  // One button per display (numbered, the current one in the accent
  // colour), then all displays at once for a peer of several sessions.
  Gtk::Widget* monitorRow(bool horizontal, bool rowForm) {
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

  std::vector<std::shared_ptr<MenuEntryBase>> monitorEntries() {
    const auto& pi = ffi_->ffiModel().pi();
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    out.push_back(std::make_shared<MenuEntryWidget>([this] { return monitorRow(true, false); }));
    if (pi.isSupportMultiUiSession) {
      out.push_back(divider());
      TToggleMenu t;
      t.label = "Show displays as individual windows";
      t.value = displaysAsIndividualWindows();
      t.onChanged = [this](bool v) { calls_.sessionSetDisplaysAsIndividualWindows(sid_, v ? "Y" : "N"); };
      out.push_back(toggleEntry(tr_, t));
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
    f.portableServiceRunning = ffi_->elevationModel().running;
    f.waylandPeer = pi.isWayland();
    f.accountsDisabled = accountsDisabled();
    if (auto* core = ffi_->env().core) {
      if (auto n = core->peerGetSessionsCount(peerId_, connTypeNumber(ffi_->connType()))) f.sessionsToPeer = *n;
    }
    f.blockInput = blockInput();
    f.screenshotSupported = screenshotSupported(calls_, sid_);
    f.screenshotPending = screenshotPending();
    const bool linuxWayland = pi.platform == "Linux" && pi.isWayland();
    f.waylandKeyboardAllowedOrSuppressed =
        linuxWayland && (waylandKeyboardConsent() || isWaylandKeyboardPromptSuppressedForConnection(sid_));
    const ControlActions a = controlActionTable(ControlSession{sid_, peerId_, calls_, controlHost_});
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    for (const auto& e : toolbarControls(f, a, &shortcuts_)) {
      if (e.divider) {
        out.push_back(divider());
        continue;
      }
      const std::string label = tr_(e.label) + e.suffix;
      auto entry = std::dynamic_pointer_cast<MenuEntryButton>(textEntry(tr_, label, e.onPressed));
      if (e.onTrailing) entry->childBuilder = trailingPencil(label, e.onTrailing);
      out.push_back(entry);
    }
    return out;
  }

  // A row of the label and, at its end, a pencil button with its own action.
  std::function<Gtk::Widget*(const theme::TextStyle&)> trailingPencil(const std::string& label,
                                                                       std::function<void()> onPencil) {
    return [label, onPencil, tip = tr_("Edit")](const theme::TextStyle&) -> Gtk::Widget* {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* l = Gtk::make_managed<Gtk::Label>(label);
      l->set_xalign(0);
      row->pack_start(*l, Gtk::PACK_EXPAND_WIDGET);
      // As small as the row's text: the row keeps the menu's entry height.
      auto* pencil = Gtk::make_managed<Gtk::EventBox>();
      pencil->add(*Gtk::make_managed<Gtk::Label>("\u270E"));
      pencil->set_name("os-password-edit");
      pencil->get_accessible()->set_name(label + " " + tip);
      pencil->set_tooltip_text(tip);
      pencil->add_events(Gdk::BUTTON_PRESS_MASK);
      pencil->signal_button_press_event().connect(
          [onPencil](GdkEventButton* e) {
            if (e->button == 1 && e->type == GDK_BUTTON_PRESS && onPencil) onPencil();
            return false;  // the entry gets the press too, and does nothing for it
          },
          false);
      row->pack_end(*pencil, Gtk::PACK_SHRINK);
      return row;
    };
  }

  bool accountsDisabled() {
    if (!platform_.hasFfiBind()) return false;
    auto v = bridge_call::sync([&] { return bool(platform_.ffiBind().isDisableAccount()); });
    return v && *v;
  }

  bool blockInput() {
    if (auto* states = ffi_->env().states) {
      if (auto* b = shared_state::BlockInputState.tryFind(*states, peerId_)) return b->get();
    }
    return false;
  }

  bool screenshotPending() { return ffi_->ffiModel().screenshotTimerActive(); }

  // The control actions' way to the window's dialogs and the other windows.
  class ControlHost final : public ControlActionHost {
   public:
    explicit ControlHost(RemoteToolbar& bar) : bar_(bar) {}
    void connect(const std::string& peerId, const SiblingSession& kind) override {
      utils::NorValisMultiWindowManager* m = bar_.windows_ ? bar_.windows_() : nullptr;
      if (!m) {
        bar_.toast("The other windows are not ready yet: try again in a moment", true);
        return;
      }
      utils::ConnectOptions o;
      o.isFileTransfer = kind.isFileTransfer;
      o.isViewCamera = kind.isViewCamera;
      o.isTerminal = kind.isTerminal;
      o.isTcpTunneling = kind.isTcpTunneling;
      o.loginMethod = kind.loginMethod;
      o.connToken = kind.connToken;
      std::weak_ptr<bool> alive = bar_.alive_;
      RemoteToolbar* bar = &bar_;
      m->connect(peerId, o).then([alive, bar](const Result<void>& done) {
        if (done) return;
        debugPrint("[Toolbar] connect failed: " + done.error());
        if (!alive.expired()) bar->toast(done.error(), true);
      });
    }
    void showRequestElevation() override {
      if (auto* dm = bar_.dialogManager()) showRequestElevationDialog(bar_.sessionDialogCalls(*dm), *dm);
    }
    void showOsPasswordDialog(bool login, std::function<void()> onClose) override {
      auto* dm = bar_.dialogManager();
      if (!dm) return;
      showSetOSPassword(bar_.sessionDialogCalls(*dm), *dm, login,
                        login ? std::optional<std::string>("") : std::nullopt, std::move(onClose));
    }
    void confirmRestart(std::function<void()> confirmed) override {
      const auto& pi = bar_.ffi_->ffiModel().pi();
      restartRemoteDeviceDialog(bar_.dialogEnv(), pi.username, pi.hostname, bar_.peerId_, std::move(confirmed));
    }
    void confirmSwitchSides() override {
      if (auto* dm = bar_.dialogManager()) showConfirmSwitchSidesDialog(bar_.sessionDialogCalls(*dm), *dm);
    }
    void showNoteDialog() override {
      if (auto* dm = bar_.dialogManager()) showAuditDialog(bar_.sessionDialogCalls(*dm), *dm);
    }
    void showMsgBox(const std::string& type, const std::string& title, const std::string& text) override {
      debugPrint("[Toolbar] message " + type + " \"" + title + "\"");
      MsgBox b;
      b.sessionId = bar_.sid_;
      b.type = type;
      b.title = title;
      b.text = text;
      bar_.ffi_->ui().showMsgBox(b);
    }
    void sendClipboardKeystrokes() override {
      const auto& pi = bar_.ffi_->ffiModel().pi();
      bar_.typeClipboard(pi.platform == "Linux" && pi.isWayland());
    }
    void resetWaylandChoice() override { bar_.resetWaylandChoice(); }
    std::int64_t currentDisplay() override { return bar_.ffi_->ffiModel().pi().currentDisplay; }
    std::size_t displayCount() override { return bar_.ffi_->ffiModel().pi().displays.get().size(); }
    bool screenshotPending() override { return bar_.screenshotPending(); }
    void startScreenshotTimer() override { bar_.ffi_->ffiModel().startScreenshotTimer(); }
    bool blockInput() override { return bar_.blockInput(); }
    void setBlockInput(bool blocked) override {
      if (auto* states = bar_.ffi_->env().states) shared_state::BlockInputState.trySet(*states, bar_.peerId_, blocked);
    }

   private:
    RemoteToolbar& bar_;
  };

  OverlayDialogManager* dialogManager() {
    OverlayDialogManager* dm = dialogs_ ? dialogs_() : nullptr;
    if (!dm) toast("The window's dialogs are not ready yet: try again in a moment", true);
    return dm;
  }

  SessionDialogCalls sessionDialogCalls(OverlayDialogManager& dm) {
    std::function<void()> close = closeTab_;
    DialogSessionUi ui(dm, platform_, [close](const std::string&) {
      if (close) close();
    }, [](const std::string& url) {
      std::string err;
      if (!host::launch_url(url, &err)) debugPrint("open " + url + ": " + err);
    });
    return ui.callsFor(sid_);
  }

  void toast(const std::string& text, bool error) { showToast(page_, text, 3000, error); }

  // ---- typing the clipboard, behind the Wayland keyboard consent ----

  bool waylandKeyboardConsent() {
    if (!platform_.hasFfiBind()) return false;
    auto v = bridge_call::sync(
        [&] { return std::string(platform_.ffiBind().mainGetPeerOptionSync(peerId_, kAllowWaylandKeyboardOption)); });
    return v && *v == "Y";  // an "allow-" option is on only when "Y"
  }

  void typeClipboard(bool linuxWayland) {
    ClipboardKeystrokes k;
    k.connectionId = sid_;
    k.linuxWaylandPeer = linuxWayland;
    k.persistedConsent = [this] { return waylandKeyboardConsent(); };
    k.readClipboard = []() -> Task<std::optional<std::string>> {
      Completer<std::optional<std::string>> c;
      Gtk::Clipboard::get()->request_text([c](const Glib::ustring& text) {
        c.complete(text.empty() ? std::nullopt : std::optional<std::string>(text.raw()));
      });
      return c.task();
    };
    PlatformFFI* p = &platform_;
    const std::string sid = sid_;
    k.inputString = [p, sid](std::string text) -> Task<void> {
      if (!p->hasFfiBind()) return Task<void>::ready({});
      return bridge_call::asyncUnit(
          [&](auto done) { p->ffiBind().sessionInputString(bridge_call::sessionId(sid), text, done); });
    };
    k.askConsent = [this](std::function<Task<void>()> step) {
      OverlayDialogManager* dm = dialogs_ ? dialogs_() : nullptr;
      if (!dm) return;
      WaylandKeyboardDialogEnv env;
      env.connectionId = sid_;
      env.platform = &platform_;
      env.peerId = peerId_;
      Gtk::Widget* anchor = &page_;
      env.toast = [anchor](const std::string& text) { showToast(*anchor, text, 3000, true); };
      env.openUrl = [](const std::string& url) {
        std::string err;
        if (!host::launch_url(url, &err)) debugPrint("Failed to open Wayland keyboard issue URL: " + err);
      };
      showWaylandKeyboardInputWarningDialog(*dm, std::move(env), std::move(step));
    };
    sendClipboardKeystrokes(k);
  }

  void resetWaylandChoice() {
    WaylandChoiceReset r;
    r.connectionId = sid_;
    PlatformFFI* p = &platform_;
    const std::string peerId = peerId_;
    bool custom = false;
    if (platform_.hasFfiBind()) {
      auto c = bridge_call::sync([&] { return bool(platform_.ffiBind().isCustomClient()); });
      custom = c && *c;
    }
    const std::string off = app::bool2option(kAllowWaylandKeyboardOption, false, custom);
    r.writeOff = [p, peerId, off]() -> Task<void> {
      if (!p->hasFfiBind()) return Task<void>::ready(Err(std::string("no core")));
      return bridge_call::asyncUnit(
          [&](auto done) { p->ffiBind().mainSetPeerOption(peerId, kAllowWaylandKeyboardOption, off, done); });
    };
    std::weak_ptr<bool> alive = alive_;
    r.toast = [this, alive](const std::string& key) {
      if (!alive.expired()) showToast(page_, tr(key), 3000, key != "Successful");
    };
    resetWaylandKeyboardChoice(std::move(r)).detach();
  }

  ToolbarDialogEnv dialogEnv() {
    ToolbarDialogEnv e;
    e.dialogs = dialogs_ ? dialogs_() : nullptr;
    e.sched = &sched_;
    e.platform = &platform_;
    e.ffi = ffi_;
    e.toastAnchor = &page_;
    return e;
  }

  // Shows a toggle entry for each of `list`.
  void addToggles(std::vector<std::shared_ptr<MenuEntryBase>>& out, const std::vector<TToggleMenu>& list) {
    for (const auto& t : list) out.push_back(toggleEntry(tr_, t));
  }
  std::shared_ptr<MenuEntryBase> submenu(const std::string& title, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
    MenuReport::add(tr_(title));
    return std::make_shared<MenuEntrySubMenu>(tr_(title), std::move(entries));
  }

  // ---- fitting the window to the remote display ----

  // The screen holding the window's centre, and the window's frame.
  std::optional<std::pair<ScreenInfo, Rect>> windowAndScreen() {
    auto& wh = host::WindowHost::instance();
    const auto frame = wh.frame(global_.windowId());
    if (!frame) {
      debugPrint("Failed to get frame of window " + std::to_string(global_.windowId()) + ", it may be hidden");
      return std::nullopt;
    }
    const double cx = frame->x + frame->width / 2, cy = frame->y + frame->height / 2;
    const auto toRect = [](const host::Rect& r) { return Rect{r.x, r.y, r.x + r.width, r.y + r.height}; };
    std::optional<ScreenInfo> found;
    for (const auto& sc : host::screens()) {
      ScreenInfo si{toRect(sc.frame), toRect(sc.visible_frame), sc.scale_factor};
      if (!found) found = si;
      if (cx >= si.frame.left && cx < si.frame.right && cy >= si.frame.top && cy < si.frame.bottom) {
        found = si;
        break;
      }
    }
    if (!found) {
      debugPrint("Failed to get current window screen: no screen");
      return std::nullopt;
    }
    return std::pair(*found, toRect(*frame));
  }

  std::optional<Rect> adjustedFrame(bool forMenu) {
    auto ws = windowAndScreen();
    if (!ws) return std::nullopt;
    auto& wh = host::WindowHost::instance();
    AdjustInput in;
    in.forMenu = forMenu;
    in.wayland = calls_.mainCurrentIsWayland();
    in.window.fullscreen = global_.fullscreen().get();
    in.window.maximized = wh.is_maximized(global_.windowId());
    in.windowMaximizedNow = in.window.maximized;
    in.windowFrame = ws->second;
    in.viewWidth = page_.get_allocated_width();
    in.viewHeight = page_.get_allocated_height();
    auto& canvas = ffi_->canvasModel();
    in.displayWidth = canvas.getDisplayWidth();
    in.displayHeight = canvas.getDisplayHeight();
    in.scale = canvas.scale();
    return adjustor_.adjustedWindowFrame(in, ws->first);
  }

  // Only at the original scale with one session in the window.
  bool windowCanBeAdjusted(const std::string& viewStyle) {
    if (viewStyle != kViewStyleOriginal) return false;
    if (auto* states = ffi_->env().states) {
      auto* count = states->tryFind<std::int64_t>(shared_state::kRemoteCountTag);
      if (count && count->get() != 1) return false;
    }
    return adjustedFrame(true).has_value();
  }

  Task<void> doAdjustWindow() {
    std::weak_ptr<bool> alive = alive_;
    auto& wh = host::WindowHost::instance();
    const auto id = global_.windowId();
    const bool wasFullscreen = global_.fullscreen().get();
    if (wasFullscreen) {
      global_.setFullscreen(false);
      co_await sleepFor(Millis(700));
      if (alive.expired()) co_return;
    }
    if (wh.is_maximized(id)) {
      if (!wh.unmaximize(id)) co_return;
      global_.setMaximized(false);
      co_await sleepFor(Millis(300));
      if (alive.expired()) co_return;
    }
    const auto frame = adjustedFrame(false);
    if (!frame) co_return;
    if (!wh.set_frame(id, host::Rect{frame->left, frame->top, frame->width(), frame->height()})) co_return;
    global_.setMaximized(false);
  }

  Task<void> sleepFor(Millis d) {
    Completer<void> c;
    waitTimer_ = Timer(sched_, sched_.schedule(d, [c] { c.complete({}); }));
    return c.task();
  }

  // ---- the display menu ----

  Task<void> openDisplayMenu(Gtk::Button& from) { return openDisplayMenuAt(anchorOf(from)); }

  // The display menu again at its place, showing what changed (the custom
  // scale control after "Scale custom").
  void reopenDisplayMenu(const Anchor& anchor) {
    if (displayMenu_) displayMenu_->pop();
    openDisplayMenuAt(anchor).detach();
  }

  Task<void> openDisplayMenuAt(Anchor anchor) {
    // The button may be rebuilt while the core answers: its place is taken now.
    std::weak_ptr<bool> alive = alive_;
    auto vs = co_await calls_.sessionGetViewStyle(sid_);
    auto ss = co_await calls_.sessionGetScrollStyle(sid_);
    auto th = co_await calls_.sessionGetEdgeScrollEdgeThickness(sid_);
    auto iq = co_await calls_.sessionGetImageQuality(sid_);
    auto alt = co_await calls_.sessionAlternativeCodecs(sid_);
    auto pref = co_await calls_.sessionGetOption(sid_, "codec-preference");
    if (alive.expired() || ffi_->closed()) co_return;
    const auto text = [](const Result<std::optional<std::string>>& r) {
      return r.ok() && r.value() ? *r.value() : std::string();
    };
    const std::string group = text(vs);
    const bool desktop = ffi_->connType() == ConnType::defaultConn;
    std::optional<MenuReport> report(std::in_place, "Display Settings");
    std::vector<std::shared_ptr<MenuEntryBase>> out;

    if (windowCanBeAdjusted(group)) {
      out.push_back(textEntry(tr_, "Adjust Window", [this] { doAdjustWindow().detach(); }));
      out.push_back(divider());
    }

    // View styles; "Scale custom" keeps the menu open and brings its scale
    // control into it.
    auto styles = toolbarViewStyle(
        group,
        [this, alive, anchor, group](const std::string& v) {
          auto setStyle = [](ToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string value,
                             std::weak_ptr<bool> alive, std::function<void()> then) -> Task<void> {
            co_await calls.sessionSetViewStyle(sid, value);
            if (alive.expired() || f->closed()) co_return;
            co_await f->canvasModel().updateViewStyle();
            if (alive.expired() || f->closed()) co_return;
            if (then) then();
          };
          std::function<void()> then;
          if (v == kViewStyleCustom && group != kViewStyleCustom) then = [this, anchor] { reopenDisplayMenu(anchor); };
          setStyle(calls_, ffi_, sid_, v, alive, std::move(then)).detach();
        },
        &shortcuts_);
    for (const auto& r : styles) out.push_back(radioEntry(tr_, r));
    if (group != kViewStyleCustom) {
      out.push_back(divider());
    } else {
      out.push_back(customScaleEntry());
      out.push_back(divider());
    }

    // Scroll styles, while the picture may be larger than the view.
    const int thickness = th.ok() && th.value() ? *th.value() : 100;
    const auto scroll = scrollStyleSection(group, text(ss), thickness, ffi_->canvasModel().imageOverflow().get(),
                                           [this, alive](const std::string& v) {
                                             auto run = [](BridgeToolbarCalls& calls, std::shared_ptr<FFI> f,
                                                           std::string sid, std::string v) -> Task<void> {
                                               co_await calls.sessionSetScrollStyle(sid, v);
                                               if (f->closed()) co_return;
                                               co_await f->canvasModel().updateScrollStyle();
                                             };
                                             run(calls_, ffi_, sid_, v).detach();
                                           });
    if (scroll.visible) {
      for (const auto& r : scroll.entries) out.push_back(radioEntry(tr_, r));
      if (scroll.showThickness) out.push_back(edgeThicknessEntry(scroll.thickness));
      out.push_back(divider());
    }

    // Image quality; custom also opens its dialog.
    std::vector<std::shared_ptr<MenuEntryBase>> quality;
    for (const auto& r : imageQualityList(text(iq))) quality.push_back(radioEntry(tr_, r));
    out.push_back(submenu("Image Quality", std::move(quality)));

    // Codec.
    const auto codecs = codecList(alt.ok() ? std::optional<std::string>(alt.value()) : std::nullopt, text(pref));
    if (!codecs.empty()) {
      std::vector<std::shared_ptr<MenuEntryBase>> list;
      for (const auto& r : codecs) list.push_back(radioEntry(tr_, r));
      out.push_back(submenu("Codec", std::move(list)));
    }

    if (desktop) {
      if (auto res = resolutionEntries(); !res.empty()) out.push_back(submenu("Resolution", std::move(res)));
      if (auto vd = virtualDisplayMenu(); !vd.empty()) out.push_back(submenu("Virtual display", std::move(vd)));
      const auto cursor = cursorToggles(group);
      if (!cursor.empty()) {
        out.push_back(divider());
        addToggles(out, cursor);
      }
    }
    out.push_back(divider());
    addToggles(out, displayToggles());
    if (desktop) {
      const auto privacy = privacyEntries();
      if (privacy.size() == 1) {
        addToggles(out, privacy);
      } else if (privacy.size() > 1) {
        out.push_back(divider());
        std::vector<std::shared_ptr<MenuEntryBase>> list;
        addToggles(list, privacy);
        out.push_back(submenu("Privacy mode", std::move(list)));
      }
    }
    report.reset();
    if (!anchor.top || out.empty()) co_return;
    std::weak_ptr<bool> weak = alive_;
    const int gen = ++displayMenuGen_;
    displayMenu_ = showMenu(*anchor.top, out, anchor.x, anchor.y, [this, weak, gen] {
      if (!weak.expired() && gen == displayMenuGen_) displayMenu_ = nullptr;
    });
  }

  // The custom scale: "Decrease", the slider (5 % to 1000 %, 100 % at its
  // first third) and "Increase"; a change reaches the canvas after a pause.
  std::shared_ptr<MenuEntryBase> customScaleEntry() {
    auto calls = std::make_shared<BridgeToolbarCalls>(platform_);
    std::weak_ptr<FFI> weakFfi = ffi_;
    std::weak_ptr<bool> alive = alive_;
    const std::string sid = sid_;
    return std::make_shared<MenuEntryWidget>([this, calls, weakFfi, alive, sid] {
      CustomScaleControls::Deps d;
      d.sched = &sched_;
      d.readPercent = [calls, sid] { return calls->sessionGetUiOption(sid, kCustomScalePercentOption); };
      d.storePercent = [calls, sid](std::string v) {
        return calls->sessionSetUiOption(sid, kCustomScalePercentOption, v);
      };
      d.getViewStyle = [calls, sid] { return calls->sessionGetViewStyle(sid); };
      d.setViewStyle = [calls, sid](std::string v) { return calls->sessionSetViewStyle(sid, v); };
      d.updateViewStyle = [weakFfi]() -> Task<void> {
        auto f = weakFfi.lock();
        if (!f || f->closed()) return Task<void>::ready({});
        return f->canvasModel().updateViewStyle();
      };
      d.onScaleChanged = [this, alive](int p) {
        if (!alive.expired()) customScalePercent_ = p;
      };
      return Gtk::make_managed<CustomScaleRow>(std::move(d));
    });
  }

  std::vector<TRadioMenu> imageQualityList(const std::string& group) {
    return toolbarImageQuality(
        group,
        [this](const std::string& v) {
          auto run = [](BridgeToolbarCalls& calls, std::string sid, std::string v) -> Task<void> {
            auto r = co_await calls.sessionSetImageQuality(sid, v);
            if (!r) debugPrint("[Toolbar] sessionSetImageQuality failed: " + r.error());
          };
          run(calls_, sid_, v).detach();
        },
        [this] { customImageQualityDialog(dialogEnv(), peerId_).detach(); }, &shortcuts_);
  }

  std::vector<TRadioMenu> codecList(const std::optional<std::string>& alternatives, const std::string& preference) {
    return toolbarCodec(alternatives ? parseAlternativeCodecs(*alternatives) : std::nullopt, preference,
                        ffi_->qualityMonitorModel().data().codecFormat.value_or(""),
                        [this](const std::string& v) {
                          calls_.sessionPeerOption(sid_, "codec-preference", v);
                          calls_.sessionChangePreferCodec(sid_);
                        },
                        &shortcuts_);
  }

  // The edge-scroll thickness: 20 to 150 px in steps of one.
  std::shared_ptr<MenuEntryBase> edgeThicknessEntry(int value) {
    std::weak_ptr<bool> alive = alive_;
    return std::make_shared<MenuEntryWidget>([this, value, alive] {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
      auto* scale = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
      scale->set_name("edge-thickness");
      scale->set_range(20, 150);
      scale->set_increments(1, 10);
      scale->set_digits(0);
      scale->set_draw_value(false);
      scale->set_size_request(140, -1);
      scale->set_value(value);
      auto* shown = Gtk::make_managed<Gtk::Label>(std::to_string(value) + "px");
      scale->signal_value_changed().connect([this, scale, shown, alive] {
        if (alive.expired()) return;
        const int n = edgeThicknessFromSlider(scale->get_value());
        shown->set_text(std::to_string(n) + "px");
        auto run = [](BridgeToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, int n) -> Task<void> {
          co_await calls.sessionSetEdgeScrollEdgeThickness(sid, n);
          if (f->closed()) co_return;
          co_await f->canvasModel().initializeEdgeScrollEdgeThickness();
        };
        run(calls_, ffi_, sid_, n).detach();
      });
      row->set_margin_start(8);
      row->set_margin_end(8);
      row->pack_start(*scale, Gtk::PACK_EXPAND_WIDGET);
      row->pack_start(*shown, Gtk::PACK_SHRINK);
      return row;
    });
  }

  std::vector<TToggleMenu> cursorToggles(const std::string& viewStyle) {
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    auto* states = ffi_->env().states;
    const auto state = [&](const auto& holder) { return states ? holder.tryFind(*states, peerId_) : nullptr; };
    CursorFacts f;
    f.platform = pi.platform;
    f.version = pi.version;
    if (auto d = pi.tryGetDisplayIfNotAllDisplay()) f.cursorEmbedded = d->cursorEmbedded;
    f.waylandPeer = pi.isWayland();
    f.currentDisplay = pi.currentDisplay;
    f.displayCount = pi.displays.get().size();
    f.multiUiSession = calls_.sessionIsMultiUiSession(sid_);
    f.viewOnly = fm.viewOnly();
    f.viewStyle = viewStyle;
    if (auto* o = state(shared_state::ShowRemoteCursorState)) f.showRemoteCursor = o->get();
    if (auto* o = state(shared_state::ShowRemoteCursorLockState)) f.showRemoteCursorLock = o->get();
    if (auto* o = state(shared_state::ZoomCursorOption)) f.zoomCursor = o->get();
    f.option = [this](const std::string& n) { return calls_.sessionGetToggleOptionSync(sid_, n); };
    CursorActions a;
    std::weak_ptr<bool> alive = alive_;
    a.toggle = [this, alive](const std::string& n, std::function<void(bool)> then) {
      auto run = [](BridgeToolbarCalls& calls, std::string sid, std::string n, std::function<void(bool)> then,
                    std::weak_ptr<bool> alive) -> Task<void> {
        co_await calls.sessionToggleOption(sid, n);
        if (alive.expired()) co_return;
        if (then) then(calls.sessionGetToggleOptionSync(sid, n));
      };
      run(calls_, sid_, n, std::move(then), alive).detach();
    };
    const auto setter = [this](const auto& holder) {
      return [this, &holder](bool v) {
        if (auto* states = ffi_->env().states) {
          if (auto* o = holder.tryFind(*states, peerId_)) o->set(v);
        }
      };
    };
    a.setShowRemoteCursor = setter(shared_state::ShowRemoteCursorState);
    a.setLock = setter(shared_state::ShowRemoteCursorLockState);
    a.setZoomCursor = setter(shared_state::ZoomCursorOption);
    return toolbarCursor(f, a, &shortcuts_);
  }

  std::string privacyState() {
    if (auto* states = ffi_->env().states) {
      if (auto* o = shared_state::PrivacyModeState.tryFind(*states, peerId_)) return o->get();
    }
    return "";
  }

  std::vector<TToggleMenu> privacyEntries() {
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    const std::string state = privacyState();
    if (!(pi.features.privacyMode || !state.empty()) || !(fm.keyboard() || !state.empty())) return {};
    PrivacyFacts f;
    f.permissions = fm.permissions();
    f.viewOnly = fm.viewOnly();
    f.state = state;
    f.impls = privacyImplsOf(pi.platformAdditions);
    f.platform = pi.platform;
    f.version = pi.version;
    f.currentDisplay = pi.currentDisplay;
    f.multiUiSession = calls_.sessionIsMultiUiSession(sid_);
    PrivacyActions a;
    a.toggleLegacy = [this] { calls_.sessionToggleOption(sid_, "privacy-mode").detach(); };
    a.toggle = [this](const std::string& key, bool on) { calls_.sessionTogglePrivacyMode(sid_, key, on); };
    a.refused = [this] {
      MsgBox b;
      b.sessionId = sid_;
      b.type = "custom-nook-nocancel-hasclose";
      b.title = "info";
      b.text = "Please switch to Display 1 first";
      ffi_->ui().showMsgBox(b);
    };
    a.markToggleTime = [this] { setTogglePrivacyModeTime(sched_.monotonic_ms()); };
    return toolbarPrivacyMode(f, a);
  }

  // The virtual displays of a Windows peer; disabled while privacy mode is
  // on, and enabled again as soon as it goes off.
  std::vector<std::shared_ptr<MenuEntryBase>> virtualDisplayMenu() {
    const auto& pi = ffi_->ffiModel().pi();
    VirtualDisplayFacts f;
    f.platform = pi.platform;
    if (pi.platform != "Windows") {
      f.installed = true;
    } else if (auto it = pi.platformAdditions.find("is_installed"); it != pi.platformAdditions.end()) {
      f.installed = it->is_boolean() && it->get<bool>();
    }
    if (pi.isBrindlexIdd()) {
      f.iddImpl = "norvalis_idd";
    } else if (pi.isAmyuniIdd()) {
      f.iddImpl = "amyuni_idd";
    }
    f.plugged = pi.NorValisVirtualDisplays();
    f.amyuniCount = pi.amyuniVirtualDisplayCount();
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    // Privacy mode is followed live below.
    const auto list = virtualDisplayEntries(f);
    if (list.empty()) return out;
    auto free = std::make_shared<Observable<bool>>(privacyState().empty());
    privacySub_ = Subscription();
    if (auto* states = ffi_->env().states) {
      if (auto* o = shared_state::PrivacyModeState.tryFind(*states, peerId_)) {
        privacySub_ = o->listen([free](const std::string& v) { free->set(v.empty()); });
      }
    }
    const auto plug = [this](std::int32_t index, bool on) { calls_.sessionToggleVirtualDisplay(sid_, index, on); };
    const auto gate = [free](std::shared_ptr<MenuEntryBase> e, bool enabled) {
      if (!enabled) {
        e->enabled = std::make_shared<Observable<bool>>(false);
      } else {
        e->enabled = free;
      }
      return e;
    };
    using K = VirtualDisplayEntry::Kind;
    std::vector<VirtualDisplayEntry> row;
    for (const auto& e : list) {
      switch (e.kind) {
        case K::check: {
          TToggleMenu t{e.label, e.value, [plug, i = e.index](bool v) { plug(i, v); }, std::nullopt};
          out.push_back(gate(toggleEntry(tr_, t), e.enabled));
          break;
        }
        case K::divider:
          out.push_back(divider());
          break;
        case K::plugOutAll:
          out.push_back(gate(textEntry(tr_, e.label, [plug, i = e.index, on = e.on] { plug(i, on); }), e.enabled));
          break;
        default:
          row.push_back(e);
          if (e.kind == K::plus) {
            out.push_back(std::make_shared<MenuEntryWidget>([row, plug, free] {
              auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
              box->set_margin_start(8);
              for (const auto& r : row) {
                if (r.kind == K::count) {
                  box->pack_start(*Gtk::make_managed<Gtk::Label>(r.label), Gtk::PACK_SHRINK);
                  continue;
                }
                auto* b = Gtk::make_managed<Gtk::Button>(r.label);
                b->set_sensitive(r.enabled && free->get());
                b->signal_clicked().connect([plug, i = r.index, on = r.on] { plug(i, on); });
                box->pack_start(*b, Gtk::PACK_SHRINK);
              }
              return box;
            }));
          }
          break;
      }
    }
    return out;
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
    f.privacyAllowsDisplaySwitch = privacyAllowsDisplaySwitch();
    f.displaysAsIndividualWindows = displaysAsIndividualWindows();
    f.localScreens = host::screens().size();
    if (auto* core = ffi_->env().core) {
      auto v = core->sessionGetUseAllMyDisplaysForTheRemoteSession(sid_);
      f.useAllMyDisplays = v && *v && **v == "Y";
    }
    f.option = [this](const std::string& n) { return calls_.sessionGetToggleOptionSync(sid_, n); };
    DisplayToggleActions a;
    a.setDisplaysAsIndividualWindows = [this](bool v) { calls_.sessionSetDisplaysAsIndividualWindows(sid_, v ? "Y" : "N"); };
    a.setUseAllMyDisplays = [this](bool v) {
      if (!platform_.hasFfiBind()) return;
      bridge_call::async<generated_bridge::Unit>([&](auto done) {
        platform_.ffiBind().sessionSetUseAllMyDisplaysForTheRemoteSession(bridge_call::sessionId(sid_), v ? "Y" : "N",
                                                                          done);
      }).then([](const Result<generated_bridge::Unit>& r) {
        if (!r) debugPrint("[Toolbar] sessionSetUseAllMyDisplaysForTheRemoteSession failed: " + r.error());
      });
    };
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
    auto request = [this, f](std::optional<std::string> value, const std::string& customW = "",
                             const std::string& customH = "") {
      global_.setLastResolutionGroupValue(peerId_, static_cast<int>(f.currentDisplay), value);
      if (auto r = resolutionRequest(f, value, customW, customH)) changeResolution(f.currentDisplay, *r).detach();
    };
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    if (menu->showOriginal && menu->original) {
      const auto o = *menu->original;
      out.push_back(textEntry(tr_, tr_("resolution_original_tip") + " " + std::to_string(o.width) + "x" + std::to_string(o.height),
                              [request, o] { request(std::to_string(o.width) + "x" + std::to_string(o.height)); }));
    }
    if (menu->showFitLocal) {
      if (auto best = bestFitResolution(f)) {
        const auto b = *best;
        out.push_back(textEntry(tr_, tr_("resolution_fit_local_tip") + " " + std::to_string(menu->fitLocal.width) + "x" +
                                    std::to_string(menu->fitLocal.height),
                                [request, b] { request(std::to_string(b.width) + "x" + std::to_string(b.height)); }));
      }
    }
    if (menu->showCustom) {
      // A virtual display takes any size: asked for in a dialog.
      const auto now = scaledSize(f).value_or(Resolution{0, 0});
      TRadioMenu r;
      r.label = "resolution_custom_tip";
      r.value = "custom";
      r.groupValue = menu->groupValue;
      r.onChanged = [this, request, now](const std::string&) {
        customResolutionDialog(dialogEnv(), static_cast<int>(now.width), static_cast<int>(now.height),
                               [request](const std::string& w, const std::string& h) { request("custom", w, h); });
      };
      out.push_back(radioEntry(tr_, r));
    }
    if (menu->divider && !out.empty()) out.push_back(divider());
    for (const auto& s : menu->supported) {
      TRadioMenu r;
      r.label = s;
      r.value = s;
      r.groupValue = menu->groupValue;
      r.onChanged = [request](const std::string& v) { request(v); };
      out.push_back(radioEntry(tr_, r));
    }
    return out;
  }

  // Asks the peer for the size; three seconds later, when the display took
  // it, the window is fitted to it (unless full screen or maximised).
  Task<void> changeResolution(std::int64_t display, Resolution want) {
    std::weak_ptr<bool> alive = alive_;
    co_await calls_.sessionChangeResolution(sid_, static_cast<std::int32_t>(display),
                                            static_cast<std::int32_t>(want.width),
                                            static_cast<std::int32_t>(want.height));
    if (alive.expired()) co_return;
    fitTimer_ = Timer(sched_, sched_.schedule(Millis(3000), [this, want] { fitAfterResolution(want).detach(); }));
  }

  Task<void> fitAfterResolution(Resolution want) {
    std::weak_ptr<bool> alive = alive_;
    const auto rect = ffi_->ffiModel().rect();
    if (!rect || static_cast<std::int64_t>(rect->width()) != want.width ||
        static_cast<std::int64_t>(rect->height()) != want.height) {
      co_return;
    }
    auto vs = co_await calls_.sessionGetViewStyle(sid_);
    if (alive.expired() || ffi_->closed()) co_return;
    if (!windowCanBeAdjusted(vs && *vs ? **vs : std::string())) co_return;
    if (global_.fullscreen().get() || host::WindowHost::instance().is_maximized(global_.windowId())) co_return;
    co_await doAdjustWindow();
  }

  Task<void> openKeyboardMenu(Gtk::Button& from) {
    const Anchor anchor = anchorOf(from);
    std::weak_ptr<bool> alive = alive_;
    auto mode = co_await calls_.sessionGetKeyboardMode(sid_);
    if (alive.expired() || ffi_->closed()) co_return;
    if (!mode) debugPrint("[Toolbar] sessionGetKeyboardMode failed: " + mode.error());
    const std::string current = mode && *mode ? **mode : std::string("legacy");
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    const bool viewOnly = fm.viewOnly();
    KeyboardModeFacts f;
    f.inputSource = global_.getInputSource();
    f.waylandPeer = pi.isWayland();
    f.viewOnly = viewOnly;
    f.supported = [this](const std::string& m) { return calls_.sessionIsKeyboardModeSupported(sid_, m); };
    MenuReport report("Keyboard Settings");
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    if (mode) {
      for (const auto& r : keyboardModeEntries(f, current, [this](const std::string& m) {
             auto run = [](ToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string m) -> Task<void> {
               co_await calls.sessionSetKeyboardMode(sid, m);
               if (auto* in = f->inputModel(); in && !f->closed()) co_await in->updateKeyboardMode();
             };
             run(calls_, ffi_, sid_, m).detach();
           })) {
        out.push_back(radioEntry(tr_, r));
      }
    }
    // The local keyboard's layout type matters for Mac peers.
    if (pi.platform == "Mac OS") {
      out.push_back(divider());
      std::string type;
      try {
        type = platform_.ffiBind().getLocalKbLayoutType();
      } catch (const std::exception& e) {
        debugPrint(std::string("[Toolbar] getLocalKbLayoutType failed: ") + e.what());
      }
      out.push_back(textEntry(tr_, tr_("Local keyboard type") + ": " + type, viewOnly ? std::function<void()>() : [this] {
        kbLayoutTypeChooserDialog(dialogEnv(), "Linux");
      }));
    }
    const auto sources = inputSourceEntries(calls_.mainSupportedInputSource(), global_.getInputSource(), viewOnly,
                                            [this](const std::string& v) {
                                              auto run = [](StateGlobal& g, std::shared_ptr<FFI> f, std::string sid,
                                                            std::string v) -> Task<void> {
                                                co_await g.setInputSource(sid, v);
                                                if (f->closed()) co_return;
                                                co_await f->ffiModel().checkDesktopKeyboardMode();
                                                if (auto* in = f->inputModel(); in && !f->closed()) {
                                                  co_await in->updateKeyboardMode();
                                                }
                                              };
                                              run(global_, ffi_, sid_, v).detach();
                                            });
    if (!sources.empty()) {
      out.push_back(divider());
      for (const auto& r : sources) out.push_back(radioEntry(tr_, r));
    }
    out.push_back(divider());
    std::weak_ptr<bool> weak = alive_;
    out.push_back(toggleEntry(tr_, viewModeToggle(pi.version, fm.keyboard(), viewOnly, [this, weak](bool) {
      auto run = [](BridgeToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string peerId,
                    std::weak_ptr<bool> alive) -> Task<void> {
        co_await calls.sessionToggleOption(sid, "view-only");
        if (alive.expired() || f->closed()) co_return;
        f->ffiModel().setViewOnly(peerId, calls.sessionGetToggleOptionSync(sid, "view-only"));
        f->ffiModel().setShowMyCursor(calls.sessionGetToggleOptionSync(sid, "show-my-cursor"));
      };
      run(calls_, ffi_, sid_, peerId_, weak).detach();
    })));
    if (auto t = showMyCursorToggle(pi.platform, fm.showMyCursor(), [this, weak](bool) {
          // Showing the local cursor puts the session into view-only mode.
          auto run = [](BridgeToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid, std::string peerId,
                        std::weak_ptr<bool> alive) -> Task<void> {
            co_await calls.sessionToggleOption(sid, "show-my-cursor");
            if (alive.expired() || f->closed()) co_return;
            const bool shown = calls.sessionGetToggleOptionSync(sid, "show-my-cursor");
            f->ffiModel().setShowMyCursor(shown);
            if (shown && !f->ffiModel().viewOnly()) {
              co_await calls.sessionToggleOption(sid, "view-only");
              if (alive.expired() || f->closed()) co_return;
              f->ffiModel().setViewOnly(peerId, calls.sessionGetToggleOptionSync(sid, "view-only"));
            }
          };
          run(calls_, ffi_, sid_, peerId_, weak).detach();
        })) {
      out.push_back(toggleEntry(tr_, *t));
    }
    out.push_back(divider());
    const auto toggles = keyboardToggleList();
    if (!toggles.empty()) {
      addToggles(out, toggles);
      out.push_back(divider());
    }
    if (fm.keyboard()) {
      out.push_back(textEntry(tr_, "Trackpad speed", viewOnly ? std::function<void()>() : [this] { openTrackpadSpeed().detach(); }));
    }
    openMenuAt(anchor, std::move(out));
  }

  std::vector<TToggleMenu> keyboardToggleList() {
    auto& fm = ffi_->ffiModel();
    const auto& pi = fm.pi();
    KeyboardToggleFacts kf;
    kf.keyboard = fm.keyboard();
    kf.viewOnly = fm.viewOnly();
    kf.platform = pi.platform;
    kf.option = [this](const std::string& n) { return calls_.sessionGetToggleOptionSync(sid_, n); };
    kf.desktop = ffi_->connType() == ConnType::defaultConn;
    kf.localWayland = calls_.mainCurrentIsWayland();
    auto* in = ffi_->inputModel();
    kf.relativeMouseSupported = in != nullptr && page_.input().relativeMouse() != nullptr &&
                                page_.input().relativeMouse()->isSupported();
    kf.relativeMouseMode = in && in->relativeMouseMode();
    kf.reverseWheel = calls_.sessionGetReverseMouseWheelSync(sid_);
    kf.reverseWheelDefault = calls_.mainGetUserDefaultOption("reverse_mouse_wheel");
    KeyboardToggleActions ka;
    ka.toggle = [this](const std::string& n) { calls_.sessionToggleOption(sid_, n).detach(); };
    ka.setRelativeMouseMode = [this](bool v) {
      auto* input = ffi_->inputModel();
      if (!input) return false;
      input->setRelativeMouseMode(v);
      return input->relativeMouseMode() == v;
    };
    ka.setReverseWheel = [this](const std::string& v) { calls_.sessionSetReverseMouseWheel(sid_, v); };
    return toolbarKeyboardToggles(kf, ka, &shortcuts_);
  }

  Task<void> openTrackpadSpeed() {
    std::weak_ptr<bool> alive = alive_;
    auto speed = co_await calls_.sessionGetTrackpadSpeed(sid_);
    if (alive.expired() || ffi_->closed()) co_return;
    int initial = speed.ok() && speed.value() ? *speed.value() : 100;
    if (initial < kMinTrackpadSpeed || initial > kMaxTrackpadSpeed) initial = 100;
    trackpadSpeedDialog(dialogEnv(), initial);
  }

  // ---- the voice call ----

  // The call's audio input (one entry per device, the current one chosen),
  // then "Stop voice call".
  Task<void> openVoiceCallMenu(Gtk::Button& from) {
    const Anchor anchor = anchorOf(from);
    std::weak_ptr<bool> alive = alive_;
    auto devices = co_await bridge_call::async<std::vector<std::string>>(
        [this](auto done) { platform_.ffiBind().mainGetSoundInputs(done); });
    if (alive.expired()) co_return;
    auto current = co_await bridge_call::async<std::string>(
        [this](auto done) { platform_.ffiBind().getVoiceCallInputDevice(false, done); });
    if (alive.expired() || ffi_->closed()) co_return;
    std::vector<std::shared_ptr<MenuEntryBase>> out;
    if (devices.ok() && !devices.value().empty()) {
      for (const auto& name : devices.value()) {
        TRadioMenu r;
        r.label = name;
        r.value = name;
        r.groupValue = current.ok() ? current.value() : std::string();
        r.onChanged = [this](const std::string& device) {
          bridge_call::async<generated_bridge::Unit>(
              [&](auto done) { platform_.ffiBind().setVoiceCallInputDevice(false, device, done); })
              .then([](const Result<generated_bridge::Unit>& res) {
                if (!res.ok()) debugPrint("[Toolbar] setVoiceCallInputDevice failed: " + res.error());
              });
        };
        auto e = std::dynamic_pointer_cast<MenuEntryButton>(radioEntry(tr_, r));
        // Long device names are cut to one line of at most 250 pixels.
        e->childBuilder = [label = (r.value == r.groupValue ? "\u25CF " : "\u25CB ") + name](const theme::TextStyle&) {
          auto* l = Gtk::make_managed<Gtk::Label>(label);
          l->set_ellipsize(Pango::ELLIPSIZE_END);
          l->set_max_width_chars(36);
          l->set_size_request(-1, -1);
          l->set_xalign(0);
          return static_cast<Gtk::Widget*>(l);
        };
        out.push_back(e);
      }
      out.push_back(divider());
    } else if (!devices.ok()) {
      debugPrint("[Toolbar] mainGetSoundInputs failed: " + devices.error());
    }
    out.push_back(textEntry(tr_, "Stop voice call", [this] { calls_.sessionCloseVoiceCall(sid_); }));
    openMenuAt(anchor, std::move(out));
  }

  // ---- the mobile peer's action bar ----

  void setMobileActionsVisible(bool visible) {
    calls_.setLocalUiOption(kShowMobileActionsOption, visible ? "Y" : "N");
    mobileVisible_ = visible;
    updateMobileBar();
    scheduleRebuild();
  }

  // Back, home and recent apps of an Android peer, once its first picture
  // showed, while the user has not hidden it; drawn at twice the canvas
  // scale.
  void updateMobileBar() {
    auto& fm = ffi_->ffiModel();
    const bool want = mobileVisible_ && fm.pi().isSet.get() && !fm.waitForFirstImage.get() &&
                      fm.pi().platform == "Android" && !ffi_->closed();
    if (!want) {
      mobileBar_.reset();
      return;
    }
    const double scale = mobileActionsScale(ffi_->canvasModel().scale());
    if (mobileBar_ && scale == mobileScale_) return;
    const double w = page_.get_allocated_width(), h = page_.get_allocated_height();
    // Placed once the page has its size (the canvas tells when it has).
    if (w <= 1 || h <= 1) return;
    if (mobilePosition_.position() == kUnsetDragPoint) {
      mobilePosition_.update(mobileActionsStartPoint(w, h, scale));
    } else {
      mobilePosition_.tryAdjust(w, h, kMobileActionsWidth, kMobileActionsHeight, scale);
    }
    mobileBar_.reset();
    mobileScale_ = scale;
    DraggableMobileActions::Actions a;
    std::weak_ptr<FFI> weak = ffi_;
    models::InputModel* input = &page_.input();
    a.back = [weak, input] {
      auto f = weak.lock();
      input->tap(f && mobileBackIsRightButton(f->ffiModel().pi().version) ? MouseButtons::right : MouseButtons::back);
    };
    a.home = [input] { input->tap(MouseButtons::wheel); };
    a.recent = [this, input] {
      input->sendMouse("down", MouseButtons::wheel);
      mobileAppsTimer_ =
          Timer(sched_, sched_.schedule(Millis(500), [input] { input->sendMouse("up", MouseButtons::wheel); }));
    };
    std::weak_ptr<bool> alive = alive_;
    a.hide = [this, alive] {
      // After the bar's own click: the bar goes with it.
      Glib::signal_idle().connect_once([this, alive] {
        if (!alive.expired()) setMobileActionsVisible(false);
      });
    };
    mobileBar_ = std::make_unique<DraggableMobileActions>(page_, mobilePosition_, scale, std::move(a));
  }

  // ---- the chat menu ----

  // "Text chat" opens the chat window beside the button, clear of the
  // toolbar (below it on the top edge), or closes it; "Voice call" asks the
  // peer whatever the call's state.
  std::vector<std::shared_ptr<MenuEntryBase>> chatEntries(Gtk::Widget& button) {
    std::optional<DragPoint> at;
    int x = 0, y = 0, bx = 0, by = 0;
    if (button.get_realized() && button.translate_coordinates(page_, 0, 0, x, y) &&
        translate_coordinates(page_, 0, 0, bx, by)) {
      const double w = get_allocated_width(), h = get_allocated_height();
      switch (docking_->edge.get()) {
        case ToolbarEdge::top:
          at = DragPoint{double(x), by + h + 12};
          break;
        case ToolbarEdge::bottom:
          at = DragPoint{double(x), by - 350 - 12.0};
          break;
        case ToolbarEdge::left:
          at = DragPoint{bx + w + 12, double(y)};
          break;
        case ToolbarEdge::right:
          at = DragPoint{bx - 250 - 12.0, double(y)};
          break;
      }
    }
    return {textEntry(tr_, "Text chat", [this, at] { toggleChat(at); }),
            textEntry(tr_, "Voice call", [this] { calls_.sessionRequestVoiceCall(sid_); })};
  }

  void toggleChat(std::optional<DragPoint> at) {
    if (chat_) {
      chat_.reset();
      chatSub_ = Subscription();
      return;
    }
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    body->set_name("session-chat");
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    list->set_margin_start(8);
    list->set_margin_end(8);
    scroll->add(*list);
    auto* input = Gtk::make_managed<Gtk::Entry>();
    input->set_name("session-chat-input");
    input->set_margin_start(6);
    input->set_margin_end(6);
    input->set_margin_bottom(6);
    body->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
    body->pack_start(*input, Gtk::PACK_SHRINK);
    auto& log = sessionChat(sid_);
    const auto show = [list, &log] {
      for (auto* c : list->get_children()) list->remove(*c);
      for (const auto& m : log.messages()) {
        auto* l = Gtk::make_managed<Gtk::Label>(m.text);
        l->set_line_wrap(true);
        l->set_xalign(m.mine ? 1 : 0);
        l->set_halign(m.mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
        list->pack_start(*l, Gtk::PACK_SHRINK);
      }
      list->show_all();
    };
    show();
    input->signal_activate().connect([this, input] {
      const std::string text = input->get_text();
      if (text.empty()) return;
      input->set_text("");
      calls_.sessionSendChat(sid_, text);
      sessionChat(sid_).add({true, text});
    });
    std::weak_ptr<bool> alive = alive_;
    // The window is closed after its own button's click.
    auto onClose = [this, alive] {
      Glib::signal_idle().connect_once([this, alive] {
        if (alive.expired()) return;
        chat_.reset();
        chatSub_ = Subscription();
      });
    };
    const DragPoint initial = at.value_or(DragPoint{double(page_.get_allocated_width()) - 260, 60});
    chat_ = std::make_unique<DraggableChatWindow>(page_, chatPosition_, initial, *body, onClose);
    chatSub_ = log.revision().listen([show](const std::uint64_t&) { show(); });
    input->grab_focus();
  }

  // ---- the menus' actions as session shortcuts (wired by shortcuts) ----
  std::function<bool()> shortcutsUsable() const {
    return [alive = std::weak_ptr<bool>(alive_), f = std::weak_ptr<FFI>(ffi_)] {
      auto p = f.lock();
      return !alive.expired() && p && !p->closed();
    };
  }
  ToolbarShortcutBuilders shortcutBuilders() {
    ToolbarShortcutBuilders b;
    b.controls = [this] {
      controlEntries();
      return Task<void>::ready({});
    };
    b.keyboardToggles = [this] {
      keyboardToggleList();
      return Task<void>::ready({});
    };
    b.displayToggle = [this] {
      displayToggles();
      return Task<void>::ready({});
    };
    b.viewStyle = [this] { return buildViewStyleShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.cursor = [this] { return buildCursorShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.imageQuality = [this] { return buildImageQualityShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.codec = [this] { return buildCodecShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.privacyMode = [this] {
      privacyEntries();
      return Task<void>::ready({});
    };
    return b;
  }
  static Task<void> buildCursorShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto vs = co_await self->calls_.sessionGetViewStyle(self->sid_);
    if (alive.expired() || self->ffi_->closed()) co_return;
    self->cursorToggles(vs && *vs ? **vs : std::string());
  }
  static Task<void> buildImageQualityShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto iq = co_await self->calls_.sessionGetImageQuality(self->sid_);
    if (alive.expired() || self->ffi_->closed()) co_return;
    self->imageQualityList(iq && *iq ? **iq : std::string());
  }
  static Task<void> buildCodecShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto alt = co_await self->calls_.sessionAlternativeCodecs(self->sid_);
    if (alive.expired()) co_return;
    auto pref = co_await self->calls_.sessionGetOption(self->sid_, "codec-preference");
    if (alive.expired() || self->ffi_->closed()) co_return;
    self->codecList(alt ? std::optional<std::string>(*alt) : std::nullopt, pref && *pref ? **pref : std::string());
  }
  static Task<void> buildViewStyleShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto vs = co_await self->calls_.sessionGetViewStyle(self->sid_);
    if (alive.expired()) co_return;
    toolbarViewStyle(
        vs && *vs ? **vs : std::string(),
        [self, alive](const std::string& v) {
          if (alive.expired()) return;
          auto setStyle = [](ToolbarCalls& calls, std::shared_ptr<FFI> f, std::string sid,
                             std::string value) -> Task<void> {
            co_await calls.sessionSetViewStyle(sid, value);
            if (!f->closed()) co_await f->canvasModel().updateViewStyle();
          };
          setStyle(self->calls_, self->ffi_, self->sid_, v).detach();
        },
        &self->shortcuts_);
  }

  std::weak_ptr<DesktopTabController> tabs_;
  RemotePage& page_;
  PlatformFFI& platform_;
  Translate tr_ = translatorOf(platform_);
  std::function<OverlayDialogManager*()> dialogs_;
  std::function<utils::NorValisMultiWindowManager*()> windows_;
  ControlHost controlHost_{*this};
  BridgeToolbarCalls calls_;
  Scheduler& sched_;
  StateGlobal& global_;
  std::function<void()> closeTab_;
  std::shared_ptr<FFI> ffi_;
  std::string sid_, peerId_;
  std::shared_ptr<ToolbarState> state_;
  std::shared_ptr<ToolbarDocking> docking_;
  std::unique_ptr<ToolbarAutoHide> autoHide_;
  ShortcutModelActions shortcuts_{[this] { return shortcutModelOf(page_); }};  // wired by shortcuts
  DropPreview preview_;
  sigc::connection placeConn_;
  std::vector<sigc::connection> hoverConns_;
  std::vector<Subscription> subs_;
  Timer startTimer_, rebuildTimer_, waitTimer_, fitTimer_;
  ScreenAdjustorFrame adjustor_;
  Subscription privacySub_;
  PopupMenuWindow* displayMenu_ = nullptr;  // while the display menu is open
  PopupMenuWindow* monitorMenu_ = nullptr;  // while the monitor menu is open
  int displayMenuGen_ = 0;
  int customScalePercent_ = kDefaultCustomScalePercent;
  DraggableKeyPosition mobilePosition_{"draggablePositionMobile"};
  std::unique_ptr<DraggableMobileActions> mobileBar_;
  bool mobileVisible_ = true;
  double mobileScale_ = 0;
  Timer mobileAppsTimer_;
  DraggableKeyPosition chatPosition_{"draggablePositionChat"};
  std::unique_ptr<DraggableChatWindow> chat_;
  Subscription chatSub_;
  bool rebuildPending_ = false;
  bool pressed_ = false;
  ToolbarPoint pressAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::shared_ptr<ToolbarState> attachRemoteToolbar(RemotePage& page, PlatformFFI& platform, Scheduler& sched,
                                                  StateGlobal& state, std::function<void()> closeTab,
                                                  std::function<OverlayDialogManager*()> dialogs,
                                                  std::weak_ptr<DesktopTabController> tabs,
                                                  std::function<utils::NorValisMultiWindowManager*()> windows) {
  if (!page.ffi()) return nullptr;
  auto* bar = Gtk::make_managed<RemoteToolbar>(page, platform, sched, state, std::move(closeTab), std::move(dialogs),
                                               std::move(tabs), std::move(windows));
  page.add_overlay(*bar);
  toolbarStates()[&page] = bar->toolbarState();
  return bar->toolbarState();
}

namespace {

class UnreadChatBadge : public Gtk::Label {
 public:
  UnreadChatBadge(SharedStates& states, const std::string& peerId) {
    set_name("unread-chat-badge");
    get_style_context()->add_class("nv-unread");
    set_no_show_all(true);
    set_size_request(16, 16);
    set_valign(Gtk::ALIGN_CENTER);
    if (auto* n = shared_state::UnreadChatCountState.tryFind(states, peerId)) {
      show_count(n->get());
      sub_ = n->listen([this](const std::int64_t& v) { show_count(v); });
    } else {
      show_count(0);
    }
  }

 private:
  void show_count(std::int64_t n) {
    set_markup("<span foreground=\"white\" size=\"7500\">" + std::to_string(n) + "</span>");
    set_visible(n >= 1);
  }
  Subscription sub_;
};

}  // namespace

Gtk::Widget* unreadChatBadge(SharedStates& states, const std::string& peerId) {
  installCss();
  return Gtk::make_managed<UnreadChatBadge>(states, peerId);
}

std::function<std::vector<std::shared_ptr<MenuEntryBase>>(const std::string& key)> remoteTabMenuBuilder(
    RemoteTabPageState& window, PlatformFFI& platform) {
  auto calls = std::make_shared<BridgeToolbarCalls>(platform);
  return [&window, calls, tr_ = translatorOf(platform)](const std::string& key) {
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
    // After the menu's own event: the end-of-session note when it is to be
    // asked (its Cancel keeps the tab), then the tab and its page go.
    std::weak_ptr<void> windowAlive = window.lifetime();
    a.close = [&window, key, windowAlive] {
      Glib::signal_idle().connect_once([&window, key, windowAlive] {
        if (windowAlive.expired()) return;
        models::SessionUi* ui = window.sessionUi(key);
        if (!ui) {
          window.controller().closeBy(key);
          return;
        }
        ui->showConnEndNote("", "", "").then([&window, key, windowAlive](const Result<bool>& keep) {
          if (windowAlive.expired() || (keep && *keep)) return;
          window.controller().closeBy(key);
        });
      });
    };
    for (const auto& e : tabMenuEntries(f, a)) {
      if (e.divider) {
        out.push_back(std::make_shared<MenuEntryDivider>());
        continue;
      }
      auto entry = std::dynamic_pointer_cast<MenuEntryButton>(textEntry(tr_, e.label, e.onPressed));
      entry->padding = Gtk::Border();
      entry->padding.set_left(8);
      entry->padding.set_right(5);
      out.push_back(entry);
    }
    return out;
  };
}

}  // namespace app::desktop
