// The peer tabs under the connect panel: a header with one tab per shown
// list (right click shows or hides tabs; tabs are dragged to reorder), the
// search field and the selection controls, and below it the current list as
// cards in the chosen layout (big cards, small tiles or a list). A card
// connects on double click, selects in multi-selection mode (Shift selects a
// range) and offers its menu from the more button; tagged peers show their
// tag colours as dots. Beside the address book's list its tag panel filters
// it; beside the group devices the users and device groups do.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "widgets/dialog.h"
#include "models/ab_model.h"
#include "models/group_model.h"
#include "models/peer_autocomplete.h"
#include "models/peer_core.h"
#include "models/peer_model.h"
#include "models/peer_tab_model.h"
#include "models/peers_view_queries.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

class AnimatedRotationWidget;

// The main window's peer lists and their tab state (the window's FFI object
// keeps them once it exists; until then the connection page does).
struct PeerListModels {
  // `mainWindow`: the address book follows the recent sessions there.
  PeerListModels(CoreApi& core, Scheduler& sched, models::EventRegistry& registry, http::HttpService& http,
                 models::AccountContext& account, bool mainWindow);
  models::Peers recent, fav, lan;
  models::PeerTabModel tabs;
  // The account lists, filled from the core's caches at start.
  models::GroupModel group;
  models::AbModel ab;
  // The account lists as the ID field's suggestions follow them.
  models::AccountListsPeerSources accountPeers{ab, group};
};

struct PeerViewDeps {
  CoreApi& core;
  Scheduler& sched;
  PeerListModels& lists;
  std::function<void(const models::ConnectRequest&)> connect;
  // A 3-second toast; red for errors.
  std::function<void(const std::string&, bool error)> toast;
  OverlayDialogManager* dialogs = nullptr;
};

class PeerTabPage : public Gtk::Box {
 public:
  explicit PeerTabPage(PeerViewDeps deps);
  ~PeerTabPage() override;

  // The peers shown now (after search, sort and the 1000 limit).
  const models::PeerList& shown() const { return shown_; }
  Gtk::Entry& searchEntry() { return search_; }
  // Opens the search bar for a text that is not empty.
  void setSearchText(const std::string& text);
  // The search bar open (its field shown) or folded to its button.
  void setSearchExpanded(bool expanded);
  bool searchExpanded() const { return searchBar_.get_visible(); }
  void handleTabSelection(int index);
  models::PeerUiType viewType() const { return uiType_; }
  // The view-type or sort menu last opened (none before).
  Gtk::Popover* headerMenu() { return popover_.get(); }
  const std::string& sortOrder() const { return sort_; }

