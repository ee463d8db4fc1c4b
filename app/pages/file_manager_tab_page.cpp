#include "pages/file_manager_tab_page.h"

#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>

#include "models/core_api_bridge.h"
#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/conn_end_note_dialog.h"
#include "widgets/dialog.h"
#include "pages/engine_window.h"
#include "pages/peer_login.h"
#include "models/peer_core.h"
#include "widgets/tabbar_widget.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/core_api_bridge.h"
#include "models/instance_registry.h"
#include "models/model.h"
#include "models/platform_model.h"
#include "models/state_model.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

Result<FileManagerPage::Args> fileManagerArgsFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Err("file transfer arguments are not an object");
  const auto id = argText(j, "id");
  if (!id || id->empty()) return Err("no peer id");
  FileManagerPage::Args a;
  a.id = *id;
  readPeerLogin(j, a);
  return a;
}

FileManagerTabState::FileManagerTabState(std::int64_t windowId, models::PlatformFFI& ffi,
                                         std::shared_ptr<CoreApi> core, models::StateGlobal& state,
                                         std::shared_ptr<Scheduler> sched)
    : SessionTabWindow(windowId, models::DesktopTabType::fileTransfer, ffi, state, std::move(sched)),
      core_(std::move(core)) {
  controller_->onSelected = [this](const std::string& key) { updateTitle(key); };
  controller_->onRemoved = [this](int, const std::string& key) {
    connTypes_.remove(key);
    closeWindowWhenEmpty();
  };
  // The title is said in the window's language: named again after a change.
  textsSub_ = state.textsRevision().listen([this](const std::uint64_t&) { reselect(); });
}

FileManagerTabState::~FileManagerTabState() {
  textsSub_.cancel();
  clearTabs();
}

void FileManagerTabState::updateTitle(const std::string& key) {
  titleByPeer(key, key + " - " + "File Transfer");
}

FileManagerPage* FileManagerTabState::page(const std::string& key) const {
  return dynamic_cast<FileManagerPage*>(controller_->widget(key).get());
}

Status FileManagerTabState::newFileTransfer(const nlohmann::json& j) {
  auto args = fileManagerArgsFromJson(j);
  if (!args) return Err(args.error());
  // A peer with a tab keeps its session: the tab is only selected.
  if (controller_->jumpToByKey(args->id)) return {};
  const std::string key = args->id;
  connTypes_.init(key);
  models::SessionEnv env = sessionEnv();
  auto page = std::make_shared<FileManagerPage>(std::move(*args), env, ffi_, std::make_shared<models::BridgeCoreApi>(ffi_),
                                                [this, key] { closeTabLater(key); }, pageWindow);
  page->holdKeepAwake(wakelock_);
  models::TabInfo tab;
  tab.key = key;
  tab.label = key;
  tab.selectedIcon = "file_copy";
  tab.unselectedIcon = "file_copy";
  tab.closable = true;
  tab.onTabCloseButton = [this, key] {
    [](FileManagerTabState* self, std::weak_ptr<bool> alive, std::string key) -> Task<void> {
      auto cancelled = co_await self->auditCloseCancelled(key);
      if (alive.expired()) co_return;
      if (!(cancelled && *cancelled)) self->controller_->closeBy(key);
    }(this, alive_, key)
        .detachLogged();
  };
  tab.page = page;
  controller_->add(std::move(tab));
  if (controller_->length() == 1) updateTitle(key);
  return {};
}

void FileManagerTabState::handleWindowCall(const std::string& method, const std::string& arg, std::int64_t caller) {
  debugPrint("[FileTransfer] call " + method + " with args " + arg + " from window " + std::to_string(caller) + " to " +
             std::to_string(windowId_));
  if (method == "new_file_transfer") {
    auto j = nlohmann::json::parse(arg, nullptr, false);
    if (onTop) {
      onTop();
    } else {
      host::WindowHost::instance().show(windowId_);
      host::WindowHost::instance().focus(windowId_);
    }
    if (auto st = newFileTransfer(j); !st) debugPrint("new_file_transfer: " + st.error());
  } else if (method == "onDestroy") {
    controller_->clear();
  }
}

Task<bool> FileManagerTabState::auditCloseCancelled(const std::string& key) {
  // The page (and its dialogs) stays while the note is asked.
  std::shared_ptr<Gtk::Widget> keep = controller_->widget(key);
  auto* p = dynamic_cast<FileManagerPage*>(keep.get());
  std::shared_ptr<models::FFI> session = p ? p->ffi() : nullptr;
  if (!session) {
    debugPrint("Failed to show audit dialog: no session for tab " + key);
    co_return false;
  }
  auto r = co_await showConnEndAuditDialogCloseCanceled(p->dialogs(),
                                                        connEndNoteSessionOf(ffi_, sched_, http_, session));
  co_return r && *r;
}

