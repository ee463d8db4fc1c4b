#include "widgets/peer_tab_page.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "models/common.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/vq/home_blocks.h"
#include "models/common/debug_print.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/animated_rotation.h"

namespace app::desktop {

using models::Peer;
using models::PeerTabIndex;

PeerListModels::PeerListModels(CoreApi& core, Scheduler& sched, models::EventRegistry& registry,
                               http::HttpService& http, models::AccountContext& account, bool mainWindow)
    : recent(registry, "recent peer", "load_recent_peers"),
      fav(registry, "fav peer", "load_fav_peers"),
      lan(registry, "discovered peer", "load_lan_peers"),
      tabs(core, sched),
      group(core, registry, http, account),
      ab(core, registry, http, account, sched, group.peers, mainWindow) {
  ab.loadCache().detachLogged();
  group.loadCache().detachLogged();
}

namespace {

const char* tabIcon(int index) {
  switch (index) {
    case 0: return "history";
    case 1: return "star";
    case 2: return "explore";
    case 3: return "contacts";
    case 4: return "devices";
    default: return "help_outline";
  }
}

struct EmptyText {
  const char* icon;
  const char* title;
  const char* message;
};
EmptyText emptyTextOf(int tab) {
  switch (tab) {
    case 0: return {"history", "vq-no-recent-title", "vq-no-recent-message"};
    case 1: return {"star_outline", "empty_favorite_tip", "vq-empty-favorite-message"};
    case 2: return {"lan", "empty_lan_tip", "vq-empty-lan-message"};
    case 3: return {"contacts", "empty_address_book_tip", "vq-empty-ab-message"};
    default: return {"inbox", "Empty", ""};
  }
}

}  // namespace

PeerTabPage::PeerTabPage(PeerViewDeps deps) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), deps_(std::move(deps)) {
  set_name("peer-tab-page");
  readOptions();
  buildHeaderRow();
  buildBodyRow();
  followModels();
  followWindowKeys();
  rebuildHeader();
  rebuildBody();
  requestLoad(deps_.lists.tabs.currentTab());
}

void PeerTabPage::readOptions() {
  tabIndexFixed_ = models::readOptionFixed(deps_.core, "peer-tab-index");
  tabVisibleFixed_ = models::readOptionFixed(deps_.core, "peer-tab-visible");
  uiType_ = models::peerUiTypeFromOption(models::readUiOption(deps_.core, "peer-card-ui-type"));
  hideAbTagsPanel_ = models::readLocalOption(deps_.core, "hideAbTagsPanel") == "Y";
  sort_ = models::readUiOption(deps_.core, "peer-sorting");
  if (!models::isPeerSortType(sort_)) {
    sort_ = "Remote ID";
    deps_.core.setLocalUiOption("peer-sorting", sort_).detachLogged();
  }
}

void PeerTabPage::buildHeaderRow() {
  header_.set_size_request(-1, 36);
  tabsScroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  tabsScroll_.set_propagate_natural_width(true);
  tabsScroll_.add(tabsBox_);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(tabsScroll_.get_child())) {
    viewport->set_hscroll_policy(Gtk::SCROLL_NATURAL);
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  }
  tabsBox_.set_valign(Gtk::ALIGN_CENTER);
  // Whenever the tabs or the bar change size (the tabs' places are known
  // by then), the current tab is brought into view: in a right-to-left
  // window it is at the far end of the scrolled row.
  tabsScroll_.get_hadjustment()->signal_changed().connect([this] { scrollCurrentTabIntoView(); });
  // Tab scrolls the bar to the tab it reaches; once the focus leaves the
  // bar, the current tab comes back into view.
  tabsBox_.signal_set_focus_child().connect([this](Gtk::Widget* child) {
    if (!child) scrollCurrentTabIntoView();
  });
  tabsArea_.set_name("peer-tab-bar");
  tabsArea_.add(tabsScroll_);
  tabsArea_.signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button == 3) {
      showTabVisibilityMenu(e);
      return true;
    }
    return false;
  });
  header_.pack_start(tabsArea_, Gtk::PACK_EXPAND_WIDGET);
  tabsArea_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    const auto n = static_cast<int>(deps_.lists.tabs.visibleEnabledOrderedIndexs().size());
    const bool compact = a.get_width() < 140 * n;
    if (compact == compactTabs_ || deps_.lists.tabs.multiSelectionMode()) return;
    std::weak_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (!alive.expired()) rebuildHeader();
    });
  });
  buildSearchBar();
  actions_.pack_start(searchSlot_, Gtk::PACK_SHRINK);
  common::focusInPackingOrder(actions_);
  header_.pack_end(actions_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
}

