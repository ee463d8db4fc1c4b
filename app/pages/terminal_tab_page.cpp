#include "pages/terminal_tab_page.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "models/core_api_bridge.h"
#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/conn_end_note_dialog.h"
#include "widgets/session_dialogs.h"
#include "pages/engine_window.h"
#include "pages/peer_login.h"
#include "widgets/popup_menu.h"
#include "widgets/tabbar_widget.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/model.h"
#include "models/platform_model.h"
#include "models/state_model.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

namespace {

using models::Json;

void terminalTabPageTint(Gtk::Widget& w, const std::string& css) {
  auto p = Gtk::CssProvider::create();
  p->load_from_data(css);
  w.get_style_context()->add_provider(p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The session of one peer's terminals: its events go to the connection's
// models, its login dialogs over the window.
class TerminalSessionUi : public DialogSessionUi {
 public:
  TerminalSessionUi(OverlayDialogManager& dm, models::PlatformFFI& ffi, std::function<void(const std::string&)> close)
      : DialogSessionUi(dm, ffi, std::move(close)) {}
  models::TerminalConnection* connection = nullptr;

  void forwardEvent(const std::string& name, const Json& event) override {
    if (name == "peer_info") {
      if (connection) connection->onPeerInfo();
      return;
    }
    if (name == "terminal_response") {
      if (connection) connection->routeTerminalResponse(event);
      return;
    }
    DialogSessionUi::forwardEvent(name, event);
  }
};

class FfiTerminalConnection final : public models::TerminalConnection {
 public:
  FfiTerminalConnection(std::shared_ptr<models::FFI> ffi, std::shared_ptr<TerminalSessionUi> ui,
                        const std::string& peerId)
      : TerminalConnection(peerId, ffi->sessionId()), ffi_(std::move(ffi)), ui_(std::move(ui)) {
    ui_->connection = this;
  }
  ~FfiTerminalConnection() override { close(); }

  bool closed() const override { return closed_ || ffi_->closed(); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    ui_->connection = nullptr;
    // The session ends after this object, holding what it needs.
    [](std::shared_ptr<models::FFI> f, std::shared_ptr<TerminalSessionUi> u) -> Task<void> {
      f->setUi(nullptr);
      (void)co_await f->close();
      (void)u;
    }(ffi_, ui_)
        .detachLogged();
  }
  bool clipboardAllowed() const override {
    const auto& p = ffi_->ffiModel().permissions();
    auto it = p.find("clipboard");
    return it == p.end() || it->second;
  }
  void dismissDialogs() override { ui_->dismissAllDialogs(); }
  bool answered() const override { return loggedIn() || ffi_->ffiModel().msgBoxSeen(); }
  const std::shared_ptr<models::FFI>& ffi() const { return ffi_; }

 private:
  std::shared_ptr<models::FFI> ffi_;
  std::shared_ptr<TerminalSessionUi> ui_;
};

}  // namespace

TerminalTabState::TerminalTabState(std::int64_t windowId, models::PlatformFFI& ffi, models::StateGlobal& state,
                                   std::shared_ptr<Scheduler> sched)
    : SessionTabWindow(windowId, models::DesktopTabType::terminal, ffi, state, std::move(sched)),
      calls_(ffi),
      connections_([this](const std::string& peerId, const models::TerminalConnectionManager::ConnectArgs& a) {
        return makeConnection(peerId, a);
      }) {
  controller_->onSelected = [this](const std::string& key) {
    const auto k = models::parseTerminalTabKey(key);
    const std::string peer = k ? k->peerId : key;
    titleByPeer(peer, peerName(peer) + " - " + tr("Terminal"));
    if (auto* p = page(key)) {
      auto* pp = p;
      closeTimers_["focus"] = Timer(sched_, sched_.schedule(Millis(0), [this, key, pp] {
                                      if (page(key) == pp) pp->focusTerminal();
                                    }));
    }
  };
  controller_->onRemoved = [this](int, const std::string& key) {
    if (notice_.current() && notice_.current()->source.tabKey == key) closeNotice();
    closeWindowWhenEmpty();
  };
  noticeSub_ = notice_.changes.listen([this](const std::uint64_t&) { rebuildNotice(); });
  textsSub_ = state.textsRevision().listen([this](const std::uint64_t&) { retranslate(); });
}

TerminalTabState::~TerminalTabState() {
  noticeSub_.cancel();
  textsSub_.cancel();
  clearTabs();
}

std::string TerminalTabState::peerName(const std::string& peerId) {
  const std::string alias = coreAnswer({"Terminal", "mainGetPeerOptionSync"}, calls_.mainGetPeerOptionSync(peerId, "alias"));
  return alias.empty() ? peerId : alias;
}

std::shared_ptr<models::TerminalConnection> TerminalTabState::makeConnection(
    const std::string& peerId, const models::TerminalConnectionManager::ConnectArgs& a) {
  connTypes_.init(peerId);
  auto ui = std::make_shared<TerminalSessionUi>(*dialogs_, ffi_, [this](const std::string&) { closeEveryTabLater(); });
  models::SessionEnv env = sessionEnv();
  env.ui = ui.get();
  env.isSessionWindow = true;
  auto session = models::FFI::create(env);
  ui->setSessionId(session->sessionId());
  auto conn = std::make_shared<FfiTerminalConnection>(session, ui, peerId);
  conn->callOwnWindow = [this, alive = alive_](const std::string& method, const std::string& arg) {
    // After the current event: the call adds tabs.
    sched_.schedule(Millis(0), [this, alive, method, arg] {
      if (*alive) handleWindowCall(method, arg);
    });
  };
  models::StartArgs sa;
  sa.isTerminal = true;
  copyPeerLogin(a, sa);
  // The core takes the administrator request for the next terminal session
  // it adds, and only for that one.
  if (a.isTerminalAdmin) {
    try {
      ffi_.ffiBind().mainSetEnv("IS_TERMINAL_ADMIN", "Y");
    } catch (const std::exception& e) {
      debugPrint(std::string("[TerminalTabPage] Failed to ask for an administrator terminal: ") + e.what());
    }
  }
  session->start(peerId, sa);
  return conn;
}

void TerminalTabState::closeEveryTabLater() {
  std::vector<std::string> keys;
  for (const auto& t : controller_->state().tabs) keys.push_back(t.key);
  for (const auto& k : keys) closeTabLater(k);
}

TerminalPage* TerminalTabState::page(const std::string& key) const {
  return dynamic_cast<TerminalPage*>(controller_->widget(key).get());
}

Status TerminalTabState::start(const nlohmann::json& j) {
  if (!j.is_object()) return Err("terminal arguments are not an object");
  const auto id = argText(j, "id");
  if (!id || id->empty()) return Err("no peer id");
  addTabFromArgs(*id, j);
  return {};
}

void TerminalTabState::addTabFromArgs(const std::string& peerId, const nlohmann::json& j) {
  TerminalPage::Args a;
  readPeerLogin(j, a);
  a.isTerminalAdmin = argFlag(j, "isTerminalAdmin").value_or(false);
  const auto [terminalId, next] = models::takeTerminalId(argInt(j, "terminalId"), nextTerminalId_);
  nextTerminalId_ = next;
  addTab(peerId, terminalId, std::move(a));
}

void TerminalTabState::addTab(const std::string& peerId, int terminalId, TerminalPage::Args pa) {
  const std::string key = models::terminalTabKey(peerId, terminalId);
  if (controller_->jumpToByKey(key)) return;
  pa.id = peerId;
  pa.terminalId = terminalId;
  pa.tabKey = key;
  const models::TerminalTabSource source{peerId, key, terminalId};
  TerminalPage::Env env;
  env.connections = &connections_;
  env.calls = &calls_;
  env.sched = &sched_;
  env.name = peerName(peerId);
  env.showConnecting = [this](std::function<void()> onCancel) {
    if (!dialogs_) return;
    // Cancel gives the connection up as the session's own dialogs do: its
    // tabs go, and the window with them.
    dialogs_->showLoading(tr("Connecting..."), [this, alive = alive_, onCancel] {
      if (onCancel) onCancel();
      if (*alive) closeEveryTabLater();
    });
  };
  env.closeTab = [this, key] { closeTabLater(key); };
  if (canHandleClipboardWriteRequest()) {
    env.onClipboardWriteBlocked = [this, source](const std::string& text) {
      handleClipboardWriteBlocked(source, text);
    };
  }
  env.onClipboardWriteSucceeded = [this, source](const std::string&) {
    if (notice_.currentForSource(source)) closeNotice();
  };
  auto tabPage = std::make_shared<TerminalPage>(std::move(pa), std::move(env));
  models::TabInfo tab;
  tab.key = key;
  tab.label = peerName(peerId) + " #" + std::to_string(terminalId);
  tab.selectedIcon = "terminal";
  tab.unselectedIcon = "terminal";
  tab.closable = true;
  tab.onTabCloseButton = [this, key] { closeTab(key).detachLogged(); };
  tab.page = tabPage;
  controller_->add(std::move(tab));
  titleByPeer(peerId, peerName(peerId) + " - " + tr("Terminal"));
  // After the page is shown: open at once on a logged-in connection, else
  // wait for the login with "Connecting...".
  auto* raw = tabPage.get();
  closeTimers_["start " + key] = Timer(sched_, sched_.schedule(Millis(0), [this, key, raw] {
                                         closeTimers_.erase("start " + key);
                                         if (page(key) == raw) {
                                           raw->start();
                                           raw->focusTerminal();
                                         }
                                       }));
}

void TerminalTabState::addNewTerminal(const std::string& peerId, std::optional<int> terminalId) {
  TerminalPage* source = nullptr;
  for (const auto& t : controller_->state().tabs) {
    const auto at = t.key.rfind('_');
    if (at != std::string::npos && at >= 1 && t.key.substr(0, at) == peerId) {
      source = page(t.key);
      break;
    }
  }
  if (!source) return;
  const auto [id, next] = models::takeTerminalId(terminalId, nextTerminalId_);
  nextTerminalId_ = next;
  addTab(peerId, id, source->args());
}

void TerminalTabState::addNewTerminalForCurrentPeer() {
  const auto& st = controller_->state();
  if (st.selected < 0 || st.selected >= static_cast<int>(st.tabs.size())) return;
  if (auto k = models::parseTerminalTabKey(st.tabs[static_cast<std::size_t>(st.selected)].key))
    addNewTerminal(k->peerId);
}

void TerminalTabState::restoreSessions(const std::string& text) {
  const auto j = Json::parse(text, nullptr, false);
  if (!j.is_object()) {
    debugPrint("Error parsing JSON arguments in _restoreSessions: " + text);
    return;
  }
  std::vector<int> ids;
  if (auto it = j.find("persistent_sessions"); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_number_integer()) ids.push_back(v.get<int>());
  std::string peer = argText(j, "peer_id").value_or("");
  if (peer.empty()) {
    const auto& st = controller_->state();
    if (st.tabs.empty() || st.selected < 0 || st.selected >= static_cast<int>(st.tabs.size())) {
      debugPrint("[TerminalTabPage] Skip restore: no selected tab");
      return;
    }
    auto k = models::parseTerminalTabKey(st.tabs[static_cast<std::size_t>(st.selected)].key);
    if (!k) return;
    peer = k->peerId;
  }
  std::vector<int> seed;
  for (const auto& t : controller_->state().tabs)
    if (auto k = models::parseTerminalTabKey(t.key); k && k->peerId == peer) seed.push_back(k->terminalId);
  if (seed.empty()) {
    debugPrint("[TerminalTabPage] Skip restore: no seed tab for peer " + peer);
    return;
  }
  const std::vector<int> todo = models::terminalIdsToRestore(seed, ids);
  // One tab every 300 ms, in ascending order.
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const int id = todo[i];
    auto alive = alive_;
    sched_.schedule(Millis(300 * static_cast<std::int64_t>(i)), [this, alive, peer, id] {
      if (*alive) addNewTerminal(peer, id);
    });
  }
}

int TerminalTabState::peerTabCount(const std::string& peerId) const {
  int n = 0;
  for (const auto& t : controller_->state().tabs)
    if (auto k = models::parseTerminalTabKey(t.key); k && k->peerId == peerId) ++n;
  return n;
}

Task<void> TerminalTabState::closeTerminalSessionIfNeeded(std::string key, std::optional<int> peerTabCountGiven,
                                                          bool persistAll) {
  persistAll = persistAll || closingWindow_;
  const auto k = models::parseTerminalTabKey(key);
  if (!k) co_return;
  auto conn = connections_.getExistingConnection(k->peerId);
  if (!conn) co_return;
  if (!models::closesRemoteTerminal(coreAnswer({"Terminal", "sessionGetToggleOptionSync"}, calls_.sessionGetToggleOptionSync(conn->sessionId(), "terminal-persistent")),
                                    persistAll, peerTabCountGiven.value_or(peerTabCount(k->peerId))))
    co_return;
  if (auto* m = conn->terminalModel(k->terminalId)) (void)co_await m->closeTerminal();
}

Task<bool> TerminalTabState::tabAuditCloseCancelled(const std::string& key) {
  const auto k = models::parseTerminalTabKey(key);
  const auto conn = k && page(key) ? connections_.getExistingConnection(k->peerId) : nullptr;
  auto* fc = dynamic_cast<FfiTerminalConnection*>(conn.get());
  if (!fc || !dialogs_) {
    debugPrint("Failed to show audit dialog: no session for tab " + key);
    co_return false;
  }
  auto r =
      co_await showConnEndAuditDialogCloseCanceled(*dialogs_, connEndNoteSessionOf(ffi_, sched_, http_, fc->ffi()));
  co_return r && *r;
}

Task<void> TerminalTabState::closeTab(std::string key) {
  if (!closingTabs_.insert(key).second) co_return;
  auto alive = alive_;
  const auto k = models::parseTerminalTabKey(key);
  const int count = k ? peerTabCount(k->peerId) : 0;
  auto cancelled = co_await tabAuditCloseCancelled(key);
  if (!*alive) co_return;
  if (cancelled && *cancelled) {
    closingTabs_.erase(key);
    co_return;
  }
  // A note dialog that failed does not keep the tab the user closed.
  if (!cancelled) debugPrint("[TerminalTabPage] Error closing tab " + key + ": " + cancelled.error());
  // The page stays while its shell closes.
  auto keep = controller_->widget(key);
  auto r = co_await closeTerminalSessionIfNeeded(key, count, false);
  if (!*alive) co_return;
  if (!r) debugPrint("[TerminalTabPage] Session cleanup failed for " + key + ": " + r.error());
  controller_->closeBy(key);
  closingTabs_.erase(key);
}

Task<void> TerminalTabState::closeAllTabs() {
  closingWindow_ = true;
  std::vector<std::string> keys;
  std::vector<models::TabPage> pages;
  for (const auto& t : controller_->state().tabs) {
    keys.push_back(t.key);
    pages.push_back(t.page);
  }
  notice_.clear();
  closeNotice();
  controller_->clear();
  // Every close at once, the whole batch within 4 seconds.
  Completer<void> all;
  auto left = std::make_shared<int>(0);
  for (const auto& key : keys) {
    if (closingTabs_.count(key)) continue;
    ++*left;
    closeTerminalSessionIfNeeded(key, std::nullopt, true).then([all, left](const Result<void>&) {
      if (--*left == 0 && !all.completed()) all.complete({});
    });
  }
  if (*left == 0) all.complete({});
  sched_.schedule(Millis(4000), [all] {
    if (!all.completed()) {
      debugPrint("[TerminalTabPage] Session cleanup timed out for batch close");
      all.complete({});
    }
  });
  (void)co_await all.task();
  pages.clear();
}

Task<std::optional<bool>> TerminalTabState::handleWindowCloseButton() {
  auto alive = alive_;
  if (controller_->length() == 1) {
    auto cancelled = co_await tabAuditCloseCancelled(controller_->state().tabs.front().key);
    if (!*alive) co_return std::optional<bool>(false);
    if (cancelled && *cancelled) co_return std::optional<bool>(false);
  }
  if (controller_->length() < 2) {
    (void)co_await closeAllTabs();
    co_return std::optional<bool>(true);
  }
  const std::string option = coreAnswer({"Terminal", "mainGetLocalOption"}, calls_.mainGetLocalOption("enable-confirm-closing-tabs"));
  if (!option2bool("enable-confirm-closing-tabs", option) || !dialogs_) {
    (void)co_await closeAllTabs();
    co_return std::optional<bool>(true);
  }
  Completer<bool> answer;
  auto* dm = dialogs_.get();
  const int n = controller_->length();
  dm->show(
      [dm, answer, n]() {
        DialogFrame f;
        f.title = tr("Close");
        auto* l = Gtk::manage(new Gtk::Label(tr("Are you sure to close the connection?") + " (" + std::to_string(n) +
                                             " " + tr("tabs") + ")"));
        l->set_line_wrap(true);
        f.content = l;
        auto done = [dm, answer](bool v) {
          dm->dismissByTag("terminal-close-confirm");
          if (!answer.completed()) answer.complete(v);
        };
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, [done] { done(false); }),
                     dialogButton("OK", theme::VqButtonVariant::primary, [done] { done(true); })};
        f.onSubmit = [done] { done(true); };
        f.onCancel = [done] { done(false); };
        return f;
      },
      "terminal-close-confirm");
  auto r = co_await answer.task();
  if (!*alive || !r || !*r) co_return std::optional<bool>(false);
  (void)co_await closeAllTabs();
  co_return std::optional<bool>(true);
}

