// The remote terminal window: one tab per remote shell, all the tabs of a
// peer over one shared connection. It adds tabs (also by Ctrl+Shift+T, the
// add button and the tab menu), restores the shells a peer kept for us after
// a reconnect, decides on every close whether the remote shell ends (the
// peer option "terminal-persistent" keeps the last one of a peer and every
// one at window close), answers the other windows' calls, and shows the
// notice of a clipboard write a remote program asked for.
#pragma once

#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "widgets/dialog.h"
#include "pages/session_tab_window.h"
#include "pages/terminal_page.h"
#include "models/core_api_bridge.h"
#include "models/terminal_clipboard_notice.h"
#include "models/terminal_model.h"

namespace host {
class Engine;
}

namespace app::desktop {

class MenuEntryBase;

class TerminalTabState : public SessionTabWindow {
 public:
  TerminalTabState(std::int64_t windowId, models::PlatformFFI& ffi, models::StateGlobal& state,
                   std::shared_ptr<Scheduler> sched);
  ~TerminalTabState();

  models::TerminalConnectionManager& connections() { return connections_; }
  int nextTerminalId() const { return nextTerminalId_; }

  // The first tab, from the window's start arguments.
  Status start(const nlohmann::json& args);
  void addNewTerminal(const std::string& peerId, std::optional<int> terminalId = std::nullopt);
  void addNewTerminalForCurrentPeer();
  void restoreSessions(const std::string& json);
  Task<void> closeTab(std::string key);
  Task<void> closeAllTabs();
  Task<std::optional<bool>> handleWindowCloseButton();
  // A call of another window (or of this window's models); the answer.
  bool handleWindowCall(const std::string& method, const std::string& arg);
  // The window's keys, before the terminal sees them; true when handled.
  bool handleKey(GdkEventKey* event);
  std::vector<std::shared_ptr<MenuEntryBase>> tabMenu(const std::string& peerId);

  // The view: the tab bar over the pages, with the window's dialogs and the
  // clipboard notice over both.
  Gtk::Widget* buildView(Gtk::Widget* tabBar);
  // A tab bar made anew (in another language) in place of the shown one.
  void replaceTabBar(const std::function<Gtk::Widget*()>& makeTabBar);
  TerminalPage* page(const std::string& key) const;
  const models::TerminalClipboardNoticeCoordinator& notice() const { return notice_; }

 private:
  // The tab of terminal `terminalId` of `peerId`, its page opened with the
  // login and administrator request of `pa` (its peer, terminal and key are
  // set here).
  void addTab(const std::string& peerId, int terminalId, TerminalPage::Args pa);
  // A tab of `peerId` with the login, administrator request and terminal id
  // of the argument map `j`.
  void addTabFromArgs(const std::string& peerId, const nlohmann::json& j);
  Task<void> closeTerminalSessionIfNeeded(std::string key, std::optional<int> peerTabCount, bool persistAll);
  int peerTabCount(const std::string& peerId) const;
  // The end-of-session note for the tab's connection, when the server keeps
  // an audit record; true when the user kept the tab open.
  Task<bool> tabAuditCloseCancelled(const std::string& key);
  std::shared_ptr<models::TerminalConnection> makeConnection(const std::string& peerId,
                                                             const models::TerminalConnectionManager::ConnectArgs&);
  std::string peerName(const std::string& peerId);
  // The pages, the title and the notice said in the window's language.
  void retranslate();
  // The connection gave up (its login failed or was cancelled): every tab
  // goes, and the window with them.
  void closeEveryTabLater();

  // The clipboard notice.
  bool canConfigureClipboard();
  bool canHandleClipboardWriteRequest();
  bool canWriteClipboard(const models::TerminalTabSource& source);
  void handleClipboardWriteBlocked(const models::TerminalTabSource& source, const std::string& text);
  void showNotice();
  void rebuildNotice();
  void closeNotice();
  void positiveAction();
  void negativeAction();

  models::BridgeCoreApi calls_;
  models::TerminalConnectionManager connections_;
  int nextTerminalId_ = 1;
  std::set<std::string> closingTabs_;
  bool closingWindow_ = false;
  models::TerminalClipboardNoticeCoordinator notice_;
  Subscription noticeSub_, textsSub_;
  Gtk::Overlay* overlay_ = nullptr;
  std::unique_ptr<OverlayDialogManager> dialogs_;
  Gtk::Box* noticeBox_ = nullptr;
};

std::function<Gtk::Widget*()> terminalTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                     const nlohmann::json& startArgument);
// The window's rebuild after a change of language: its tab bar made anew,
// its pages and dialogs kept and relabelled, then `retranslate` (the texts
// of what is kept, the layout's direction).
std::function<void()> terminalWindowRebuild(host::Engine& engine, std::function<void()> retranslate);
// Installs the window's handler of calls from other windows; "rebuild"
// runs `rebuild`.
void takeTerminalWindowCalls(host::Engine& engine, std::function<void()> rebuild);

}  // namespace app::desktop