void PeerTabPage::buildBodyRow() {
  flow_.set_name("peer-list");
  flow_.set_selection_mode(Gtk::SELECTION_NONE);
  flow_.set_homogeneous(true);
  flow_.set_min_children_per_line(1);
  flow_.set_max_children_per_line(8);
  flow_.set_row_spacing(8);
  flow_.set_column_spacing(8);
  flow_.set_valign(Gtk::ALIGN_START);
  flow_.signal_child_activated().connect([this](Gtk::FlowBoxChild* child) {
    const int at = child ? child->get_index() : -1;
    if (at < 0 || static_cast<std::size_t>(at) >= shown_.size() || deps_.lists.tabs.multiSelectionMode()) return;
    const Peer peer = shown_[static_cast<std::size_t>(at)];
    models::ConnectRequest r;
    r.id = peer.id;
    connectInPeerTab(peer, static_cast<PeerTabIndex>(deps_.lists.tabs.currentTab()), r);
  });
  scroll_.add(flow_);
  // Beside the address book's tags a card may not fit: the list scrolls
  // sideways rather than widening the window.
  scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  // The cards take the keyboard; the scroller itself is no stop.
  scroll_.set_can_focus(false);
  bodyArea_.add(scroll_);
  groupSearch_.set_name("group-search");
  // As wide as the group panel, not the entry's own 150 pixels and borders.
  groupSearch_.set_width_chars(1);
  groupSearch_.set_placeholder_text(tr("Search"));
  groupSearch_.get_accessible()->set_name(tr("Search"));
  groupSearch_.signal_changed().connect([this] {
    if (groupSearch_.get_text() != deps_.lists.group.searchAccessibleItemNameText) {
      deps_.lists.group.setSearchText(groupSearch_.get_text());
    }
  });
  sidePanel_.set_name("peer-side-panel");
  bodyRow_.pack_start(sidePanel_, Gtk::PACK_SHRINK);
  bodyArea_.signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button == 3 && deps_.lists.tabs.visibleEnabledOrderedIndexs().empty()) {
      showTabVisibilityMenu(e);
      return true;
    }
    return false;
  });
  bodyRow_.pack_start(bodyArea_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(bodyRow_, Gtk::PACK_EXPAND_WIDGET);
  queries_ = std::make_unique<models::PeersViewQueries>(deps_.core, deps_.sched);
  scroll_.get_vadjustment()->signal_value_changed().connect([this] { queries_->setVisible(visibleIds()); });
  scroll_.get_vadjustment()->signal_changed().connect([this] { countVisibleSoon(); });
}

void PeerTabPage::countVisibleSoon() {
  if (countVisiblePending_) return;
  countVisiblePending_ = true;
  std::weak_ptr<bool> alive = alive_;
  // At idle priority: after the layout that gives the cards their places.
  Glib::signal_idle().connect_once([this, alive] {
    if (alive.expired()) return;
    countVisiblePending_ = false;
    queries_->setVisible(visibleIds());
  });
}

void PeerTabPage::followModels() {
  followListLoading();
  auto& l = deps_.lists;
  for (auto* list : {&l.recent, &l.fav, &l.lan, &l.ab.peersModel, &l.group.peersModel}) {
    subs_.push_back(list->addListener([this, list] {
      if (listOf(deps_.lists.tabs.currentTab()) == list) rebuildBody();
    }));
  }
  // The tag and group selections filter the list beside them.
  for (models::ChangeNotifier* m : {static_cast<models::ChangeNotifier*>(&l.ab), static_cast<models::ChangeNotifier*>(&l.group)}) {
    subs_.push_back(m->addListener([this, m] {
      const int tab = deps_.lists.tabs.currentTab();
      if ((tab == 3 && m == &deps_.lists.ab) || (tab == 4 && m == &deps_.lists.group)) {
        std::weak_ptr<bool> alive = alive_;
        // After the chip's own click handler.
        Glib::signal_idle().connect_once([this, alive] {
          if (alive.expired()) return;
          rebuildHeader();  // the refresh control and the web console follow the lists
          rebuildSidePanel();
          rebuildBody();
        });
      }
    }));
  }
  // Rebuilt after the event that changed the tabs: a card's own click must
  // not destroy the card while its handler runs.
  subs_.push_back(l.tabs.addListener([this] {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.expired()) return;
      rebuildPending_ = false;
      rebuildHeader();
      rebuildBody();
    });
  }));
}

void PeerTabPage::followWindowKeys() {
  // Shift held in this window: the range selection of multi-selection mode.
  signal_realize().connect([this] {
    auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
    if (!top || keyPress_.connected()) return;
    top->add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
    keyPress_ = top->signal_key_press_event().connect(
        [this](GdkEventKey* e) {
          if (e->keyval == GDK_KEY_Shift_L) deps_.lists.tabs.setShiftDown(true);
          if (e->keyval == GDK_KEY_Delete && deps_.lists.tabs.multiSelectionMode() &&
              !deps_.lists.tabs.selectedPeers().empty() && !search_.has_focus()) {
            deleteSelection();
            return true;
          }
          return false;
        },
        false);
    activeChanged_ = top->property_is_active().signal_changed().connect([this, top] {
      if (top->is_active()) {
        queries_->onWindowFocus();
      } else {
        queries_->onWindowBlur();
      }
    });
    keyRelease_ = top->signal_key_release_event().connect(
        [this](GdkEventKey* e) {
          if (e->keyval == GDK_KEY_Shift_L) deps_.lists.tabs.setShiftDown(false);
          return false;
        },
        false);
  });
}