bool TerminalTabState::handleWindowCall(const std::string& method, const std::string& arg) {
  debugPrint("[Remote Terminal] call " + method + " with args " + arg + " from window " + std::to_string(windowId_));
  if (method == "new_terminal") {
    if (onTop) onTop();
    const auto j = Json::parse(arg, nullptr, false);
    const auto id = j.is_object() ? argText(j, "id") : std::nullopt;
    if (!id || id->empty()) return false;
    addTabFromArgs(*id, j);
  } else if (method == "restore_terminal_sessions") {
    restoreSessions(arg);
  } else if (method == "onDestroy") {
    closeAllTabs().detachLogged();
  } else if (method == "active_session") {
    const auto& st = controller_->state();
    if (st.tabs.empty() || st.selected < 0 || st.selected >= static_cast<int>(st.tabs.size())) return false;
    const std::string& key = st.tabs[static_cast<std::size_t>(st.selected)].key;
    const auto at = key.rfind('_');
    if (at == std::string::npos || key.substr(0, at) != arg) return false;
    if (onTop) onTop();
    return true;
  }
  return false;
}

bool TerminalTabState::handleKey(GdkEventKey* event) {
  if (event->type != GDK_KEY_PRESS) return false;
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool ctrl = mods & GDK_CONTROL_MASK, shift = mods & GDK_SHIFT_MASK, alt = mods & GDK_MOD1_MASK;
  const guint key = gdk_keyval_to_lower(event->keyval);
  const auto& st = controller_->state();
  if (ctrl && shift && !alt && key == GDK_KEY_t) {
    addNewTerminalForCurrentPeer();
    return true;
  }
  if (ctrl && shift && !alt && key == GDK_KEY_w && controller_->length() > 1) {
    if (st.selected >= 0 && st.selected < controller_->length())
      closeTab(st.tabs[static_cast<std::size_t>(st.selected)].key).detachLogged();
    return true;
  }
  if (alt && !ctrl && !shift && (key == GDK_KEY_Left || key == GDK_KEY_Right)) {
    const int next = st.selected + (key == GDK_KEY_Left ? -1 : 1);
    if (next >= 0 && next < controller_->length()) controller_->jumpTo(next);
    return true;
  }
  if (ctrl && !shift && !alt && key >= GDK_KEY_1 && key <= GDK_KEY_9) {
    const int index = static_cast<int>(key - GDK_KEY_1);
    if (index >= controller_->length()) return false;
    controller_->jumpTo(index);
    return true;
  }
  return false;
}