Task<bool> FileManagerTabState::handleWindowCloseButton() {
  static const std::string kConfirm = "enable-confirm-closing-tabs";
  bool close = true;
  std::weak_ptr<bool> alive = alive_;
  if (controller_->length() == 1) {
    auto cancelled = co_await auditCloseCancelled(controller_->state().tabs[0].key);
    if (alive.expired()) co_return false;
    if (cancelled && *cancelled) co_return false;  // a failed query lets the close go on
  }
  const bool several = controller_->length() >= 2 && option2bool(kConfirm, models::readLocalOption(*core_, kConfirm));
  // A running transfer is asked about with any number of tabs: closing
  // ends it half-way.
  const bool running = transferRunning();
  if (several || running) {
    Task<std::optional<bool>> question;
    if (askCloseTabs) {
      question = askCloseTabs();
    } else if (auto* p = page(controller_->state().tabs[static_cast<std::size_t>(controller_->state().selected)].key)) {
      question = closeConfirmDialog(p->dialogs(), several);
    } else {
      question = Task<std::optional<bool>>::ready(std::optional<bool>(true));
    }
    auto answer = co_await std::move(question);
    if (alive.expired()) co_return false;
    close = answer && answer->has_value();
    if (close && several) {
      const bool custom = models::readFlag("isCustomClient", core_->isCustomClient());
      core_->mainSetLocalOption(kConfirm, bool2option(kConfirm, **answer, custom)).detachLogged();
    }
  }
  // Every tab goes at once (the tabs' removal handler is not called).
  if (close) controller_->clear();
  co_return close;
}

bool FileManagerTabState::transferRunning() const {
  for (const auto& tab : controller_->state().tabs) {
    auto* p = page(tab.key);
    if (!p) continue;
    for (const auto& job : p->model().jobController.jobs())
      if (job.type == models::JobType::transfer &&
          (job.state == models::JobState::inProgress || job.state == models::JobState::none))
        return true;
  }
  return false;
}

Task<std::optional<bool>> closeConfirmDialog(OverlayDialogManager& dm, bool withCheckBox) {
  auto box = std::make_shared<bool>(true);
  // Through the manager's result: a question closed by anything else (a
  // session's message clearing the dialogs) answers none, as Cancel does.
  return dm.showFor<bool>(
      [box, withCheckBox](OverlayDialogManager::Close<bool> close) {
        DialogFrame f;
        f.title = tr("Warning");
        f.icon = "warning";
        auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
        content->set_name("close-tabs-confirm");
        auto* text = Gtk::manage(new Gtk::Label(tr("Disconnect all devices?")));
        text->set_xalign(0);
        content->pack_start(*text, Gtk::PACK_SHRINK);
        auto* check = Gtk::manage(new Gtk::CheckButton(tr("Confirm before closing multiple tabs")));
        check->set_name("close-tabs-confirm-again");
        check->set_active(*box);
        check->signal_toggled().connect([check, box] { *box = check->get_active(); });
        if (withCheckBox) content->pack_start(*check, Gtk::PACK_SHRINK);
        f.content = content;
        auto cancel = [close] { close(std::nullopt); };
        auto ok = [close, box] { close(*box); };
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                     dialogButton("OK", theme::VqButtonVariant::primary, ok)};
        f.onSubmit = ok;
        f.onCancel = cancel;
        return f;
      },
      {}, "close-tabs-confirm");
}

namespace {

struct FileTransferWindow {
  std::shared_ptr<Scheduler> sched;
  std::unique_ptr<FileManagerTabState> state;
};

}  // namespace

std::function<Gtk::Widget*()> fileManagerTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                        const nlohmann::json& startArgument) {
  return [&engine, &ffi, startArgument]() -> Gtk::Widget* {
    auto& w = engine.app_state<FileTransferWindow>();
    auto& state = engine.app_state<models::StateGlobal>();
    const std::int64_t id = engine.window_id();
    if (!w.state) {
      w.sched = std::make_shared<GlibScheduler>();
      w.state = std::make_unique<FileManagerTabState>(id, ffi, std::make_shared<models::BridgeCoreApi>(ffi), state,
                                                      w.sched);
      w.state->closeWindow = engineWindowCloser(engine, id);
      w.state->onTop = engineWindowRaiser(engine, id);
      w.state->titleFor = engineWindowTitles(engine, models::WindowType::FileTransfer);
      w.state->pageWindow = {&engine.app_state<models::InstanceRegistry>()};
      if (auto st = w.state->newFileTransfer(startArgument); !st) debugPrint("file transfer window start: " + st.error());
    }
    FileManagerTabState* s = w.state.get();
    DesktopTabOptions o;
    o.tail = makeAddButton([] { host::WindowHost::instance().focus(0); });
    o.labelGetter = sessionTabLabelGetter(ffi);
    o.onWindowCloseButton = [s]() -> Task<std::optional<bool>> {
      auto close = co_await s->handleWindowCloseButton();
      co_return std::optional<bool>(close && *close);
    };
    TabBarEnv env = engineTabBarEnv(engine, id, ffi);
    return Gtk::manage(new DesktopTab(s->controllerPtr(), std::move(o), std::move(env)));
  };
}

void takeFileTransferWindowCalls(host::Engine& engine, std::function<void()> reload) {
  FileManagerTabState* s = engine.app_state<FileTransferWindow>().state.get();
  if (!s) return;
  s->reselect();  // the manager that names the window is up now
  takeEngineWindowCalls(engine, std::move(reload),
                        [s](const std::string& method, const std::string& arg, std::int64_t caller) {
                          s->handleWindowCall(method, arg, caller);
                        });
}

}  // namespace app::desktop
