// The connection manager's page: the tab bar over the connections, the
// selected connection's card with the side page beside it, the blocks that
// hold off the peer's remote mouse, and the rebuild that keeps the focus.
// The cards are in server_page_cards.cpp, the side page's chat and file log
// in server_page_side.cpp, the window's models and binding in
// server_page_window.cpp.
#include "pages/server_page.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "pages/remote_block.h"
#include "widgets/vq/cm_blocks.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

// Where `w` sits under `root`: its index among its parent's children, and
// so on up to the root (the first entry the root's child); empty when it
// is not under `root`.
std::vector<int> placeUnder(Gtk::Widget* w, Gtk::Widget& root) {
  std::vector<int> place;
  for (; w && w != &root; w = w->get_parent()) {
    auto* parent = dynamic_cast<Gtk::Container*>(w->get_parent());
    if (!parent) return {};
    const auto children = parent->get_children();
    const auto at = std::find(children.begin(), children.end(), w);
    if (at == children.end()) return {};
    place.insert(place.begin(), static_cast<int>(at - children.begin()));
  }
  return w == &root ? place : std::vector<int>{};
}

// The widget at `place` under `root` (see placeUnder); null when the tree
// has no such place.
Gtk::Widget* atPlace(Gtk::Container& root, const std::vector<int>& place) {
  Gtk::Widget* w = &root;
  for (const int i : place) {
    auto* c = dynamic_cast<Gtk::Container*>(w);
    if (!c) return nullptr;
    const auto children = c->get_children();
    if (i >= static_cast<int>(children.size())) return nullptr;
    w = children[static_cast<std::size_t>(i)];
  }
  return w;
}

using models::ChatModel;
using models::Client;
using models::ClientType;
using models::CmFileModel;
using models::ServerModel;

}  // namespace

// ---- the page ---------------------------------------------------------------------------------------

ServerPage::ServerPage(ServerModel& server, ChatModel& chat, CmFileModel& files, Hooks hooks)
    : server_(server), chat_(chat), files_(files), hooks_(std::move(hooks)),
      audioInput_(server.core(), hooks_.translate) {
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::POINTER_MOTION_MASK);
  add(root_);
  // The owner handling the window keeps it up: any press or move over it
  // cancels the pending self-minimise after a login.
  press_ = Gtk::GestureMultiPress::create(*this);
  press_->set_propagation_phase(Gtk::PHASE_CAPTURE);
  press_->signal_pressed().connect([this](int, double, double) { server_.cancelHiddenTimer(); });
  motion_ = gtk_event_controller_motion_new(GTK_WIDGET(gobj()));
  gtk_event_controller_set_propagation_phase(motion_, GTK_PHASE_CAPTURE);
  g_signal_connect(motion_, "motion", G_CALLBACK(&ServerPage::onMotion), this);
  chatView_ = std::make_unique<ChatPageView>(chat_, hooks_.translate, hooks_.modelsAlive);
  serverSub_ = server_.listen([this] { scheduleRebuild(); });
  chatSub_ = chat_.listen([this] {
    scheduleRebuild();
    if (chatView_) chatView_->refresh();
  });
  tabsSub_ = server_.tabController.listen([this] { scheduleRebuild(); });
  filesSub_ = files_.currentChanged.listen([this](const std::uint64_t&) { scheduleRebuild(); });
  tick_ = Glib::signal_timeout().connect_seconds([this] {
    tick();
    return true;
  }, 1);
  signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    windowFocus_.disconnect();
    if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel()))
      windowFocus_ = top->signal_focus_in_event().connect([this](GdkEventFocus*) {
        recheckBlocks();
        return false;
      });
  });
  rebuild();
}

ServerPage::~ServerPage() {
  if (motion_) g_object_unref(motion_);
  tick_.disconnect();
  idle_.disconnect();
  cardShown_.disconnect();
  windowFocus_.disconnect();
  if (chatView_ && chatView_->get_parent()) chatView_->get_parent()->remove(*chatView_);
}