std::vector<std::shared_ptr<MenuEntryBase>> TerminalTabState::tabMenu(const std::string& peerId) {
  std::vector<std::shared_ptr<MenuEntryBase>> menu;
  auto newTab = std::make_shared<MenuEntryButton>(
      [](const theme::TextStyle&) { return Gtk::manage(new Gtk::Label(tr("New tab"))); },
      [this, peerId] {
        addNewTerminal(peerId);
        notice_.clear();
        closeNotice();
      });
  newTab->dismissOnClicked = true;
  menu.push_back(newTab);
  menu.push_back(std::make_shared<MenuEntryDivider>());
  auto conn = connections_.getExistingConnection(peerId);
  if (conn) {
    const std::string sid = conn->sessionId();
    auto* calls = &calls_;
    auto value = std::make_shared<Observable<bool>>(coreAnswer({"Terminal", "sessionGetToggleOptionSync"}, calls->sessionGetToggleOptionSync(sid, "terminal-persistent")));
    menu.push_back(std::make_shared<MenuEntrySwitchSync>(
        tr("Keep terminal sessions on disconnect"), value, [calls, sid, value](bool) -> Task<void> {
          (void)co_await calls->sessionToggleOption(sid, "terminal-persistent");
          value->set(coreAnswer({"Terminal", "sessionGetToggleOptionSync"}, calls->sessionGetToggleOptionSync(sid, "terminal-persistent")));
        }));
  }
  return menu;
}