 private:
  // The construction's steps: the stored view options, the header row of
  // tabs and actions, the body row of side panel and cards, the rebuilds
  // that follow the lists, and the window's keys (Shift, Delete) and focus.
  void readOptions();
  void buildHeaderRow();
  void buildBodyRow();
  void followModels();
  void followWindowKeys();
  void rebuildHeader();
  void rebuildBody();
  void buildSearchBar();
  void rebuildSidePanel();
  // The side panel's parts: beside the address book its book selector, the
  // last pull's or upload's error and the tag chips; beside the group
  // devices the device groups and users.
  void addAbBookSelector(models::AbModel& ab);
  // The selector's open list: a search field over the books, the personal
  // one first; a chosen book becomes the current one and is remembered.
  void showBookList(Gtk::Widget& anchor);
  void addAbErrorBanners(models::AbModel& ab);
  void addAbTagChips(models::AbModel& ab);
  void addGroupPanel();
  // The refresh of the address book (`book`) or of the groups: a forced pull
  // of the current tab's list; it turns while that list loads.
  AnimatedRotationWidget& refreshControl(bool book);
  void followListLoading();
  // The account tabs show the user model's network error, with Retry, in
  // place of their lists while the signed-in user could not be refreshed.
  bool showsNetworkPanel(int tab);
  // Nobody is signed in: the account tabs show only their "Login".
  bool showsLoginButton(int tab);
  Gtk::Widget* networkPanel();
  // An account tab whose first pull runs with nothing to show yet.
  bool firstPullRuns(int tab) const;
  Gtk::Widget* abPermissionRow(const models::AbModel& ab);
  void showViewTypeMenu(Gtk::Widget& anchor);
  void showSortMenu(Gtk::Widget& anchor);
  void toggleTagPanel();
  void showExistIn(const models::Peer& peer);
  // The address book's tag menu (entries by the book's write right) and the
  // dialogs behind it.
  void showAbTagMenu(Gtk::Widget& anchor);
  // A chip's menu (a secondary click): rename, change the colour, delete.
  void showTagChipMenu(const std::string& tag, GdkEventButton* event);
  // The same menu at the point (x, y) of `chip`, where the `press` is held.
  void showTagChipMenuAt(const std::string& tag, Gtk::Widget& chip, int x, int y, const GdkEvent* press);
  void buildTagChipMenu(const std::string& tag);
  void showRenameTagDialog(const std::string& tag);
  void showTagColorDialog(const std::string& tag);
  void showAddTagDialog();
  void showAddIdDialog();
  void openWebConsole();
  // A dialog with Cancel and OK around the built content; OK closes it when
  // the submit answers true.
  struct FormParts {
    Gtk::Widget* content;
    std::function<bool()> submit;
    std::function<void(Gtk::Widget& ok)> okEnabled = {};
    // Makes the button between Cancel and OK (a Remove that stores the
    // empty value), given the dialog's close.
    std::function<Gtk::Widget*(std::function<void()> close)> middleAction = {};
    // In place of `submit`, for a store the dialog waits for: it gets the
    // dialog's close, to run once the store has answered.
    std::function<void(std::function<void()> close)> submitThen = {};
  };
  // `icon` (a glyph name, or empty) stands before the title.
  void formDialog(const std::string& title, std::function<FormParts()> build, const std::string& icon = {});
  void showSharedPasswordDialog(const models::Peer& peer, const std::string& title);
  // The chosen tags replace those of every peer of `ids`; `done` runs after.
  void showEditTagDialog(std::vector<std::string> ids, std::vector<std::string> start,
                         std::function<void()> done = {});
  void showEditNoteDialog(const models::Peer& peer);
  void showAddToAbDialog(const models::PeerList& peers, models::PeerTabIndex tab);
  // Opens a session from a card of the tab (the address book adds its alias
  // and shared password).
  void connectInPeerTab(const models::Peer& peer, models::PeerTabIndex tab, models::ConnectRequest request);
  void requestLoad(int tab);
  models::Peers* listOf(int tab);
  Gtk::Widget* makeCard(const models::Peer& peer, models::PeerTabIndex tab);
  // At the pointer of the click `event`; without one (the keyboard), below `anchor`.
  void showCardMenu(const models::Peer& peer, models::PeerTabIndex tab, GdkEventButton* event, Gtk::Widget& anchor);
  void runMenuAction(const models::MenuEntry& e, const models::Peer& peer, models::PeerTabIndex tab);
  void showTabVisibilityMenu(GdkEventButton* event);
  void scrollCurrentTabIntoView();
  void deleteSelection();
  void addSelectionToFav();
  void addSelectionToAb();
  void editSelectionTags();
  // Signed in, and a book other than the one shown (on the address-book
  // tab) takes peers.
  bool canAddToAb(models::PeerTabIndex tab);
  // The address-book tab of a signed-in user whose current book may be
  // written offers the server's web console.
  bool showWebConsole();
  void toast(const std::string& text, bool error = false);
  // The ids of the cards inside the scrolled area now.
  models::PeersViewQueries::Ids visibleIds();
  // The cards on screen are counted again once the list is laid out: after
  // a build, a resize or a change of the list's height.
  void countVisibleSoon();

  PeerViewDeps deps_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::EventBox tabsArea_;
  // The tabs keep their whole names and scroll sideways where the header is
  // too narrow, so no language's name is cut and the bar never widens the
  // window.
  Gtk::ScrolledWindow tabsScroll_;
  Gtk::Box tabsBox_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Box searchSlot_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Box searchBar_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Widget* searchOpen_ = nullptr;
  Gtk::Entry search_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box bodyRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box sidePanel_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Entry groupSearch_;  // kept across rebuilds: typing keeps the focus
  Gtk::EventBox bodyArea_;
  Gtk::FlowBox flow_;
  std::unique_ptr<Gtk::Menu> menu_;
  // The tag chips' long presses, as long as the chips they watch.
  std::vector<Glib::RefPtr<Gtk::GestureLongPress>> chipHolds_;
  std::unique_ptr<Gtk::Popover> popover_;
  std::unique_ptr<Gtk::ColorChooserDialog> colorDialog_;
  models::PeerUiType uiType_ = models::PeerUiType::grid;
  bool hideAbTagsPanel_ = false;
  // Fixed by the build (read once): tabs are not chosen, or not shown/hidden.
  bool tabIndexFixed_ = false, tabVisibleFixed_ = false;
  models::PeerList shown_;
  std::string sort_;
  int dragFrom_ = -1;
  bool rebuildPending_ = false, countVisiblePending_ = false;
  bool compactTabs_ = false;
  std::unique_ptr<models::PeersViewQueries> queries_;
  // Whether the current book, and the groups, load now; their refresh
  // controls outlive the header's rebuilds, so a turn goes on to its end.
  Observable<bool> abLoading_{false}, groupLoading_{false};
  std::unique_ptr<AnimatedRotationWidget> abRefresh_, groupRefresh_;
  std::vector<Subscription> subs_;
  sigc::connection activeChanged_;
  sigc::connection keyPress_, keyRelease_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // What the rebuilds replaced (a rebuild may run inside the handler of a
  // card, a tab or an action it replaces); last, so it goes first.
  DroppedWidgets dropped_;
};

}  // namespace app::desktop
