#include "pages/remote_input_controllers.h"

#include <gtkmm/gesturezoom.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/shared_state.h"
#include "models/bridge_call.h"
#include "models/core_api_bridge.h"
#include "models/input_model.h"
#include "models/shortcut_settings.h"
#include "models/platform_model.h"
#include "models/toolbar_entries_actions.h"
#include "models/toolbar_menus.h"
#include "models/trackpad_input.h"

namespace app::desktop {

namespace {

using models::FFI;
using models::Json;
using models::ShortcutModel;

// The session's window side with "shortcut_triggered" taken here; every
// other call goes to the page's own window side.
class ShortcutSessionUi final : public models::SessionUi {
 public:
  ShortcutSessionUi(models::SessionUi* inner, std::weak_ptr<FFI> ffi)
      : inner_(inner), ffi_(std::move(ffi)),
        shortcuts_(std::make_shared<ShortcutModel>([f = ffi_] {
          auto p = f.lock();
          return p && !p->closed();
        })) {}

  std::shared_ptr<ShortcutModel> shortcuts() const { return shortcuts_; }
  // Runs when a dialog covers the session's view.
  void setOnCovered(std::function<void()> f) { onCovered_ = std::move(f); }
  bool ownedBy(const FFI* f) const {
    auto p = ffi_.lock();
    return p && p.get() == f;
  }
  bool expired() const { return ffi_.expired(); }

  void forwardEvent(const std::string& name, const Json& event) override {
    if (name == "shortcut_triggered") {
      auto it = event.find("action");
      if (it != event.end() && it->is_string()) {
        debugPrint("shortcut_triggered: " + it->get<std::string>());
        shortcuts_->onTriggered(it->get<std::string>()).detachLogged();
      }
      return;
    }
    if (auto f = ffi_.lock()) models::noteToolbarSessionEvent(f->sessionId(), name, event);
    if (inner_) inner_->forwardEvent(name, event);
  }

  std::string translate(const std::string& key) override { return inner_ ? inner_->translate(key) : key; }
  void showMsgBox(const models::MsgBox& b) override {
    if (inner_) inner_->showMsgBox(b);
    covered();
  }
  void showDialog(const models::DialogRequest& r) override {
    if (inner_) inner_->showDialog(r);
    covered();
  }
  void dismissDialog(const std::string& tag) override {
    if (inner_) inner_->dismissDialog(tag);
  }
  void dismissAllDialogs() override {
    if (inner_) inner_->dismissAllDialogs();
  }
  void showLoading(const std::string& text, std::function<void()> onCancel) override {
    if (inner_) inner_->showLoading(text, std::move(onCancel));
    covered();
  }
  void showTypedDialog(const models::MsgBox& b) override {
    if (inner_) inner_->showTypedDialog(b);
    covered();
  }
  void showWindowsSessionChooser(const std::string& sessionId, const std::string& title, const std::string& text,
                                 const std::string& sessionsJson) override {
    if (inner_) inner_->showWindowsSessionChooser(sessionId, title, text, sessionsJson);
  }
  void showToast(const std::string& text, std::int64_t durMs, bool isError) override {
    if (inner_) inner_->showToast(text, durMs, isError);
  }
  void showLoadingIndicator(std::int64_t durMs) override {
    if (inner_) inner_->showLoadingIndicator(durMs);
  }
  void closeTab(const std::string& peerId) override {
    if (inner_) inner_->closeTab(peerId);
  }
  void setClipboardText(const std::string& t) override {
    if (inner_) inner_->setClipboardText(t);
  }
  bool allowAskForNoteAtEndOfConnection(bool closing) override {
    return inner_ && inner_->allowAskForNoteAtEndOfConnection(closing);
  }
  Task<bool> showConnEndNote(const std::string& type, const std::string& title, const std::string& text) override {
    return inner_ ? inner_->showConnEndNote(type, title, text) : Task<bool>::ready(false);
  }
  Task<std::optional<std::string>> chooseSaveFile(const std::string& title, const std::string& fileName,
                                                  const std::string& extension) override {
    if (inner_) return inner_->chooseSaveFile(title, fileName, extension);
    return Task<std::optional<std::string>>::ready(std::optional<std::string>());
  }
  Task<std::optional<std::string>> requestCachedSessionData(std::int64_t windowId, const std::string& arg) override {
    if (inner_) return inner_->requestCachedSessionData(windowId, arg);
    return Task<std::optional<std::string>>::ready(std::optional<std::string>());
  }
  void openMonitorInTheSameTab(std::int64_t display) override {
    if (inner_) inner_->openMonitorInTheSameTab(display);
  }
  std::vector<models::Rect> localScreens() override { return inner_ ? inner_->localScreens() : std::vector<models::Rect>{}; }
  Task<void> moveToScreenAndSetFullscreen(const models::Rect& r) override {
    return inner_ ? inner_->moveToScreenAndSetFullscreen(r) : Task<void>::ready({});
  }
  void openMonitorInNewTabOrWindow(std::int64_t display, const std::string& peerId, const models::Rect& screen) override {
    if (inner_) inner_->openMonitorInNewTabOrWindow(display, peerId, screen);
  }
  bool handleUriLink(const std::string& url) override { return inner_ && inner_->handleUriLink(url); }
  std::string uriPrefix() override { return inner_ ? inner_->uriPrefix() : "norvalis://"; }
  void bringMainToFront() override {
    if (inner_) inner_->bringMainToFront();
  }
  void closeAllWindowsThenMain() override {
    if (inner_) inner_->closeAllWindowsThenMain();
  }
  Task<bool> bumpMouse(double dx, double dy) override {
    return inner_ ? inner_->bumpMouse(dx, dy) : Task<bool>::ready(false);
  }

