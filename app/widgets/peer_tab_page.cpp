#include "widgets/peer_tab_page.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "models/common.h"
#include "widgets/control_accessible.h"
#include "models/common/debug_print.h"
#include "widgets/theme_scope.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

using models::MenuAction;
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

std::string platformGlyph(const std::string& platform) {
  if (platform == "Linux") return "terminal";
  if (platform == "Mac OS") return "laptop_mac";
  if (platform == "Android") return "phone_android";
  if (platform.empty()) return "";
  return "desktop_windows";
}

std::string userAtHost(const Peer& p, bool hideUser) {
  if (hideUser) return p.hostname;
  std::string s = p.username;
  if (!p.username.empty() && !p.hostname.empty()) s += "@";
  return s + p.hostname;
}

// Whether the built-in option "hide-username-on-card" is set: read from the
// core once per process.
bool hideUsernameOnCard(CoreApi& core) {
  static const bool hide = models::readBuildinOption(core, "hide-username-on-card") == "Y";
  return hide;
}


// The tag colours of a card as overlapping dots left of the top-right
// anchor: the peer's first tag leftmost as a full disc, each other dot cut
// where its left neighbour covers it.
class TagDots : public Gtk::DrawingArea {
 public:
  TagDots(std::vector<models::Argb> colors, double radius) : radius_(radius) {
    // Reversed: dot 0 (rightmost) is the last of the first 25 tags.
    colors_.assign(colors.rbegin(), colors.rend());
    const int n = static_cast<int>(colors_.size());
    set_size_request(static_cast<int>(n * (radius_ + 1) + radius_ + 1), static_cast<int>(2 * radius_ + 1));
    set_name("peer-card-tag-dots");
  }
  std::size_t count() const { return colors_.size(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double r = radius_, ax = get_allocated_width();
    const int n = static_cast<int>(colors_.size());
    for (int i = 0; i < n; ++i) {
      const models::Argb c = colors_[static_cast<std::size_t>(i)];
      cr->set_source_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0);
      const double x = ax - (i + 1) * (r + 1);
      cr->begin_new_path();
      if (i == n - 1) {
        cr->arc(x, r, r, 0, 2 * M_PI);
      } else {
        const double deg = M_PI / 180;
        cr->arc(x, r, r, 240 * deg, 480 * deg);
        cr->arc(x - r, r, r, 300 * deg, 420 * deg);
        cr->close_path();
        cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
      }
      cr->fill();
    }
    return true;
  }

 private:
  std::vector<models::Argb> colors_;
  double radius_;
};

// Asks whether to delete (it cannot be undone) under `tag`; `confirm` closes
// the dialog itself.
void showDeleteDialog(OverlayDialogManager* dm, std::shared_ptr<std::string> tag, const std::string& title,
                      std::function<void()> confirm) {
  *tag = dm->show([title, confirm, dm, tag] {
    DialogFrame f;
    f.content = msgboxContent("error", title, "vq-cannot-undo", {});
    auto cancel = [dm, tag] { dm->dismissByTag(*tag); };
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                 dialogButton("Delete", theme::VqButtonVariant::danger, confirm)};
    f.onSubmit = confirm;
    f.onCancel = cancel;
    return f;
  });
}

}  // namespace

