// The file-transfer window: one tab per peer, each a file manager page.
// Other windows reach it through window calls: "new_file_transfer" adds a
// tab (or selects the peer's open one), "onDestroy" removes every tab,
// "rebuild" builds the view again. The window's title follows the selected
// tab, and the window goes with its last tab.
#pragma once

#include <gtkmm/widget.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pages/file_manager_page.h"
#include "pages/session_tab_window.h"

namespace host {
class Engine;
}

namespace app::desktop {

// The page arguments of a start map or a "new_file_transfer" call; the
// peer id is required.
Result<FileManagerPage::Args> fileManagerArgsFromJson(const nlohmann::json& j);

class FileManagerTabState : public SessionTabWindow {
 public:
  // `core` keeps the local option "enable-confirm-closing-tabs" the close
  // button reads and stores.
  FileManagerTabState(std::int64_t windowId, models::PlatformFFI& ffi, std::shared_ptr<CoreApi> core,
                      models::StateGlobal& state, std::shared_ptr<Scheduler> sched);
  ~FileManagerTabState();

  Status newFileTransfer(const nlohmann::json& args);
  FileManagerPage* page(const std::string& key) const;
  void handleWindowCall(const std::string& method, const std::string& arg, std::int64_t caller = 0);
  // The window's close button: with several tabs it asks first (unless the
  // local option "enable-confirm-closing-tabs" is "N"), and so it does while
  // a transfer runs; when the window may close every tab goes and the
  // answer is true.
  Task<bool> handleWindowCloseButton();
  // Whether a tab's transfer runs or waits to run.
  bool transferRunning() const;
  // The several-tabs question: none for Cancel, else whether its "Confirm
  // before closing multiple tabs" box was left ticked. Unset: the question is
  // asked over the selected tab's page.
  std::function<Task<std::optional<bool>>()> askCloseTabs;
  // The end-of-session note of a tab (by peer id) before it closes, over the
  // tab's page when the account's server wants one: true when the user
  // cancelled, so the tab stays. A tab without a session asks nothing.
  Task<bool> auditCloseCancelled(const std::string& key);
  // What each new page holds of the window (its registry, the keep-awake).
  FileManagerPage::Window pageWindow;

 private:
  void updateTitle(const std::string& key);

  std::shared_ptr<CoreApi> core_;
  Subscription textsSub_;
};

// "Disconnect all devices?" over `dialogs`, with the "Confirm before closing
// multiple tabs" box ticked (without it, `withCheckBox` false): none for
// Cancel (or Escape), else the box.
Task<std::optional<bool>> closeConfirmDialog(OverlayDialogManager& dialogs, bool withCheckBox = true);

// The window's home: its tab bar over the pages.
std::function<Gtk::Widget*()> fileManagerTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                        const nlohmann::json& startArgument);
// Installs the window's handler of calls from other windows.
void takeFileTransferWindowCalls(host::Engine& engine, std::function<void()> reload);

}  // namespace app::desktop
