#include "pages/remote_tab_page.h"

#include <cstdint>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include "models/core_api_bridge.h"
#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/common_url.h"
#include "models/dialog_model.h"
#include "widgets/conn_end_note_dialog.h"
#include "widgets/session_dialogs.h"
#include "pages/engine_window.h"
#include "pages/file_manager_tab_page.h"
#include "widgets/draggable_overlay.h"
#include "widgets/toolbar/remote_toolbar.h"
#include "widgets/tabbar_widget.h"
#include "widgets/toast.h"
#include "widgets/vq/vq_paint.h"
#include "host/engine.h"
#include "host/services.h"
#include "host/window_host.h"
#include "models/input_geometry.h"
#include "models/input_model.h"
#include "models/platform_model.h"
#include "models/state_model.h"
#include "models/toolbar_screen_adjustor.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

std::string getConnectionText(bool secure, bool direct, const std::string& streamType) {
  std::string text;
  if (secure) {
    text = direct ? "Direct and encrypted connection" : "Relayed and encrypted connection";
  } else {
    text = direct ? "Direct and unencrypted connection" : "Relayed and unencrypted connection";
  }
  text = tr(text);
  const std::string stream = streamType == "Relay" ? "TCP" : streamType;
  return stream.empty() ? text : text + " (" + stream + ")";
}

std::string fingerprintTooltipText(const std::string& fp) {
  if (fp.empty()) return "N/A";
  if (fp.size() > 40) return fp.substr(0, 39) + "\n" + fp.substr(40);
  return fp;
}

Result<RemotePageArgs> remotePageArgsFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Err("the session arguments are not a JSON object");
  RemotePageArgs a;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* k) -> std::optional<bool> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto integer = [&](const char* k) -> std::optional<std::int64_t> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  a.id = text("id").value_or("");
  if (a.id.empty()) return Err("the session arguments name no peer");
  if (auto sid = text("session_id")) {
    auto parsed = generated_bridge::SessionId::parse(*sid);
    if (!parsed) return Err("invalid session id: " + *sid);
    a.sessionId = parsed->to_string();
  }
  a.password = text("password");
  a.loginMethod = text("loginMethod");
  a.forceRelay = flag("forceRelay");
  a.isSharedPassword = flag("isSharedPassword");
  a.switchUuid = text("switch_uuid");
  a.connToken = text("connToken");
  a.tabWindowId = integer("tab_window_id");
  a.display = integer("display");
  if (auto it = j.find("displays"); it != j.end() && it->is_array()) {
    std::vector<std::int32_t> ds;
    for (const auto& d : *it) {
      if (d.is_number_integer()) ds.push_back(d.get<std::int32_t>());
    }
    a.displays = std::move(ds);
  }
  return a;
}

// A session's dialogs: forwarded to the window's current dialog manager,
// with "close the tab" meaning this session's tab whichever tab is in front.
// The window's dialogs cover every tab: a session whose tab is closing or
// gone (or was replaced by a newer session of the peer) shows nothing there,
// or its last words would land over the peer's other sessions.
class RemoteTabPageState::PageDialogs : public models::SessionUi {
 public:
  PageDialogs(RemoteTabPageState& state, std::string key) : state_(state), key_(std::move(key)) {}

  // The session the tab `key` shows now.
  void bindSession(std::string sessionId) { sessionId_ = std::move(sessionId); }
  // The tab went: what its session still shows goes with it (its dialogs
  // are tagged with its session id).
  void dismissSessionDialogs() {
    if (OverlayDialogManager* dm = state_.dialogs(); dm && !sessionId_.empty()) dm->dismissByTagPrefix(sessionId_ + "-");
  }