PeerTabPage::PeerTabPage(PeerViewDeps deps) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), deps_(std::move(deps)) {
  set_name("peer-tab-page");
  tabIndexFixed_ = models::readOptionFixed(deps_.core, "peer-tab-index");
  tabVisibleFixed_ = models::readOptionFixed(deps_.core, "peer-tab-visible");
  uiType_ = models::peerUiTypeFromOption(models::readUiOption(deps_.core, "peer-card-ui-type"));
  hideAbTagsPanel_ = models::readLocalOption(deps_.core, "hideAbTagsPanel") == "Y";
  sort_ = models::readUiOption(deps_.core, "peer-sorting");
  if (!models::isPeerSortType(sort_)) {
    sort_ = "Remote ID";
    deps_.core.setLocalUiOption("peer-sorting", sort_).detachLogged();
  }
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
  search_.set_name("peer-search");
  search_.set_placeholder_text(tr("Search ID"));
  search_.get_accessible()->set_name(tr("Search ID"));
  search_.set_width_chars(14);
  search_.set_valign(Gtk::ALIGN_CENTER);
  search_.signal_changed().connect([this] { rebuildBody(); });
  actions_.pack_start(search_, Gtk::PACK_SHRINK);
  common::focusInPackingOrder(actions_);
  header_.pack_end(actions_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);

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
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The cards take the keyboard; the scroller itself is no stop.
  scroll_.set_can_focus(false);
  bodyArea_.add(scroll_);
  groupSearch_.set_name("group-search");
  groupSearch_.set_placeholder_text(tr("Search"));
  groupSearch_.get_accessible()->set_name(tr("Search"));
  groupSearch_.signal_changed().connect([this] {
    if (groupSearch_.get_text() != deps_.lists.group.searchAccessibleItemNameText) {
      deps_.lists.group.setSearchText(groupSearch_.get_text());
    }
  });
  sidePanel_.set_name("peer-side-panel");
  sidePanel_.set_size_request(200, -1);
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

  rebuildHeader();
  rebuildBody();
  requestLoad(l.tabs.currentTab());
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

void PeerTabPage::setSearchText(const std::string& text) { search_.set_text(text); }

void PeerTabPage::handleTabSelection(int index) {
  if (index < 0 || index >= models::PeerTabModel::kTabCount) return;
  auto& tabs = deps_.lists.tabs;
  if (index != tabs.currentTab()) tabs.setCurrentTabCachedPeers({});
  tabs.setCurrentTab(index);
  deps_.core.setLocalUiOption("peer-tab-index", std::to_string(index)).detachLogged();
  requestLoad(index);
}

void PeerTabPage::rebuildHeader() {
  for (auto* c : tabsBox_.get_children()) tabsBox_.remove(*c);
  auto& tabs = deps_.lists.tabs;
  const auto shown = tabs.visibleEnabledOrderedIndexs();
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
    // The address book's entries are deleted through the account server.
    if (any && tab != PeerTabIndex::group && tab != PeerTabIndex::ab) add("selection-delete", "delete", "Delete", [this] { deleteSelection(); });
    if (any && tab == PeerTabIndex::recent) {
      add("selection-add-fav", "star", "Add to Favorites", [this] { addSelectionToFav(); });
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
      VqButton::Options o;
      if (!compactTabs_ || index == tabs.currentTab()) o.label = tr(models::PeerTabModel::tabTooltip(index));
      o.icon = tabIcon(index);
      o.variant = index == tabs.currentTab() ? theme::VqButtonVariant::primary : theme::VqButtonVariant::ghost;
      o.size = theme::VqButtonSize::sm;
      // A tab index fixed by the build: tabs cannot be chosen (only dragged).
      if (!tabIndexFixed_) o.onPressed = [this, index] { handleTabSelection(index); };
      auto* b = Gtk::manage(new VqButton(o));
      b->set_name("peer-tab-" + std::to_string(index));
      b->set_tooltip_text(tr(models::PeerTabModel::tabTooltip(index)));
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
  for (auto* c : actions_.get_children()) {
    if (c != &search_) actions_.remove(*c);
  }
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
  if (!multi && tabs.currentTab() == 3) {
    action("peer-toggle-tags", hideAbTagsPanel_ ? "label_outline" : "label", "Toggle Tags",
           [this] { toggleTagPanel(); });
  }
  header_.show_all();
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

void PeerTabPage::rebuildBody() {
  for (auto* c : flow_.get_children()) flow_.remove(*c);
  auto& tabs = deps_.lists.tabs;
  const auto visible = tabs.visibleEnabledOrderedIndexs();
  const int tab = tabs.currentTab();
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
    }
  }
  flow_.show_all();
}

Gtk::Widget* PeerTabPage::makeCard(const Peer& peer, PeerTabIndex tab) {
  auto& tabs = deps_.lists.tabs;
  const auto& pal = paletteOf(*this);
  const bool bigCard = uiType_ == models::PeerUiType::grid;
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, bigCard ? 10 : 8));
  const auto glyph = platformGlyph(peer.platform);
  if (bigCard) {
    auto* platform = Gtk::manage(new VqIcon(glyph.empty() ? "devices_other" : glyph, 22, pal.textSecondary));
    row->pack_start(*platform, Gtk::PACK_SHRINK);
  } else {
    // The compact layouts: the platform on a tile of its own, 42 wide.
    auto* tile = Gtk::manage(new Gtk::EventBox());
    tile->set_name("peer-card-platform-tile");
    tile->set_size_request(42, -1);
    tile->override_background_color(
        Gdk::RGBA(pal.brightness == theme::Brightness::dark ? "#2B2B30" : "#3B3437"));
    auto* icon = Gtk::manage(new VqIcon(glyph.empty() ? "devices_other" : glyph, 24, theme::Color(0xFFFFFFFF)));
    icon->set_margin_start(6);
    icon->set_margin_end(6);
    tile->add(*icon);
    row->pack_start(*tile, Gtk::PACK_SHRINK);
  }
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, bigCard ? 2 : 0));
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto* dot = Gtk::manage(new VqStatusDot(peer.online ? theme::VqStatus::online : theme::VqStatus::offline));
  dot->set_tooltip_text(tr(peer.online ? "Online" : "Offline"));
  line->pack_start(*dot, Gtk::PACK_SHRINK);
  auto* name = Gtk::manage(new VqLabel(peer.alias.empty() ? formatID(peer.id) : peer.alias,
                                       theme::VqType::bodyStrong, pal.text));
  name->set_name("peer-card-title");
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_xalign(0);
  line->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  col->pack_start(*line, Gtk::PACK_SHRINK);
  const std::string subtitle = peer.alias.empty() || !bigCard ? userAtHost(peer, hideUsernameOnCard(deps_.core))
                                                              : formatID(peer.id);
  auto* sub = Gtk::manage(new VqLabel(subtitle, theme::VqType::caption, pal.textSecondary));
  sub->set_ellipsize(Pango::ELLIPSIZE_END);
  sub->set_xalign(0);
  const bool showNote = (tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && !peer.note.empty();
  if (bigCard) {
    col->pack_start(*sub, Gtk::PACK_SHRINK);
    if (showNote) {
      auto* note = Gtk::manage(new VqLabel(peer.note, theme::VqType::caption, pal.textMuted));
      note->set_ellipsize(Pango::ELLIPSIZE_END);
      note->set_xalign(0);
      col->pack_start(*note, Gtk::PACK_SHRINK);
    }
  } else {
    // One second line: user-at-host, then the note after it.
    auto* second = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    sub->set_tooltip_text(subtitle);
    second->pack_start(*sub, Gtk::PACK_SHRINK);
    if (showNote) {
      auto* note = Gtk::manage(new VqLabel(peer.note, theme::VqType::caption, pal.textMuted));
      note->set_ellipsize(Pango::ELLIPSIZE_END);
      note->set_xalign(0);
      note->set_tooltip_text(peer.note);
      note->set_margin_start(uiType_ == models::PeerUiType::list ? 32 : 4);
      second->pack_start(*note, Gtk::PACK_EXPAND_WIDGET);
    }
    col->pack_start(*second, Gtk::PACK_SHRINK);
  }
  row->pack_start(*col, Gtk::PACK_EXPAND_WIDGET);
  if (tabs.multiSelectionMode()) {
    const bool sel = tabs.isPeerSelected(peer.id);
    auto* check = Gtk::manage(new VqIcon(sel ? "check_box" : "check_box_outline_blank", 20,
                                         sel ? theme::Color(0xFF7A1C2C) : pal.textSecondary));
    check->set_name(sel ? "peer-card-checked" : "peer-card-unchecked");
    row->pack_end(*check, Gtk::PACK_SHRINK);
  } else {
    VqIconButton::Options o;
    o.icon = "more_vert";
    o.tooltip = tr("More");
    auto* more = Gtk::manage(new VqIconButton(o));
    more->set_name("peer-card-more");
    // A click opens the menu at the pointer; Enter or Space, below the button.
    more->setActions([this, peer, tab, more] {
      GdkEvent* now = gtk_get_current_event();
      GdkEventButton* click = now && now->type == GDK_BUTTON_RELEASE ? &now->button : nullptr;
      showCardMenu(peer, tab, click, *more);
      if (now) gdk_event_free(now);
    });
    row->pack_end(*more, Gtk::PACK_SHRINK);
  }
  if (!peer.tags.empty()) {
    std::string tip = tr("Tags") + ": ";
    for (std::size_t i = 0; i < peer.tags.size(); ++i) tip += (i ? ", " : "") + peer.tags[i];
    row->set_tooltip_text(tip);
  }
  const bool grid = uiType_ == models::PeerUiType::grid;
  auto* card = Gtk::manage(new VqCard(row, grid ? 10 : 0));
  card->set_name(uiType_ == models::PeerUiType::grid   ? "peer-card-grid"
                 : uiType_ == models::PeerUiType::tile ? "peer-card-tile"
                                                       : "peer-card-list");
  switch (uiType_) {
    case models::PeerUiType::grid: card->set_size_request(236, 76); break;
    case models::PeerUiType::tile: card->set_size_request(220, 42); break;
    case models::PeerUiType::list:
      card->set_size_request(-1, 45);
      card->set_hexpand(true);
      break;
  }
  auto* layered = Gtk::manage(new Gtk::Overlay());
  layered->add(*card);
  if (!peer.tags.empty()) {
    // At most 25 dots: the first tags, coloured by the current book.
    std::vector<models::Argb> colors;
    for (std::size_t i = 0; i < peer.tags.size() && i < 25; ++i) colors.push_back(deps_.lists.ab.getCurrentAbTagColor(peer.tags[i]));
    auto* dots = Gtk::manage(new TagDots(std::move(colors), grid ? 4 : 3));
    dots->set_halign(Gtk::ALIGN_END);
    dots->set_valign(Gtk::ALIGN_START);
    dots->set_margin_top(grid ? 8 : 2);
    dots->set_margin_end(grid ? 12 : 10);
    layered->add_overlay(*dots);
    layered->set_overlay_pass_through(*dots, true);
  }
  auto* box = Gtk::manage(new Gtk::EventBox());
  box->set_name("peer-card-" + peer.id);
  box->add(*layered);
  box->signal_button_press_event().connect([this, peer, tab](GdkEventButton* e) {
    if (e->button != 1) return false;
    auto& t = deps_.lists.tabs;
    if (e->type == GDK_BUTTON_PRESS) {
      t.select(peer);
    } else if (e->type == GDK_2BUTTON_PRESS && !t.multiSelectionMode()) {
      models::ConnectRequest r;
      r.id = peer.id;
      connectInPeerTab(peer, tab, r);
    }
    return true;
  });
  return box;
}