PeerTabPage::~PeerTabPage() {
  *alive_ = false;
  activeChanged_.disconnect();
  keyPress_.disconnect();
  keyRelease_.disconnect();
}

void PeerTabPage::toast(const std::string& text, bool error) {
  if (deps_.toast) {
    deps_.toast(tr(text), error);
  } else {
    debugPrint("toast: " + text);
  }
}

models::Peers* PeerTabPage::listOf(int tab) {
  switch (tab) {
    case 0: return &deps_.lists.recent;
    case 1: return &deps_.lists.fav;
    case 2: return &deps_.lists.lan;
    case 3: return &deps_.lists.ab.peersModel;
    case 4: return &deps_.lists.group.peersModel;
    default: return nullptr;
  }
}

void PeerTabPage::requestLoad(int tab) {
  switch (tab) {
    case 0: deps_.core.mainLoadRecentPeers().detachLogged(); break;
    case 1: deps_.core.mainLoadFavPeers().detachLogged(); break;
    case 2:
      deps_.core.mainLoadLanPeers().detachLogged();
      deps_.core.mainDiscover().detachLogged();
      break;
    // The books are pulled once; later visits show them as they are.
    case 3: deps_.lists.ab.pullAb().detachLogged(); break;
    case 4: deps_.lists.group.pull(false).detachLogged(); break;
    default: break;
  }
}

models::PeersViewQueries::Ids PeerTabPage::visibleIds() {
  models::PeersViewQueries::Ids ids;
  auto adj = scroll_.get_vadjustment();
  const double top = adj->get_value(), bottom = top + adj->get_page_size();
  const std::string prefix = "peer-card-";
  for (auto* child : flow_.get_children()) {
    auto a = child->get_allocation();
    if (a.get_y() + a.get_height() <= top || a.get_y() >= bottom) continue;
    if (auto* bin = dynamic_cast<Gtk::Bin*>(child); bin && bin->get_child()) {
      const std::string name = bin->get_child()->get_name();
      if (name.rfind(prefix, 0) == 0) ids.insert(name.substr(prefix.size()));
    }
  }
  return ids;
}

void PeerTabPage::setSearchText(const std::string& text) {
  if (!text.empty()) setSearchExpanded(true);
  search_.set_text(text);
}

// Folded, the search is a button; opened, a box with the field, which takes
// the focus at once, and a close button that empties it and folds it again.
void PeerTabPage::buildSearchBar() {
  searchOpen_ = Gtk::make_managed<VqIconButton>(
      VqIconButton::Options{"search", [this] { setSearchExpanded(true); }, {}, tr("Search")});
  searchOpen_->set_name("peer-search-open");
  searchOpen_->set_valign(Gtk::ALIGN_CENTER);
  search_.set_name("peer-search");
  search_.set_placeholder_text(tr("Search ID"));
  search_.get_accessible()->set_name(tr("Search ID"));
  search_.set_width_chars(8);
  search_.set_icon_from_icon_name("edit-find-symbolic", Gtk::ENTRY_ICON_PRIMARY);
  search_.set_hexpand(true);
  search_.set_valign(Gtk::ALIGN_CENTER);
  search_.signal_changed().connect([this] { rebuildBody(); });
  // The hint shows only while the field has no focus; either way the whole
  // text is selected, so typing replaces it.
  search_.signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        search_.set_placeholder_text("");
        search_.select_region(0, -1);
        return false;
      },
      false);
  search_.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        search_.set_placeholder_text(tr("Search ID"));
        search_.select_region(0, -1);
        return false;
      },
      false);
  auto* close = Gtk::make_managed<VqIconButton>(VqIconButton::Options{
      "close",
      [this] {
        search_.set_text("");
        setSearchExpanded(false);
      },
      {}, tr("Close"), 24, 14});
  close->set_name("peer-search-close");
  close->set_valign(Gtk::ALIGN_CENTER);
  searchBar_.set_name("peer-search-bar");
  searchBar_.set_size_request(140, -1);
  searchBar_.pack_start(search_, Gtk::PACK_EXPAND_WIDGET);
  searchBar_.pack_start(*close, Gtk::PACK_SHRINK);
  searchSlot_.pack_start(*searchOpen_, Gtk::PACK_SHRINK);
  searchSlot_.pack_start(searchBar_, Gtk::PACK_SHRINK);
  searchSlot_.show_all();
  searchBar_.set_no_show_all(true);
  searchBar_.hide();
}