  // A new word of the session: what its login dialog had typed is no
  // longer asked for.
  void showMsgBox(const models::MsgBox& box) override {
    if (!ownSession(box.sessionId)) return;
    loginDraft_->clear();
    show(box, false);
  }
  void showTypedDialog(const models::MsgBox& box) override {
    if (!ownSession(box.sessionId)) return;
    loginDraft_->clear();
    show(box, true);
  }
  // The window's view goes (built again at a change of language) while
  // `dm`, its dialogs, still shows one of this session: what the session
  // asked last is noted, to be shown again over the next view. Without it
  // a session waiting for its password would wait for good.
  void noteOpenDialog(const OverlayDialogManager& dm) {
    // Noted already: the view it was to show over went before it could
    // (two rebuilds in a row).
    if (reshow_ || !last_ || sessionId_.empty()) return;
    const auto& b = last_->box;
    const std::string own = sessionId_ + "-";
    bool open = dm.existing(models::msgBoxTag(b.sessionId, b.type, b.title, b.text, b.link));
    // A typed box's dialog goes by its kind.
    if (last_->typed)
      open = open || dm.existing(own + "login") || dm.existing(own + "2fa") || dm.existing(own + "wrong-password");
    if (!open) return;
    reshow_ = last_;
    // The wrong password's Retry has asked for the password again.
    if (reshow_->box.type == "re-input-password" && dm.existing(sessionId_ + "-login"))
      reshow_->box.type = "input-password";
  }
  // Over the window's current view, in the language now chosen; a login
  // dialog shows what the user had typed and not yet sent.
  void showNotedDialog() {
    if (!reshow_) return;
    const Asked again = std::move(*reshow_);
    reshow_.reset();
    debugPrint("[Remote Page] " + again.box.type + " of " + key_ + " shown again over the new view");
    loginDraft_->restore = true;
    show(again.box, again.typed);
    // Taken by a login dialog, or by none (another box).
    loginDraft_->restore = false;
  }
  void showDialog(const models::DialogRequest& r) override {
    if (auto u = ui()) u->showDialog(r);
  }
  void dismissDialog(const std::string& tag) override {
    if (auto u = ui()) u->dismissDialog(tag);
  }
  void dismissAllDialogs() override {
    if (auto u = ui()) u->dismissAllDialogs();
  }
  void showLoading(const std::string& text, std::function<void()> onCancel) override {
    if (auto u = ui()) u->showLoading(text, std::move(onCancel));
  }
  void closeTab(const std::string&) override { state_.closeTabLater(key_); }
  // The screenshot's file and the answers of its actions
  void showToast(const std::string& text, std::int64_t durMs, bool isError) override {
    if (RemotePage* p = state_.page(key_)) desktop::showToast(*p, text, static_cast<int>(durMs), isError);
  }
  // An empty text: the spinner in the toast's place.
  void showLoadingIndicator(std::int64_t durMs) override { showToast("", durMs, false); }
  std::string translate(const std::string& key) override { return state_.ffi_.translatedOrKey(key); }
  void setClipboardText(const std::string& text) override { setDesktopClipboardText(text); }
  std::vector<models::Rect> localScreens() override { return desktopScreens(); }
  Task<std::optional<std::string>> chooseSaveFile(const std::string& title, const std::string& fileName,
                                                  const std::string& extension) override {
    Completer<std::optional<std::string>> done;
    host::FileDialogOptions o;
    o.kind = host::FileDialogKind::SaveFile;
    o.title = title;
    o.suggested_name = fileName;
    o.extension = extension;
    // A screenshot goes where the user keeps pictures, not into the
    // program's working folder ("/" for a program started from the desktop).
    o.initial_directory = host::pictures_folder();
    RemotePage* p = state_.page(key_);
    auto* parent = p ? dynamic_cast<Gtk::Window*>(p->get_toplevel()) : nullptr;
    host::choose_files(parent, o, [done](std::vector<std::string> paths) {
      done.complete(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    });
    return done.task();
  }
  // The Windows-session choice and print jobs
  void showWindowsSessionChooser(const std::string& sid, const std::string& title, const std::string& text,
                                 const std::string& sessions) override {
    if (auto u = ui()) u->showWindowsSessionChooser(sid, title, text, sessions);
  }
  void forwardEvent(const std::string& name, const models::Json& evt) override {
    auto u = ui();
    if (!u) return;
    for (const auto& t : state_.controller_->state().tabs) {
      if (auto* p = dynamic_cast<RemotePage*>(t.page.get()); p && t.key == key_) u->setSessionId(p->sessionId());
    }
    u->forwardEvent(name, evt);
  }
  // A tab moved here from another window takes that window's live session
  // and its cached peer data.
  Task<std::optional<std::string>> requestCachedSessionData(std::int64_t windowId,
                                                            const std::string& argJson) override {
    Completer<std::optional<std::string>> done;
    host::WindowHost::instance().invoke(state_.windowId_, windowId, "get_cached_session_data", host::Value(argJson),
                                        [done](host::MethodResponse r) {
                                          const std::string* text = r.ok() ? r.result.as_string() : nullptr;
                                          done.complete(text ? std::optional<std::string>(*text) : std::nullopt);
                                        });
    return done.task();
  }
  // The note asked for when the connection ends
  bool allowAskForNoteAtEndOfConnection(bool closing) override {
    return desktop::allowAskForNoteAtEndOfConnection(noteSession(), closing);
  }
  Task<bool> showConnEndNote(const std::string& type, const std::string& title, const std::string& text) override {
    OverlayDialogManager* dm = state_.dialogs();
    if (!dm || !state_.tabLive(key_)) return Task<bool>::ready(false);
    // No type: asked before the tab closes.
    if (type.empty()) return showConnEndAuditDialogCloseCanceled(*dm, noteSession());
    return showConnEndAuditDialogCloseCanceled(*dm, noteSession(), type, title, text);
  }
  // A session spread over every local screen puts this window on the first.
  Task<void> moveToScreenAndSetFullscreen(const models::Rect& r) override {
    if (state_.windowHooks_.moveToScreen) return state_.windowHooks_.moveToScreen(r);
    return Task<void>::ready({});
  }
  // Closes the tab unless the note dialog keeps it.
  void closeAfterNote() {
    RemoteTabPageState* s = &state_;
    const std::string key = key_;
    std::weak_ptr<bool> alive = alive_;
    showConnEndNote("", "", "").then([s, key, alive](const Result<bool>& keep) {
      if (!alive.expired() && !(keep && *keep)) s->controller_->closeBy(key);
    });
  }
  // A display restored after a reconnect shows in this session's own tab.
  void openMonitorInTheSameTab(std::int64_t display) override {
    RemotePage* p = state_.page(key_);
    if (p && p->ffi()) models::openMonitorInTheSameTab(display, *p->ffi(), false, false).detachLogged();
  }
  // The main window opens the display, in a tab or a window of its own, on
  // `screen` when there is one.
  void openMonitorInNewTabOrWindow(std::int64_t display, const std::string& peerId,
                                   const models::Rect& screen) override {
    utils::NorValisMultiWindowManager* m = manager();
    if (!m) return;
    RemotePage* p = state_.page(key_);
    models::Json arg = models::Json::object();
    arg["window_id"] = state_.windowId_;
    arg["peer_id"] = peerId;
    arg["display"] = display;
    arg["display_count"] = p && p->ffi() ? p->ffi()->ffiModel().pi().displays.get().size() : 0;
    arg["window_type"] = static_cast<int>(m->currentWindowType().value_or(utils::WindowType::RemoteDesktop));
    if (screen.width() > 0 && screen.height() > 0)
      arg["screen_rect"] = {{"l", screen.left}, {"t", screen.top}, {"r", screen.right}, {"b", screen.bottom}};
    m->call(utils::WindowType::Main, "open_monitor_session", models::Json(arg.dump())).detachLogged();
  }
  bool handleUriLink(const std::string& url) override {
    utils::NorValisMultiWindowManager* m = manager();
    if (!m) return false;
    return app::handleUriLink(*m, m->core(), state_.sched_, std::nullopt, url);
  }
  std::string uriPrefix() override {
    utils::NorValisMultiWindowManager* m = manager();
    return m ? coreAnswer("main_uri_prefix_sync", m->core().mainUriPrefixSync()) : "";
  }
  void bringMainToFront() override {
    if (utils::NorValisMultiWindowManager* m = manager()) m->windowOnTop(std::nullopt).detachLogged();
  }
  // The other windows first, so the main window's close ends the program
  // with nothing left open.
  void closeAllWindowsThenMain() override {
    utils::NorValisMultiWindowManager* m = manager();
    if (!m) return;
    std::weak_ptr<bool> guard = m->aliveToken();
    m->closeAllSubWindows().then([guard, m](const Status&) {
      if (!app::stillAlive(guard)) return;
      m->platform().setPreventClose(0, false);
      m->platform().close(0);
    });
  }
  // Only the main window reaches the runner's pointer: asked there.
  Task<bool> bumpMouse(double dx, double dy) override {
    utils::NorValisMultiWindowManager* m = manager();
    if (!m) co_return false;
    models::Json arg = {{"dx", static_cast<std::int64_t>(dx)}, {"dy", static_cast<std::int64_t>(dy)}};
    // Nothing of this page is used after the wait: the page may be gone.
    auto r = co_await m->call(utils::WindowType::Main, "bump_mouse", std::move(arg));
    co_return r && r->answer && r->answer->is_boolean() && r->answer->get<bool>();
  }

 private:
  utils::NorValisMultiWindowManager* manager() {
    return state_.windowHooks_.manager ? state_.windowHooks_.manager() : nullptr;
  }

  // Made per call: the window's dialog manager changes when its view is
  // built again, and the dialogs keep nothing of it.
  std::optional<DialogSessionUi> ui() {
    OverlayDialogManager* dm = state_.dialogs();
    if (!dm) return std::nullopt;
    if (!state_.tabLive(key_)) {
      debugPrint("[Remote Page] a dialog of the closed session of " + key_ + " is dropped");
      return std::nullopt;
    }
    RemoteTabPageState* s = &state_;
    std::string key = key_;
    std::optional<DialogSessionUi> u;
    u.emplace(*dm, state_.ffi_, [s, key](const std::string&) { s->closeTabLater(key); },
              [](const std::string& url) {
                std::string err;
                if (!host::launch_url(url, &err)) debugPrint("open " + url + ": " + err);
              });
    u->setLoginDraft(loginDraft_);
    return u;
  }

  void show(const models::MsgBox& box, bool typed) {
    last_ = Asked{box, typed};
    reshow_.reset();
    auto u = ui();
    if (!u) return;
    if (typed)
      u->showTypedDialog(box);
    else
      u->showMsgBox(box);
  }

  ConnEndNoteSession noteSession() {
    ConnEndNoteSession n;
    n.core = std::make_shared<models::BridgeCoreApi>(state_.ffi_);
    n.sched = &state_.sched_;
    n.http = state_.http_;
    if (RemotePage* p = state_.page(key_); p && p->ffi()) {
      n.sessionId = p->sessionId();
      std::weak_ptr<models::FFI> weak = p->ffi();
      n.reconnect = [weak](bool forceRelay) {
        if (auto f = weak.lock()) f->ffiModel().reconnect(forceRelay);
      };
    }
    return n;
  }

  // A box of an older session of this peer, whose tab was replaced, is
  // not this tab's.
  bool ownSession(const std::string& sessionId) const {
    if (sessionId.empty() || sessionId_.empty() || sessionId == sessionId_) return true;
    debugPrint("[Remote Page] a dialog of an earlier session of " + key_ + " is dropped");
    return false;
  }

  RemoteTabPageState& state_;
  std::string key_;
  std::string sessionId_;
  struct Asked {
    models::MsgBox box;
    bool typed = false;
  };
  std::optional<Asked> last_, reshow_;
  // What the session's login dialog has typed, for the dialog shown again.
  std::shared_ptr<LoginDialogDraft> loginDraft_ = std::make_shared<LoginDialogDraft>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void RemoteTabPageState::setDialogs(OverlayDialogManager* dialogs) {
  if (!dialogs && dialogs_)
    for (auto& [key, d] : pageDialogs_) d->noteOpenDialog(*dialogs_);
  dialogs_ = dialogs;
  if (!dialogs) return;
  // Once the new view stands in the window.
  std::weak_ptr<void> alive = lifetime_;
  Glib::signal_idle().connect_once([this, alive, dialogs] {
    if (alive.expired() || dialogs_ != dialogs) return;
    for (auto& [key, d] : pageDialogs_) d->showNotedDialog();
  });
}

models::SessionUi* RemoteTabPageState::sessionUi(const std::string& key) {
  auto& d = pageDialogs_[key];
  if (!d) d = std::make_unique<PageDialogs>(*this, key);
  return d.get();
}

// The window's other remote-desktop windows, asked through its manager
// (none before the manager is up, or once the window's state is gone: a
// page may outlive it briefly).
class RemoteTabPageState::OtherWindows final : public models::touch::SessionWindows {
 public:
  explicit OtherWindows(RemoteTabPageState& state) : state_(state), lifetime_(state.lifetime()) {}
  Task<std::optional<models::OtherWindowCoords>> otherWindowCoords() override {
    utils::NorValisMultiWindowManager* m = nullptr;
    if (!lifetime_.expired() && state_.windowHooks_.manager) m = state_.windowHooks_.manager();
    if (!m) return Task<std::optional<models::OtherWindowCoords>>::ready(std::nullopt);
    return m->fillRemoteCoordsAndGetCurFrame();
  }

 private:
  RemoteTabPageState& state_;
  std::weak_ptr<void> lifetime_;
};

RemoteTabPageState::RemoteTabPageState(std::int64_t windowId, models::PlatformFFI& ffi, models::StateGlobal& state,
                                       std::shared_ptr<Scheduler> sched, bool camera)
    : SessionTabWindow(windowId, camera ? models::DesktopTabType::viewCamera : models::DesktopTabType::remoteScreen,
                       ffi, state, sched),
      camera_(camera),
      coreCalls_(ffi) {
  // The window's state reads the keyboard's input source through the core.
  state_.setCore(&coreCalls_);
  shared_state::initRemoteCount(states_);
  controller_->onRemoved = [this](int, const std::string& key) {
    if (auto it = pageDialogs_.find(key); it != pageDialogs_.end()) it->second->dismissSessionDialogs();
    connTypes_.remove(key);
    updateRemoteCount();
    // The last session went: the window goes, after the current event. It
    // hides, as from its close button, so that the main window hands it the
    // next session instead of calling a window that is gone.
    closeWindowWhenEmpty();
  };
  controller_->onSelected = [this](const std::string& key) {
    // The core's current session is the one in front.
    if (RemotePage* p = page(key); p && p->ffi())
      models::firedInput("setCurSessionId", sessionCalls_->setCurSessionId(p->sessionId()));
    shared_state::UnreadChatCountState.trySet(states_, key, 0);
  };
  tabsSub_ = controller_->listen([this] { updateTitle(); });
  // The title is said in the window's language: named again after a change.
  textsSub_ = state.textsRevision().listen([this](const std::uint64_t&) {
    titledKey_.clear();
    updateTitle();
  });
  controller_->pageDisplay = [](const models::TabInfo& tab, bool) -> std::optional<int> {
    auto* p = dynamic_cast<RemotePage*>(tab.page.get());
    if (!p || !p->ffi()) return std::nullopt;
    return static_cast<int>(p->ffi()->ffiModel().pi().currentDisplay);
  };
}

RemoteTabPageState::~RemoteTabPageState() {
  tabsSub_.cancel();
  textsSub_.cancel();
  clearTabs();
}

void RemoteTabPageState::updateTitle() {
  const auto& st = controller_->state();
  if (st.selected < 0 || st.selected >= static_cast<int>(st.tabs.size())) return;
  const std::string& key = st.tabs[static_cast<std::size_t>(st.selected)].key;
  if (key == titledKey_ || !windowHooks_.titleFor) return;
  const std::optional<std::string> title = windowHooks_.titleFor(key);
  if (!title) return;
  titledKey_ = key;
  setTitle(*title);
}

void RemoteTabPageState::updateRemoteCount() {
  if (auto* o = states_.tryFind<std::int64_t>(shared_state::kRemoteCountTag)) o->set(controller_->length());
}

RemotePage* RemoteTabPageState::page(const std::string& key) const {
  return dynamic_cast<RemotePage*>(controller_->widget(key).get());
}

Status RemoteTabPageState::newRemoteDesktop(const nlohmann::json& j) {
  auto args = remotePageArgsFromJson(j);
  if (!args) return Err(args.error());
  args->camera = camera_;
  if (!camera_) args->connToken.reset();  // a desktop session takes no token here
  // A peer already open keeps its tab and its running session: building a
  // second page would reset the session's shared states before the tab
  // controller drops the duplicate.
  if (controller_->jumpToByKey(args->id)) {
    updateRemoteCount();
    return {};
  }
  connTypes_.init(args->id);
  RemotePageEnv env;
  env.calls = sessionCalls_;
  env.sched = &sched_;
  env.schedOwner = schedHolder_;
  env.states = &states_;
  env.connTypes = &connTypes_;
  env.stateGlobal = &state_;
  env.http = http_;
  env.ui = sessionUi(args->id);
  env.dialogs = [this] { return dialogs_; };
  env.wakelock = wakelock_;
  if (!camera_) {
    if (!otherWindows_) otherWindows_ = std::make_shared<OtherWindows>(*this);
    env.windows = otherWindows_;
  }
  const std::string key = args->id;
  auto page = std::make_shared<RemotePage>(std::move(*args), env);
  static_cast<PageDialogs*>(env.ui)->bindSession(page->sessionId());
  attachRemoteToolbar(*page, ffi_, sched_, state_, [this, key] { closeTabLater(key); }, [this] { return dialogs_; }, controller_,
                      windowHooks_.manager);
  models::TabInfo tab;
  tab.key = key;
  tab.label = key;
  tab.selectedIcon = camera_ ? "videocam" : "desktop_windows";
  tab.unselectedIcon = camera_ ? "videocam" : "desktop_windows";
  tab.closable = true;
  tab.onTabCloseButton = [this, key] { static_cast<PageDialogs*>(sessionUi(key))->closeAfterNote(); };
  tab.page = page;
  controller_->add(std::move(tab));
  updateRemoteCount();
  return {};
}

std::optional<std::string> RemoteTabPageState::cachedSessionData(const std::string& argJson) {
  std::string id;
  bool close = false;
  std::optional<std::string> data;
  try {
    const nlohmann::json j = nlohmann::json::parse(argJson);
    id = j.at("id").get<std::string>();
    close = j.value("close", false);
    RemotePage* p = page(id);
    if (!p) throw std::runtime_error("no session tab for " + id);
    if (!p->ffi()) throw std::runtime_error("the session of " + id + " is not shown yet");
    data = p->ffi()->ffiModel().cachedPeerData.toString();
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to get cached session data: ") + e.what());
    return std::nullopt;
  }
  if (close) {
    // The session lives on in the window that asked: the tab goes alone.
    if (page(id)->ffi()->connType() == models::ConnType::viewCamera) {
      cameraCloseSessionOnDispose()[id] = false;
    } else {
      page(id)->setCloseSessionOnDispose(false);
    }
    controller_->closeBy(id);
  }
  return data;
}

std::optional<std::string> RemoteTabPageState::remoteWindowCoords() {
  const auto& st = controller_->state();
  if (st.selected < 0 || st.selected >= static_cast<int>(st.tabs.size())) return std::nullopt;
  auto* p = dynamic_cast<RemotePage*>(st.tabs[static_cast<std::size_t>(st.selected)].page.get());
  if (!p || !p->ffi()) return std::nullopt;
  models::FFI& f = *p->ffi();
  const auto remote = f.ffiModel().displaysRect();
  if (!remote) return std::nullopt;
  std::optional<models::Rect> frame;
  if (frameReader_) {
    frame = frameReader_();
  } else if (auto r = host::WindowHost::instance().frame(windowId_)) {
    frame = models::rectLTWH(r->x, r->y, r->width, r->height);
  }
  if (!frame) {
    debugPrint("Failed to get frame of window " + std::to_string(windowId_) + ", it may be hidden");
    return std::nullopt;
  }
  f.cursorModel().moveLocal();
  models::RemoteWindowCoords c;
  c.windowRect = *frame;
  auto& cm = f.canvasModel();
  c.canvas.x = cm.x();
  c.canvas.y = cm.y();
  c.canvas.scale = cm.scale();
  c.canvas.scrollX = cm.scrollX();
  c.canvas.scrollY = cm.scrollY();
  c.canvas.scrollStyle = cm.scrollStyle();
  c.canvas.size = {cm.viewWidth(), cm.viewHeight()};
  c.cursor.offset = {f.cursorModel().x(), f.cursorModel().y()};
  c.remoteRect = *remote;
  return c.toJson().dump();
}

Task<bool> RemoteTabPageState::confirmCloseTabs() {
  static const std::string kConfirm = "enable-confirm-closing-tabs";
  if (controller_->length() < 2 || !dialogs_ ||
      !option2bool(kConfirm, models::readLocalOption(coreCalls_, kConfirm))) {
    co_return true;
  }
  std::weak_ptr<void> alive = lifetime_;
  auto question = closeConfirmDialog(*dialogs_);
  auto answer = co_await question;
  if (alive.expired() || !answer || !answer->has_value()) co_return false;
  // The question's box says whether to ask again next time.
  const bool custom = models::readFlag("isCustomClient", coreCalls_.isCustomClient());
  coreCalls_.mainSetLocalOption(kConfirm, bool2option(kConfirm, **answer, custom)).detachLogged();
  co_return true;
}

bool RemoteTabPageState::handleWindowCloseButton() {
  controller_->clear();
  updateRemoteCount();
  return true;
}

void RemoteTabPageState::handleWindowCall(const std::string& method, const std::string& arg,
                                          std::function<void(Result<std::optional<std::string>>)> reply,
                                          std::int64_t caller) {
  debugPrint(std::string(camera_ ? "[View Camera Page] call " : "[Remote Page] call ") + method + " with args " +
             arg + " from window " + std::to_string(caller));
  using R = Result<std::optional<std::string>>;
  if (method == (camera_ ? "new_view_camera" : "new_remote_desktop")) {
    nlohmann::json j = nlohmann::json::parse(arg, nullptr, false);
    auto s = newRemoteDesktop(j);
    if (!s) {
      reply(Err(s.error()));
    } else {
      // A session for a screen of its own
      if (auto r = models::parseParamScreenRect(j); r && *r && windowHooks_.moveToScreen) {
        windowHooks_.moveToScreen(**r).detachLogged();
      }
      if (onTop) {
        onTop();
      } else {
        host::WindowHost::instance().show(windowId_);
        host::WindowHost::instance().focus(windowId_);
      }
      reply(R(std::nullopt));
    }
  } else if (method == "active_session") {
    const bool found = controller_->jumpToByKey(arg);
    if (found) host::WindowHost::instance().focus(windowId_);
    reply(R(std::optional<std::string>(found ? "true" : "false")));
    return;
  } else if (method == "active_display_session") {
    // Another window opens a display of this peer: the tab that shows it
    // already is chosen instead.
    const auto j = nlohmann::json::parse(arg, nullptr, false);
    auto id = j.is_object() ? j.find("id") : j.end();
    auto display = j.is_object() ? j.find("display") : j.end();
    if (!j.is_object() || id == j.end() || !id->is_string() || display == j.end() || !display->is_number_integer()) {
      reply(Err("active_display_session: an object with a text \"id\" and an integer \"display\" is expected"));
      return;
    }
    const bool found = controller_->jumpToByKeyAndDisplay(id->get<std::string>(), display->get<int>(), camera_);
    if (found) host::WindowHost::instance().focus(windowId_);
    reply(R(std::optional<std::string>(found ? "true" : "false")));
    return;
  } else if (method == "get_remote_list") {
    std::string out;
    for (const auto& t : controller_->state().tabs) out += (out.empty() ? "" : ",") + t.key;
    reply(R(std::optional<std::string>(out)));
    return;
  } else if (method == "get_session_id_list") {
    std::string out;
    for (const auto& t : controller_->state().tabs) {
      auto* p = dynamic_cast<RemotePage*>(t.page.get());
      if (!p) continue;
      out += (out.empty() ? "" : ";") + t.key + "," + p->sessionId();
    }
    reply(R(std::optional<std::string>(out)));
    return;
  } else if (method == "get_cached_session_data") {
    reply(R(cachedSessionData(arg)));
  } else if (method == "remote_window_coords") {
    reply(R(remoteWindowCoords()));
  } else if (method == "onDestroy") {
    controller_->clear();
    reply(R(std::nullopt));
  } else if (method == "set_fullscreen") {
    // A restored window that was left in full screen goes back there.
    state_.setFullscreen(arg == "true");
    reply(R(std::nullopt));
  } else {
    reply(R(std::nullopt));
  }
  updateRemoteCount();
}

namespace {

struct RemoteWindow {
  std::shared_ptr<GlibScheduler> sched;
  std::unique_ptr<RemoteTabPageState> state;
};

// A tab's row: its icon, the connection's icon (once the session reported
// how it is connected), the label and the unread badge. The connection's
// description and the peer's fingerprint are its tooltip; both follow the
// session's states.
class SessionTabRow : public Gtk::Box {
 public:
  SessionTabRow(RemoteTabPageState& s, std::string key, Gtk::Widget* icon, Gtk::Widget* label)
      : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4), s_(s), alive_(s.lifetime()), key_(std::move(key)) {
    set_name("session-tab-" + key_);
    if (icon) pack_start(*icon, Gtk::PACK_SHRINK);
    conn_.set_margin_end(1);  // 5 with the row's spacing
    pack_start(conn_, Gtk::PACK_SHRINK);
    if (label) pack_start(*label, Gtk::PACK_SHRINK);
    pack_start(*unreadChatBadge(s.states(), key_), Gtk::PACK_SHRINK);
    if (auto* ct = s.connTypes().tryFind(key_)) {
      for (auto* o : {&ct->secure, &ct->direct, &ct->streamType}) subs_.push_back(o->listen([this](const auto&) { update(); }));
    }
    if (auto* f = shared_state::FingerprintState.tryFind(s.states(), key_)) {
      subs_.push_back(f->listen([this](const auto&) { update(); }));
    }
    update();
  }

 private:
  void update() {
    if (alive_.expired()) return;
    auto* ct = s_.connTypes().tryFind(key_);
    dropChildren(conn_);
    if (!ct || !ct->isValid()) {
      set_has_tooltip(false);
      return;
    }
    const bool secure = ct->secure.get() == "secure", direct = ct->direct.get().empty();
    std::string fp;
    if (auto* f = shared_state::FingerprintState.tryFind(s_.states(), key_)) fp = f->get();
    const std::string tip = getConnectionText(secure, direct, ct->streamType.get()) + "\n" + tr("Fingerprint") +
                            ":\n" + fingerprintTooltipText(fp);
    // Secure or not, direct or relayed.
    auto* icon = Gtk::make_managed<VqIcon>(
        secure ? (direct ? "lock" : "enhanced_encryption") : (direct ? "lock_open" : "no_encryption"), 15,
        theme::Color(0xFF8A8A8A));
    icon->set_name(std::string("session-tab-connection-") + (secure ? "secure" : "insecure") + (direct ? "" : "_relay"));
    conn_.pack_start(*icon, Gtk::PACK_SHRINK);
    conn_.show_all();
    set_tooltip_text(tip);
  }

  RemoteTabPageState& s_;
  std::weak_ptr<void> alive_;
  std::string key_;
  Gtk::Box conn_;
  std::vector<Subscription> subs_;
};


// At the tail of a desktop window's tab bar, while the shown session is in
// relative mouse mode: how to leave it.
class RelativeMouseModeHint : public Gtk::Box {
 public:
  RelativeMouseModeHint(std::shared_ptr<models::DesktopTabController> tabs, models::StateGlobal& state)
      : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4), tabs_(std::move(tabs)), state_(state) {
    set_name("relative-mouse-mode-hint");
    set_valign(Gtk::ALIGN_CENTER);
    set_no_show_all(true);
    get_style_context()->add_class("nv-chip");
    auto* icon = Gtk::make_managed<Gtk::Label>("\U0001F5B1");
    pack_start(*icon, Gtk::PACK_SHRINK);
    pack_start(text_, Gtk::PACK_SHRINK);
    text_.get_style_context()->add_class("caption");
    icon->show();
    text_.show();
    tabsSub_ = tabs_->listen([this] { update(); });
    modeSub_ = state_.relativeMouseModeState().listen([this](const auto&) { update(); });
    textsSub_ = state_.textsRevision().listen([this](const std::uint64_t&) { update(); });
    update();
  }
  ~RelativeMouseModeHint() override {
    tabsSub_.cancel();
    modeSub_.cancel();
    textsSub_.cancel();
  }

 private:
  void update() {
    const auto& st = tabs_->state();
    bool on = false;
    if (st.selected >= 0 && st.selected < static_cast<int>(st.tabs.size())) {
      const auto& tab = st.tabs[static_cast<std::size_t>(st.selected)];
      if (auto* p = dynamic_cast<RemotePage*>(tab.page.get())) {
        const auto& modes = state_.relativeMouseModeState().get();
        const auto it = modes.find(p->peerId());
        on = it != modes.end() && it->second;
      }
    }
    if (on) text_.set_text(tr("rel-mouse-exit-{Ctrl+Alt}-tip"));
    set_visible(on);
  }

  std::shared_ptr<models::DesktopTabController> tabs_;
  models::StateGlobal& state_;
  Gtk::Label text_;
  Subscription tabsSub_, modeSub_, textsSub_;
};

// The pages of the window's view with, over them, the window's dialogs,
// which the sessions reach through the state while this view lives.
class RemoteWindowView : public Gtk::Overlay {
 public:
  RemoteWindowView(RemoteTabPageState& state, Gtk::Widget& content)
      : state_(state), stateAlive_(state.lifetime()), dialogs_(*this) {
    set_name("remote-window-overlay");
    add(content);
    state_.setDialogs(&dialogs_);
    // Inside the tab bar, the view goes when its container does, which
    // destroys the dialogs' widgets before this object: the dialogs are let
    // go first, while their widgets still stand.
    destroyHandler_ = g_signal_connect(gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                         static_cast<RemoteWindowView*>(self)->release();
                                       }),
                                       this);
  }
  ~RemoteWindowView() override {
    // Gone with the object already when the container destroyed it.
    if (gobj() && g_signal_handler_is_connected(gobj(), destroyHandler_))
      g_signal_handler_disconnect(gobj(), destroyHandler_);
    release();
  }

 private:
  void release() {
    if (!stateAlive_.expired() && state_.dialogs() == &dialogs_) state_.setDialogs(nullptr);
    dialogs_.dismissAll();
  }
  gulong destroyHandler_ = 0;
  RemoteTabPageState& state_;
  std::weak_ptr<void> stateAlive_;
  OverlayDialogManager dialogs_;
};

}  // namespace