// ---- the clipboard notice ----------------------------------------------------------------------

bool TerminalTabState::canConfigureClipboard() {
  return !coreAnswer({"Terminal", "isDisableSettings"}, calls_.isDisableSettings()) && !coreAnswer({"Terminal", "mainIsOptionFixed"}, calls_.mainIsOptionFixed("allow-terminal-clipboard-write"));
}

bool TerminalTabState::canHandleClipboardWriteRequest() {
  return canConfigureClipboard() || coreAnswer({"Terminal", "mainGetLocalOption"}, calls_.mainGetLocalOption("allow-terminal-clipboard-write")) == "Y";
}

bool TerminalTabState::canWriteClipboard(const models::TerminalTabSource& source) {
  if (!canHandleClipboardWriteRequest()) return false;
  auto conn = connections_.getExistingConnection(source.peerId);
  if (!conn || conn->closed() || !conn->clipboardAllowed()) return false;
  if (!controller_->widget(source.tabKey)) return false;
  return conn->terminalModel(source.terminalId) != nullptr;
}

void TerminalTabState::handleClipboardWriteBlocked(const models::TerminalTabSource& source, const std::string& text) {
  auto request = notice_.recordBlocked([this](const models::TerminalTabSource& s) { return canWriteClipboard(s); },
                                       coreAnswer({"Terminal", "mainGetLocalOption"}, calls_.mainGetLocalOption("allow-terminal-clipboard-write")), source, text);
  if (request) showNotice();
}