void PeerTabPage::setSearchExpanded(bool expanded) {
  if (expanded == searchBar_.get_visible()) {
    if (expanded) search_.grab_focus();
    return;
  }
  searchOpen_->set_visible(!expanded);
  if (expanded) {
    searchBar_.show();
    search_.grab_focus();
  } else {
    searchBar_.hide();
  }
}

void PeerTabPage::handleTabSelection(int index) {
  if (index < 0 || index >= models::PeerTabModel::kTabCount) return;
  auto& tabs = deps_.lists.tabs;
  if (index != tabs.currentTab()) tabs.setCurrentTabCachedPeers({});
  tabs.setCurrentTab(index);
  deps_.core.setLocalUiOption("peer-tab-index", std::to_string(index)).detachLogged();
  requestLoad(index);
}

void PeerTabPage::rebuildHeader() {
  dropped_.dropChildren(tabsBox_);
  auto& tabs = deps_.lists.tabs;
  const auto shown = tabs.visibleEnabledOrderedIndexs();
  // The tabs keep their own space after each; the selection's buttons sit close.
  tabsBox_.set_spacing(tabs.multiSelectionMode() ? 2 : 0);
  if (tabs.multiSelectionMode()) {
    const auto tab = static_cast<PeerTabIndex>(tabs.currentTab());
    const bool any = !tabs.selectedPeers().empty();
    auto add = [this](const std::string& name, const std::string& icon, const std::string& tip,
                      std::function<void()> fn) {
      VqIconButton::Options o;
      o.icon = icon;
      o.tooltip = tr(tip);
      o.onPressed = std::move(fn);
      auto* b = Gtk::manage(new VqIconButton(o));
      b->set_name(name);
      tabsBox_.pack_start(*b, Gtk::PACK_SHRINK);
    };
    if (any && tab != PeerTabIndex::group) add("selection-delete", "delete", "Delete", [this] { deleteSelection(); });
    if (any && tab == PeerTabIndex::recent) {
      add("selection-add-fav", "star", "Add to Favorites", [this] { addSelectionToFav(); });
    }
    if (any && canAddToAb(tab)) add("selection-add-ab", "contacts", "Add to address book", [this] { addSelectionToAb(); });
    if (any && tab == PeerTabIndex::ab && !deps_.lists.ab.account().userName().empty() &&
        !deps_.lists.ab.current().tags.empty()) {
      add("selection-edit-tags", "label", "Edit Tag", [this] { editSelectionTags(); });
    }
    auto* count = Gtk::manage(new Gtk::Label(std::to_string(tabs.selectedPeers().size()) + " " + tr("Selected")));
    count->set_name("selection-count");
    tabsBox_.pack_end(*count, Gtk::PACK_SHRINK);
    add("selection-close", "clear", "Close", [this] { deps_.lists.tabs.setMultiSelectionMode(false); });
    if (tabs.selectedPeers().size() < tabs.currentTabCachedPeers().size()) {
      add("selection-all", "select_all", "Select All", [this] { deps_.lists.tabs.selectAll(); });
    }
  } else {
    // Narrow bars show icons only (the current tab keeps its name).
    const int width = tabsArea_.get_allocated_width();
    compactTabs_ = width > 1 && width < 140 * static_cast<int>(shown.size());
    for (std::size_t pos = 0; pos < shown.size(); ++pos) {
      const int index = shown[pos];
      VqPeerTab::Options o;
      o.label = tr(models::PeerTabModel::tabTooltip(index));
      o.compact = compactTabs_ && index != tabs.currentTab();
      o.icon = tabIcon(index);
      o.selected = index == tabs.currentTab();
      // A tab index fixed by the build: tabs cannot be chosen (only dragged).
      if (!tabIndexFixed_) o.onTap = [this, index] { handleTabSelection(index); };
      auto* b = Gtk::manage(new VqPeerTab(o));
      b->set_name("peer-tab-" + std::to_string(index));
      b->set_tooltip_text(o.label);
      // Every tab is its own drag handle; dropping it on another tab moves it
      // to that tab's place.
      std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry("norvalis/peer-tab", Gtk::TARGET_SAME_APP)};
      b->drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_MOVE);
      b->drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_MOVE);
      const int p = static_cast<int>(pos);
      b->signal_drag_begin().connect([this, p](const Glib::RefPtr<Gdk::DragContext>&) { dragFrom_ = p; });
      b->signal_drag_data_get().connect(
          [](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
            data.set("norvalis/peer-tab", "tab");
          });
      b->signal_drag_data_received().connect(
          [this, p](const Glib::RefPtr<Gdk::DragContext>& ctx, int, int, const Gtk::SelectionData&, guint,
                    guint time) {
            const int from = dragFrom_;
            dragFrom_ = -1;
            ctx->drag_finish(true, false, time);
            if (from < 0 || from == p) return;
            // The list's drop slot: after the target when moving right.
            const int slot = from < p ? p + 1 : p;
            std::weak_ptr<bool> alive = alive_;
            Glib::signal_idle().connect_once([this, alive, from, slot] {
              if (!alive.expired()) deps_.lists.tabs.reorder(from, slot);
            });
          });
      tabsBox_.pack_start(*b, Gtk::PACK_SHRINK);
    }
  }
  // The right actions after the search field, in this order: selection,
  // view type, sort (not for the recent list, which keeps the core's
  // order), the address book's tag panel.
  // A menu still open over an action follows the row: GTK destroys a
  // popover with the widget it points at, and the action goes now.
  if (popover_ && popover_->get_relative_to() && popover_->get_relative_to()->is_ancestor(actions_)) {
    popover_->set_relative_to(actions_);
  }
  // The search field stays; the refresh controls are the page's own and
  // only come out (a turn goes on across rebuilds).
  for (auto* r : {abRefresh_.get(), groupRefresh_.get()}) {
    if (r && r->get_parent() == &actions_) actions_.remove(*r);
  }
  dropped_.dropChildren(actions_, {&searchSlot_});
  const bool multi = tabs.multiSelectionMode();
  auto action = [this](const std::string& name, const std::string& icon, const std::string& tip,
                       std::function<void()> onPressed = {}) {
    VqIconButton::Options o;
    o.icon = icon;
    o.tooltip = tr(tip);
    o.onPressed = std::move(onPressed);
    auto* b = Gtk::manage(new VqIconButton(o));
    b->set_name(name);
    actions_.pack_start(*b, Gtk::PACK_SHRINK);
    return b;
  };
  if (!multi && (tabs.currentTab() == 3 || tabs.currentTab() == 4)) {
    actions_.pack_start(refreshControl(tabs.currentTab() == 3), Gtk::PACK_SHRINK);
  }
  if (!multi && !tabs.currentTabCachedPeers().empty()) {
    action("peer-multi-select", "check_box_outline_blank", "Select",
           [this] { deps_.lists.tabs.setMultiSelectionMode(true); });
  }
  if (!multi) {
    static const char* const kTypeIcons[] = {"grid_view", "view_agenda", "view_list"};
    // Its press (a click, or Enter and Space on the focused button) opens the menu.
    auto* view = action("peer-view-type", kTypeIcons[static_cast<int>(uiType_)], "Change view");
    view->setActions([this, view] { showViewTypeMenu(*view); });
  }
  if (!multi && tabs.currentTab() != 0) {
    auto* sort = action("peer-sort", "sort", "Sort by");
    sort->setActions([this, sort] { showSortMenu(*sort); });
  }
  if (!multi && showWebConsole()) {
    action("peer-web-console", "open_in_new", "ab_web_console_tip", [this] { openWebConsole(); });
  }
  if (!multi && tabs.currentTab() == 3) {
    action("peer-toggle-tags", hideAbTagsPanel_ ? "label_outline" : "label", "Toggle Tags",
           [this] { toggleTagPanel(); });
  }
  header_.show_all();
}