Gtk::Widget* sessionTabContent(RemoteTabPageState& s, const std::string& key, Gtk::Widget* icon, Gtk::Widget* label) {
  return Gtk::make_managed<SessionTabRow>(s, key, icon, label);
}

namespace {

// The window's close button: with one tab left the end-of-session note is
// offered first, and a note dialog that keeps the session keeps the window.
Task<std::optional<bool>> closeWindowAfterNote(RemoteTabPageState* s) {
  const auto& tabs = s->controller().state().tabs;
  if (tabs.size() == 1) {
    auto keep = co_await s->sessionUi(tabs[0].key)->showConnEndNote("", "", "");
    if (keep && *keep) co_return false;
  }
  auto confirm = s->confirmCloseTabs();
  auto go = co_await confirm;
  if (!go || !*go) co_return false;
  co_return s->handleWindowCloseButton();
}

std::function<Gtk::Widget*()> sessionTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                   const nlohmann::json& startArgument, bool camera) {
  return [&engine, &ffi, startArgument, camera]() -> Gtk::Widget* {
    auto& w = engine.app_state<RemoteWindow>();
    auto& state = engine.app_state<models::StateGlobal>();
    const std::int64_t id = engine.window_id();
    if (!w.state) {
      w.sched = std::make_shared<GlibScheduler>();
      w.state = std::make_unique<RemoteTabPageState>(id, ffi, state, w.sched, camera);
      windowDraggablePositions(engine, ffi, *w.sched);  // before any floating view shows
      RemoteTabPageState* s = w.state.get();
      RemoteTabPageState::WindowHooks hooks;
      hooks.close = engineWindowCloser(engine, id);
      hooks.moveToScreen = [&engine](const models::Rect& r) -> Task<void> {
        if (auto* m = engine.app_state<utils::EngineWindowManager>().manager)
          return m->tryMoveToScreenAndSetFullscreen(utils::ScreenRect{r.left, r.top, r.right, r.bottom});
        return Task<void>::ready({});
      };
      hooks.onTop = engineWindowRaiser(engine, id);
      hooks.titleFor = engineWindowTitles(engine, std::nullopt);
      hooks.manager = [&engine] { return engine.app_state<utils::EngineWindowManager>().manager; };
      s->setWindowHooks(std::move(hooks));
      if (auto st = s->newRemoteDesktop(startArgument); !st) debugPrint("remote window start: " + st.error());
    }
    RemoteTabPageState* s = w.state.get();
    DesktopTabOptions o;
    if (camera) {
      o.tail = makeAddButton([] { host::WindowHost::instance().focus(0); });
    } else {
      auto* tail = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
      // Centred as the window buttons beside it are: Tab takes the panel's
      // stops by their places, row by row.
      tail->set_valign(Gtk::ALIGN_CENTER);
      tail->pack_start(*relativeMouseModeHint(s->controllerPtr(), state), Gtk::PACK_SHRINK);
      tail->pack_start(*makeAddButton([] { host::WindowHost::instance().focus(0); }), Gtk::PACK_SHRINK);
      o.tail = tail;
    }
    o.tabMenuBuilder = remoteTabMenuBuilder(*s, ffi);
    o.labelGetter = sessionTabLabelGetter(ffi);
    o.onWindowCloseButton = [s]() -> Task<std::optional<bool>> { return closeWindowAfterNote(s); };
    o.tabBuilder = [s](const std::string& key, Gtk::Widget* icon, Gtk::Widget* label, TabThemeConf) {
      return sessionTabContent(*s, key, icon, label);
    };
    // The session's dialogs cover its page, not the window's title strip:
    // the window can still be moved, sized and closed while one shows.
    o.pageViewBuilder = [s](Gtk::Widget* pages) -> Gtk::Widget* {
      return Gtk::manage(new RemoteWindowView(*s, *pages));
    };
    TabBarEnv env = engineTabBarEnv(engine, id, ffi);
    auto* tabs = Gtk::manage(new DesktopTab(s->controllerPtr(), std::move(o), std::move(env)));
    // Frameless: the window's own band resizes it (a press there must not
    // reach the peer's screen).
    return engineWindowFrame(engine, id, *tabs);
  };
}

}  // namespace