void TerminalTabState::showNotice() {
  if (!noticeBox_) return;
  rebuildNotice();
  noticeBox_->show();
}

void TerminalTabState::rebuildNotice() {
  if (!noticeBox_) return;
  for (auto* c : noticeBox_->get_children()) {
    noticeBox_->remove(*c);
    delete c;
  }
  if (!notice_.showing()) {
    noticeBox_->hide();
    return;
  }
  const bool consent = notice_.current() && notice_.current()->needsPermission;
  debugPrint(std::string("[TerminalTabPage] Clipboard notice shown: ") +
             (consent ? "Decline / Enable" : "Dismiss / Copy to clipboard"));
  auto* card = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12);
  card->set_name("terminal-clipboard-notice");
  terminalTabPageTint(*card,
       "#terminal-clipboard-notice { background-color: #ffffff; color: #1b1b1f; border-radius: 10px;"
       " border: 1px solid #d0cdd2; padding: 12px 12px 12px 14px; }");
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  card->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* tip = Gtk::manage(new Gtk::Label(tr("terminal-clipboard-write-tip")));
  tip->set_line_wrap(true);
  tip->set_max_width_chars(60);
  tip->set_xalign(0);
  card->pack_start(*tip, Gtk::PACK_EXPAND_WIDGET);
  auto* negative = dialogButton(consent ? "Decline" : "Dismiss", theme::VqButtonVariant::secondary,
                                [this] { negativeAction(); });
  // The notice's buttons leave the keys with the terminal.
  negative->set_can_focus(false);
  negative->set_name("terminal-clipboard-negative");
  negative->set_sensitive(notice_.actionsEnabled());
  auto* positive = dialogButton(consent ? "Enable" : "Copy to clipboard", theme::VqButtonVariant::primary,
                                [this] { positiveAction(); });
  positive->set_can_focus(false);
  positive->set_name("terminal-clipboard-positive");
  positive->set_sensitive(notice_.actionsEnabled());
  card->pack_start(*negative, Gtk::PACK_SHRINK);
  card->pack_start(*positive, Gtk::PACK_SHRINK);
  noticeBox_->pack_start(*card, Gtk::PACK_SHRINK);
  card->show_all();
  noticeBox_->show();
}