AnimatedRotationWidget& PeerTabPage::refreshControl(bool book) {
  auto& control = book ? abRefresh_ : groupRefresh_;
  if (control) return *control;
  AnimatedRotationWidget::Options o;
  o.iconSize = 18;
  o.baseTurns = 0.5;
  o.tooltip = tr("Refresh");
  // The tab shown at the press decides (the control is only on its own tab).
  o.onPressed = [this] {
    switch (deps_.lists.tabs.currentTab()) {
      case 3: deps_.lists.ab.pullAb(models::ForcePullAb::listAndCurrent).detachLogged(); break;
      case 4: deps_.lists.group.pull(true).detachLogged(); break;
      default: break;
    }
  };
  control = std::make_unique<AnimatedRotationWidget>(o, book ? &abLoading_ : &groupLoading_);
  control->set_name("peer-refresh");
  return *control;
}

void PeerTabPage::followListLoading() {
  auto& l = deps_.lists;
  auto follow = [this] {
    abLoading_.set(deps_.lists.ab.current().loading);
    groupLoading_.set(deps_.lists.group.groupLoading);
  };
  subs_.push_back(l.ab.addListener(follow));
  subs_.push_back(l.group.addListener(follow));
  follow();
}

void PeerTabPage::scrollCurrentTabIntoView() {
  const std::string name = "peer-tab-" + std::to_string(deps_.lists.tabs.currentTab());
  for (auto* child : tabsBox_.get_children()) {
    if (child->get_name() != name) continue;
    int x = 0, y = 0;
    if (!child->translate_coordinates(tabsBox_, 0, 0, x, y)) return;
    auto adj = tabsScroll_.get_hadjustment();
    const double left = x, right = x + child->get_allocated_width();
    if (left < adj->get_value()) adj->set_value(left);
    else if (right > adj->get_value() + adj->get_page_size()) adj->set_value(right - adj->get_page_size());
  }
}