 private:
  // A dialog over the view takes the keys: the view is left, so the core
  // gives the keyboard grab back.
  void covered() {
    if (onCovered_) onCovered_();
  }

  models::SessionUi* inner_;
  std::function<void()> onCovered_;
  std::weak_ptr<FFI> ffi_;
  std::shared_ptr<ShortcutModel> shortcuts_;
};

// The window sides of the sessions: the container keeps a plain pointer to
// its window side and still uses it while it closes after the page, so each
// lives until its container is gone.
std::vector<std::unique_ptr<ShortcutSessionUi>>& sessionUis() {
  static std::vector<std::unique_ptr<ShortcutSessionUi>> v;
  return v;
}

ShortcutSessionUi* sessionUiOf(const FFI* f) {
  for (auto& u : sessionUis())
    if (u->ownedBy(f)) return u.get();
  return nullptr;
}

// ---- the session actions --------------------------------------------------------------------

struct ActionEnv {
  std::weak_ptr<FFI> ffi;
  models::BridgeSessionCalls* calls = nullptr;
  models::StateGlobal* state = nullptr;
  Scheduler* sched = nullptr;
  std::shared_ptr<models::ToggleDebounce> relativeToggle = std::make_shared<models::ToggleDebounce>();
  // The calls outlive the session's shortcut handlers.
  std::shared_ptr<bool> callsAlive = std::make_shared<bool>(true);
};


void openDisplay(FFI& f, const ActionEnv& env, std::int64_t display, bool updateCursorPos) {
  auto& pi = f.ffiModel().pi();
  bool individual = false;
  if (pi.isSupportMultiUiSession) {
    auto v = models::bridge_call::sync([&] {
      return env.calls->platform().ffiBind().sessionGetDisplaysAsIndividualWindows(
          models::bridge_call::sessionId(f.sessionId()));
    });
    individual = v.ok() && v.value() && *v.value() == "Y";
  }
  if (individual) {
    f.ui().openMonitorInNewTabOrWindow(display, f.id(), models::Rect{});
    return;
  }
  std::vector<std::int32_t> shown;
  if (display == -1) {
    for (std::size_t i = 0; i < pi.displays.get().size(); ++i) shown.push_back(static_cast<std::int32_t>(i));
  } else {
    shown.push_back(static_cast<std::int32_t>(display));
  }
  env.calls->sessionSwitchDisplay(true, f.sessionId(), shown).detachLogged();
  f.ffiModel().switchToNewDisplay(display, f.id(), updateCursorPos).detachLogged();
}

// An active privacy mode whose implementation keeps the session on one
// display blocks the display shortcuts.
bool privacyModeAllowsDisplaySwitch(FFI& f) {
  std::string privacy;
  if (auto* states = f.env().states) {
    if (auto* o = shared_state::PrivacyModeState.tryFind(*states, f.id())) privacy = o->get();
  }
  const auto& pi = f.ffiModel().pi();
  return privacy.empty() || models::allowDisplaySwitchInPrivacyMode(pi.platform, pi.version, privacy);
}

void registerSessionActions(ShortcutModel& m, const ActionEnv& env) {
  auto withFfi = [env](std::function<void(FFI&)> body) -> ShortcutModel::Handler {
    return [env, body]() -> Task<void> {
      if (auto f = env.ffi.lock(); f && !f->closed()) body(*f);
      return Task<void>::ready({});
    };
  };
  m.registerAction("toggle_fullscreen", withFfi([env](FFI&) {
                     if (env.state) env.state->setFullscreen(!env.state->fullscreen().get());
                   }));
  m.registerAction("toggle_recording", withFfi([](FFI& f) { f.recordingModel().toggle().detachLogged(); }));
  auto step = [env](int by) {
    return [env, by](FFI& f) {
      if (!privacyModeAllowsDisplaySwitch(f)) return;
      auto& pi = f.ffiModel().pi();
      const auto target = models::displayStepTarget(static_cast<int>(pi.currentDisplay),
                                                    static_cast<int>(pi.displays.get().size()), by);
      debugPrint("switch display by " + std::to_string(by) + " of " + std::to_string(pi.displays.get().size()) +
                 " from " + std::to_string(pi.currentDisplay));
      if (target) openDisplay(f, env, *target, false);
    };
  };
  m.registerAction("switch_display_next", withFfi(step(+1)));
  m.registerAction("switch_display_prev", withFfi(step(-1)));
  m.registerAction("switch_display_all", withFfi([env](FFI& f) {
                     if (!privacyModeAllowsDisplaySwitch(f)) return;
                     auto& pi = f.ffiModel().pi();
                     if (pi.isSupportMultiUiSession && pi.displays.get().size() > 1 && pi.currentDisplay != -1)
                       openDisplay(f, env, -1, true);
                   }));
  // The end-of-session note may keep the tab
  m.registerAction("close_tab", [env]() -> Task<void> {
    auto f = env.ffi.lock();
    if (!f || f->closed()) co_return;
    auto asked = f->ui().showConnEndNote("", "", "");
    f.reset();  // a session closed meanwhile is not kept alive by the question
    auto keep = co_await asked;
    if (auto g = env.ffi.lock(); g && !(keep && *keep)) g->ui().closeTab(g->id());
  });
  // The toolbar registers these again with its own rules when it is built;
  // until then the keys still act.
  m.registerAction("send_ctrl_alt_del", withFfi([env](FFI& f) {
                     if (!f.ffiModel().keyboard() || f.ffiModel().viewOnly()) return;
                     env.calls->platform().ffiBind().sessionCtrlAltDel(models::bridge_call::sessionId(f.sessionId()));
                   }));
  m.registerAction("insert_lock", withFfi([env](FFI& f) {
                     if (!f.ffiModel().keyboard() || f.ffiModel().viewOnly()) return;
                     env.calls->platform().ffiBind().sessionLockScreen(models::bridge_call::sessionId(f.sessionId()));
                   }));
  for (const char* mode : {"map", "translate", "legacy"}) {
    m.registerAction(std::string("keyboard_mode_") + mode, [env, mode]() -> Task<void> {
      auto f = env.ffi.lock();
      if (!f || f->closed()) co_return;
      models::KeyboardModeShortcutFacts facts;
      facts.keyboardPerm = f->ffiModel().keyboard();
      facts.viewOnly = f->ffiModel().viewOnly();
      auto supported = env.calls->sessionIsKeyboardModeSupported(f->sessionId(), mode);
      facts.supported = supported.ok() && supported.value();
      const auto& additions = f->ffiModel().pi().platformAdditions;
      facts.waylandPeer = additions.is_object() && additions.value("is_wayland", false);
      facts.inputSourceUi = env.state && env.state->getInputSource() == "Input source 2";
      auto map = env.calls->sessionIsKeyboardModeSupported(f->sessionId(), "map");
      facts.coreSupportsMap = map.ok() && map.value();
      if (!models::keyboardModeShortcutAllowed(mode, facts)) co_return;
      co_await env.calls->sessionSetKeyboardMode(f->sessionId(), mode);
      if (auto g = env.ffi.lock(); g && g->inputModel()) co_await g->inputModel()->updateKeyboardMode();
    });
  }
  m.registerAction("toggle_view_only", [env]() -> Task<void> {
    auto f = env.ffi.lock();
    if (!f || f->closed()) return Task<void>::ready({});
    return models::toggleViewOnly(*env.calls, f, env.callsAlive);
  });
  m.registerAction("toggle_show_my_cursor", [env]() -> Task<void> {
    auto f = env.ffi.lock();
    if (!f || f->closed()) return Task<void>::ready({});
    return models::toggleShowMyCursor(*env.calls, f, env.callsAlive);
  });
  m.registerAction("toggle_relative_mouse_mode", withFfi([env](FFI& f) {
                     if (!env.sched || !env.relativeToggle->accept(env.sched->monotonic_ms())) return;
                     if (auto* in = f.inputModel()) in->setRelativeMouseMode(!in->relativeMouseMode());
                   }));
  m.registerAction("toggle_reverse_mouse_wheel", withFfi([env](FFI& f) {
                     if (!f.ffiModel().keyboard() || f.ffiModel().viewOnly()) return;
                     auto& bind = env.calls->platform().ffiBind();
                     const auto id = models::bridge_call::sessionId(f.sessionId());
                     auto current = models::bridge_call::sync([&] { return bind.sessionGetReverseMouseWheelSync(id); });
                     std::string v = current.ok() && current.value() ? *current.value() : "";
                     if (v.empty()) {
                       auto def = models::bridge_call::sync(
                           [&] { return bind.mainGetUserDefaultOption("reverse_mouse_wheel"); });
                       v = def.ok() ? def.value() : "";
                     }
                     bind.sessionSetReverseMouseWheel(id, v == "Y" ? "N" : "Y");
                   }));
}

// ---- gestures ---------------------------------------------------------------------------------

struct Gestures {
  std::unique_ptr<models::TrackpadInput> trackpad;
  std::shared_ptr<models::PointerLockRecentre> recentre;
  Glib::RefPtr<Gtk::GestureZoom> zoom;
  bool panning = false;
  bool zoomFromTouch = false;  // the zoom gesture's fingers are on a touch screen
  std::vector<Subscription> subs;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

void destroyGestures(gpointer p) { delete static_cast<Gestures*>(p); }

// A position in the image view as a position in the window, where the
// pointer path maps positions from.
models::Point windowPosition(const models::StateGlobal* state, double x, double y) {
  models::WindowFrameState fs;
  if (state) fs = {state->fullscreen().get(), state->isMaximized().get()};
  return {x + models::leftToEdge(fs), y + models::topToEdge(fs)};
}

}  // namespace

models::RelativeMouseModel::Deps relativeMouseWindowDeps(Gtk::Widget& image, std::function<bool(int, int)> moveCursor,
                                                         std::function<void(const std::string&)> toast) {
  models::RelativeMouseModel::Deps d;
  Gtk::Widget* w = &image;
  d.localWayland = [] {
    GdkDisplay* display = gdk_display_get_default();
    return display && std::string(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";
  };
  d.windowFrame = [w]() -> Task<std::optional<models::Rect>> {
    auto* top = dynamic_cast<Gtk::Window*>(w->get_toplevel());
    auto gdk = top ? top->get_window() : Glib::RefPtr<Gdk::Window>();
    if (!gdk) return Task<std::optional<models::Rect>>::ready(std::optional<models::Rect>());
    Gdk::Rectangle frame;
    gdk->get_frame_extents(frame);
    const int scale = top->get_scale_factor();
    return Task<std::optional<models::Rect>>::ready(std::optional<models::Rect>(models::rectLTWH(
        frame.get_x() * scale, frame.get_y() * scale, frame.get_width() * scale, frame.get_height() * scale)));
  };
  d.view = [w]() -> std::optional<models::RelativeMouseModel::ViewMetrics> {
    auto* top = dynamic_cast<Gtk::Window*>(w->get_toplevel());
    if (!top || !top->get_realized()) return std::nullopt;
    const double scale = top->get_scale_factor();
    return models::RelativeMouseModel::ViewMetrics{scale, top->get_allocated_width() * scale,
                                                   top->get_allocated_height() * scale};
  };
  d.setCursorPosition = [moveCursor](int x, int y) -> Task<bool> {
    return Task<bool>::ready(moveCursor ? moveCursor(x, y) : false);
  };
  d.toast = std::move(toast);
  return d;
}

namespace {

// The window a widget is in, and its last frame, for followWindowFrame.
struct FrameFollower {
  std::function<void()> changed;
  Gtk::Window* window = nullptr;
  sigc::connection configure;
  std::optional<Gdk::Rectangle> last;
  ~FrameFollower() { configure.disconnect(); }
  void attach(Gtk::Widget& w) {
    auto* top = dynamic_cast<Gtk::Window*>(w.get_toplevel());
    if (top && !top->get_is_toplevel()) top = nullptr;
    if (top == window) return;
    configure.disconnect();
    window = top;
    last.reset();
    if (!top) return;
    configure = top->signal_configure_event().connect(
        [this](GdkEventConfigure* e) {
          const Gdk::Rectangle now(e->x, e->y, e->width, e->height);
          const bool moved = last && (last->get_x() != now.get_x() || last->get_y() != now.get_y() ||
                                      last->get_width() != now.get_width() || last->get_height() != now.get_height());
          last = now;
          if (moved && changed) changed();
          return false;
        },
        false);
  }
};

void destroyFrameFollower(gpointer p) { delete static_cast<FrameFollower*>(p); }

}  // namespace

void followWindowFrame(Gtk::Widget& widget, std::function<void()> changed) {
  auto* f = new FrameFollower;
  f->changed = std::move(changed);
  // Dropped with the widget, which disconnects from its window.
  g_object_set_data_full(G_OBJECT(widget.gobj()), "norvalis-frame-follower", f, destroyFrameFollower);
  Gtk::Widget* w = &widget;
  widget.signal_hierarchy_changed().connect([f, w](Gtk::Widget*) { f->attach(*w); });
  f->attach(widget);
}

std::shared_ptr<models::PointerLockRecentre> followWindowForPointerLock(
    Gtk::Widget& image, models::RelativeMouseModel::Deps& deps, std::function<bool()> modeOn,
    std::function<models::RelativeMouseModel*()> model, Scheduler& sched) {
  auto recentre = std::make_shared<models::PointerLockRecentre>(sched, std::move(modeOn), [model] {
    // A failed re-centre has already left the mode; what failed is said.
    if (auto* m = model ? model() : nullptr)
      m->updatePointerLockCenter().then([](const Result<void>& r) {
        if (!r) debugPrint("Failed to re-centre the pointer lock: " + r.error());
      });
  });
  std::weak_ptr<models::PointerLockRecentre> weak = recentre;
  deps.onDisabled = [weak] {
    if (auto r = weak.lock()) r->cancel();
  };
  followWindowFrame(image, [weak] {
    if (auto r = weak.lock()) r->onWindowMoveOrResize();
  });
  return recentre;
}

models::ShortcutModel* shortcutModelOf(ToolbarPage& page) {
  auto f = page.ffi();
  auto* u = f ? sessionUiOf(f.get()) : nullptr;
  return u ? u->shortcuts().get() : nullptr;
}

namespace {

// The session's window side for this tab, kept while its FFI lives.
ShortcutSessionUi* installSessionUi(const RemotePageEnv& env, const std::shared_ptr<FFI>& ffi) {
  auto& uis = sessionUis();
  std::erase_if(uis, [](const auto& u) { return u->expired(); });
  uis.push_back(std::make_unique<ShortcutSessionUi>(env.ui, ffi));
  ShortcutSessionUi* ui = uis.back().get();
  ffi->setUi(ui);
  return ui;
}

// The core's own keyboard grab ("Input source 1") is started once per
// process, before a view asks for it.
void startCoreInputSourceOnce(const RemotePageEnv& env) {
  static bool grabStarted = false;
  if (grabStarted) return;
  grabStarted = true;
  coreAnswer("mainInitInputSource",
             models::bridge_call::syncVoid([&] { env.calls->platform().ffiBind().mainInitInputSource(); }));
}

// The session's shortcut actions, and the UI's own matching: the stored
// bindings, read again when they change.
void wireSessionShortcuts(ToolbarPage& page, const RemotePageEnv& env, const std::shared_ptr<FFI>& ffi,
                          ShortcutSessionUi& ui) {
  ActionEnv actions;
  actions.ffi = ffi;
  actions.calls = env.calls.get();
  actions.state = env.stateGlobal;
  actions.sched = env.sched;
  registerSessionActions(*ui.shortcuts(), actions);

  std::weak_ptr<ShortcutModel> weakModel = ui.shortcuts();
  models::ShortcutHooks hooks;
  // The platform's offer (relative mouse mode not on Wayland) as the core
  // reports it, asked when the record changed.
  auto record = std::make_shared<models::BridgeCoreApi>(env.calls->platform());
  hooks.match = [weakModel, record](models::PhysicalKeyId key, bool alt, bool ctrl, bool shift)
      -> std::optional<std::string> {
    auto m = weakModel.lock();
    if (!m) return std::nullopt;
    return models::matchShortcut(m->config(*record, true), key, alt, ctrl, shift);
  };
  hooks.trigger = [weakModel](const std::string& action) {
    if (auto m = weakModel.lock()) m->onTriggered(action).detachLogged();
  };
  page.input().setShortcutHooks(std::move(hooks));
}

// What the trackpad input asks of the session and sends through it, with
// the modifiers held in the view added to its mouse events.
models::TrackpadInput::Session trackpadSession(models::BridgeSessionCalls* calls, const std::weak_ptr<FFI>& weakFfi,
                                               const std::string& sessionId, models::InputModel* input) {
  models::TrackpadInput::Session s;
  s.viewOnly = [weakFfi] {
    auto f = weakFfi.lock();
    return !f || f->ffiModel().viewOnly();
  };
  s.isCamera = [] { return false; };
  s.peerPlatform = [weakFfi] {
    auto f = weakFfi.lock();
    return f ? f->ffiModel().pi().platform : std::string();
  };
  s.sendMouse = [calls, sessionId](const std::string& msg) {
    models::firedInput("sessionSendMouse", calls->sessionSendMouse(sessionId, msg));
  };
  s.sendPointer = [calls, sessionId](const std::string& msg) {
    try {
      calls->platform().ffiBind().sessionSendPointer(models::bridge_call::sessionId(sessionId), msg);
    } catch (const std::exception& e) {
      debugPrint(std::string("sessionSendPointer failed: ") + e.what());
    }
  };
  s.modify = [input](const std::string& json) {
    auto m = Json::parse(json, nullptr, false);
    if (m.is_discarded()) return json;
    if (input->ctrl()) m["ctrl"] = "true";
    if (input->shift()) m["shift"] = "true";
    if (input->alt()) m["alt"] = "true";
    if (input->command()) m["command"] = "true";
    return m.dump();
  };
  return s;
}

// Wheel, touchpad scrolling and pinching: their state, dropped with the
// view, and the trackpad input at the session's stored speed.
Gestures* attachTrackpad(ToolbarPage& page, const RemotePageEnv& env, const std::shared_ptr<FFI>& ffi) {
  auto* g = new Gestures();
  Gtk::Widget& image = page.remoteView();
  g_object_set_data_full(G_OBJECT(image.gobj()), "norvalis-input-gestures", g, destroyGestures);
  models::BridgeSessionCalls* calls = env.calls.get();
  models::InputModel* input = &page.input();
  const std::string sessionId = ffi->sessionId();
  models::TrackpadInput::Session s = trackpadSession(calls, ffi, sessionId, input);
  input->bindTouchPans(s);
  input->attachOtherWindows(env.windows.get());
  g->trackpad = std::make_unique<models::TrackpadInput>(std::move(s), env.sched ? *env.sched : glib_scheduler());
  models::TrackpadInput* pad = g->trackpad.get();
  g->subs.push_back(models::savedTrackpadSpeed(sessionId).listen([pad](const int& v) { pad->setTrackpadSpeed(v); }));
  models::bridge_call::async<std::optional<std::int32_t>>([&](auto done) {
    calls->platform().ffiBind().sessionGetTrackpadSpeed(models::bridge_call::sessionId(sessionId), done);
  }).then([pad, alive = std::weak_ptr<FFI>(ffi)](const Result<std::optional<std::int32_t>>& r) {
    // The page (and the controllers with it) may be gone by the reply.
    if (alive.expired()) return;
    pad->setTrackpadSpeed(r.ok() ? r.value() : std::nullopt);
  });
  return g;
}

// Relative mouse mode with this window's frame and the core's cursor move.
void wireRelativeMouse(Gtk::Widget& image, const RemotePageEnv& env, const std::weak_ptr<FFI>& weakFfi,
                       models::InputModel* input, Gestures& g) {
  models::BridgeSessionCalls* calls = env.calls.get();
  auto deps = relativeMouseWindowDeps(
      image,
      [calls](int x, int y) {
        auto r = models::bridge_call::sync([&] { return calls->platform().ffiBind().mainSetCursorPosition(x, y); });
        return r.ok() && r.value();
      },
      [weakFfi](const std::string& key) {
        if (auto f = weakFfi.lock(); f && !f->closed()) f->ui().showToast(f->ui().translate(key), 2000, false);
      });
  deps.peerVersion = [weakFfi] {
    auto f = weakFfi.lock();
    return f ? f->ffiModel().pi().version : std::string();
  };
  g.recentre = followWindowForPointerLock(
      image, deps, [input] { return input->relativeMouseMode().get(); }, [input] { return input->relativeMouse(); },
      env.sched ? *env.sched : glib_scheduler());
  input->attachRelativeMouse(std::move(deps));
  image.signal_size_allocate().connect([input](Gtk::Allocation& a) {
    if (auto* r = input->relativeMouse()) r->updateImageWidgetSize({double(a.get_width()), double(a.get_height())});
  });
  image.signal_focus_in_event().connect(
      [input](GdkEventFocus*) {
        if (auto* r = input->relativeMouse()) r->onWindowFocus();
        return false;
      },
      false);
  image.signal_focus_out_event().connect(
      [input](GdkEventFocus*) {
        if (auto* r = input->relativeMouse()) r->onWindowBlur();
        return false;
      },
      false);
}

// The local keyboard is taken when the pointer enters the peer's screen
// once it shows: the login dialogs before it need the keys, and a pointer
// that rests over a window that just opened has not chosen the session.
// A reconnect's dialogs come over the last picture of the old link: the
// pointer crossing it between two dialogs would take the keys the user
// types into the next one.
// The keys are the peer's only while the view has the keyboard focus: the
// toolbar or the chat taking it gets the keys typed next, wherever the
// pointer rests.
void gateKeyboardGrab(Gtk::Widget& image, models::InputModel* input, ShortcutSessionUi& ui,
                      const std::weak_ptr<FFI>& weakFfi, const Gestures& g) {
  // (The model may outlive the view: the gestures' flag goes with it.)
  input->setGrabGate([weakFfi, &image, alive = std::weak_ptr<bool>(g.alive)] {
    auto f = weakFfi.lock();
    return f && !f->closed() && !f->ffiModel().waitForFirstImage.get() && !f->ffiModel().reconnecting() &&
           !alive.expired() && image.is_focus();
  });
  ui.setOnCovered([input, alive = std::weak_ptr<bool>(g.alive)] {
    if (!alive.expired() && input->pointerInsideImage()) input->enterOrLeave(false);
  });
  // Whether the view is its window's focus, told after the move (a window
  // that goes to the background keeps its focus widget, and the grab).
  image.property_is_focus().signal_changed().connect([input, &image] {
    if (image.is_focus()) {
      input->grabAllowedNow();
    } else {
      input->viewLostKeyboard();
    }
  });
}

// A display switched in this tab (by a shortcut or a menu) gets its
// texture, so its frames have somewhere to go.
void followDisplaySwitches(ToolbarPage& page, const RemotePageEnv& env, const std::weak_ptr<FFI>& weakFfi,
                           Gestures& g) {
  if (!env.states) return;
  if (auto* cur = shared_state::CurrentDisplayState.tryFind(*env.states, page.peerId())) {
    g.subs.push_back(cur->listen([weakFfi](const std::int64_t& display) {
      if (auto f = weakFfi.lock(); f && !f->closed()) f->textureModel().updateCurrentDisplay(display);
    }));
  }
}

// A touchpad's smooth scroll is a finger pan (the content follows the
// fingers); any other scroll is the wheel.
bool scrollView(Gestures* g, const models::StateGlobal* state, GdkEventScroll* e) {
  GdkDevice* src = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(e));
  const bool touchpad = src && gdk_device_get_source(src) == GDK_SOURCE_TOUCHPAD;
  if (e->direction == GDK_SCROLL_SMOOTH && touchpad) {
    // A touch peer gets the pan's start and end where the pointer
    // would be: window positions, as the pointer path maps them.
    const models::Point at = windowPosition(state, e->x, e->y);
    if (!g->panning) {
      g->panning = true;
      g->trackpad->onPanZoomStart(at);
    }
    if (e->is_stop) {
      g->panning = false;
      g->trackpad->onPanZoomEnd(at);
    } else {
      g->trackpad->onPanZoomUpdate({-e->delta_x * 10, -e->delta_y * 10}, 1.0);
    }
    return true;
  }
  double dx = 0, dy = 0;
  switch (e->direction) {
    case GDK_SCROLL_UP: dy = -1; break;
    case GDK_SCROLL_DOWN: dy = 1; break;
    case GDK_SCROLL_LEFT: dx = -1; break;
    case GDK_SCROLL_RIGHT: dx = 1; break;
    case GDK_SCROLL_SMOOTH: dx = e->delta_x; dy = e->delta_y; break;
  }
  g->trackpad->onWheel(dx, dy);
  return true;
}

// Pointer activity in the view (a move or a press) stops a fling; crossing
// its border cancels it.
void connectFlingStops(Gtk::Widget& image, Gestures* g) {
  image.signal_button_press_event().connect(
      [g](GdkEventButton*) {
        g->trackpad->stopFling();
        return false;
      },
      false);
  image.signal_motion_notify_event().connect(
      [g](GdkEventMotion*) {
        g->trackpad->stopFling();
        return false;
      },
      false);
  const auto crossed = [g](GdkEventCrossing*) {
    g->trackpad->onEnterOrLeave();
    return false;
  };
  image.signal_enter_notify_event().connect(crossed, false);
  image.signal_leave_notify_event().connect(crossed, false);
}

// Touchpad pinches only: fingers on a touch screen are the touch
// region's (the page's touch events), which pinches them itself.
void connectPinch(Gtk::Widget& image, Gestures* g, const models::StateGlobal* state) {
  g->zoom = Gtk::GestureZoom::create(image);
  g->zoom->set_propagation_phase(Gtk::PHASE_BUBBLE);
  // Where the fingers are, as a window position (a touch peer gets it).
  auto zoomAt = [g, state] {
    double x = 0, y = 0;
    gtk_gesture_get_bounding_box_center(GTK_GESTURE(g->zoom->gobj()), &x, &y);
    return windowPosition(state, x, y);
  };
  g->zoom->signal_begin().connect([g, zoomAt](GdkEventSequence*) {
    GdkDevice* d = gtk_gesture_get_device(GTK_GESTURE(g->zoom->gobj()));
    g->zoomFromTouch = d && gdk_device_get_source(d) == GDK_SOURCE_TOUCHSCREEN;
    if (!g->zoomFromTouch) g->trackpad->onPanZoomStart(zoomAt());
  });
  g->zoom->signal_scale_changed().connect([g](double scale) {
    if (!g->zoomFromTouch) g->trackpad->onPanZoomUpdate({0, 0}, scale);
  });
  g->zoom->signal_end().connect([g, zoomAt](GdkEventSequence*) {
    if (!g->zoomFromTouch) g->trackpad->onPanZoomEnd(zoomAt());
    g->zoomFromTouch = false;
  });
}

}  // namespace

void wireRemoteInputControllers(ToolbarPage& page, const RemotePageEnv& env) {
  auto ffi = page.ffi();
  if (!ffi || !env.calls) return;
  ShortcutSessionUi* ui = installSessionUi(env, ffi);
  startCoreInputSourceOnce(env);
  wireSessionShortcuts(page, env, ffi, *ui);

  Gestures* g = attachTrackpad(page, env, ffi);
  Gtk::Widget& image = page.remoteView();
  models::InputModel* input = &page.input();
  const std::weak_ptr<FFI> weakFfi = ffi;
  wireRelativeMouse(image, env, weakFfi, input, *g);
  gateKeyboardGrab(image, input, *ui, weakFfi, *g);
  followDisplaySwitches(page, env, weakFfi, *g);

  image.add_events(Gdk::SMOOTH_SCROLL_MASK | Gdk::TOUCHPAD_GESTURE_MASK);
  models::StateGlobal* state = env.stateGlobal;
  image.signal_scroll_event().connect([g, state](GdkEventScroll* e) { return scrollView(g, state, e); }, false);
  connectFlingStops(image, g);
  connectPinch(image, g, state);
}

}  // namespace app::desktop
