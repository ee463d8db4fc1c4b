// The right pane of the home page: the connect panel (the remote-ID field
// with its grouping and autocomplete, "Connect", the quick actions and the
// "More" menu with its request-approval entries) above the peer tabs. The
// page hands the typed ID to the application's connect entry; dialogs open
// in the window's dialog manager.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "models/common/scheduler.h"
#include "widgets/dialog.h"
#include "widgets/peer_tab_page.h"
#include "widgets/vq/home_blocks.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/peer_autocomplete.h"
#include "pages/peer_core_bridge.h"
#include "models/peer_core.h"
#include "models/http_service.h"
#include "models/peer_model.h"

namespace app::models {
class PlatformFFI;
}

namespace app::desktop {

using ConnectFn = std::function<void(const models::ConnectRequest&)>;

struct ConnectionPageDeps {
  CoreApi& core;
  models::EventRegistry& registry;
  Scheduler& sched;
  ConnectFn connect;
  std::function<void(const std::string&, bool error)> toast;
  // The window's dialog manager; null: the page lays its dialogs over itself.
  OverlayDialogManager* dialogs = nullptr;
  // False once the core interface, registry and lists above are gone (the
  // window's state goes before its widgets); null when they outlive the page.
  std::shared_ptr<bool> partsAlive;
};

class ConnectionPage : public Gtk::Overlay {
 public:
  ConnectionPage(ConnectionPageDeps deps, PeerListModels& lists);
  ~ConnectionPage() override;

  // Connects to the ID in the field (white space removed) with the flags.
  void onConnect(models::ConnectRequest flags = {});
  // Writes an ID into the field in display form (the connect entry does).
  void setId(const std::string& id);
  std::string id() const;
  // Expires with the page (the window keeps no other handle on it).
  std::weak_ptr<bool> aliveToken() const { return alive_; }
  // The page's toast (the window's overlay unless the caller gave one).
  const std::function<void(const std::string&, bool)>& toastFn() const { return deps_.toast; }

  Gtk::Entry& idEntry() { return idInput_.entry(); }
  PeerTabPage& peerTabs() { return tabs_; }
  OverlayDialogManager& dialogs() { return *dialogs_; }
  models::AllPeersLoader& loader() { return loader_; }
  // The ID field's drop-down of suggestions.
  Gtk::Popover& suggestions() { return options_; }

 private:
  void showMoreMenu();
  void updateOptions();

  ConnectionPageDeps deps_;
  PeerListModels& lists_;
  std::unique_ptr<OverlayDialogManager> ownDialogs_;
  OverlayDialogManager* dialogs_;
  models::AllPeersLoader loader_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  // Beyond this width an ID field and its row of actions read as stretched.
  MaxWidthBox panel_{760};
  VqIdInput idInput_;
  bool firstFocusGiven_ = false;
  Gtk::Popover options_;
  Gtk::ListBox optionList_;
  models::PeerList autocompleteOptions_;
  std::unique_ptr<Gtk::Menu> moreMenu_;
  VqConnectMoreButton* moreButton_ = nullptr;
  std::function<void()> makeMore_;
  bool moreMenuOpen_ = false;
  PeerTabPage tabs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The suggestions and "more" buttons built anew (from inside the
  // handlers of the old ones too); last, so it goes first.
  DroppedWidgets dropped_;
};

// The texts of a window's binding in the user's language (the key itself
// when the binding cannot answer).
Translator bindingTranslator(models::PlatformFFI& ffi);

// What the page uses of a window's binding: kept in the window's state, so
// that it goes while the binding is still there (the page's widgets may go
// later, with the window).
struct ConnectionPageParts {
  // Also gives the dialogs the binding's translations while it lives.
  explicit ConnectionPageParts(models::PlatformFFI& ffi);
  ~ConnectionPageParts();
  std::unique_ptr<models::EventRegistry> registry;
  std::unique_ptr<models::BridgeCoreApi> api;
  std::unique_ptr<http::HttpService> http;  // the account lists' requests to the API server
  std::unique_ptr<BridgeAccountContext> account;
  std::unique_ptr<PeerListModels> lists;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

Gtk::Widget* makeConnectionPage(ConnectionPageParts& parts, ConnectFn connect,
                                std::function<void(const std::string&, bool)> toast = {},
                                OverlayDialogManager* dialogs = nullptr);

}  // namespace app::desktop