bool PeerTabPage::firstPullRuns(int tab) const {
  if (tab == 3) return deps_.lists.ab.current().loading && deps_.lists.ab.currentAbEmpty();
  const auto& g = deps_.lists.group;
  return tab == 4 && g.groupLoading && g.users.empty() && g.deviceGroups.empty() && g.peers.empty();
}

void PeerTabPage::rebuildBody() {
  dropped_.dropChildren(flow_);
  auto& tabs = deps_.lists.tabs;
  const auto visible = tabs.visibleEnabledOrderedIndexs();
  int tab = tabs.currentTab();
  if (!visible.empty() && std::find(visible.begin(), visible.end(), tab) == visible.end()) {
    // The model keeps its current tab shown; should it slip, the first shown
    // tab takes over once this build is done, the recent sessions until then.
    debugPrint("should not happen! currentTab not in visibleIndexs");
    std::weak_ptr<bool> alive = alive_;
    const int first = visible.front();
    deps_.sched.schedule(Millis(0), [this, alive, first] {
      if (!alive.expired()) deps_.lists.tabs.setCurrentTab(first);
    });
    tab = 0;
  }
  models::Peers* list = visible.empty() ? nullptr : listOf(tab);
  shown_.clear();
  if (list && !list->peers().empty()) {
    std::function<bool(const Peer&)> filter;
    if (tab == 3) filter = [this](const Peer& p) { return deps_.lists.ab.listed(p); };
    if (tab == 4) filter = [this](const Peer& p) { return deps_.lists.group.filter(p); };
    shown_ = models::matchPeers(list->peers(), static_cast<PeerTabIndex>(tab), search_.get_text(), sort_, filter);
  }
  // A list has one card per line; the tiles and cards wrap.
  flow_.set_max_children_per_line(uiType_ == models::PeerUiType::list ? 1 : 8);
  flow_.set_homogeneous(uiType_ != models::PeerUiType::list);
  rebuildSidePanel();
  tabs.setCurrentTabCachedPeers(shown_);
  if (visible.empty()) {
    // Nothing shown: the empty area still opens the show/hide menu.
  } else if (showsLoginButton(tab)) {
    VqButton::Options o;
    o.label = tr("Login");
    std::weak_ptr<bool> alive = alive_;
    o.onPressed = [this, alive] {
      if (!alive.expired()) deps_.lists.ab.account().openLoginDialog();
    };
    auto* login = Gtk::manage(new VqButton(o));
    login->set_name("account-login");
    login->set_halign(Gtk::ALIGN_CENTER);
    login->set_valign(Gtk::ALIGN_CENTER);
    flow_.add(*login);
    if (auto* child = login->get_parent()) child->set_can_focus(false);
  } else if (showsNetworkPanel(tab)) {
    flow_.add(*networkPanel());
    // A screen reader reads the place as what it tells.
    if (auto* child = flow_.get_children().back()) {
      child->set_can_focus(false);
      if (auto acc = child->get_accessible()) acc->set_name(tr("Network error"));
    }
  } else if (firstPullRuns(tab)) {
    // Nothing cached yet: the account tab waits for its first pull rather
    // than saying it is empty.
    auto* spinner = Gtk::manage(new Gtk::Spinner());
    spinner->set_name("peer-loading");
    spinner->set_size_request(32, 32);
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->start();
    flow_.add(*spinner);
    if (auto* child = spinner->get_parent()) {
      child->set_can_focus(false);
      if (auto acc = child->get_accessible()) acc->set_name(tr("Loading"));
    }
  } else if (!list || list->peers().empty()) {
    const auto e = emptyTextOf(tab);
    auto* empty = Gtk::manage(new VqEmptyState(e.icon, tr(e.title), e.message[0] ? tr(e.message) : ""));
    empty->set_name("peer-empty");
    flow_.add(*empty);
    // A text, not a place the keyboard stops at; a screen reader reads the
    // place by its title.
    if (auto* child = empty->get_parent()) {
      child->set_can_focus(false);
      if (auto acc = child->get_accessible()) acc->set_name(tr(e.title));
    }
  } else {
    for (const auto& p : shown_) {
      Gtk::Widget* card = makeCard(p, static_cast<PeerTabIndex>(tab));
      flow_.add(*card);
      // The card's place in the list takes the keyboard: a screen reader
      // names it by the peer, and Enter connects as a double click does.
      if (auto* child = card->get_parent()) {
        if (auto acc = child->get_accessible()) acc->set_name(p.alias.empty() ? p.id : p.alias + " (" + p.id + ")");
      }
    }
    if (list->event() == models::UpdateEvent::load && !shown_.empty()) {
      models::PeersViewQueries::Ids ids;
      for (const auto& p : shown_) ids.insert(p.id);
      queries_->onLoad(std::move(ids));
      // Then only the cards the user can see are asked about.
      countVisibleSoon();
    }
  }
  flow_.show_all();
}

