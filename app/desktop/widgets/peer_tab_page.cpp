#include "desktop/widgets/peer_tab_page.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "common.h"
#include "common/debug_print.h"
#include "desktop/theme_scope.h"
#include "desktop/widgets/vq/vq_components.h"

namespace app::desktop {

using models::MenuAction;
using models::Peer;
using models::PeerTabIndex;

PeerListModels::PeerListModels(models::PeerCore& core, Scheduler& sched, models::EventRegistry& registry)
    : recent(registry, "recent peer", "load_recent_peers"),
      fav(registry, "fav peer", "load_fav_peers"),
      lan(registry, "discovered peer", "load_lan_peers"),
      tabs(core, sched) {}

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
bool hideUsernameOnCard(models::PeerCore& core) {
  static const bool hide = core.mainGetBuildinOption("hide-username-on-card") == "Y";
  return hide;
}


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
  sort_ = deps_.core.getLocalUiOption("peer-sorting");
  if (!models::isPeerSortType(sort_)) {
    sort_ = "Remote ID";
    deps_.core.setLocalUiOption("peer-sorting", sort_).detach();
  }
  header_.set_size_request(-1, 36);
  tabsArea_.add(tabsBox_);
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
  search_.set_width_chars(14);
  search_.set_valign(Gtk::ALIGN_CENTER);
  search_.signal_changed().connect([this] { rebuildBody(); });
  actions_.pack_start(search_, Gtk::PACK_SHRINK);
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
  scroll_.add(flow_);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  bodyArea_.add(scroll_);
  bodyArea_.signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button == 3 && deps_.lists.tabs.visibleEnabledOrderedIndexs().empty()) {
      showTabVisibilityMenu(e);
      return true;
    }
    return false;
  });
  pack_start(bodyArea_, Gtk::PACK_EXPAND_WIDGET);
  queries_ = std::make_unique<models::PeersViewQueries>(deps_.core, deps_.sched);
  scroll_.get_vadjustment()->signal_value_changed().connect([this] { queries_->setVisible(visibleIds()); });

  auto& l = deps_.lists;
  for (auto* list : {&l.recent, &l.fav, &l.lan}) {
    subs_.push_back(list->addListener([this, list] {
      if (listOf(deps_.lists.tabs.currentTab()) == list) rebuildBody();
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
    default: return nullptr;  // the account lists come with the address-book models
  }
}

void PeerTabPage::requestLoad(int tab) {
  switch (tab) {
    case 0: deps_.core.mainLoadRecentPeers().detach(); break;
    case 1: deps_.core.mainLoadFavPeers().detach(); break;
    case 2:
      deps_.core.mainLoadLanPeers().detach();
      deps_.core.mainDiscover().detach();
      break;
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
  deps_.core.setLocalUiOption("peer-tab-index", std::to_string(index)).detach();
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
    if (any && tab != PeerTabIndex::group) add("selection-delete", "delete", "Delete", [this] { deleteSelection(); });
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
      o.onPressed = [this, index] { handleTabSelection(index); };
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
  // The multi-selection button, shown while the tab has peers.
  for (auto* c : actions_.get_children()) {
    if (c != &search_) actions_.remove(*c);
  }
  // The sort menu (the recent list keeps the core's order).
  if (!tabs.multiSelectionMode() && tabs.currentTab() != 0) {
    VqIconButton::Options o;
    o.icon = "sort";
    o.tooltip = tr("Sort by");
    auto* b = Gtk::manage(new VqIconButton(o));
    b->set_name("peer-sort");
    b->signal_button_release_event().connect([this](GdkEventButton* e) {
      menu_ = std::make_unique<Gtk::Menu>();
      menu_->set_name("peer-sort-menu");
      auto* header = Gtk::manage(new Gtk::MenuItem(tr("Sort by")));
      header->set_sensitive(false);
      menu_->append(*header);
      Gtk::RadioMenuItem::Group group;
      for (const char* type : models::kPeerSortTypes) {
        auto* item = Gtk::manage(new Gtk::RadioMenuItem(group, tr(type)));
        item->set_active(sort_ == type);
        const std::string value = type;
        item->signal_toggled().connect([this, item, value] {
          if (!item->get_active() || sort_ == value) return;
          sort_ = value;
          deps_.core.setLocalUiOption("peer-sorting", value).detach();
          rebuildBody();
        });
        menu_->append(*item);
      }
      menu_->show_all();
      menu_->attach_to_widget(*this);
      menu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(e));
      return true;
    });
    actions_.pack_start(*b, Gtk::PACK_SHRINK);
  }
  if (!tabs.multiSelectionMode() && !tabs.currentTabCachedPeers().empty()) {
    VqIconButton::Options o;
    o.icon = "check_box_outline_blank";
    o.tooltip = tr("Select");
    o.onPressed = [this] { deps_.lists.tabs.setMultiSelectionMode(true); };
    auto* b = Gtk::manage(new VqIconButton(o));
    b->set_name("peer-multi-select");
    actions_.pack_start(*b, Gtk::PACK_SHRINK);
  }
  header_.show_all();
}

void PeerTabPage::rebuildBody() {
  for (auto* c : flow_.get_children()) flow_.remove(*c);
  auto& tabs = deps_.lists.tabs;
  const auto visible = tabs.visibleEnabledOrderedIndexs();
  const int tab = tabs.currentTab();
  models::Peers* list = visible.empty() ? nullptr : listOf(tab);
  shown_.clear();
  if (list && !list->peers().empty()) {
    shown_ = models::matchPeers(list->peers(), static_cast<PeerTabIndex>(tab), search_.get_text(), sort_);
  }
  tabs.setCurrentTabCachedPeers(shown_);
  if (visible.empty()) {
    // Nothing shown: the empty area still opens the show/hide menu.
  } else if (!list || list->peers().empty()) {
    const auto e = emptyTextOf(tab);
    auto* empty = Gtk::manage(new VqEmptyState(e.icon, tr(e.title), e.message[0] ? tr(e.message) : ""));
    empty->set_name("peer-empty");
    flow_.add(*empty);
  } else {
    for (const auto& p : shown_) flow_.add(*makeCard(p, static_cast<PeerTabIndex>(tab)));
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
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  const auto glyph = platformGlyph(peer.platform);
  auto* platform = Gtk::manage(new VqIcon(glyph.empty() ? "devices_other" : glyph, 22, pal.textSecondary));
  row->pack_start(*platform, Gtk::PACK_SHRINK);
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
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
  const std::string subtitle = peer.alias.empty() ? userAtHost(peer, hideUsernameOnCard(deps_.core)) : formatID(peer.id);
  auto* sub = Gtk::manage(new VqLabel(subtitle, theme::VqType::caption, pal.textSecondary));
  sub->set_ellipsize(Pango::ELLIPSIZE_END);
  sub->set_xalign(0);
  col->pack_start(*sub, Gtk::PACK_SHRINK);
  if ((tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && !peer.note.empty()) {
    auto* note = Gtk::manage(new VqLabel(peer.note, theme::VqType::caption, pal.textMuted));
    note->set_ellipsize(Pango::ELLIPSIZE_END);
    note->set_xalign(0);
    col->pack_start(*note, Gtk::PACK_SHRINK);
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
    more->signal_button_release_event().connect([this, peer, tab](GdkEventButton* e) {
      showCardMenu(peer, tab, e);
      return true;
    });
    row->pack_end(*more, Gtk::PACK_SHRINK);
  }
  if (!peer.tags.empty()) {
    std::string tip = tr("Tags") + ": ";
    for (std::size_t i = 0; i < peer.tags.size(); ++i) tip += (i ? ", " : "") + peer.tags[i];
    row->set_tooltip_text(tip);
  }
  auto* card = Gtk::manage(new VqCard(row, 10));
  card->set_size_request(236, 64);
  auto* box = Gtk::manage(new Gtk::EventBox());
  box->set_name("peer-card-" + peer.id);
  box->add(*card);
  box->signal_button_press_event().connect([this, peer](GdkEventButton* e) {
    if (e->button != 1) return false;
    auto& t = deps_.lists.tabs;
    if (e->type == GDK_BUTTON_PRESS) {
      t.select(peer);
    } else if (e->type == GDK_2BUTTON_PRESS && !t.multiSelectionMode()) {
      models::ConnectRequest r;
      r.id = peer.id;
      if (deps_.connect) deps_.connect(r);
    }
    return true;
  });
  return box;
}

void PeerTabPage::showCardMenu(const Peer& peer, PeerTabIndex tab, GdkEventButton* event) {
  // The favourites and the saved password decide entries: asked each time.
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<GdkEvent> trigger(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), gdk_event_free);
  auto favs = std::make_shared<std::vector<std::string>>();
  deps_.core.mainGetFav().then([this, alive, peer, tab, favs, trigger](const Result<std::vector<std::string>>& r) {
    if (alive.expired()) return;
    if (r) *favs = *r;
    deps_.core.mainPeerHasPassword(peer.id).then([this, alive, peer, tab, favs, trigger](const Result<bool>& has) {
      if (alive.expired()) return;
      models::CardMenuContext ctx;
      ctx.isFavorite = std::find(favs->begin(), favs->end(), peer.id) != favs->end();
      ctx.hasPassword = has && *has;
      menu_ = std::make_unique<Gtk::Menu>();
      menu_->set_name("peer-card-menu");
      std::function<void(Gtk::Menu&, const std::vector<models::MenuEntry>&)> fill =
          [&](Gtk::Menu& m, const std::vector<models::MenuEntry>& entries) {
            for (const auto& e : entries) {
              if (e.action == MenuAction::divider) {
                m.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
                continue;
              }
              std::string label = tr(e.label);
              if (e.action == MenuAction::forceAlwaysRelay) {
                auto* item = Gtk::manage(new Gtk::CheckMenuItem(label));
                item->set_active(option2bool("force-always-relay",
                                             deps_.core.mainGetPeerOption(peer.id, "force-always-relay")));
                item->signal_toggled().connect([this, item, peer] {
                  deps_.core
                      .mainSetPeerOption(peer.id, "force-always-relay",
                                         bool2option("force-always-relay", item->get_active(),
                                                     deps_.core.isCustomClient()))
                      .detach();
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
      menu_->popup_at_pointer(trigger.get());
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
      if (deps_.connect) deps_.connect(models::requestFor(e.action, peer.id, e.loginMethod));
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
          deps_.core.mainStoreFav(favs).detach();
        } else if (!add && has) {
          std::erase(favs, peer.id);
          deps_.core.mainStoreFav(favs).then([this, alive, tab](const Result<void>&) {
            if (!alive.expired() && tab == PeerTabIndex::fav) deps_.core.mainLoadFavPeers().detach();
          });
        }
        toast("Successful");
      });
      break;
    }
    case MenuAction::forgetPassword:
      core.mainForgetPassword(peer.id).detach();
      break;
    case MenuAction::wol:
      core.mainWol(peer.id).detach();
      break;
    case MenuAction::rename: {
      if (!deps_.dialogs) break;
      auto entry = std::make_shared<Gtk::Entry*>(nullptr);
      const std::string old = core.mainGetPeerOption(peer.id, "alias");
      OverlayDialogManager* dm = deps_.dialogs;
      auto tag = std::make_shared<std::string>();
      auto submit = [this, alive, entry, old, peer, tab, dm, tag] {
        if (alive.expired() || !*entry) return;
        std::string name = (*entry)->get_text();
        const auto b = name.find_first_not_of(" \t");
        name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" \t") - b + 1);
        dm->dismissByTag(*tag);
        if (name == old) return;
        deps_.core.mainSetPeerAlias(peer.id, name).then([this, alive, tab](const Result<void>&) {
          if (alive.expired()) return;
          toast("Successful");
          if (tab == PeerTabIndex::recent) deps_.core.mainLoadRecentPeers().detach();
          if (tab == PeerTabIndex::fav) deps_.core.mainLoadFavPeers().detach();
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
            if (!alive.expired()) deps_.core.mainLoadRecentPeers().detach();
          });
        } else if (tab == PeerTabIndex::fav) {
          c.mainGetFav().then([this, alive, peer](const Result<std::vector<std::string>>& r) {
            if (alive.expired() || !r) return;
            auto favs = *r;
            if (std::find(favs.begin(), favs.end(), peer.id) == favs.end()) return;
            std::erase(favs, peer.id);
            deps_.core.mainStoreFav(favs).then([this, alive](const Result<void>&) {
              if (!alive.expired()) deps_.core.mainLoadFavPeers().detach();
            });
          });
        } else if (tab == PeerTabIndex::lan) {
          c.mainRemoveDiscovered(peer.id).then([this, alive](const Result<void>&) {
            if (!alive.expired()) deps_.core.mainLoadLanPeers().detach();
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
      for (const auto& p : selected) c.mainRemovePeer(p.id).detach();
      c.mainLoadRecentPeers().detach();
    } else if (tab == PeerTabIndex::fav) {
      c.mainGetFav().then([this, alive, selected](const Result<std::vector<std::string>>& r) {
        if (alive.expired()) return;
        auto favs = r ? *r : std::vector<std::string>{};
        for (const auto& p : selected) std::erase(favs, p.id);
        deps_.core.mainStoreFav(favs).then([this, alive](const Result<void>&) {
          if (!alive.expired()) deps_.core.mainLoadFavPeers().detach();
        });
      });
    } else if (tab == PeerTabIndex::lan) {
      for (const auto& p : selected) c.mainRemoveDiscovered(p.id).detach();
      c.mainLoadLanPeers().detach();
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

}  // namespace app::desktop
