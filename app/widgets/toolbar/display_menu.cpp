#include "widgets/toolbar/display_menu.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"
#include "host/services.h"
#include "host/window_host.h"
#include "models/model.h"
#include "models/model_overlay.h"
#include "models/session_toolbar_shortcuts.h"
#include "models/state_model.h"
#include "models/core_api_bridge.h"
#include "models/toolbar_core.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"

namespace app::desktop::toolbar {

using namespace models;

namespace {

// The custom scale row of the display menu; its control goes with it.
class CustomScaleRow : public Gtk::Box, public VqThemed {
 public:
  CustomScaleRow(CustomScaleControls::Deps deps, const Translate& tr) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4) {
    set_name("custom-scale");
    deps.changed = [this] { refresh(); };
    controls_ = std::make_unique<CustomScaleControls>(std::move(deps));
    // `spoken` is the name a screen reader gives the button: the glyph's
    // own text is the icon font's ligature, not a word.
    auto button = [this, &tr](const char* icon, const char* spoken, const char* tip, const char* name, int step) {
      auto* b = Gtk::make_managed<Gtk::Button>();
      auto* glyph = Gtk::make_managed<VqIcon>(icon, 16);
      b->add(*glyph);
      icons_.push_back(glyph);
      b->get_accessible()->set_name(spoken);
      b->get_style_context()->add_provider(buttonCss_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      b->set_name(name);
      b->set_tooltip_text(tr(tip));
      b->set_size_request(28, 28);
      b->set_relief(Gtk::RELIEF_NONE);
      b->set_can_focus(false);
      b->signal_clicked().connect([this, step] { controls_->nudgeScale(step); });
      return b;
    };
    slider_.set_name("custom-scale-slider");
    slider_.get_accessible()->set_name(tr("Custom scale slider"));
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
    set_margin_start(12);
    set_margin_end(12);
    buttonCss_->load_from_data("button { padding: 1px; }");
    pack_start(*button("remove", "\u2212", "Decrease", "custom-scale-decrease", -1), Gtk::PACK_SHRINK);
    pack_start(slider_, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*button("add", "+", "Increase", "custom-scale-increase", 1), Gtk::PACK_SHRINK);
    show_all_children();
    followWindowTheme(*this);
    restyle();
    refresh();
    controls_->load().detachLogged();
  }
  ~CustomScaleRow() override { controls_->dispose(); }

  void restyle() override {
    for (auto* icon : icons_) icon->setColor(paletteOf(*this).text);
  }

 private:
  void refresh() {
    showing_ = true;
    slider_.set_value(controls_->position());
    showing_ = false;
    slider_.get_accessible()->set_description(std::to_string(controls_->percent()) + "%");
  }

  std::unique_ptr<CustomScaleControls> controls_;
  Glib::RefPtr<Gtk::CssProvider> buttonCss_ = Gtk::CssProvider::create();
  std::vector<VqIcon*> icons_;
  Gtk::Scale slider_{Gtk::ORIENTATION_HORIZONTAL};
  bool showing_ = false;
};

}  // namespace

// ---- fitting the window to the remote display ----

// The screen holding the window's centre, and the window's frame.
std::optional<std::pair<ScreenInfo, Rect>> DisplayMenu::windowAndScreen() {
  auto& wh = host::WindowHost::instance();
  const auto frame = wh.frame(s().global.windowId());
  if (!frame) {
    debugPrint("Failed to get frame of window " + std::to_string(s().global.windowId()) + ", it may be hidden");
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

std::optional<Rect> DisplayMenu::adjustedFrame(bool forMenu) {
  auto ws = windowAndScreen();
  if (!ws) return std::nullopt;
  auto& wh = host::WindowHost::instance();
  AdjustInput in;
  in.forMenu = forMenu;
  in.wayland = toolbar_core::read("mainCurrentIsWayland", s().calls.mainCurrentIsWayland());
  // A scaled GNOME screen laid out in physical pixels reports its area in
  // those: the fit divides it by the scale.
  if (in.wayland) {
    in.gnomeMonitorLayoutMode =
        toolbar_core::read("mainGetCommonSync", s().calls.mainGetCommonSync("gnome-monitor-layout-mode"));
  }
  in.window.fullscreen = s().global.fullscreen().get();
  in.window.maximized = wh.is_maximized(s().global.windowId());
  in.windowMaximizedNow = in.window.maximized;
  in.windowFrame = ws->second;
  in.viewWidth = s().page.get_allocated_width();
  in.viewHeight = s().page.get_allocated_height();
  auto& canvas = s().ffi->canvasModel();
  in.displayWidth = canvas.getDisplayWidth();
  in.displayHeight = canvas.getDisplayHeight();
  in.scale = canvas.scale();
  return adjustor_.adjustedWindowFrame(in, ws->first);
}

// Only at the original scale with one session in the window.
bool DisplayMenu::windowCanBeAdjusted(const std::string& viewStyle) {
  if (viewStyle != kViewStyleOriginal) return false;
  if (auto* states = s().ffi->env().states) {
    auto* count = states->tryFind<std::int64_t>(shared_state::kRemoteCountTag);
    if (count && count->get() != 1) return false;
  }
  return adjustedFrame(true).has_value();
}

Task<void> DisplayMenu::doAdjustWindow() {
  std::weak_ptr<bool> alive = s().alive;
  auto& wh = host::WindowHost::instance();
  const auto id = s().global.windowId();
  const bool wasFullscreen = s().global.fullscreen().get();
  if (wasFullscreen) {
    s().global.setFullscreen(false);
    co_await sleepFor(Millis(700));
    if (alive.expired()) co_return;
  }
  if (wh.is_maximized(id)) {
    if (!wh.unmaximize(id)) co_return;
    s().global.setMaximized(false);
    co_await sleepFor(Millis(300));
    if (alive.expired()) co_return;
  }
  const auto frame = adjustedFrame(false);
  if (!frame) co_return;
  if (!wh.set_frame(id, host::Rect{frame->left, frame->top, frame->width(), frame->height()})) co_return;
  s().global.setMaximized(false);
}

Task<void> DisplayMenu::sleepFor(Millis d) {
  Completer<void> c;
  waitTimer_ = Timer(sched_, sched_.schedule(d, [c] { c.complete({}); }));
  return c.task();
}

// ---- the display menu ----

Task<void> DisplayMenu::open(Gtk::Button& from) { return openDisplayMenuAt(bar_.anchorOf(from)); }

// The display menu again at its place, showing what changed (the custom
// scale control after "Scale custom").
void DisplayMenu::reopenDisplayMenu(const MenuAnchor& anchor) {
  if (popup_) popup_->pop();
  openDisplayMenuAt(anchor).detachLogged();
}

Task<void> DisplayMenu::openDisplayMenuAt(MenuAnchor anchor) {
  // The button may be rebuilt while the core answers: its place is taken now.
  // The toolbar may go while any of the reads is out: nothing of it is
  // touched after that.
  std::weak_ptr<bool> alive = s().alive;
  auto vs = co_await s().calls.sessionGetViewStyle(s().sid);
  if (alive.expired()) co_return;
  auto ss = co_await s().calls.sessionGetScrollStyle(s().sid);
  if (alive.expired()) co_return;
  auto th = co_await s().calls.sessionGetEdgeScrollEdgeThickness(s().sid);
  if (alive.expired()) co_return;
  auto iq = co_await s().calls.sessionGetImageQuality(s().sid);
  if (alive.expired()) co_return;
  auto alt = co_await s().calls.sessionAlternativeCodecs(s().sid);
  if (alive.expired()) co_return;
  auto pref = co_await s().calls.sessionGetOption(s().sid, "codec-preference");
  if (alive.expired() || s().ffi->closed()) co_return;
  const auto text = [](const Result<std::optional<std::string>>& r) {
    return r.ok() && r.value() ? *r.value() : std::string();
  };
  const std::string group = text(vs);
  const bool desktop = s().ffi->connType() == ConnType::defaultConn;
  std::optional<MenuReport> report(std::in_place, "Display Settings");
  std::vector<std::shared_ptr<MenuEntryBase>> out;

  if (windowCanBeAdjusted(group)) {
    out.push_back(textEntry(s().tr, "Adjust Window", [this] { doAdjustWindow().detachLogged(); }));
    out.push_back(divider());
  }

  // View styles; "Scale custom" keeps the menu open and brings its scale
  // control into it.
  auto styles = toolbarViewStyle(
      group,
      [this, alive, anchor, group](const std::string& v) {
        auto setStyle = [](CoreApi& calls, std::shared_ptr<FFI> f, std::string sid, std::string value,
                           std::weak_ptr<bool> alive, std::function<void()> then) -> Task<void> {
          co_await calls.sessionSetViewStyle(sid, value);
          if (alive.expired() || f->closed()) co_return;
          co_await f->canvasModel().updateViewStyle();
          if (alive.expired() || f->closed()) co_return;
          if (then) then();
        };
        std::function<void()> then;
        if (v == kViewStyleCustom && group != kViewStyleCustom) then = [this, anchor] { reopenDisplayMenu(anchor); };
        setStyle(s().calls, s().ffi, s().sid, v, alive, std::move(then)).detachLogged();
      },
      &bar_.shortcuts());
  for (const auto& r : styles) out.push_back(radioEntry(s().tr, r));
  if (group != kViewStyleCustom) {
    out.push_back(divider());
  } else {
    out.push_back(customScaleEntry());
    out.push_back(divider());
  }

  // Scroll styles, while the picture may be larger than the view.
  const int thickness = th.ok() && th.value() ? *th.value() : 100;
  // An entry that leaves the menu open (edge scrolling chosen or left)
  // shows the menu again with the thickness slider come or gone.
  const std::string scrollNow = text(ss);
  const auto scroll = scrollStyleSection(
      group, scrollNow, thickness, s().ffi->canvasModel().imageOverflow().get(),
      [this, alive, anchor, scrollNow](const std::string& v) {
        auto run = [](CoreApi& calls, std::shared_ptr<FFI> f, std::string sid, std::string v,
                      std::weak_ptr<bool> alive, std::function<void()> then) -> Task<void> {
          co_await calls.sessionSetScrollStyle(sid, v);
          if (alive.expired() || f->closed()) co_return;
          co_await f->canvasModel().updateScrollStyle();
          if (alive.expired() || f->closed()) co_return;
          if (then) then();
        };
        std::function<void()> then;
        if (v == "scrolledge" || scrollNow == "scrolledge") then = [this, anchor] {
          if (popup_) reopenDisplayMenu(anchor);
        };
        run(s().calls, s().ffi, s().sid, v, alive, std::move(then)).detachLogged();
      });
  if (scroll.visible) {
    for (const auto& r : scroll.entries) out.push_back(radioEntry(s().tr, r));
    if (scroll.showThickness) out.push_back(edgeThicknessEntry(scroll.thickness));
    out.push_back(divider());
  }

  // Image quality; custom also opens its dialog.
  std::vector<std::shared_ptr<MenuEntryBase>> quality;
  for (const auto& r : imageQualityList(text(iq))) quality.push_back(radioEntry(s().tr, r));
  out.push_back(submenu(s().tr, "Image Quality", std::move(quality)));

  // Codec.
  const auto codecs = codecList(alt.ok() ? std::optional<std::string>(alt.value()) : std::nullopt, text(pref));
  if (!codecs.empty()) {
    std::vector<std::shared_ptr<MenuEntryBase>> list;
    for (const auto& r : codecs) list.push_back(radioEntry(s().tr, r));
    out.push_back(submenu(s().tr, "Codec", std::move(list)));
  }

  if (desktop) {
    if (auto res = resolutionEntries(); !res.empty()) out.push_back(submenu(s().tr, "Resolution", std::move(res)));
    if (auto vd = virtualDisplayMenu(); !vd.empty()) out.push_back(submenu(s().tr, "Virtual display", std::move(vd)));
    const auto cursor = cursorToggles(group);
    if (!cursor.empty()) {
      out.push_back(divider());
      addToggles(s().tr, out, cursor);
    }
  }
  out.push_back(divider());
  addToggles(s().tr, out, displayToggles());
  if (desktop) {
    const auto privacy = privacyEntries();
    if (privacy.size() == 1) {
      addToggles(s().tr, out, privacy);
    } else if (privacy.size() > 1) {
      out.push_back(divider());
      std::vector<std::shared_ptr<MenuEntryBase>> list;
      addToggles(s().tr, list, privacy);
      out.push_back(submenu(s().tr, "Privacy mode", std::move(list)));
    }
  }
  report.reset();
  if (!anchor.top || out.empty()) co_return;
  std::weak_ptr<bool> weak = s().alive;
  const int gen = ++popupGen_;
  withDismissStep(out, anchor.dismiss);
  popup_ = showMenu(*anchor.top, out, anchor.x, anchor.y, [this, weak, gen] {
    if (!weak.expired() && gen == popupGen_) popup_ = nullptr;
  });
}

// The custom scale: "Decrease", the slider (5 % to 1000 %, 100 % at its
// first third) and "Increase"; a change reaches the canvas after a pause.
std::shared_ptr<MenuEntryBase> DisplayMenu::customScaleEntry() {
  auto calls = std::make_shared<BridgeCoreApi>(s().platform);
  std::weak_ptr<FFI> weakFfi = s().ffi;
  std::weak_ptr<bool> alive = s().alive;
  const std::string sid = s().sid;
  return std::make_shared<MenuEntryWidget>([this, calls, weakFfi, alive, sid, tr = s().tr] {
    CustomScaleControls::Deps d;
    d.sched = &sched_;
    d.core = calls;
    d.sessionId = sid;
    d.updateViewStyle = [weakFfi]() -> Task<void> {
      auto f = weakFfi.lock();
      if (!f || f->closed()) return Task<void>::ready({});
      return f->canvasModel().updateViewStyle();
    };
    d.onScaleChanged = [this, alive](int p) {
      if (!alive.expired()) customScalePercent_ = p;
    };
    return Gtk::make_managed<CustomScaleRow>(std::move(d), tr);
  });
}

std::vector<TRadioMenu> DisplayMenu::imageQualityList(const std::string& group) {
  return toolbarImageQuality(
      group,
      [this](const std::string& v) {
        auto run = [](CoreApi& calls, std::string sid, std::string v) -> Task<void> {
          coreAnswer({"Toolbar", "sessionSetImageQuality"}, co_await calls.sessionSetImageQuality(sid, v));
        };
        run(s().calls, s().sid, v).detachLogged();
      },
      [this] { customImageQualityDialog(bar_.dialogEnv(), s().peerId).detachLogged(); }, &bar_.shortcuts());
}

std::vector<TRadioMenu> DisplayMenu::codecList(const std::optional<std::string>& alternatives, const std::string& preference) {
  return toolbarCodec(alternatives ? parseAlternativeCodecs(*alternatives) : std::nullopt, preference,
                      s().ffi->qualityMonitorModel().data().codecFormat.value_or(""),
                      [this](const std::string& v) { setCodecPreference(s().core(), v); },
                      &bar_.shortcuts());
}

// The edge-scroll thickness: 20 to 150 px in steps of one.
std::shared_ptr<MenuEntryBase> DisplayMenu::edgeThicknessEntry(int value) {
  std::weak_ptr<bool> alive = s().alive;
  return std::make_shared<MenuEntryWidget>([this, value, alive] {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* scale = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
    scale->set_name("edge-thickness");
    scale->get_accessible()->set_name(s().tr("ScrollEdge"));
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
      auto run = [](CoreApi& calls, std::shared_ptr<FFI> f, std::string sid, int n) -> Task<void> {
        co_await calls.sessionSetEdgeScrollEdgeThickness(sid, n);
        if (f->closed()) co_return;
        co_await f->canvasModel().initializeEdgeScrollEdgeThickness();
      };
      run(s().calls, s().ffi, s().sid, n).detachLogged();
    });
    row->set_margin_start(8);
    row->set_margin_end(8);
    row->pack_start(*scale, Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*shown, Gtk::PACK_SHRINK);
    return row;
  });
}

std::vector<TToggleMenu> DisplayMenu::cursorToggles(const std::string& viewStyle) {
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  auto* states = s().ffi->env().states;
  const auto state = [&](const auto& holder) { return states ? holder.tryFind(*states, s().peerId) : nullptr; };
  CursorFacts f;
  f.platform = pi.platform;
  f.version = pi.version;
  if (auto d = pi.tryGetDisplayIfNotAllDisplay()) f.cursorEmbedded = d->cursorEmbedded;
  f.waylandPeer = pi.isWayland();
  f.currentDisplay = pi.currentDisplay;
  f.displayCount = pi.displays.get().size();
  f.multiUiSession = toolbar_core::read("sessionIsMultiUiSession", s().calls.sessionIsMultiUiSession(s().sid));
  f.viewOnly = fm.viewOnly();
  f.viewStyle = viewStyle;
  if (auto* o = state(shared_state::ShowRemoteCursorState)) f.showRemoteCursor = o->get();
  if (auto* o = state(shared_state::ShowRemoteCursorLockState)) f.showRemoteCursorLock = o->get();
  if (auto* o = state(shared_state::ZoomCursorOption)) f.zoomCursor = o->get();
  CursorActions a;
  const auto setter = [this](const auto& holder) {
    return [this, &holder](bool v) {
      if (auto* states = s().ffi->env().states) {
        if (auto* o = holder.tryFind(*states, s().peerId)) o->set(v);
      }
    };
  };
  a.setShowRemoteCursor = setter(shared_state::ShowRemoteCursorState);
  a.setLock = setter(shared_state::ShowRemoteCursorLockState);
  a.setZoomCursor = setter(shared_state::ZoomCursorOption);
  return toolbarCursor(f, a, s().core(), &bar_.shortcuts());
}

std::string DisplayMenu::privacyState() {
  if (auto* states = s().ffi->env().states) {
    if (auto* o = shared_state::PrivacyModeState.tryFind(*states, s().peerId)) return o->get();
  }
  return "";
}

void DisplayMenu::showSwitchToFirstDisplay() {
  MsgBox b;
  b.sessionId = s().sid;
  b.type = "custom-nook-nocancel-hasclose";
  b.title = "info";
  b.text = "Please switch to Display 1 first";
  s().ffi->ui().showMsgBox(b);
}

PrivacyFacts DisplayMenu::privacyFacts(std::string state) {
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  PrivacyFacts f;
  f.permissions = fm.permissions();
  f.viewOnly = fm.viewOnly();
  f.state = std::move(state);
  f.impls = privacyImplsOf(pi.platformAdditions);
  f.platform = pi.platform;
  f.version = pi.version;
  f.currentDisplay = pi.currentDisplay;
  f.multiUiSession = toolbar_core::read("sessionIsMultiUiSession", s().calls.sessionIsMultiUiSession(s().sid));
  return f;
}

void DisplayMenu::privacyShortcut(const std::string& tipKey) {
  auto& fm = s().ffi->ffiModel();
  PrivacyShortcutFacts f;
  static_cast<PrivacyFacts&>(f) = privacyFacts(privacyState());
  f.desktop = s().ffi->connType() == ConnType::defaultConn;
  f.keyboardPerm = fm.keyboard();
  f.peerHasPrivacyMode = fm.pi().features.privacyMode;
  const auto step = privacyShortcutStep(tipKey, f);
  switch (step.kind) {
    case PrivacyShortcutStep::Kind::nothing:
      return;
    case PrivacyShortcutStep::Kind::refuse:
      showSwitchToFirstDisplay();
      return;
    case PrivacyShortcutStep::Kind::toggle:
      break;
  }
  setTogglePrivacyModeTime(sched_.monotonic_ms());
  if (step.sessionOption) {
    toolbar_core::fire("sessionToggleOption", s().calls.sessionToggleOption(s().sid, "privacy-mode"));
  } else {
    toolbar_core::fire("sessionTogglePrivacyMode", s().calls.sessionTogglePrivacyMode(s().sid, step.key, step.on));
  }
}

void DisplayMenu::plugOutAllShortcut() {
  const VirtualDisplayFacts vd = virtualDisplayFacts();
  PlugOutAllFacts f;
  f.desktop = s().ffi->connType() == ConnType::defaultConn;
  f.virtualDisplayMenu = showVirtualDisplayMenu(vd);
  f.privacyOn = !privacyState().empty();
  f.iddImpl = vd.iddImpl;
  f.amyuniCount = vd.amyuniCount;
  if (!plugOutAllAllowed(f)) return;
  toolbar_core::fire("sessionToggleVirtualDisplay", s().calls.sessionToggleVirtualDisplay(s().sid, -1, false));
}

std::vector<TToggleMenu> DisplayMenu::privacyEntries() {
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  const std::string state = privacyState();
  if (!(pi.features.privacyMode || !state.empty()) || !(fm.keyboard() || !state.empty())) return {};
  const PrivacyFacts f = privacyFacts(state);
  PrivacyActions a;
  a.refused = [this] { showSwitchToFirstDisplay(); };
  a.markToggleTime = [this] { setTogglePrivacyModeTime(sched_.monotonic_ms()); };
  return toolbarPrivacyMode(f, a, s().core());
}

// The virtual displays of a Windows peer; disabled while privacy mode is
// on, and enabled again as soon as it goes off.
VirtualDisplayFacts DisplayMenu::virtualDisplayFacts() {
  const auto& pi = s().ffi->ffiModel().pi();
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
  return f;
}

std::vector<std::shared_ptr<MenuEntryBase>> DisplayMenu::virtualDisplayMenu() {
  const VirtualDisplayFacts f = virtualDisplayFacts();
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  // Privacy mode is followed live below.
  const auto list = virtualDisplayEntries(f);
  if (list.empty()) return out;
  auto free = std::make_shared<Observable<bool>>(privacyState().empty());
  privacySub_ = Subscription();
  if (auto* states = s().ffi->env().states) {
    if (auto* o = shared_state::PrivacyModeState.tryFind(*states, s().peerId)) {
      privacySub_ = o->listen([free](const std::string& v) { free->set(v.empty()); });
    }
  }
  const auto plug = [this](std::int32_t index, bool on) {
    toolbar_core::fire("sessionToggleVirtualDisplay", s().calls.sessionToggleVirtualDisplay(s().sid, index, on));
  };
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
        out.push_back(gate(toggleEntry(s().tr, t), e.enabled));
        break;
      }
      case K::divider:
        out.push_back(divider());
        break;
      case K::plugOutAll:
        out.push_back(gate(textEntry(s().tr, e.label, [plug, i = e.index, on = e.on] { plug(i, on); }), e.enabled));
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

std::vector<TToggleMenu> DisplayMenu::displayToggles() {
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  DisplayToggleFacts f;
  f.desktop = s().ffi->connType() == ConnType::defaultConn;
  f.keyboard = fm.keyboard();
  f.viewOnly = fm.viewOnly();
  f.permissions = fm.permissions();
  f.platform = pi.platform;
  f.version = pi.version;
  // Files copied and pasted need a file clipboard on both sides: this
  // machine's core says whether it has one, the peer's login told its own.
  f.localFileClipboard = toolbar_core::read("mainHasFileClipboard", s().calls.mainHasFileClipboard());
  if (const auto it = pi.platformAdditions.find("has_file_clipboard");
      it != pi.platformAdditions.end() && it->is_boolean()) {
    f.peerHasFileClipboard = it->get<bool>();
  }
  f.codecFormat = s().ffi->qualityMonitorModel().data().codecFormat.value_or("");
  f.multiUiSession = pi.isSupportMultiUiSession;
  f.displayCount = pi.displays.get().size();
  f.showMonitorsToolbar =
      toolbar_core::read("mainGetUserDefaultOption", s().calls.mainGetUserDefaultOption("show_monitors_toolbar")) == "Y";
  f.privacyAllowsDisplaySwitch = bar_.privacyAllowsDisplaySwitch();
  f.displaysAsIndividualWindows = bar_.displaysAsIndividualWindows();
  f.localScreens = host::screens().size();
  if (auto* core = s().ffi->env().core) {
    auto v = core->sessionGetUseAllMyDisplaysForTheRemoteSession(s().sid);
    f.useAllMyDisplays = v && *v && **v == "Y";
  }
  DisplayToggleActions a;
  a.checkQualityMonitor = [ffi = s().ffi, sid = s().sid] {
    if (ffi->closed()) return;
    ffi->qualityMonitorModel().checkShowQualityMonitor(sid).then([](const Status& r) {
      coreAnswer({"Toolbar", "checkShowQualityMonitor"}, r);
    });
  };
  return toolbarDisplayToggle(f, a, s().core(), &bar_.shortcuts());
}

std::vector<std::shared_ptr<MenuEntryBase>> DisplayMenu::resolutionEntries() {
  if (s().ffi->connType() != ConnType::defaultConn) return {};
  auto& fm = s().ffi->ffiModel();
  const auto& pi = fm.pi();
  ResolutionFacts f;
  f.keyboard = fm.keyboard();
  f.currentDisplay = pi.currentDisplay;
  f.display = pi.tryGetDisplayIfNotAllDisplay();
  // The display's own pixels: a Linux peer's session rectangle is scaled.
  f.rect = pi.getDisplayRect(pi.currentDisplay);
  f.scale = pi.scaleOfDisplay(pi.currentDisplay);
  f.supported = pi.resolutions;
  f.remembered = s().global.getLastResolutionGroupValue(s().peerId, static_cast<int>(pi.currentDisplay));
  // A Wayland desktop keeps its screens from the core: the local size is
  // that of the screen holding this window.
  const bool wayland = toolbar_core::read("mainCurrentIsWayland", s().calls.mainCurrentIsWayland());
  if (wayland) {
    if (const auto ws = windowAndScreen()) {
      f.local = Resolution{static_cast<std::int64_t>(ws->first.frame.width()),
                           static_cast<std::int64_t>(ws->first.frame.height())};
    } else {
      debugPrint("Failed to get local resolution on Wayland: no screen holds the window");
    }
  }
  const std::string main =
      wayland ? std::string() : toolbar_core::read("mainGetMainDisplay", s().calls.mainGetMainDisplay());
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
    s().global.setLastResolutionGroupValue(s().peerId, static_cast<int>(f.currentDisplay), value);
    if (auto r = resolutionRequest(f, value, customW, customH)) changeResolution(f.currentDisplay, *r).detachLogged();
  };
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  if (menu->showOriginal && menu->original) {
    const auto o = *menu->original;
    out.push_back(textEntry(s().tr, s().tr("resolution_original_tip") + " " + std::to_string(o.width) + "x" + std::to_string(o.height),
                            [request, o] { request(std::to_string(o.width) + "x" + std::to_string(o.height)); }));
  }
  if (menu->showFitLocal) {
    if (auto best = bestFitResolution(f)) {
      const auto b = *best;
      out.push_back(textEntry(s().tr, s().tr("resolution_fit_local_tip") + " " + std::to_string(menu->fitLocal.width) + "x" +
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
      customResolutionDialog(bar_.dialogEnv(), static_cast<int>(now.width), static_cast<int>(now.height),
                             [request](const std::string& w, const std::string& h) { request("custom", w, h); });
    };
    out.push_back(radioEntry(s().tr, r));
  }
  if (menu->divider && !out.empty()) out.push_back(divider());
  for (const auto& size : menu->supported) {
    TRadioMenu r;
    r.label = size;
    r.value = size;
    r.groupValue = menu->groupValue;
    r.onChanged = [request](const std::string& v) { request(v); };
    out.push_back(radioEntry(s().tr, r));
  }
  return out;
}

// Asks the peer for the size; three seconds later, when the display took
// it, the window is fitted to it (unless full screen or maximised).
Task<void> DisplayMenu::changeResolution(std::int64_t display, Resolution want) {
  std::weak_ptr<bool> alive = s().alive;
  co_await s().calls.sessionChangeResolution(s().sid, static_cast<std::int32_t>(display),
                                          static_cast<std::int32_t>(want.width),
                                          static_cast<std::int32_t>(want.height));
  if (alive.expired()) co_return;
  fitTimer_ = Timer(sched_, sched_.schedule(Millis(3000), [this, want] { fitAfterResolution(want).detachLogged(); }));
}

Task<void> DisplayMenu::fitAfterResolution(Resolution want) {
  std::weak_ptr<bool> alive = s().alive;
  const auto& pi = s().ffi->ffiModel().pi();
  const auto rect = pi.getDisplayRect(pi.currentDisplay);
  if (!rect || static_cast<std::int64_t>(rect->width()) != want.width ||
      static_cast<std::int64_t>(rect->height()) != want.height) {
    co_return;
  }
  auto vs = co_await s().calls.sessionGetViewStyle(s().sid);
  if (alive.expired() || s().ffi->closed()) co_return;
  if (!windowCanBeAdjusted(vs && *vs ? **vs : std::string())) co_return;
  if (s().global.fullscreen().get() || host::WindowHost::instance().is_maximized(s().global.windowId())) co_return;
  co_await doAdjustWindow();
}

}  // namespace app::desktop::toolbar