void PeerTabPage::showTabVisibilityMenu(GdkEventButton* event) {
  auto& tabs = deps_.lists.tabs;
  menu_ = std::make_unique<Gtk::Menu>();
  menu_->set_name("peer-tab-visibility-menu");
  for (int index : tabs.tabOrder()) {
    if (index < 0 || index > 4 || !tabs.tabEnabled()[index]) continue;
    auto* item = Gtk::manage(new Gtk::CheckMenuItem(tr(models::PeerTabModel::tabTooltip(index))));
    item->set_active(tabs.tabVisible()[index]);
    item->set_sensitive(!tabVisibleFixed_);
    item->signal_toggled().connect([this, index, item] {
      deps_.lists.tabs.setTabVisible(index, item->get_active());
    });
    menu_->append(*item);
  }
  menu_->show_all();
  menu_->attach_to_widget(*this);
  menu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
}

void PeerTabPage::deleteSelection() {
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  auto tag = std::make_shared<std::string>();
  std::weak_ptr<bool> alive = alive_;
  auto confirm = [this, alive, dm, tag] {
    if (alive.expired()) return;
    auto& tabs = deps_.lists.tabs;
    const auto tab = static_cast<PeerTabIndex>(tabs.currentTab());
    const auto selected = tabs.selectedPeers();
    auto& c = deps_.core;
    if (tab == PeerTabIndex::recent) {
      for (const auto& p : selected) c.mainRemovePeer(p.id).detachLogged();
      c.mainLoadRecentPeers().detachLogged();
    } else if (tab == PeerTabIndex::fav) {
      c.mainGetFav().then([this, alive, selected](const Result<std::vector<std::string>>& r) {
        if (alive.expired()) return;
        auto favs = r ? *r : std::vector<std::string>{};
        for (const auto& p : selected) std::erase(favs, p.id);
        deps_.core.mainStoreFav(favs).then([this, alive](const Result<void>&) {
          if (!alive.expired()) deps_.core.mainLoadFavPeers().detachLogged();
        });
      });
    } else if (tab == PeerTabIndex::lan) {
      for (const auto& p : selected) c.mainRemoveDiscovered(p.id).detachLogged();
      c.mainLoadLanPeers().detachLogged();
    } else if (tab == PeerTabIndex::ab) {
      // The book reports its own failures.
      std::vector<std::string> ids;
      for (const auto& p : selected) ids.push_back(p.id);
      deps_.lists.ab.deletePeers(std::move(ids)).detachLogged();
    }
    tabs.setMultiSelectionMode(false);
    if (tab != PeerTabIndex::ab) toast("Successful");
    dm->dismissByTag(*tag);
  };
  showDeleteDialog(dm, tag, tr("Delete"), confirm);
}

void PeerTabPage::addSelectionToFav() {
  std::weak_ptr<bool> alive = alive_;
  const auto selected = deps_.lists.tabs.selectedPeers();
  deps_.core.mainGetFav().then([this, alive, selected](const Result<std::vector<std::string>>& r) {
    if (alive.expired()) return;
    auto favs = r ? *r : std::vector<std::string>{};
    for (const auto& p : selected) {
      if (std::find(favs.begin(), favs.end(), p.id) == favs.end()) favs.push_back(p.id);
    }
    deps_.core.mainStoreFav(favs).then([this, alive](const Result<void>&) {
      if (alive.expired()) return;
      deps_.lists.tabs.setMultiSelectionMode(false);
      toast("Successful");
    });
  });
}

bool PeerTabPage::showWebConsole() {
  auto& ab = deps_.lists.ab;
  const auto& book = ab.current();
  // A shared book's console is for those who may write to it.
  return deps_.lists.tabs.currentTab() == 3 && !ab.account().userName().empty() && !ab.legacyMode &&
         !book.isPlaceholder() && book.canWrite();
}

bool PeerTabPage::canAddToAb(PeerTabIndex tab) {
  auto& ab = deps_.lists.ab;
  if (ab.account().userName().empty()) return false;
  const auto books = ab.addressBooksCanWrite();
  return std::any_of(books.begin(), books.end(),
                     [&](const std::string& name) { return tab != PeerTabIndex::ab || name != ab.currentName; });
}

void PeerTabPage::addSelectionToAb() {
  auto& tabs = deps_.lists.tabs;
  models::PeerList peers;
  for (const auto& p : tabs.selectedPeers()) peers.push_back(Peer::copy(p));
  const auto tab = static_cast<PeerTabIndex>(tabs.currentTab());
  // The mode ends at once; the dialog keeps its own copies.
  tabs.setMultiSelectionMode(false);
  showAddToAbDialog(peers, tab);
}