void PeerTabPage::showCardMenu(const Peer& peer, PeerTabIndex tab, GdkEventButton* event, Gtk::Widget& anchor) {
  // The favourites and the saved password decide entries: asked each time.
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<GdkEvent> trigger;
  if (event) trigger.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), gdk_event_free);
  // Where the button is now: the card may be rebuilt before the answers come.
  struct Place {
    Glib::RefPtr<Gdk::Window> window;
    Gdk::Rectangle rect;
  };
  auto place = std::make_shared<Place>();
  if (!trigger) {
    if (auto* top = anchor.get_toplevel(); top && top->get_window()) {
      int x = 0, y = 0;
      if (anchor.translate_coordinates(*top, 0, 0, x, y)) {
        place->window = top->get_window();
        place->rect = Gdk::Rectangle(x, y, anchor.get_allocated_width(), anchor.get_allocated_height());
      }
    }
  }
  auto favs = std::make_shared<std::vector<std::string>>();
  deps_.core.mainGetFav().then([this, alive, peer, tab, favs, trigger, place](
                                   const Result<std::vector<std::string>>& r) {
    if (alive.expired()) return;
    if (r) *favs = *r;
    deps_.core.mainPeerHasPassword(peer.id).then([this, alive, peer, tab, favs, trigger, place](
                                                     const Result<bool>& has) {
      if (alive.expired()) return;
      models::CardMenuContext ctx;
      ctx.isFavorite = std::find(favs->begin(), favs->end(), peer.id) != favs->end();
      ctx.hasPassword = has && *has;
      auto& ab = deps_.lists.ab;
      ctx.loggedIn = !ab.account().userName().empty();
      ctx.bookCanWrite = ab.currentCanWrite();
      ctx.bookPersonal = ab.currentIsPersonal();
      ctx.bookHasTags = !ab.current().tags.empty();
      for (const auto& name : ab.addressBooksCanWrite()) {
        if (tab != PeerTabIndex::ab || name != ab.currentName) ctx.otherBookWritable = true;
      }
      menu_ = std::make_unique<Gtk::Menu>();
      menu_->set_name("peer-card-menu");
      std::function<void(Gtk::Menu&, const std::vector<models::MenuEntry>&)> fill =
          [&](Gtk::Menu& m, const std::vector<models::MenuEntry>& entries) {
            for (const auto& e : entries) {
              if (e.action == MenuAction::divider) {
                m.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
                continue;
              }
              std::string label = tr(e.label) + e.suffix;
              if (e.action == MenuAction::forceAlwaysRelay) {
                auto* item = Gtk::manage(new Gtk::CheckMenuItem(label));
                item->set_active(option2bool("force-always-relay",
                                             models::readPeerOption(deps_.core, peer.id, "force-always-relay")));
                item->signal_toggled().connect([this, item, peer] {
                  deps_.core
                      .mainSetPeerOption(peer.id, "force-always-relay",
                                         bool2option("force-always-relay", item->get_active(),
                                                     models::readFlag("isCustomClient", deps_.core.isCustomClient())))
                      .detachLogged();
                  toast("Successful");
                });
                m.append(*item);
                continue;
              }
              auto* item = Gtk::manage(new Gtk::MenuItem(label));
              if (!e.submenu.empty()) {
                auto* sub = Gtk::manage(new Gtk::Menu());
                fill(*sub, e.submenu);
                item->set_submenu(*sub);
              } else {
                item->signal_activate().connect([this, e, peer, tab] { runMenuAction(e, peer, tab); });
              }
              m.append(*item);
            }
          };
      fill(*menu_, models::peerCardMenu(tab, peer, ctx));
      menu_->show_all();
      menu_->attach_to_widget(*this);
      if (trigger || !place->window) {
        menu_->popup_at_pointer(trigger.get());
      } else {
        menu_->popup_at_rect(place->window, place->rect, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
        menu_->select_first(false);
      }
    });
  });
}

