#include "widgets/toolbar/remote_toolbar.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "widgets/material_mod_popup_menu.h"
#include "widgets/draggable_overlay.h"
#include "widgets/gdk_key_event.h"
#include "widgets/popup_menu.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "widgets/remote_toolbar_parts.h"
#include "widgets/toolbar/chat_menu.h"
#include "widgets/toolbar/control_menu.h"
#include "widgets/toolbar/display_menu.h"
#include "widgets/toolbar/keyboard_menu.h"
#include "widgets/toolbar/menu_entries.h"
#include "widgets/toolbar/voice_call_menu.h"
#include "widgets/toast.h"
#include "widgets/toolbar_page.h"
#include "widgets/session_dialogs.h"
#include "widgets/wayland_keyboard_dialog.h"
#include "models/wayland_keyboard_prompt.h"
#include "host/services.h"
#include "host/window_host.h"
#include "models/bridge_call.h"
#include "models/input_model.h"
#include "models/local_shortcut_dispatcher.h"
#include "models/model_overlay.h"
#include "models/core_api_bridge.h"
#include "models/toolbar_core.h"
#include "models/toolbar_custom_scale.h"
#include "models/toolbar_docking.h"
#include "models/toolbar_entries.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"
#include "models/toolbar_screen_adjustor.h"
#include "models/toolbar_state.h"
#include "models/session_toolbar_shortcuts.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

namespace {

using namespace models;
using namespace toolbar;

class RemoteToolbar : public Gtk::Box, public ToolbarMenuHost {
 public:
  RemoteToolbar(ToolbarPage& page, PlatformFFI& platform, Scheduler& sched, StateGlobal& global,
                std::function<void()> closeTab, std::function<OverlayDialogManager*()> dialogs,
                std::weak_ptr<DesktopTabController> tabs, std::function<utils::NorValisMultiWindowManager*()> windows)
      : tabs_(std::move(tabs)),
        page_(page),
        overlay_(page.overlay()),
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
    chatMenu_.loadPosition(sched_);
    mobilePosition_.load(calls_, sched_);
    mobileVisible_ =
        toolbar_core::read("getLocalUiOption", calls_.getLocalUiOption(kShowMobileActionsOption)) != "N";

    overlay_.add_overlay(preview_);
    overlay_.set_overlay_pass_through(preview_, true);
    preview_.set_no_show_all(true);
    placeConn_ = overlay_.signal_get_child_position().connect(sigc::mem_fun(*this, &RemoteToolbar::place), false);
    signal_size_allocate().connect([this](Gtk::Allocation& a) {
      if (!docking_->dragging.get()) docking_->measuredSize.set(ToolbarSize{double(a.get_width()), double(a.get_height())});
    });

    // Tab into the page reaches the toolbar before the remote view, on any
    // edge: once in the view every key, Tab too, belongs to the peer.
    focusConn_ = overlay_.signal_focus().connect(
        [this](Gtk::DirectionType dir) {
          if (dir != Gtk::DIR_TAB_FORWARD || overlay_.get_focus_child() || !get_visible()) return false;
          return child_focus(dir);
        },
        false);

    // The pointer over the remote view restarts the automatic collapse.
    auto& image = page_.remoteView();
    viewConns_.push_back(image.signal_enter_notify_event().connect(
        [this](GdkEventCrossing* e) {
          if (e->detail != GDK_NOTIFY_INFERIOR) autoHide_->pointerInView(true);
          return false;
        },
        false));
    viewConns_.push_back(image.signal_leave_notify_event().connect(
        [this](GdkEventCrossing* e) {
          if (e->detail != GDK_NOTIFY_INFERIOR) autoHide_->pointerInView(false);
          return false;
        },
        false));
    listenToKeys();