void PeerTabPage::editSelectionTags() {
  std::vector<std::string> ids;
  for (const auto& p : deps_.lists.tabs.selectedPeers()) ids.push_back(p.id);
  std::weak_ptr<bool> alive = alive_;
  showEditTagDialog(std::move(ids), {}, [this, alive] {
    if (alive.expired()) return;
    deps_.lists.tabs.setMultiSelectionMode(false);
    toast("Successful");
  });
}

void PeerTabPage::showViewTypeMenu(Gtk::Widget& anchor) {
  popover_ = std::make_unique<Gtk::Popover>(anchor);
  popover_->set_name("peer-view-type-menu");
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  col->set_margin_start(8);
  col->set_margin_end(8);
  col->set_margin_top(6);
  col->set_margin_bottom(6);
  auto* header = Gtk::manage(new Gtk::Label(tr("Change view"), Gtk::ALIGN_START));
  header->set_sensitive(false);
  col->pack_start(*header, Gtk::PACK_SHRINK);
  struct Choice {
    models::PeerUiType type;
    const char* icon;
    const char* label;
    const char* name;
  };
  static const Choice kChoices[] = {{models::PeerUiType::grid, "grid_view", "Big tiles", "peer-view-grid"},
                                    {models::PeerUiType::tile, "view_agenda", "Small tiles", "peer-view-tile"},
                                    {models::PeerUiType::list, "view_list", "List", "peer-view-list"}};
  const bool fixed = models::readOptionFixed(deps_.core, "peer-card-ui-type");
  Gtk::RadioButton::Group group;
  const auto& pal = paletteOf(*this);
  for (const auto& c : kChoices) {
    auto* radio = Gtk::manage(new Gtk::RadioButton(group));
    radio->set_name(c.name);
    radio->add(*Gtk::manage(new VqIcon(c.icon, 18, pal.text)));
    radio->set_tooltip_text(tr(c.label));
    radio->set_size_request(-1, 36);
    radio->set_active(uiType_ == c.type);
    radio->set_sensitive(!fixed);
    const auto type = c.type;
    radio->signal_toggled().connect([this, radio, type] {
      if (!radio->get_active() || uiType_ == type) return;
      uiType_ = type;
      deps_.core.setLocalUiOption("peer-card-ui-type", std::to_string(static_cast<int>(type))).detachLogged();
      // The choice closes the menu; the header shows the new icon.
      std::weak_ptr<bool> alive = alive_;
      Glib::signal_idle().connect_once([this, alive] {
        if (alive.expired()) return;
        if (popover_) popover_->popdown();
        rebuildHeader();
        rebuildBody();
      });
    });
    col->pack_start(*radio, Gtk::PACK_SHRINK);
  }
  popover_->add(*col);
  col->show_all();
  popover_->popup();
}

void PeerTabPage::showSortMenu(Gtk::Widget& anchor) {
  popover_ = std::make_unique<Gtk::Popover>(anchor);
  popover_->set_name("peer-sort-menu");
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  col->set_margin_start(8);
  col->set_margin_end(8);
  col->set_margin_top(6);
  col->set_margin_bottom(6);
  auto* header = Gtk::manage(new Gtk::Label(tr("Sort by"), Gtk::ALIGN_START));
  header->set_sensitive(false);
  col->pack_start(*header, Gtk::PACK_SHRINK);
  Gtk::RadioButton::Group group;
  for (const char* type : models::kPeerSortTypes) {
    auto* radio = Gtk::manage(new Gtk::RadioButton(group, tr(type)));
    radio->set_name(std::string("peer-sort-") + type);
    radio->set_size_request(-1, 36);
    radio->set_active(sort_ == type);
    const std::string value = type;
    // The menu stays open after a choice; its radios follow the new order.
    radio->signal_toggled().connect([this, radio, value] {
      if (!radio->get_active() || sort_ == value) return;
      sort_ = value;
      deps_.core.setLocalUiOption("peer-sorting", value).detachLogged();
      rebuildBody();
    });
    col->pack_start(*radio, Gtk::PACK_SHRINK);
  }
  popover_->add(*col);
  col->show_all();
  popover_->popup();
}

void PeerTabPage::toggleTagPanel() {
  if (hideAbTagsPanel_) {
    deps_.core.mainSetLocalOption("hideAbTagsPanel", models::readFlag("isCustomClient", deps_.core.isCustomClient()) ? "N" : "").detachLogged();
  } else {
    deps_.core.mainSetLocalOption("hideAbTagsPanel", "Y").detachLogged();
  }
  hideAbTagsPanel_ = !hideAbTagsPanel_;
  std::weak_ptr<bool> alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    if (alive.expired()) return;
    rebuildHeader();
    rebuildSidePanel();
  });
}

}  // namespace app::desktop