void PeerTabPage::runMenuAction(const models::MenuEntry& e, const Peer& peer, PeerTabIndex tab) {
  auto& core = deps_.core;
  std::weak_ptr<bool> alive = alive_;
  switch (e.action) {
    case MenuAction::connect:
    case MenuAction::transferFile:
    case MenuAction::viewCamera:
    case MenuAction::terminal:
    case MenuAction::terminalAdmin:
    case MenuAction::tcpTunneling:
      connectInPeerTab(peer, tab, models::requestFor(e.action, peer.id, e.loginMethod));
      break;
    case MenuAction::addFav:
    case MenuAction::removeFav: {
      const bool add = e.action == MenuAction::addFav;
      core.mainGetFav().then([this, alive, peer, add, tab](const Result<std::vector<std::string>>& r) {
        if (alive.expired()) return;
        auto favs = r ? *r : std::vector<std::string>{};
        const bool has = std::find(favs.begin(), favs.end(), peer.id) != favs.end();
        if (add && !has) {
          favs.push_back(peer.id);
          deps_.core.mainStoreFav(favs).detachLogged();
        } else if (!add && has) {
          std::erase(favs, peer.id);
          deps_.core.mainStoreFav(favs).then([this, alive, tab](const Result<void>&) {
            if (!alive.expired() && tab == PeerTabIndex::fav) deps_.core.mainLoadFavPeers().detachLogged();
          });
        }
        toast("Successful");
      });
      break;
    }
    case MenuAction::existIn:
      showExistIn(peer);
      break;
    case MenuAction::forgetPassword:
      // The personal book forgets the hash it keeps too.
      if (tab == PeerTabIndex::ab) deps_.lists.ab.changePersonalHashPassword(peer.id, "").detachLogged();
      core.mainForgetPassword(peer.id).detachLogged();
      break;
    case MenuAction::sharedPassword: showSharedPasswordDialog(peer, tr(e.label)); break;
    case MenuAction::editTag: showEditTagDialog(peer); break;
    case MenuAction::editNote: showEditNoteDialog(peer); break;
    case MenuAction::addToAb: showAddToAbDialog(peer, tab); break;
    case MenuAction::wol:
      core.mainWol(peer.id).detachLogged();
      break;
    case MenuAction::rename: {
      if (!deps_.dialogs) break;
      auto entry = std::make_shared<Gtk::Entry*>(nullptr);
      const models::Peer* inBook = tab == PeerTabIndex::ab ? deps_.lists.ab.find(peer.id) : nullptr;
      const std::string old = tab == PeerTabIndex::ab ? (inBook ? inBook->alias : "") : models::readPeerOption(core, peer.id, "alias");
      OverlayDialogManager* dm = deps_.dialogs;
      auto tag = std::make_shared<std::string>();
      auto submit = [this, alive, entry, old, peer, tab, dm, tag] {
        if (alive.expired() || !*entry) return;
        std::string name = (*entry)->get_text();
        const auto b = name.find_first_not_of(" \t");
        name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" \t") - b + 1);
        dm->dismissByTag(*tag);
        if (name == old) return;
        // In the address book: the entry's alias and the stored one.
        if (tab == PeerTabIndex::ab) deps_.lists.ab.changeAlias(name, peer.id).detachLogged();
        deps_.core.mainSetPeerAlias(peer.id, name).then([this, alive, tab](const Result<void>&) {
          if (alive.expired()) return;
          toast("Successful");
          if (tab == PeerTabIndex::recent) deps_.core.mainLoadRecentPeers().detachLogged();
          if (tab == PeerTabIndex::fav) deps_.core.mainLoadFavPeers().detachLogged();
        });
      };
      *tag = dm->show([entry, old, submit, dm, tag] {
        DialogFrame f;
        f.title = tr("Rename");
        f.icon = "edit";
        auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
        col->pack_start(*Gtk::manage(new Gtk::Label(tr("Name"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
        auto* e = Gtk::manage(new Gtk::Entry());
        e->set_name("dialog-rename");
        e->set_text(old);
        *entry = e;
        col->pack_start(*e, Gtk::PACK_SHRINK);
        f.content = col;
        auto cancel = [dm, tag] { dm->dismissByTag(*tag); };
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                     dialogButton("OK", theme::VqButtonVariant::primary, submit)};
        f.onSubmit = submit;
        f.onCancel = cancel;
        return f;
      });
      break;
    }
    case MenuAction::remove: {
      if (!deps_.dialogs) break;
      OverlayDialogManager* dm = deps_.dialogs;
      auto tag = std::make_shared<std::string>();
      const std::string title =
          tr("Delete") + " \"" + (peer.alias.empty() ? formatID(peer.id) : peer.alias) + "\"?";
      auto confirm = [this, alive, peer, tab, dm, tag] {
        dm->dismissByTag(*tag);
        if (alive.expired()) return;
        auto& c = deps_.core;
        if (tab == PeerTabIndex::recent) {
          c.mainRemovePeer(peer.id).then([this, alive](const Result<void>&) {
            if (!alive.expired()) deps_.core.mainLoadRecentPeers().detachLogged();
          });
        } else if (tab == PeerTabIndex::fav) {
          c.mainGetFav().then([this, alive, peer](const Result<std::vector<std::string>>& r) {
            if (alive.expired() || !r) return;
            auto favs = *r;
            if (std::find(favs.begin(), favs.end(), peer.id) == favs.end()) return;
            std::erase(favs, peer.id);
            deps_.core.mainStoreFav(favs).then([this, alive](const Result<void>&) {
              if (!alive.expired()) deps_.core.mainLoadFavPeers().detachLogged();
            });
          });
        } else if (tab == PeerTabIndex::ab) {
          deps_.lists.ab.deletePeers({peer.id}).detachLogged();
        } else if (tab == PeerTabIndex::lan) {
          c.mainRemoveDiscovered(peer.id).then([this, alive](const Result<void>&) {
            if (!alive.expired()) deps_.core.mainLoadLanPeers().detachLogged();
          });
        }
        toast("Successful");
      };
      showDeleteDialog(dm, tag, title, confirm);
      break;
    }
    default:
      break;  // the address-book entries come with the account models
  }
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

bool PeerTabPage::showsLoginButton(int tab) {
  return (tab == 3 || tab == 4) && deps_.lists.ab.account().userName().empty();
}

bool PeerTabPage::showsNetworkPanel(int tab) {
  auto& account = deps_.lists.ab.account();
  return (tab == 3 || tab == 4) && !account.userName().empty() && !account.networkError().empty();
}

Gtk::Widget* PeerTabPage::networkPanel() {
  auto& account = deps_.lists.ab.account();
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  box->set_name("account-network-error");
  box->set_halign(Gtk::ALIGN_CENTER);
  box->set_valign(Gtk::ALIGN_CENTER);
  // The generic hint only when the network failed, not the server.
  if (!account.serverReportedError()) box->pack_start(*Gtk::manage(new Gtk::Label(tr("network_error_tip"))), false, false);
  auto* retry = Gtk::manage(new Gtk::Button(tr("Retry")));
  retry->set_name("account-network-retry");
  retry->set_halign(Gtk::ALIGN_CENTER);
  retry->set_margin_top(16);
  retry->set_margin_bottom(16);
  std::weak_ptr<bool> alive = alive_;
  retry->signal_clicked().connect([this, alive] {
    if (!alive.expired()) deps_.lists.ab.account().retryCurrentUser();
  });
  box->pack_start(*retry, false, false);
  auto* error = Gtk::manage(new Gtk::Label(account.networkError()));
  error->set_name("account-network-error-text");
  error->set_selectable(true);
  error->set_line_wrap(true);
  Pango::AttrList attrs;
  auto size = Pango::Attribute::create_attr_size(11 * PANGO_SCALE);
  attrs.insert(size);
  error->set_attributes(attrs);
  error->override_color(Gdk::RGBA("#d32f2f"));
  box->pack_start(*error, false, false);
  return box;
}

void PeerTabPage::rebuildSidePanel() {
  for (auto* c : sidePanel_.get_children()) sidePanel_.remove(*c);
  const int tab = deps_.lists.tabs.currentTab();
  const bool visible =
      !deps_.lists.tabs.visibleEnabledOrderedIndexs().empty() && !showsNetworkPanel(tab) && !showsLoginButton(tab);
  const auto& pal = paletteOf(*this);
  auto rgba = [](models::Argb c, double alphaScale = 1.0) {
    Gdk::RGBA r;
    r.set_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
               ((c >> 24) & 0xFF) / 255.0 * alphaScale);
    return r;
  };
  if (visible && tab == 3 && !hideAbTagsPanel_) {
    auto& ab = deps_.lists.ab;
    const auto names = ab.addressBookNames();
    if (!ab.legacyMode && ab.book(ab.currentName) && !names.empty()) {
      auto* books = Gtk::manage(new Gtk::ComboBoxText());
      books->set_name("ab-book-selector");
      // The personal book first, the others without regard to case.
      // The personal book, a divider, then the shared books.
      for (const auto& n : models::bookSelectorItems(names)) books->append(n.empty() ? "-" : n, ab.translatedName(n));
      books->set_row_separator_func([](const Glib::RefPtr<Gtk::TreeModel>& model, const Gtk::TreeModel::iterator& it) {
        Glib::ustring id;
        it->get_value(1, id);  // the id column of a ComboBoxText
        (void)model;
        return id == "-";
      });
      books->set_active_id(ab.currentName);
      books->set_sensitive(!models::readOptionFixed(deps_.core, "current-ab-name"));
      books->signal_changed().connect([this, books] {
        const std::string name = books->get_active_id();
        if (name == "-") return;
        std::weak_ptr<bool> alive = alive_;
        Glib::signal_idle().connect_once([this, alive, name] {
          if (alive.expired()) return;
          deps_.core.setLocalUiOption("current-ab-name", name).detachLogged();
          deps_.lists.ab.setCurrentName(name).detachLogged();
        });
      });
      sidePanel_.pack_start(*books, Gtk::PACK_SHRINK);
    }
    // What went wrong with the last pull or upload, until closed.
    auto banner = [&](const std::string& name, const std::string& text, std::function<void()> close, bool retry) {
      auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
      box->set_name(name);
      auto* label = Gtk::manage(new Gtk::Label(text, Gtk::ALIGN_START));
      label->set_name(name + "-text");
      label->set_line_wrap(true);
      label->set_max_width_chars(24);
      label->override_color(Gdk::RGBA("#c62828"));
      box->pack_start(*label, Gtk::PACK_SHRINK);
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
      if (retry) {
        auto* again = Gtk::manage(new Gtk::Button(tr("Retry")));
        again->set_name("ab-retry");
        again->signal_clicked().connect([this] {
          deps_.lists.ab.clearPullErrors();
          deps_.lists.ab.pullAb(models::ForcePullAb::listAndCurrent).detachLogged();
        });
        row->pack_start(*again, Gtk::PACK_SHRINK);
      }
      auto* closeButton = Gtk::manage(new Gtk::Button(tr("Close")));
      closeButton->set_name(name + "-close");
      closeButton->signal_clicked().connect(std::move(close));
      row->pack_start(*closeButton, Gtk::PACK_SHRINK);
      box->pack_start(*row, Gtk::PACK_SHRINK);
      sidePanel_.pack_start(*box, Gtk::PACK_SHRINK);
    };
    if (!ab.current().loading) {
      if (!ab.abPullError().empty()) banner("ab-pull-error", ab.abPullError(), [this] { deps_.lists.ab.clearPullErrors(); }, true);
      if (!ab.current().pushError.empty()) {
        banner("ab-push-error", ab.current().pushError, [this] {
          deps_.lists.ab.current().pushError.clear();
          deps_.lists.ab.notifyListeners();
        }, false);
      }
    }
    auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    auto* title = Gtk::manage(new VqLabel(tr("Tags"), theme::VqType::bodyStrong, pal.text));
    title->set_xalign(0);
    header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
    auto* more = Gtk::manage(new Gtk::Button("\u22EF"));
    more->set_name("ab-tags-more");
    more->set_relief(Gtk::RELIEF_NONE);
    more->signal_clicked().connect([this, more] { showAbTagMenu(*more); });
    header->pack_start(*more, Gtk::PACK_SHRINK);
    sidePanel_.pack_start(*header, Gtk::PACK_SHRINK);
    auto* chips = Gtk::manage(new Gtk::FlowBox());
    chips->set_name("ab-tags");
    chips->set_selection_mode(Gtk::SELECTION_NONE);
    chips->set_max_children_per_line(10);
    chips->set_valign(Gtk::ALIGN_START);
    const auto& selected = ab.selectedTags();
    for (const auto& tag : ab.tagPanel()) {
      const bool on = std::find(selected.begin(), selected.end(), tag) != selected.end();
      const models::Argb color = ab.getCurrentAbTagColor(tag);
      auto* chip = Gtk::manage(new Gtk::EventBox());
      chip->set_name("ab-tag-" + tag);
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
      row->set_margin_start(6);
      row->set_margin_end(6);
      row->set_margin_top(2);
      row->set_margin_bottom(2);
      if (tag != models::kUntagged) {
        auto* dot = Gtk::manage(new TagDots({on ? 0xFFFFFFFFu : color}, 4));
        dot->set_valign(Gtk::ALIGN_CENTER);
        row->pack_start(*dot, Gtk::PACK_SHRINK);
      }
      auto* label = Gtk::manage(new Gtk::Label(tag == models::kUntagged ? tr(tag) : tag));
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      if (on) label->override_color(Gdk::RGBA("white"));
      row->pack_start(*label, Gtk::PACK_SHRINK);
      chip->add(*row);
      if (on) chip->override_background_color(rgba(color));
      const bool withMenu = models::tagChipHasMenu(ab, tag);
      chip->signal_button_press_event().connect([this, tag, withMenu](GdkEventButton* e) {
        if (e->type != GDK_BUTTON_PRESS) return false;
        if (e->button == 3 && withMenu) {
          showTagChipMenu(tag, e);
          return true;
        }
        if (e->button != 1) return false;
        deps_.lists.ab.toggleTag(tag);
        return true;
      });
      chips->add(*chip);
      // The chip's place in the box takes the keyboard: named by the tag,
      // Enter or Space toggles it as a click does.
      if (auto* place = chip->get_parent()) {
        if (auto acc = place->get_accessible()) acc->set_name(tag == models::kUntagged ? tr(tag) : tag);
      }
    }
    chips->signal_child_activated().connect([this](Gtk::FlowBoxChild* place) {
      auto* chip = place ? place->get_child() : nullptr;
      const std::string name = chip ? std::string(chip->get_name()) : std::string();
      if (name.rfind("ab-tag-", 0) == 0) deps_.lists.ab.toggleTag(name.substr(7));
    });
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*chips);
    sidePanel_.pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  } else if (visible && tab == 4) {
    auto& g = deps_.lists.group;
    sidePanel_.pack_start(groupSearch_, Gtk::PACK_SHRINK);
    auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    if (!g.groupLoading && !g.groupLoadError.empty()) {
      auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
      box->set_name("group-load-error");
      auto* label = Gtk::manage(new Gtk::Label(g.groupLoadError, Gtk::ALIGN_START));
      label->set_name("group-load-error-text");
      label->set_line_wrap(true);
      label->set_max_width_chars(20);
      label->override_color(Gdk::RGBA("#c62828"));
      box->pack_start(*label, Gtk::PACK_SHRINK);
      auto* close = Gtk::manage(new Gtk::Button(tr("Close")));
      close->signal_clicked().connect([this] {
        deps_.lists.group.groupLoadError.clear();
        deps_.lists.group.notifyListeners();
      });
      box->pack_start(*close, Gtk::PACK_SHRINK);
      sidePanel_.pack_start(*box, Gtk::PACK_SHRINK);
    }
    auto entry = [&](const std::string& name, const std::string& shown, const std::string& icon, bool deviceGroup,
                     bool me = false) {
      auto* item = Gtk::manage(new Gtk::EventBox());
      item->set_name((deviceGroup ? "group-device-group-" : "group-user-") + name);
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
      row->set_margin_start(4);
      row->pack_start(*Gtk::manage(new VqIcon(icon, 16, pal.textSecondary)), Gtk::PACK_SHRINK);
      auto* label = Gtk::manage(new Gtk::Label(shown, Gtk::ALIGN_START));
      label->set_name("group-entry-label");
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
      if (me) {
        auto* badge = Gtk::manage(new Gtk::Label(tr("Me")));
        badge->set_name("group-user-me");
        row->pack_start(*badge, Gtk::PACK_SHRINK);
      }
      item->add(*row);
      if (g.isSelectedDeviceGroup == deviceGroup && g.selectedAccessibleItemName == name) {
        item->override_background_color(rgba(0xFF7A1C2C, 0.25));
      }
      item->signal_button_press_event().connect([this, name, deviceGroup](GdkEventButton* e) {
        if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
        auto& gm = deps_.lists.group;
        deviceGroup ? gm.selectDeviceGroup(name) : gm.selectUser(name);
        return true;
      });
      list->pack_start(*item, Gtk::PACK_SHRINK);
    };
    for (const auto& dg : g.listedDeviceGroups()) entry(dg, dg, "devices", true);
    for (const auto& u : g.listedUsers(deps_.lists.ab.account().userName())) entry(u.name, u.label, "person", false, u.me);
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*list);
    sidePanel_.pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  }
  const bool shown = !sidePanel_.get_children().empty();
  sidePanel_.set_visible(shown);
  if (shown) sidePanel_.show_all();
}