void TerminalTabState::closeNotice() {
  notice_.beginClose();
  notice_.clear();
  rebuildNotice();
  const auto& st = controller_->state();
  if (st.selected >= 0 && st.selected < static_cast<int>(st.tabs.size()))
    if (auto* p = page(st.tabs[static_cast<std::size_t>(st.selected)].key)) p->focusTerminal();
}

void TerminalTabState::positiveAction() {
  auto request = notice_.claimCurrentAction();
  if (!request) return;
  auto alive = alive_;
  const auto source = request->source;
  auto* calls = &calls_;
  std::function<Task<void>()> enable;
  if (request->needsPermission)
    enable = [calls] { return calls->mainSetLocalOption("allow-terminal-clipboard-write", "Y"); };
  models::completeTerminalClipboardWrite(
      [this, source] { return canWriteClipboard(source); }, request->text, writeTerminalClipboard, enable)
      .then([this, alive](const Result<bool>& r) {
        if (!*alive) return;
        if (!r) debugPrint("[TerminalTabPage] Failed to complete terminal clipboard write: " + r.error());
        notice_.releaseAction();
        if (r && *r) closeNotice();
      });
}

void TerminalTabState::negativeAction() {
  auto request = notice_.claimCurrentAction();
  if (!request) return;
  if (!request->needsPermission) {
    notice_.releaseAction();
    closeNotice();
    return;
  }
  auto alive = alive_;
  calls_.mainSetLocalOption("allow-terminal-clipboard-write", "N").then([this, alive](const Result<void>& r) {
    if (!*alive) return;
    notice_.releaseAction();
    if (!r) {
      debugPrint("[TerminalTabPage] Failed to save terminal clipboard permission: " + r.error());
      return;
    }
    closeNotice();
  });
}