    const auto later = [this] { scheduleRebuild(); };
    const auto relayout = [this] { overlay_.queue_resize(); };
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
      overlay_.queue_resize();
    }));
    subs_.push_back(docking_->previewEdge.listen([relayout](const auto&) { relayout(); }));
    subs_.push_back(docking_->previewFraction.listen([relayout](const auto&) { relayout(); }));
    if (ffi_) {
      auto& pi = ffi_->ffiModel().pi();
      // A toolbar waiting for the peer's information becomes ready then.
      subs_.push_back(pi.isSet.listen([this](const bool& set) {
        if (set) docking_->sync(false).detachLogged();
        scheduleRebuild();
      }));
      subs_.push_back(pi.displaysCount.listen([later](const std::int64_t&) { later(); }));
      // The mobile peer's action bar shows once the first picture is in.
      subs_.push_back(pi.isSet.listen([this](const bool&) { updateMobileBar(); }));
      subs_.push_back(ffi_->ffiModel().waitForFirstImage.listen([this](const bool&) { updateMobileBar(); }));
      subs_.push_back(ffi_->canvasModel().addListener([this] { updateMobileBar(); }));
      // The recording button follows the recording and the peer's permission.
      subs_.push_back(ffi_->recordingModel().addListener(later));
      subs_.push_back(ffi_->ffiModel().addListener(later));
      if (auto* states = ffi_->env().states) {
        if (auto* cur = shared_state::CurrentDisplayState.tryFind(*states, peerId_)) {
          subs_.push_back(cur->listen([later](const std::int64_t&) { later(); }));
        }
        // The display switches follow privacy mode turned on or off.
        if (auto* privacy = shared_state::PrivacyModeState.tryFind(*states, peerId_)) {
          subs_.push_back(privacy->listen([later](const std::string&) { later(); }));
        }
      }
    }
    subs_.push_back(global_.fullscreen().listen([later](const bool&) { later(); }));
    // A desktop session's pointer locked in relative mouse mode leaves no
    // way to the toolbar: it goes until the mode ends (a camera keeps it).
    if (!isCamera()) subs_.push_back(page_.input().relativeMouseMode().listen([later](const bool&) { later(); }));
    // The buttons' names and tooltips in the window's language after a change.
    subs_.push_back(global_.textsRevision().listen([this, later](const std::uint64_t&) {
      later();
      chatMenu_.retranslate();
    }));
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
        if (!chatMenu_.isOpen()) chatMenu_.toggle(std::nullopt);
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
    startTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this, force] { start(force).detachLogged(); }));
    rebuild();
    updateMobileBar();
    registerSessionShortcuts();
    if (auto* m = page_.shortcuts()) registerToolbarShortcuts(*m, shortcutsUsable(), shortcutBuilders());
  }

  ~RemoteToolbar() override {
    toolbarStates().erase(&page_);
    subs_.clear();
    chatMenu_.close();
    mobileBar_.reset();
    forgetToolbarSession(sid_);
    docking_->dispose();
    placeConn_.disconnect();
    focusConn_.disconnect();
    for (auto& c : viewConns_) c.disconnect();
    subs_.clear();
  }

  std::shared_ptr<ToolbarState> toolbarState() const { return state_; }

  const ToolbarSession& session() const override { return session_; }
  Gtk::Widget& barWidget() override { return *this; }
  ToolbarEdge edge() const override { return docking_->edge.get(); }
  utils::NorValisMultiWindowManager* windows() override { return windows_ ? windows_() : nullptr; }
  std::function<void()> closeTab() const override { return closeTab_; }
  ShortcutModelActions& shortcuts() override { return shortcuts_; }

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

  bool isCamera() const { return ffi_ && ffi_->connType() == ConnType::viewCamera; }

  ToolbarSize pageSize() const { return {double(overlay_.get_allocated_width()), double(overlay_.get_allocated_height())}; }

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
    // A button pressed from the keyboard (the pin, Hide toolbar) rebuilds
    // the toolbar: the focus comes back to the button at its place.
    const int focusedAt = focusedButtonIndex();
    for (auto* c : get_children()) remove(*c);
    if (!state_->initialized.get() || !docking_->dockingReady.get() || state_->hide.get() ||
        (!isCamera() && page_.input().relativeMouseMode().get())) {
      hide();
      // The keyboard of a toolbar going away goes back to the remote view.
      if (focusedAt >= 0) page_.remoteView().grab_focus();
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
    const int focusAt = std::exchange(focusOnBuild_, false) ? 0 : focusedAt;
    if (focusAt >= 0) {
      const auto buttons = focusableButtons();
      if (!buttons.empty()) buttons[std::min<std::size_t>(focusAt, buttons.size() - 1)]->grab_focus();
    }
    overlay_.queue_resize();
    if (!collapsed) autoHide_->trigger();
  }

  // The toolbar's buttons in their order, strip and handle.
  std::vector<Gtk::Widget*> focusableButtons() {
    std::vector<Gtk::Widget*> out;
    std::function<void(Gtk::Widget&)> visit = [&](Gtk::Widget& w) {
      if (dynamic_cast<Gtk::Button*>(&w) && w.get_can_focus()) {
        out.push_back(&w);
      } else if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
        for (auto* child : c->get_children()) visit(*child);
      }
    };
    for (auto* c : get_children()) visit(*c);
    return out;
  }
  int focusedButtonIndex() {
    const auto buttons = focusableButtons();
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i]->is_focus()) return static_cast<int>(i);
    return -1;
  }

  Gtk::Button* toolbarButton(const std::string& text, const std::string& tooltip, const char* cls,
                             std::function<void(Gtk::Button&)> onPress) {
    return styledButton(*Gtk::make_managed<Gtk::Button>(text), tooltip, cls, std::move(onPress));
  }
  Gtk::Button* styledButton(Gtk::Button& button, const std::string& tooltip, const char* cls,
                            std::function<void(Gtk::Button&)> onPress) {
    auto* b = &button;
    b->get_style_context()->add_class("nv-tb");
    if (cls) b->get_style_context()->add_class(cls);
    b->set_size_request(kToolbarButton, kToolbarButton);
    if (!tooltip.empty()) {
      b->set_tooltip_text(tr_(tooltip));
      b->get_accessible()->set_name(tr_(tooltip));
    }
    b->set_relief(Gtk::RELIEF_NONE);
    keyboardReachable(*b);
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
    // A keyboard user hears the keys that show (its way in from the remote
    // view) and pin the toolbar.
    std::string keys;
    for (const auto& [action, key] :
         {std::pair{"toggle_toolbar", "Toggle toolbar"}, std::pair{"pin_toolbar", "Pin Toolbar"}}) {
      if (auto combo = shortcutDisplay_.formatFor(action))
        keys += (keys.empty() ? "" : ", ") + tr_(key) + " (" + *combo + ")";
    }
    if (!keys.empty()) frame->get_accessible()->set_name(keys);
    const bool pinned = state_->pin();
    // An on/off button: a screen reader hears whether the toolbar is pinned.
    auto* toggle = Gtk::make_managed<Gtk::ToggleButton>(pinned ? "\u25C6" : "\u25C7");
    toggle->set_active(pinned);
    auto* pin = styledButton(*toggle, pinned ? "Unpin Toolbar" : "Pin Toolbar", pinned ? "active" : nullptr,
                             [this](Gtk::Button&) { state_->switchPin(); });
    if (auto combo = shortcutDisplay_.formatFor("pin_toolbar")) {
      const std::string named = tr_(pinned ? "Unpin Toolbar" : "Pin Toolbar") + " (" + *combo + ")";
      pin->set_tooltip_text(named);
      pin->get_accessible()->set_name(named);
    }
    row->pack_start(*pin, Gtk::PACK_SHRINK);
    const auto& pi = ffi_->ffiModel().pi();
    const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
    const bool pickMonitor = total > 1 && privacyAllowsDisplaySwitch();
    if (pickMonitor && localOption("allow-monitor-switch-main-toolbar") == "Y") {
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
      const std::string monitorsToolbar =
          toolbar_core::read("mainGetUserDefaultOption", calls_.mainGetUserDefaultOption("show_monitors_toolbar"));
      if (monitorsToolbar == "Y") {
        row->pack_start(*monitorRow(horizontal, true), Gtk::PACK_SHRINK);
      } else {
        auto* b = toolbarButton("", "Select Monitor", nullptr,
                                [this](Gtk::Button& b) {
                                  MenuReport report("Select Monitor options");
                                  const Anchor a = anchorOf(b);
                                  if (!a.top) return;
                                  std::weak_ptr<bool> weak = alive_;
                                  auto entries = monitorEntries();
                                  withDismissStep(entries, a.dismiss);
                                  monitorMenu_ = showMenu(*a.top, entries, a.x, a.y, [this, weak] {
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
                                     openMenu(b, controlMenu_.entries());
                                   }),
                    Gtk::PACK_SHRINK);
    row->pack_start(*toolbarButton("\u25A3", "Display Settings", nullptr,
                                   [this](Gtk::Button& b) { displayMenu_.open(b).detachLogged(); }),
                    Gtk::PACK_SHRINK);
    if (ffi_->connType() == ConnType::defaultConn && ffi_->ffiModel().keyboard()) {
      row->pack_start(*toolbarButton("\u2328", "Keyboard Settings", nullptr,
                                     [this](Gtk::Button& b) { keyboardMenu_.open(b).detachLogged(); }),
                      Gtk::PACK_SHRINK);
    }
    row->pack_start(*toolbarButton("\u2709", "Chat", nullptr, [this](Gtk::Button& b) {
                                     MenuReport report("Chat");
                                     openMenu(b, chatMenu_.entries(b));
                                   }),
                    Gtk::PACK_SHRINK);
    switch (voiceCallStatus(sid_).get()) {
      case VoiceCallStatus::waitingForResponse:
        row->pack_start(*toolbarButton("\u260E", "Waiting", "danger",
                                       [this](Gtk::Button&) {
                                         toolbar_core::fire("sessionCloseVoiceCall", calls_.sessionCloseVoiceCall(sid_));
                                       }),
                        Gtk::PACK_SHRINK);
        break;
      case VoiceCallStatus::connected:
        row->pack_start(*toolbarButton("\u260E", "Voice call", "active",
                                       [this](Gtk::Button& b) { voiceCallMenu_.open(b).detachLogged(); }),
                        Gtk::PACK_SHRINK);
        break;
      default:
        break;
    }
    if (auto* rec = recordButton()) row->pack_start(*rec, Gtk::PACK_SHRINK);
    // The end-of-session note comes first and may keep the session open.
    row->pack_start(*toolbarButton("\u2715", "Close", "danger", [this](Gtk::Button&) {
      if (!ffi_ || ffi_->closed()) {
        if (closeTab_) closeTab_();
        return;
      }
      ffi_->ui().showConnEndNote("", "", "").then(
          [weak = std::weak_ptr<bool>(alive_), close = closeTab_](const Result<bool>& keep) {
            if (!weak.expired() && !(keep && *keep) && close) close();
          });
    }),
                    Gtk::PACK_SHRINK);
    return frame;
  }

  // Starts or stops the session's recording; red while it records. The
  // user may hide it; without the peer's permission it only stays to let a
  // running recording be stopped.
  Gtk::Button* recordButton() {
    if (localOption("hide-recording-button") == "Y") return nullptr;
    const bool recording = ffi_->recordingModel().start();
    const auto& perms = ffi_->ffiModel().permissions();
    const auto permitted = perms.find("recording");
    if (!recording && permitted != perms.end() && !permitted->second) return nullptr;
    auto* b = toolbarButton("\u25CF", recording ? "Stop session recording" : "Start session recording",
                            recording ? "danger" : nullptr, [this](Gtk::Button&) {
                              toolbar_core::fire("RecordingModel.toggle", ffi_->recordingModel().toggle());
                            });
    b->set_name("record-session");
    return b;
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
    handleButton(arrows[static_cast<int>(edge)][collapsed ? 1 : 0], collapsed ? "Show Toolbar" : "Hide Toolbar",
                 [this] { state_->switchCollapse(sid_); });
    return box;
  }

  ToolbarPoint pagePoint(double rootX, double rootY) {
    int ox = 0, oy = 0;
    if (auto w = overlay_.get_window()) w->get_origin(ox, oy);
    if (!overlay_.get_has_window()) {
      auto a = overlay_.get_allocation();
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

  bool privacyAllowsDisplaySwitch() override {
    const std::string privacy = displayMenu_.privacyState();
    const auto& pi = ffi_->ffiModel().pi();
    return privacy.empty() || allowDisplaySwitchInPrivacyMode(pi.platform, pi.version, privacy);
  }

  bool displaysAsIndividualWindows() override {
    return toolbar_core::text("sessionGetDisplaysAsIndividualWindows",
                              calls_.sessionGetDisplaysAsIndividualWindows(sid_)) == "Y";
  }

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
        openMonitorInTheSameTab(display, *ffi_, true, updateCursorPos).detachLogged();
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
    m->call(WindowType::Main, "open_monitor_session", Json(arg.dump())).detachLogged();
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
      t.onChanged = [this](bool v) {
        toolbar_core::fire("sessionSetDisplaysAsIndividualWindows",
                           calls_.sessionSetDisplaysAsIndividualWindows(sid_, v ? "Y" : "N"));
      };
      out.push_back(toggleEntry(tr_, t));
    }
    return out;
  }

  // ---- menus ----

  // Where a button's menu opens: below it on the top edge, beside it on the
  // side edges, over it on the bottom edge (pushed inside the screen).
  using Anchor = MenuAnchor;
  Anchor anchorOf(Gtk::Widget& from) override {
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

  void openMenu(Gtk::Widget& from, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
    openMenuAt(anchorOf(from), std::move(entries));
  }

  void toast(const std::string& text, bool error) { showToast(overlay_, text, 3000, error); }

  ToolbarDialogEnv dialogEnv() override {
    ToolbarDialogEnv e;
    e.dialogs = dialogs_ ? dialogs_() : nullptr;
    e.sched = &sched_;
    e.platform = &platform_;
    e.ffi = ffi_;
    e.toastAnchor = &overlay_;
    return e;
  }

  // Shows a toggle entry for each of `list`.
  void addToggles(std::vector<std::shared_ptr<MenuEntryBase>>& out, const std::vector<TToggleMenu>& list) {
    toolbar::addToggles(tr_, out, list);
  }
  std::shared_ptr<MenuEntryBase> submenu(const std::string& title, std::vector<std::shared_ptr<MenuEntryBase>> entries) {
    return toolbar::submenu(tr_, title, std::move(entries));
  }

  // ---- the mobile peer's action bar ----

  void setMobileActionsVisible(bool visible) {
    toolbar_core::fire(std::string("setLocalUiOption ") + kShowMobileActionsOption,
                       calls_.setLocalUiOption(kShowMobileActionsOption, visible ? "Y" : "N"));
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
    const double w = overlay_.get_allocated_width(), h = overlay_.get_allocated_height();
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
      input->mobileBack(f && mobileBackIsRightButton(f->ffiModel().pi().version));
    };
    a.home = [input] { input->mobileHome(); };
    a.recent = [input] { input->mobileApps(); };
    std::weak_ptr<bool> alive = alive_;
    a.hide = [this, alive] {
      // After the bar's own click: the bar goes with it.
      Glib::signal_idle().connect_once([this, alive] {
        if (!alive.expired()) setMobileActionsVisible(false);
      });
    };
    mobileBar_ = std::make_unique<DraggableMobileActions>(overlay_, mobilePosition_, scale, std::move(a));
  }

  // ---- the session's shortcuts that act on its window ----

  // The tab, toolbar, chat, call, privacy and virtual-display shortcuts: they
  // act on what this toolbar holds. Each handler finds the toolbar gone (a
  // session page outliving it) and then does nothing.
  void registerSessionShortcuts() {
    std::weak_ptr<bool> alive = alive_;
    const auto add = [this, alive](const std::string& id, std::function<void()> body) {
      shortcuts_.registerAction(id, [alive, body] {
        if (!alive.expired()) body();
      });
    };
    if (!tabs_.expired()) {
      add("switch_tab_next", [this] { switchTab(+1); });
      add("switch_tab_prev", [this] { switchTab(-1); });
    }
    // The keyboard's way into the toolbar (Tab in the remote view goes to
    // the peer): the toolbar this key shows takes the keyboard on its first
    // button; Tab goes on through it back to the remote view. (Pinning leaves
    // the keyboard in the view, where the session's other keys work.)
    add("toggle_toolbar", [this] {
      focusOnBuild_ = state_->hide.get();
      state_->switchHide(sid_);
    });
    add("pin_toolbar", [this] { state_->switchPin(); });
    add("toggle_chat", [this] { chatMenu_.toggle(std::nullopt); });
    add("toggle_voice_call", [this] {
      const auto status = voiceCallStatus(sid_).get();
      if (status == VoiceCallStatus::connected || status == VoiceCallStatus::waitingForResponse) {
        toolbar_core::fire("sessionCloseVoiceCall", calls_.sessionCloseVoiceCall(sid_));
      } else {
        toolbar_core::fire("sessionRequestVoiceCall", calls_.sessionRequestVoiceCall(sid_));
      }
    });
    add("plug_out_all_virtual_displays", [this] { displayMenu_.plugOutAllShortcut(); });
    add("privacy_mode_1", [this] { displayMenu_.privacyShortcut("privacy_mode_impl_mag_tip"); });
    add("privacy_mode_2", [this] { displayMenu_.privacyShortcut("privacy_mode_impl_virtual_display_tip"); });
  }

  // Keys that reach the toolbar (it has the keyboard) before GTK moves the
  // focus with them: the session's shortcuts still work here, Escape gives
  // the keyboard back to the remote view.
  void listenToKeys() {
    signal_key_press_event().connect(sigc::mem_fun(*this, &RemoteToolbar::onKey), false);
    signal_key_release_event().connect(sigc::mem_fun(*this, &RemoteToolbar::onKey), false);
    // A shortcut's key pressed in the toolbar that took the keyboard to the
    // view comes up there: its next press in the toolbar runs it again.
    viewConns_.push_back(page_.remoteView().signal_focus_in_event().connect(
        [this](GdkEventFocus*) {
          shortcutKeysDown_.clear();
          return false;
        },
        false));
  }

  // A key while the keyboard is in the toolbar: a bound session shortcut
  // runs as in the remote view (on its key's press, or its release for the
  // actions that wait for it; the key held down runs it once), Escape gives
  // the keyboard back to the view, and any other key is GTK's (Tab, the
  // arrows, Space and Return on a button); no key typed here goes to the
  // peer.
  bool onKey(GdkEventKey* e) {
    const guint code = e->hardware_keycode;
    if (e->type != GDK_KEY_PRESS) {
      auto fired = shortcutKeysDown_.extract(code);
      if (fired && !fired.mapped().empty()) runShortcut(fired.mapped());
      return !fired.empty();
    }
    if (shortcutKeysDown_.count(code)) return true;
    if (auto action = shortcutOf(e)) {
      const bool onRelease = isKeyUpAction(*action);
      shortcutKeysDown_[code] = onRelease ? *action : std::string();
      if (!onRelease) runShortcut(*action);
      return true;
    }
    if (e->keyval == GDK_KEY_Escape) {
      page_.remoteView().grab_focus();
      return true;
    }
    return false;
  }
  std::optional<std::string> shortcutOf(const GdkEventKey* e) {
    auto* model = page_.shortcuts();
    if (!model) return std::nullopt;
    const auto key = keyEventFromGdk(e, false);
    return matchShortcut(model->config(calls_, true), key.physical, key.alt, key.control, key.shift, isCamera());
  }
  void runShortcut(const std::string& action) {
    if (auto* model = page_.shortcuts()) model->onTriggered(action).detachLogged();
  }

  // The window's tab `step` away from this session's, round the ends.
  void switchTab(int step) {
    auto tabs = tabs_.lock();
    if (!tabs) return;
    const auto& list = tabs->state().tabs;
    int index = -1;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].key == peerId_) {
        index = static_cast<int>(i);
        break;
      }
    if (auto target = tabStepTarget(index, tabs->length(), step)) tabs->jumpTo(*target);
  }

  // ---- the menus' actions as session shortcuts ----
  std::function<bool()> shortcutsUsable() const {
    return [alive = std::weak_ptr<bool>(alive_), f = std::weak_ptr<FFI>(ffi_)] {
      auto p = f.lock();
      return !alive.expired() && p && !p->closed();
    };
  }
  ToolbarShortcutBuilders shortcutBuilders() {
    ToolbarShortcutBuilders b;
    b.controls = [this] {
      controlMenu_.entries();
      return Task<void>::ready({});
    };
    b.keyboardToggles = [this] {
      keyboardMenu_.toggles();
      return Task<void>::ready({});
    };
    b.displayToggle = [this] {
      displayMenu_.displayToggles();
      return Task<void>::ready({});
    };
    b.viewStyle = [this] { return buildViewStyleShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.cursor = [this] { return buildCursorShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.imageQuality = [this] { return buildImageQualityShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.codec = [this] { return buildCodecShortcuts(std::weak_ptr<bool>(alive_), this); };
    b.privacyMode = [this] {
      displayMenu_.privacyEntries();
      return Task<void>::ready({});
    };
    return b;
  }
  static Task<void> buildCursorShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto vs = co_await self->calls_.sessionGetViewStyle(self->sid_);
    if (alive.expired() || self->ffi_->closed()) co_return;
    self->displayMenu_.cursorToggles(vs && *vs ? **vs : std::string());
  }
  static Task<void> buildImageQualityShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto iq = co_await self->calls_.sessionGetImageQuality(self->sid_);
    if (alive.expired() || self->ffi_->closed()) co_return;
    self->displayMenu_.imageQualityList(iq && *iq ? **iq : std::string());
  }
  static Task<void> buildCodecShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto alt = co_await self->calls_.sessionAlternativeCodecs(self->sid_);
    if (alive.expired()) co_return;
    auto pref = co_await self->calls_.sessionGetOption(self->sid_, "codec-preference");
    if (alive.expired() || self->ffi_->closed()) co_return;
    self->displayMenu_.codecList(alt ? std::optional<std::string>(*alt) : std::nullopt, pref && *pref ? **pref : std::string());
  }
  static Task<void> buildViewStyleShortcuts(std::weak_ptr<bool> alive, RemoteToolbar* self) {
    auto vs = co_await self->calls_.sessionGetViewStyle(self->sid_);
    if (alive.expired()) co_return;
    toolbarViewStyle(
        vs && *vs ? **vs : std::string(),
        [self, alive](const std::string& v) {
          if (alive.expired()) return;
          auto setStyle = [](CoreApi& calls, std::shared_ptr<FFI> f, std::string sid,
                             std::string value) -> Task<void> {
            co_await calls.sessionSetViewStyle(sid, value);
            if (!f->closed()) co_await f->canvasModel().updateViewStyle();
          };
          setStyle(self->calls_, self->ffi_, self->sid_, v).detachLogged();
        },
        &self->shortcuts_);
  }

  std::string localOption(const std::string& key) {
    return toolbar_core::read("mainGetLocalOption", calls_.mainGetLocalOption(key));
  }

  std::weak_ptr<DesktopTabController> tabs_;
  ToolbarPage& page_;
  Gtk::Overlay& overlay_;
  PlatformFFI& platform_;
  Translate tr_ = translatorOf(platform_);
  std::function<OverlayDialogManager*()> dialogs_;
  std::function<utils::NorValisMultiWindowManager*()> windows_;
  BridgeCoreApi calls_;
  Scheduler& sched_;
  StateGlobal& global_;
  std::function<void()> closeTab_;
  std::shared_ptr<FFI> ffi_;
  std::string sid_, peerId_;
  std::shared_ptr<ToolbarState> state_;
  std::shared_ptr<ToolbarDocking> docking_;
  std::unique_ptr<ToolbarAutoHide> autoHide_;
  ShortcutModelActions shortcuts_{[this] { return page_.shortcuts(); }};
  ShortcutDisplay shortcutDisplay_{calls_};
  DropPreview preview_;
  sigc::connection placeConn_, focusConn_;
  std::vector<sigc::connection> viewConns_;
  std::vector<Subscription> subs_;
  Timer startTimer_, rebuildTimer_;
  PopupMenuWindow* monitorMenu_ = nullptr;  // while the monitor menu is open
  DraggableKeyPosition mobilePosition_{"draggablePositionMobile"};
  std::unique_ptr<DraggableMobileActions> mobileBar_;
  bool mobileVisible_ = true;
  double mobileScale_ = 0;
  bool rebuildPending_ = false;
  bool focusOnBuild_ = false;  // the next build gives its first button the keyboard
  // The keys held down that ran a shortcut in the toolbar, with the action
  // each runs on its release (none: it ran on the press).
  std::map<guint, std::string> shortcutKeysDown_;
  bool pressed_ = false;
  ToolbarPoint pressAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ToolbarSession session_{overlay_, page_.input(), platform_, calls_, global_, ffi_, sid_, peerId_, tr_, alive_};
  KeyboardMenu keyboardMenu_{*this};
  VoiceCallMenu voiceCallMenu_{*this};
  ChatMenu chatMenu_{*this};
  ControlMenu controlMenu_{*this};
  DisplayMenu displayMenu_{*this, sched_};
};

}  // namespace

std::shared_ptr<ToolbarState> attachRemoteToolbar(ToolbarPage& page, PlatformFFI& platform, Scheduler& sched,
                                                  StateGlobal& state, std::function<void()> closeTab,
                                                  std::function<OverlayDialogManager*()> dialogs,
                                                  std::weak_ptr<DesktopTabController> tabs,
                                                  std::function<utils::NorValisMultiWindowManager*()> windows) {
  if (!page.ffi()) return nullptr;
  auto* bar = Gtk::make_managed<RemoteToolbar>(page, platform, sched, state, std::move(closeTab), std::move(dialogs),
                                               std::move(tabs), std::move(windows));
  page.overlay().add_overlay(*bar);
  toolbarStates()[&page] = bar->toolbarState();
  return bar->toolbarState();
}

}  // namespace app::desktop