void PeerTabPage::connectInPeerTab(const Peer& peer, PeerTabIndex tab, models::ConnectRequest request) {
  if (tab == PeerTabIndex::ab) {
    // The book's alias becomes the peer's own when it has none yet.
    if (!peer.alias.empty() && models::readPeerOption(deps_.core, peer.id, "alias").empty()) {
      deps_.core.mainSetPeerAlias(peer.id, peer.alias).detachLogged();
    }
    deps_.lists.ab.applySharedPassword(peer, request);
  }
  if (deps_.connect) deps_.connect(request);
}

void PeerTabPage::showExistIn(const Peer& peer) {
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  std::string names;
  for (const auto& n : deps_.lists.ab.idExistIn(peer.id)) {
    const bool fixedName = n == models::kPersonalBook || n == models::kLegacyBook;
    names += (names.empty() ? "" : ", ") + (fixedName ? tr(n) : n);
  }
  auto tag = std::make_shared<std::string>();
  *tag = dm->show([names, dm, tag] {
    DialogFrame f;
    f.title = tr("Exist in");
    auto* label = Gtk::manage(new Gtk::Label(names, Gtk::ALIGN_START));
    label->set_name("dialog-exist-in");
    label->set_line_wrap(true);
    f.content = label;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    f.actions = {dialogButton("OK", theme::VqButtonVariant::primary, close)};
    f.onSubmit = close;
    f.onCancel = close;
    return f;
  });
}