void ServerPage::onMotion(GtkEventControllerMotion*, double, double, gpointer self) {
  static_cast<ServerPage*>(self)->server_.cancelHiddenTimer();
}

void ServerPage::scheduleRebuild() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    rebuild();
    return false;
  });
}

void ServerPage::tick() {
  for (const auto& c : server_.clients)
    if (c->authorized && !c->disconnected) ++seconds_[c->id];
  if (timerLabel_) timerLabel_->set_text(models::formatDurationToTime(seconds_[timerConn_]));
}

void ServerPage::guarded(int connId, std::function<void()> action) {
  server_.checkClickTime(connId, std::move(action)).detachLogged();
}

Gtk::Widget* ServerPage::remoteBlock(Gtk::Widget* child, const std::shared_ptr<Observable<bool>>& flag, bool mask) {
  if (!hooks_.coreCalls || server_.allowRemoteCMModification()) return child;
  // No check: the connection manager's areas are guarded whatever the
  // access settings allow. The page itself tests both areas again when the
  // window comes to the front, the side page's also while it is closed.
  return Gtk::manage(new RemoteBlock(*hooks_.coreCalls, server_.scheduler(), flag, *child, mask, {},
                                     /*recheckOnFront=*/false));
}

void ServerPage::recheckBlocks() {
  if (!hooks_.coreCalls || server_.allowRemoteCMModification()) return;
  for (const auto& flag : {mainPanelBlocked_, sidePageBlocked_})
    shouldBeBlocked(*hooks_.coreCalls, server_.scheduler(), flag, {}, nullptr).detachLogged();
}

void ServerPage::rebuild() {
  // The page is built anew at each change of its models (a transfer's
  // progress, a chat line): the control the keyboard is on keeps the focus
  // in the new page, where the same control stands at the same place, so
  // a keyboard or screen-reader user is not thrown back to the window's
  // first control.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = top ? top->get_focus() : nullptr;
  const std::vector<int> focusPlace = placeUnder(focus, root_);
  const std::string focusName = focus && !focusPlace.empty() ? std::string(focus->get_name()) : std::string();
  rebuildPage();
  if (focusPlace.empty()) return;
  Gtk::Widget* again = atPlace(root_, focusPlace);
  if (again && again->get_name() == focusName && again->get_can_focus() && again->is_visible())
    again->grab_focus();
}

void ServerPage::rebuildPage() {
  if (chatView_ && chatView_->get_parent()) chatView_->get_parent()->remove(*chatView_);
  timerLabel_ = nullptr;
  if (server_.clients.empty()) {
    dropChildren(root_);
    tabView_ = nullptr;
    pageBody_ = nullptr;
    stripBadges_.clear();
    root_.pack_start(*buildTitleBar(), Gtk::PACK_SHRINK);
    auto* empty = Gtk::manage(new VqEmptyState("hourglass_empty", tr("Waiting")));
    root_.pack_start(*empty, Gtk::PACK_EXPAND_WIDGET);
    root_.show_all();
    return;
  }
  // The badges live in the strip's chips: a changed unread count rebuilds
  // the strip (its rebuild then finds the same counts and stops there).
  std::vector<int> badges;
  for (const auto& c : server_.clients) badges.push_back(c->unreadChatCount->get());
  if (!tabView_) {
    dropChildren(root_);
    stripBadges_ = badges;
    root_.pack_start(*buildTabView(), Gtk::PACK_EXPAND_WIDGET);
  } else if (badges != stripBadges_) {
    stripBadges_ = badges;
    server_.tabController.refresh();
  }
  dropChildren(*pageBody_);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  const int width = std::max(get_allocated_width(), chat_.isShowCMSidePage() ? models::kCmWindowWidthWithSidePage
                                                                             : models::kCmWindowWidth);
  const models::CmLayout layout = models::cmLayout(chat_.isShowCMSidePage() ? width : models::kCmWindowWidth);
  const int selected = server_.selectedTab();
  std::shared_ptr<Client> client;
  if (selected >= 0 && selected < static_cast<int>(server_.clients.size()))
    client = server_.clients[static_cast<std::size_t>(selected)];
  if (layout.showSide && client) {
    Gtk::Widget* side = nullptr;
    if (client->type() == ClientType::file) {
      side = buildFileLog(client->id);
    } else {
      chatView_->refresh();
      side = chatView_.get();
    }
    side->set_size_request(layout.sideWidth, -1);
    row->pack_start(*remoteBlock(side, sidePageBlocked_, true), Gtk::PACK_EXPAND_WIDGET);
  }
  if (client) {
    auto* card = buildCard(client);
    card->set_size_request(layout.cardWidth, -1);
    row->pack_end(*remoteBlock(card, mainPanelBlocked_, false), Gtk::PACK_SHRINK);
    // A tab the controller selected on its own (a new connection) did not
    // run the selection hook: without this the side page would go on
    // showing, and sending to, the previous peer's conversation.
    if (client->id != cardConn_) {
      cardConn_ = client->id;
      cardShown_.disconnect();
      cardShown_ = Glib::signal_idle().connect([this, key = client->tabKey()] {
        if (server_.tabController.onSelected && server_.findClient(std::stoi(key)))
          server_.tabController.onSelected(key);
        return false;
      });
    }
  }
  pageBody_->pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  root_.show_all();
}