void TerminalTabState::replaceTabBar(const std::function<Gtk::Widget*()>& makeTabBar) {
  if (!overlay_) return;
  // The old bar goes first: it gives the pages up for the new one to hold.
  // Out of its container the managed bar is ours to end.
  if (Gtk::Widget* old = overlay_->get_child()) {
    overlay_->Gtk::Bin::remove();
    delete old;
  }
  Gtk::Widget* tabBar = makeTabBar();
  overlay_->add(*tabBar);
  tabBar->show_all();
}

void TerminalTabState::retranslate() {
  const auto& st = controller_->state();
  for (const auto& tab : st.tabs)
    if (auto* p = page(tab.key)) p->retranslate();
  if (st.selected >= 0 && st.selected < static_cast<int>(st.tabs.size())) {
    const auto k = models::parseTerminalTabKey(st.tabs[static_cast<std::size_t>(st.selected)].key);
    if (k) titleByPeer(k->peerId, peerName(k->peerId) + " - " + tr("Terminal"));
  }
  if (notice_.current()) rebuildNotice();
}

Gtk::Widget* TerminalTabState::buildView(Gtk::Widget* tabBar) {
  overlay_ = Gtk::manage(new Gtk::Overlay());
  overlay_->add(*tabBar);
  dialogs_ = std::make_unique<OverlayDialogManager>(*overlay_);
  noticeBox_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  noticeBox_->set_halign(Gtk::ALIGN_CENTER);
  noticeBox_->set_valign(Gtk::ALIGN_START);
  noticeBox_->set_margin_top(36);
  noticeBox_->set_margin_start(16);
  noticeBox_->set_margin_end(16);
  noticeBox_->set_size_request(-1, -1);
  overlay_->add_overlay(*noticeBox_);
  noticeBox_->set_no_show_all(true);
  noticeBox_->hide();
  return overlay_;
}