// ---- the address book's tag menu and its dialogs -------------------------------------

void PeerTabPage::showTagChipMenu(const std::string& tag, GdkEventButton* event) {
  menu_ = std::make_unique<Gtk::Menu>();
  menu_->set_name("ab-tag-chip-menu");
  auto item = [this](const char* text, std::function<void()> action) {
    auto* entry = Gtk::manage(new Gtk::MenuItem(tr(text)));
    entry->set_name(std::string("ab-tag-chip-") + text);
    // The panel rebuilds on its own idle turn after a change: nothing here
    // destroys the menu under the pointer.
    entry->signal_activate().connect(std::move(action));
    menu_->append(*entry);
  };
  std::weak_ptr<bool> alive = alive_;
  item("Rename", [this, tag] { showRenameTagDialog(tag); });
  item("Change Color", [this, tag] { showTagColorDialog(tag); });
  item("Delete", [this, alive, tag] {
    if (!alive.expired()) deps_.lists.ab.deleteTag(tag).detachLogged();
  });
  menu_->attach_to_widget(*this);
  menu_->show_all();
  menu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
}

void PeerTabPage::showRenameTagDialog(const std::string& tag) {
  formDialog(tr("Rename"), [this, tag] {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name("ab-rename-tag");
    entry->set_text(tag);
    auto* error = Gtk::manage(new Gtk::Label("", Gtk::ALIGN_START));
    error->set_name("ab-rename-tag-error");
    error->override_color(Gdk::RGBA("#d32f2f"));
    box->pack_start(*Gtk::manage(new Gtk::Label(tr("Name"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    box->pack_start(*error, Gtk::PACK_SHRINK);
    entry->grab_focus();
    std::weak_ptr<bool> alive = alive_;
    return FormParts{box, [this, alive, entry, error, tag] {
                       if (alive.expired()) return true;
                       auto& ab = deps_.lists.ab;
                       const auto check = models::checkTagRename(ab.current().tags, tag, entry->get_text());
                       if (check.error) {
                         error->set_text(tr(*check.error));
                         return false;
                       }
                       if (check.name != tag) ab.renameTag(tag, check.name).detachLogged();
                       return true;
                     }};
  });
}

void PeerTabPage::showTagColorDialog(const std::string& tag) {
  auto& ab = deps_.lists.ab;
  const models::Argb old = ab.getCurrentAbTagColor(tag);
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  colorDialog_ = std::make_unique<Gtk::ColorChooserDialog>(tr("Change Color"));
  if (top) colorDialog_->set_transient_for(*top);
  colorDialog_->set_modal(true);
  colorDialog_->set_use_alpha(false);
  Gdk::RGBA start;
  start.set_rgba(((old >> 16) & 0xFF) / 255.0, ((old >> 8) & 0xFF) / 255.0, (old & 0xFF) / 255.0, 1.0);
  colorDialog_->set_rgba(start);
  std::weak_ptr<bool> alive = alive_;
  colorDialog_->signal_response().connect([this, alive, tag, old](int response) {
    if (alive.expired()) return;
    if (response == Gtk::RESPONSE_OK) {
      const Gdk::RGBA c = colorDialog_->get_rgba();
      auto byte = [](double v) { return static_cast<models::Argb>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
      const models::Argb color = 0xFF000000u | byte(c.get_red()) << 16 | byte(c.get_green()) << 8 | byte(c.get_blue());
      if (color != old) deps_.lists.ab.setTagColor(tag, color).detachLogged();
    }
    // Closed after this handler has returned.
    Glib::signal_idle().connect_once([this, alive] {
      if (!alive.expired()) colorDialog_.reset();
    });
  });
  colorDialog_->show();
}

void PeerTabPage::showAbTagMenu(Gtk::Widget& anchor) {
  auto& ab = deps_.lists.ab;
  auto& core = deps_.core;
  auto* menu = Gtk::manage(new Gtk::Menu());
  menu->set_name("ab-tag-menu");
  const std::string off = models::readFlag("isCustomClient", core.isCustomClient()) ? "N" : "";
  auto addSwitch = [&](models::AbMenuItem item, const std::string& key, std::function<void(bool)> set) {
    auto* entry = Gtk::manage(new Gtk::CheckMenuItem(tr(models::abMenuText(item))));
    entry->set_name(std::string("ab-menu-") + models::abMenuText(item));
    entry->set_active(models::readLocalOption(core, key) == "Y");
    entry->set_sensitive(!models::readOptionFixed(core, key));
    entry->signal_toggled().connect([entry, set] { set(entry->get_active()); });
    menu->append(*entry);
  };
  for (const auto item : models::abTagMenu(ab)) {
    switch (item) {
      case models::AbMenuItem::divider: menu->append(*Gtk::manage(new Gtk::SeparatorMenuItem())); continue;
      case models::AbMenuItem::sortTags:
        addSwitch(item, "sync-ab-tags", [this, off](bool v) {
          deps_.core.mainSetLocalOption("sync-ab-tags", v ? "Y" : off).detachLogged();
          deps_.lists.ab.sortTags = v;
          deps_.lists.ab.notifyListeners();
        });
        continue;
      case models::AbMenuItem::syncWithRecent:
        addSwitch(item, "sync-ab-with-recent-sessions", [this](bool v) { deps_.lists.ab.setShouldAsync(v); });
        continue;
      case models::AbMenuItem::filterByIntersection:
        addSwitch(item, "filter-ab-by-intersection", [this, off](bool v) {
          deps_.core.mainSetLocalOption("filter-ab-by-intersection", v ? "Y" : off).detachLogged();
          deps_.lists.ab.filterByIntersection = v;
          deps_.lists.ab.notifyListeners();
        });
        continue;
      default: break;
    }
    auto* entry = Gtk::manage(new Gtk::MenuItem(tr(models::abMenuText(item))));
    entry->set_name(std::string("ab-menu-") + models::abMenuText(item));
    // The panel rebuilds after a change on its own idle turn: nothing here
    // destroys the menu or the button under the pointer.
    entry->signal_activate().connect([this, item] {
      switch (item) {
        case models::AbMenuItem::addId: showAddIdDialog(); break;
        case models::AbMenuItem::addTag: showAddTagDialog(); break;
        case models::AbMenuItem::unselectAllTags: deps_.lists.ab.unsetSelectedTags(); break;
        case models::AbMenuItem::webConsole: openWebConsole(); break;
        default: break;
      }
    });
    menu->append(*entry);
  }
  menu->show_all();
  menu->popup_at_widget(&anchor, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

void PeerTabPage::openWebConsole() {
  std::weak_ptr<bool> alive = alive_;
  deps_.core.mainGetApiServer().then([this, alive](const Result<std::string>& api) {
    if (alive.expired() || !api || api->empty()) return;
    // Only a web address goes to the browser.
    if (api->rfind("http://", 0) != 0 && api->rfind("https://", 0) != 0) return;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(api->c_str(), nullptr, &error)) {
      debugPrint(std::string("open web console: ") + (error ? error->message : "failed"));
      if (error) g_error_free(error);
      toast(tr("Failed"), true);
    }
  });
}

void PeerTabPage::showAddTagDialog() {
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  auto tag = std::make_shared<std::string>();
  *tag = dm->show([this, dm, tag] {
    DialogFrame f;
    f.title = tr("Add Tag");
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    auto* tip = Gtk::manage(new Gtk::Label(tr("whitelist_sep"), Gtk::ALIGN_START));
    tip->set_line_wrap(true);
    box->pack_start(*tip, Gtk::PACK_SHRINK);
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name("ab-add-tag-entry");
    entry->get_accessible()->set_name(tr("Tags"));
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    entry->grab_focus();
    f.content = box;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto submit = [this, entry, close] {
      std::string text = entry->get_text();
      const auto pieces = models::splitTagInput(text);
      if (pieces.empty()) return close();
      if (auto refused = models::refusedTagName(pieces, tr(models::kUntagged))) return toast(*refused, true);
      deps_.lists.ab.addTags(pieces).detachLogged();
      close();
    };
    // Enter in the field submits too (the field may take the key first).
    entry->signal_activate().connect(submit);
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                 dialogButton("OK", theme::VqButtonVariant::primary, submit)};
    f.onSubmit = submit;
    f.onCancel = close;
    return f;
  });
}

void PeerTabPage::showAddIdDialog() {
  if (!deps_.dialogs || deps_.lists.ab.isCurrentAbFull()) return;
  OverlayDialogManager* dm = deps_.dialogs;
  auto tag = std::make_shared<std::string>();
  const bool showPassword = !deps_.lists.ab.currentIsPersonal();
  const auto bookTags = deps_.lists.ab.current().tags;
  *tag = dm->show([this, dm, tag, showPassword, bookTags] {
    DialogFrame f;
    f.title = tr("Add ID");
    auto* grid = Gtk::manage(new Gtk::Grid());
    grid->set_row_spacing(6);
    grid->set_column_spacing(8);
    int row = 0;
    // Each field is named by its label (without the mark of a required one).
    auto field = [&](const std::string& label, const std::string& name, bool required = false) {
      auto* l = Gtk::manage(new Gtk::Label(required ? "* " + label : label, Gtk::ALIGN_START));
      auto* e = Gtk::manage(new Gtk::Entry());
      e->set_name(name);
      e->set_hexpand(true);
      l->set_mnemonic_widget(*e);
      e->get_accessible()->set_name(label);
      grid->attach(*l, 0, row);
      grid->attach(*e, 1, row++);
      return e;
    };
    auto* id = field(tr("ID"), "ab-add-id-id", true);
    auto* error = Gtk::manage(new Gtk::Label("", Gtk::ALIGN_START));
    error->set_name("ab-add-id-error");
    error->override_color(Gdk::RGBA("#c62828"));
    grid->attach(*error, 1, row++);
    auto* alias = field(tr("Alias"), "ab-add-id-alias");
    Gtk::Entry* password = nullptr;
    if (showPassword) {
      password = field(tr("Password"), "ab-add-id-password");
      password->set_visibility(false);
    }
    auto* note = field(tr("Note"), "ab-add-id-note");
    note->set_max_length(300);
    auto chosen = std::make_shared<std::vector<std::string>>();
    if (!bookTags.empty()) {
      grid->attach(*Gtk::manage(new Gtk::Label(tr("Tags"), Gtk::ALIGN_START)), 0, row);
      auto* flow = Gtk::manage(new Gtk::FlowBox());
      flow->set_selection_mode(Gtk::SELECTION_NONE);
      common::focusSkipsFlowWrappers(*flow);
      for (const auto& t : bookTags) {
        auto* check = Gtk::manage(new Gtk::CheckButton(t));
        check->set_name("ab-add-id-tag-" + t);
        check->signal_toggled().connect([check, chosen, t] {
          std::erase(*chosen, t);
          if (check->get_active()) chosen->push_back(t);
        });
        flow->add(*check);
      }
      grid->attach(*flow, 1, row++);
    }
    if (showPassword) {
      auto* warn = Gtk::manage(new Gtk::Label(tr("share_warning_tip"), Gtk::ALIGN_START));
      warn->set_line_wrap(true);
      grid->attach(*warn, 0, row++, 2, 1);
    }
    id->grab_focus();
    f.content = grid;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto busy = std::make_shared<bool>(false);
    auto submit = [this, id, alias, password, note, error, chosen, close, busy] {
      if (*busy) return;
      error->set_text("");
      const std::string peerId = models::trimID(id->get_text().raw());
      if (peerId.empty()) return close();
      auto& ab = deps_.lists.ab;
      if (ab.idContainByCurrent(peerId)) return error->set_text(tr("Already exists"));
      *busy = true;
      std::string aliasText = alias->get_text();
      aliasText.erase(0, aliasText.find_first_not_of(" \t"));
      aliasText.erase(aliasText.find_last_not_of(" \t") + 1);
      std::weak_ptr<bool> alive = alive_;
      ab.addIdToCurrent(peerId, aliasText, password ? password->get_text().raw() : "", *chosen, note->get_text().raw())
          .then([alive, error, close, busy](const Result<std::optional<std::string>>& r) {
            if (alive.expired()) return;
            *busy = false;
            const std::optional<std::string> failed = r ? *r : std::optional<std::string>(r.error());
            if (!failed) return close();
            error->set_text(*failed);
          });
    };
    for (auto* e : {id, alias, note}) e->signal_activate().connect(submit);
    if (password) password->signal_activate().connect(submit);
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                 dialogButton("OK", theme::VqButtonVariant::primary, submit)};
    f.onSubmit = submit;
    f.onCancel = close;
    return f;
  });
}

// ---- the address-book card's dialogs ----------------------------------------------------

void PeerTabPage::formDialog(const std::string& title, std::function<FormParts()> build) {
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  auto tag = std::make_shared<std::string>();
  *tag = dm->show([dm, tag, title, build] {
    DialogFrame f;
    f.title = title;
    auto parts = build();
    f.content = parts.content;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto submit = [close, ok = parts.submit] {
      if (ok()) close();
    };
    // Enter in a field submits too (the field may take the key first).
    std::function<void(Gtk::Widget&)> onEnter = [&](Gtk::Widget& w) {
      if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) e->signal_activate().connect(submit);
      if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
        for (auto* child : c->get_children()) onEnter(*child);
      }
    };
    onEnter(*parts.content);
    auto* okButton = dialogButton("OK", theme::VqButtonVariant::primary, submit);
    okButton->set_name("ab-dialog-ok");
    if (parts.okEnabled) parts.okEnabled(*okButton);
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close), okButton};
    f.onSubmit = submit;
    f.onCancel = close;
    return f;
  });
}

