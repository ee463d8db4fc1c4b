#include "pages/connection_page_entry.h"

#include "models/common/debug_print.h"
#include "widgets/login.h"
#include "pages/connection_page.h"
#include "host/services.h"
#include "widgets/window_account.h"
#include "models/account_links.h"
#include "models/instance_registry.h"

namespace app::desktop {

utils::ConnectOptions connectOptionsOf(const models::ConnectRequest& r) {
  utils::ConnectOptions o;
  o.isFileTransfer = r.isFileTransfer;
  o.isViewCamera = r.isViewCamera;
  o.isTerminal = r.isTerminal || r.isTerminalRunAsAdmin;
  o.isTerminalAdmin = r.isTerminalRunAsAdmin;
  o.isTcpTunneling = r.isTcpTunneling;
  o.isRDP = r.isRDP;
  o.loginMethod = r.loginMethod;
  if (!r.password.empty()) o.password = r.password;
  if (r.isSharedPassword) o.isSharedPassword = true;
  return o;
}

namespace {

// The page's parts in the window's state: made with the first page, after
// the window's binding, so they go before it.
struct ConnectionPartsHolder {
  ~ConnectionPartsHolder() {
    networkError.cancel();
    if (parts) {
      parts->account->user = nullptr;
      parts->account->login = nullptr;
    }
    if (auto a = account.lock()) a->others.follow(nullptr);
  }
  std::unique_ptr<ConnectionPageParts> parts;
  // What the window's sign-in and sign-out do to the parts' books and groups.
  std::unique_ptr<models::BookAndGroupReload> reload;
  std::weak_ptr<WindowAccount> account;
  // The account tabs show the user's network error in place of their lists,
  // and their "Login" while nobody is signed in.
  Subscription networkError, userName;
  // The login dialog of the "Login" in the account tabs, over the dialogs
  // of the page it was opened from.
  std::unique_ptr<LoginDialogs> login;
  ConnectionPage* loginPage = nullptr;
  // The page of the current view: rebuilt views replace it.
  ConnectionPage* page = nullptr;
  std::weak_ptr<bool> pageAlive;
};

void linkAccountToLists(host::Engine& engine) {
  auto& holder = engine.app_state<ConnectionPartsHolder>();
  auto account = engine.app_state<models::InstanceRegistry>().tryFind<WindowAccount>();
  if (!holder.reload || !account) return;
  account->others.follow(holder.reload.get());
  holder.account = account;
  holder.parts->account->user = &account->user;
  auto* lists = holder.parts->lists.get();
  auto notify = [lists](const std::string&) {
    lists->ab.notifyListeners();
    lists->group.notifyListeners();
  };
  holder.networkError = account->user.networkError.listen(notify);
  holder.userName = account->user.userName.listen(notify);
  ConnectionPartsHolder* h = &holder;
  std::weak_ptr<WindowAccount> weak = account;
  holder.parts->account->login = [h, weak] {
    auto a = weak.lock();
    if (!a || !h->page || h->pageAlive.expired()) return;
    if (!h->login || h->loginPage != h->page) {
      h->loginPage = h->page;
      h->login = std::make_unique<LoginDialogs>(LoginDeps{a->user, *a->core, h->page->dialogs(), glib_scheduler(),
                                                          [](const std::string& url) {
                                                            std::string err;
                                                            if (!host::launch_url(url, &err))
                                                              debugPrint("open " + url + ": " + err);
                                                          }});
    }
    h->login->loginDialog().detachLogged();
  };
}

}  // namespace

std::function<Gtk::Widget*()> connectionPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                    std::function<utils::NorValisMultiWindowManager*()> manager) {
  return [&engine, &ffi, manager]() -> Gtk::Widget* {
    if (!ffi.hasFfiBind()) return nullptr;
    auto& holder = engine.app_state<ConnectionPartsHolder>();
    if (!holder.parts) {
      holder.parts = std::make_unique<ConnectionPageParts>(ffi);
      holder.reload = std::make_unique<models::BookAndGroupReload>(holder.parts->lists->ab, holder.parts->lists->group);
    }
    // The window registers its account before it builds its pages.
    linkAccountToLists(engine);
    ConnectFn connect = [manager](const models::ConnectRequest& r) {
      auto* m = manager ? manager() : nullptr;
      if (!m) {
        debugPrint("connect: no window manager yet");
        return;
      }
      debugPrint("connect " + r.id);
      m->connect(r.id, connectOptionsOf(r)).then([](const Result<void>& done) {
        if (!done) debugPrint("connect failed: " + done.error());
      });
    };
    Gtk::Widget* page = makeConnectionPage(*holder.parts, std::move(connect));
    holder.page = dynamic_cast<ConnectionPage*>(page);
    if (holder.page) holder.pageAlive = holder.page->aliveToken();
    return page;
  };
}


void showIdInConnectionPage(host::Engine& engine, utils::NorValisMultiWindowManager& manager) {
  manager.showIdInFields = [&engine](const std::string& id) {
    auto& holder = engine.app_state<ConnectionPartsHolder>();
    if (holder.page && !holder.pageAlive.expired()) holder.page->setId(id);
  };
}

}  // namespace app::desktop