// ---- the window --------------------------------------------------------------------------------

namespace {

struct TerminalWindow {
  std::shared_ptr<Scheduler> sched;
  std::unique_ptr<TerminalTabState> state;
  sigc::connection keys;
  // The tab bar over the window's pages, made anew in another language.
  std::function<Gtk::Widget*()> tabBar;
};

}  // namespace

std::function<Gtk::Widget*()> terminalTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                     const nlohmann::json& startArgument) {
  return [&engine, &ffi, startArgument]() -> Gtk::Widget* {
    auto& w = engine.app_state<TerminalWindow>();
    auto& state = engine.app_state<models::StateGlobal>();
    const std::int64_t id = engine.window_id();
    bool first = false;
    if (!w.state) {
      first = true;
      w.sched = std::make_shared<GlibScheduler>();
      w.state = std::make_unique<TerminalTabState>(id, ffi, state, w.sched);
      w.state->closeWindow = engineWindowCloser(engine, id);
      w.state->onTop = engineWindowRaiser(engine, id);
      w.state->titleFor = engineWindowTitles(engine, models::WindowType::Terminal);
      TerminalTabState* s = w.state.get();
      engine.window().add_events(Gdk::KEY_PRESS_MASK);
      w.keys = engine.window().signal_key_press_event().connect([s](GdkEventKey* e) { return s->handleKey(e); },
                                                                false);
    }
    TerminalTabState* s = w.state.get();
    w.tabBar = [&engine, &ffi, s, id]() -> Gtk::Widget* {
      DesktopTabOptions o;
      auto* add = Gtk::manage(new ActionIcon(ActionIcon::Options{
          tr("New tab"), kTabbarAdd, {}, [s] { s->addNewTerminalForCurrentPeer(); }, {}, false, 12, 27}));
      o.tail = add;
      o.labelGetter = sessionTabLabelGetter(ffi);
      o.onWindowCloseButton = [s]() { return s->handleWindowCloseButton(); };
      o.tabMenuBuilder = [s](const std::string& key) {
        auto k = models::parseTerminalTabKey(key);
        return k ? s->tabMenu(k->peerId) : std::vector<std::shared_ptr<MenuEntryBase>>{};
      };
      TabBarEnv env = engineTabBarEnv(engine, id, ffi);
      return Gtk::manage(new DesktopTab(s->controllerPtr(), std::move(o), std::move(env)));
    };
    Gtk::Widget* view = s->buildView(w.tabBar());
    if (first) {
      if (auto st = s->start(startArgument); !st) debugPrint("terminal window start: " + st.error());
    }
    return view;
  };
}

std::function<void()> terminalWindowRebuild(host::Engine& engine, std::function<void()> retranslate) {
  return [&engine, retranslate = std::move(retranslate)] {
    // The window's content holds the sessions' dialogs: it is kept, the tab
    // bar is made anew and the pages say their texts again.
    TerminalWindow& w = engine.app_state<TerminalWindow>();
    if (w.state && w.tabBar) {
      w.state->replaceTabBar(w.tabBar);
      w.state->controller().refresh();
    }
    if (retranslate) retranslate();
  };
}

void takeTerminalWindowCalls(host::Engine& engine, std::function<void()> rebuild) {
  TerminalTabState* s = engine.app_state<TerminalWindow>().state.get();
  if (!s) return;
  s->reselect();  // the manager that names the window is up now
  host::WindowHost::instance().set_window_call_handler(
      engine.window_id(), [s, rebuild](std::int64_t, const host::MethodCall& call, host::ReplyFn reply) {
        if (call.method == "rebuild") {
          if (rebuild) rebuild();
          reply(host::MethodResponse::success());
          return;
        }
        const std::string* arg = call.arguments.as_string();
        const bool answer = s->handleWindowCall(call.method, arg ? *arg : std::string());
        if (call.method == "active_session") {
          reply(host::MethodResponse::success(host::Value(answer)));
        } else {
          reply(host::MethodResponse::success());
        }
      });
}

}  // namespace app::desktop