void PeerTabPage::showSharedPasswordDialog(const Peer& peer, const std::string& title) {
  const std::string book = deps_.lists.ab.currentName, id = peer.id;
  formDialog(title, [this, book, id] {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name("ab-shared-password");
    entry->set_visibility(false);
    box->pack_start(*Gtk::manage(new Gtk::Label(tr("Password"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    entry->grab_focus();
    std::weak_ptr<bool> alive = alive_;
    FormParts parts{box, [this, alive, entry, book, id] {
                      const std::string pw = entry->get_text();
                      if (pw.empty()) return false;  // nothing to set yet
                      deps_.lists.ab.changeSharedPassword(book, id, pw).then([this, alive](const Result<bool>& r) {
                        if (!alive.expired() && r && *r) toast("Successful");
                      });
                      return true;
                    }};
    // OK stays inert while the field is empty.
    parts.okEnabled = [entry](Gtk::Widget& ok) {
      ok.set_sensitive(false);
      entry->signal_changed().connect([entry, &ok] { ok.set_sensitive(!entry->get_text().empty()); });
    };
    return parts;
  });
}

void PeerTabPage::showEditTagDialog(const Peer& peer) {
  const std::string id = peer.id;
  const auto bookTags = deps_.lists.ab.current().tags;
  const auto had = deps_.lists.ab.getPeerTags(id);
  formDialog(tr("Edit Tag"), [this, id, bookTags, had] {
    auto* flow = Gtk::manage(new Gtk::FlowBox());
    flow->set_selection_mode(Gtk::SELECTION_NONE);
    common::focusSkipsFlowWrappers(*flow);
    auto chosen = std::make_shared<std::vector<std::string>>(had);
    for (const auto& t : bookTags) {
      auto* check = Gtk::manage(new Gtk::CheckButton(t));
      check->set_name("ab-edit-tag-" + t);
      check->set_active(std::find(had.begin(), had.end(), t) != had.end());
      check->signal_toggled().connect([check, chosen, t] {
        std::erase(*chosen, t);
        if (check->get_active()) chosen->push_back(t);
      });
      flow->add(*check);
    }
    return FormParts{flow, [this, id, chosen] {
                       deps_.lists.ab.changeTagForPeers({id}, *chosen).detachLogged();
                       return true;
                     }};
  });
}

void PeerTabPage::showEditNoteDialog(const Peer& peer) {
  const std::string id = peer.id, note = deps_.lists.ab.getPeerNote(peer.id);
  formDialog(tr("Edit note"), [this, id, note] {
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name("ab-edit-note");
    entry->set_max_length(300);
    entry->set_text(note);
    entry->grab_focus();
    return FormParts{entry, [this, id, entry] {
                       deps_.lists.ab.changeNote(id, entry->get_text()).detachLogged();
                       return true;
                     }};
  });
}

void PeerTabPage::showAddToAbDialog(const Peer& peer, PeerTabIndex tab) {
  auto& ab = deps_.lists.ab;
  std::vector<std::string> targets;
  for (const auto& name : ab.addressBooksCanWrite()) {
    if (tab != PeerTabIndex::ab || name != ab.currentName) targets.push_back(name);
  }
  if (targets.empty()) return;
  // The full record without the secrets: the book keeps its own.
  nlohmann::json map = nlohmann::json::parse(peer.toJson().dump());
  map.erase("password");
  map.erase("hash");
  formDialog(tr("Add to address book"), [this, targets, map] {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    auto chosen = std::make_shared<std::string>(targets.front());
    Gtk::RadioButton::Group group;
    for (const auto& name : targets) {
      auto* radio = Gtk::manage(new Gtk::RadioButton(group, deps_.lists.ab.translatedName(name)));
      radio->set_name("ab-add-to-" + name);
      radio->signal_toggled().connect([radio, chosen, name] {
        if (radio->get_active()) *chosen = name;
      });
      box->pack_start(*radio, Gtk::PACK_SHRINK);
    }
    std::weak_ptr<bool> alive = alive_;
    return FormParts{box, [this, alive, chosen, map] {
                       deps_.lists.ab.addPeersTo({map}, *chosen).then(
                           [this, alive](const Result<std::optional<std::string>>& r) {
                             if (alive.expired()) return;
                             const auto error = r ? *r : std::optional<std::string>(r.error());
                             error ? toast(*error, true) : toast("Successful");
                           });
                       return true;
                     }};
  });
}

}  // namespace app::desktop