std::function<Gtk::Widget*()> remoteTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                  const nlohmann::json& startArgument) {
  return sessionTabPageBuilder(engine, ffi, startArgument, false);
}

std::function<Gtk::Widget*()> viewCameraTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                      const nlohmann::json& startArgument) {
  return sessionTabPageBuilder(engine, ffi, startArgument, true);
}

Gtk::Widget* relativeMouseModeHint(std::shared_ptr<models::DesktopTabController> tabs, models::StateGlobal& state) {
  return Gtk::make_managed<RelativeMouseModeHint>(std::move(tabs), state);
}

host::MethodResponse remoteWindowCallAnswer(const std::string& method, const Result<std::optional<std::string>>& r) {
  if (!r) return host::MethodResponse::error("error", r.error());
  if (method == "active_session" || method == "active_display_session")
    return host::MethodResponse::success(host::Value(*r == std::optional<std::string>("true")));
  if (*r) return host::MethodResponse::success(host::Value(**r));
  return host::MethodResponse::success();
}

void takeRemoteWindowCalls(host::Engine& engine, std::function<void()> reload) {
  RemoteTabPageState* s = engine.app_state<RemoteWindow>().state.get();
  if (!s) return;
  s->updateTitle();  // the manager that names the window is up now
  host::WindowHost::instance().set_window_call_handler(
      engine.window_id(), [s, reload](std::int64_t caller, const host::MethodCall& call, host::ReplyFn reply) {
        if (call.method == "rebuild") {
          if (reload) reload();
          reply(host::MethodResponse::success());
          return;
        }
        const std::string* arg = call.arguments.as_string();
        s->handleWindowCall(call.method, arg ? *arg : std::string(),
                            [reply, method = call.method](Result<std::optional<std::string>> r) {
                              reply(remoteWindowCallAnswer(method, r));
                            }, caller);
      });
}

}  // namespace app::desktop