Gtk::Widget* ServerPage::buildTitleBar() {
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  bar->set_border_width(6);
  bar->pack_start(*Gtk::manage(new VqLogo(20)), Gtk::PACK_SHRINK);
  auto* drag = Gtk::manage(new Gtk::EventBox());
  drag->add_events(Gdk::BUTTON_PRESS_MASK);
  drag->signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button == 1 && hooks_.startDragging) hooks_.startDragging();
    return true;
  });
  bar->pack_start(*drag, Gtk::PACK_EXPAND_WIDGET);
  bar->pack_end(*Gtk::manage(new VqIconButton({.icon = "close", .onPressed = [this] {
                                                 if (hooks_.closePlain) hooks_.closePlain();
                                               },
                                               .tooltip = tr("Close")})),
                Gtk::PACK_SHRINK);
  return bar;
}

DesktopTab* ServerPage::buildTabView() {
  DesktopTabOptions o;
  o.showMaximize = false;
  o.maxLabelWidth = 90;
  // The tab pages are the one card of the selected connection, built here.
  o.pageViewBuilder = [this](Gtk::Widget*) {
    pageBody_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    return pageBody_;
  };
  o.tabBuilder = [this](const std::string& key, Gtk::Widget*, Gtk::Widget* label, TabThemeConf) {
    return tabContent(key, label);
  };
  // One peer's session, file transfer and terminal tabs show the same name:
  // a screen reader hears each with its kind.
  o.accessibleName = [this](const std::string& key, const std::string& shown) {
    int id = -1;
    try {
      id = std::stoi(key);
    } catch (const std::exception&) {
    }
    std::string name = shown;
    if (auto client = server_.findClient(id))
      for (const auto& tag : kindTags(*client)) name += ", " + tag;
    return name;
  };
  // The close button ends every connection (asking first when several are
  // open and the owner wants closing tabs confirmed); the hook closes the
  // window itself once it may.
  o.onWindowCloseButton = [this]() -> Task<std::optional<bool>> {
    if (hooks_.closeConfirmed) hooks_.closeConfirmed();
    return Task<std::optional<bool>>::ready(std::optional<bool>(false));
  };
  TabBarEnv env;
  env.windowId = hooks_.windowId;
  env.core = std::shared_ptr<CoreApi>(std::shared_ptr<void>(), &server_.core());
  // The server model owns its tab controller and outlives this page.
  std::shared_ptr<models::DesktopTabController> controller(std::shared_ptr<void>{}, &server_.tabController);
  tabView_ = Gtk::manage(new DesktopTab(std::move(controller), std::move(o), std::move(env)));
  tabView_->set_name("cm-tab-view");
  return tabView_;
}

}  // namespace app::desktop
