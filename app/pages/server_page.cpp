#include "pages/server_page.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/vq/cm_blocks.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"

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
using models::CmButton;
using models::CmFileModel;
using models::ServerModel;
using theme::VqButtonVariant;
using theme::VqType;

// ---- the window, over the window host --------------------------------------------------------

class HostCmWindow final : public models::CmWindowOps {
 public:
  HostCmWindow(host::Engine& engine) : engine_(engine) {}
  host::WindowHost& h() { return host::WindowHost::instance(); }
  std::int64_t id() const { return engine_.window_id(); }

  double opacity() override { return h().opacity(id()).value_or(1.0); }
  void setOpacity(double v) override { h().set_opacity(id(), v); }
  void setAlwaysOnTop(bool on) override { h().set_always_on_top(id(), on); }
  void show() override { h().show(id()); }
  void hide() override { h().hide(id()); }
  void focus() override { h().focus(id()); }
  void minimize() override { h().minimize(id()); }
  bool isMinimized() override { return h().is_minimized(id()); }
  Task<void> setSizeAlignment(int width, int height) override {
    // The top-right corner of the work area of the window's monitor (the
    // primary one before the window is on screen).
    Gtk::Window& w = engine_.window();
    auto display = Gdk::Display::get_default();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (display) {
      if (auto gw = w.get_window()) monitor = display->get_monitor_at_window(gw);
      if (!monitor) monitor = display->get_primary_monitor();
      if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
    }
    Gdk::Rectangle area(0, 0, 1280, 800);
    if (monitor) monitor->get_workarea(area);
    w.set_size_request(width, height);
    h().set_frame(id(), host::Rect{static_cast<double>(area.get_x() + area.get_width() - width),
                                   static_cast<double>(area.get_y()), static_cast<double>(width),
                                   static_cast<double>(height)});
    return Task<void>::ready({});
  }
  void windowOnTop() override {
    h().restore(id());
    h().show(id());
    h().focus(id());
    engine_.window().present();
  }
  void setTitle(const std::string& title) override { h().set_title(id(), title); }
  void close() override {
    if (onClose) onClose();
  }
  std::function<void()> onClose;

 private:
  host::Engine& engine_;
};

// The models, window binding and page of one connection-manager window.
struct CmWindowState {
  std::unique_ptr<models::BridgeCoreApi> core;
  std::unique_ptr<HostCmWindow> window;
  std::unique_ptr<ServerModel> server;
  std::unique_ptr<ChatModel> chat;
  std::unique_ptr<CmFileModel> files;
  bool cmCloseConfirmed = false;
  bool closing = false;
  // Last, so it expires first: the views see the models going.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

std::string nowClock(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::string dayOf(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// An area that absorbs pointer input and focus while its flag is set, under
// a half-transparent black mask when asked to. An entry runs `onEnter` with
// the token of its check: only the latest check sets the flag, and none that
// was running when the pointer left.
class RemoteBlockBox : public Gtk::EventBox {
 public:
  using OnEnter = std::function<void(std::function<bool()> current)>;
  RemoteBlockBox(Gtk::Widget& child, std::shared_ptr<Observable<bool>> flag, bool mask, OnEnter onEnter)
      : flag_(std::move(flag)), mask_(mask), onEnter_(std::move(onEnter)) {
    // A window of its own, so the windows of the blocks inside are its
    // children and crossing into them reaches it.
    set_visible_window(true);
    add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
    add(child);
    apply(flag_->get());
    sub_ = flag_->listen([this](const bool& blocked) { apply(blocked); });
  }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* e) override {
    if (e->detail != GDK_NOTIFY_INFERIOR && onEnter_) onEnter_(checks_.start());
    return false;
  }
  bool on_leave_notify_event(GdkEventCrossing* e) override {
    if (e->detail == GDK_NOTIFY_INFERIOR) return false;
    checks_.end();
    flag_->set(false);
    return false;
  }
  bool on_button_press_event(GdkEventButton*) override { return flag_->get(); }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const bool r = Gtk::EventBox::on_draw(cr);
    if (mask_ && flag_->get()) {
      cr->set_source_rgba(0, 0, 0, 0.5);
      cr->paint();
    }
    return r;
  }

 private:
  void apply(bool blocked) {
    set_above_child(blocked);
    queue_draw();
  }
  std::shared_ptr<Observable<bool>> flag_;
  bool mask_;
  OnEnter onEnter_;
  LatestCheck checks_;
  Subscription sub_;
};

// ---- chat view ---------------------------------------------------------------------------------------

ChatPageView::ChatPageView(ChatModel& chat, std::function<std::string(const std::string&)> translate,
                           std::weak_ptr<void> modelsAlive)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6),
      chat_(chat),
      tr_(std::move(translate)),
      modelsAlive_(std::move(modelsAlive)),
      watchModels_(!modelsAlive_.expired()) {
  set_border_width(8);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(list_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  input_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  input_.set_accepts_tab(false);
  input_.set_tooltip_text(tr_ ? tr_("Write a message") : "Write a message");
  input_.get_accessible()->set_name(input_.get_tooltip_text());
  input_.signal_key_press_event().connect(sigc::mem_fun(*this, &ChatPageView::onKey), false);
  // Up to five lines, then it scrolls.
  inputScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  inputScroll_.set_max_content_height(5 * 20);
  inputScroll_.set_propagate_natural_height(true);
  inputScroll_.add(input_);
  send_.set_label(tr_ ? tr_("Send") : "Send");
  send_.signal_clicked().connect([this] { chat_.submitInput(); });
  inputRow_.pack_start(inputScroll_, Gtk::PACK_EXPAND_WIDGET);
  inputRow_.pack_start(send_, Gtk::PACK_SHRINK);
  pack_start(inputRow_, Gtk::PACK_SHRINK);
  chat_.inputText = [this] { return std::string(input_.get_buffer()->get_text()); };
  chat_.clearInput = [this] { input_.get_buffer()->set_text(""); };
  chat_.inputHasFocus = [this] { return input_.has_focus(); };
  chat_.focusInput = [this] {
    if (input_.get_realized() && input_.get_can_focus()) input_.grab_focus();
  };
  refresh();
}

ChatPageView::~ChatPageView() {
  // The model may outlive this view (a rebuilt window makes a new one).
  if (watchModels_ && modelsAlive_.expired()) return;
  chat_.inputText = nullptr;
  chat_.clearInput = nullptr;
  chat_.inputHasFocus = nullptr;
  chat_.focusInput = nullptr;
}

bool ChatPageView::onKey(GdkEventKey* e) {
  const bool enter = e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter;
  const bool shift = (e->state & GDK_SHIFT_MASK) != 0;
  switch (ChatModel::keyRule(enter, shift, input_.get_buffer()->get_text())) {
    case models::ChatKeyResult::consumed: return true;
    case models::ChatKeyResult::passOn: return false;
    case models::ChatKeyResult::send: chat_.submitInput(); return true;
  }
  return false;
}

void ChatPageView::refresh() {
  // The input is read-only while the conversation's connection has ended.
  bool readOnly = false;
  if (chat_.isConnManager) {
    if (auto c = chat_.server().findClient(chat_.currentKey.connId)) readOnly = c->disconnected;
  }
  input_.set_editable(!readOnly);
  send_.set_sensitive(!readOnly);
  const auto* body = chat_.find(chat_.currentKey);
  const int width = std::max(200, get_allocated_width());
  if (!body) {
    for (auto* child : list_.get_children()) list_.remove(*child);  // managed: removing destroys them
    rows_.clear();
    droppedNote_ = nullptr;
    shownBody_ = nullptr;
    return;
  }
  if (!appendNewer(*body, width)) rebuildList(*body, width);
  auto adj = scroll_.get_vadjustment();
  Glib::signal_idle().connect_once([adj] { adj->set_value(adj->get_upper()); });
}

// The colours a shown row was drawn in: another theme lays the list out again.
static std::array<std::uint32_t, 5> bubbleColors(const theme::VqPalette& p) {
  return {p.accent.argb, p.surfaceAlt.argb, p.onAccent.argb, p.text.argb, p.textMuted.argb};
}

ChatPageView::Row ChatPageView::addRow(const models::ChatMessage& m, const std::string& dayBefore, int width) {
  const auto& p = paletteOf(*this);
  Row r;
  r.day = dayOf(m.createdAtMs);
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  auto* sep = Gtk::manage(new VqLabel(r.day, VqType::caption, p.textMuted));
  sep->set_halign(Gtk::ALIGN_CENTER);
  box->pack_start(*sep, Gtk::PACK_SHRINK);
  if (m.isNote) {
    // The window's own line (what was cut or dropped), apart from the bubbles.
    auto* line = Gtk::manage(new VqLabel(m.text, VqType::caption, p.textMuted));
    line->set_halign(Gtk::ALIGN_CENTER);
    line->set_line_wrap(true);
    line->set_justify(Gtk::JUSTIFY_CENTER);
    box->pack_start(*line, Gtk::PACK_SHRINK);
    r.noteText = line;
  } else {
    const bool mine = m.author.id == chat_.localUser.id;
    auto* bubble = Gtk::manage(new VqSurface(Gtk::ORIENTATION_VERTICAL, 2));
    bubble->setPadding(10, 6, 10, 6);
    Decoration d;
    d.fill = mine ? p.accent : p.surfaceAlt;
    d.radius = 10;
    bubble->setDecoration(d, false);
    auto* text = Gtk::manage(new VqLabel(m.text, VqType::body, mine ? p.onAccent : p.text));
    text->set_line_wrap(true);
    text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    text->set_selectable(true);
    text->set_xalign(0);
    text->set_max_width_chars(std::max(10, width * 7 / 10 / 8));
    auto* time = Gtk::manage(new VqLabel(nowClock(m.createdAtMs), VqType::caption, mine ? p.onAccent : p.textMuted));
    time->set_xalign(mine ? 1 : 0);
    bubble->content().pack_start(*text, Gtk::PACK_SHRINK);
    bubble->content().pack_start(*time, Gtk::PACK_SHRINK);
    bubble->set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
    box->pack_start(*bubble, Gtk::PACK_SHRINK);
  }
  list_.pack_start(*box, Gtk::PACK_SHRINK);
  box->show_all();
  // A day's first message carries the day.
  sep->set_visible(r.day != dayBefore);
  r.row = box;
  r.dayLine = sep;
  return r;
}

void ChatPageView::rebuildList(const models::MessageBody& body, int width) {
  for (auto* child : list_.get_children()) list_.remove(*child);  // managed: removing destroys them
  rows_.clear();
  droppedNote_ = nullptr;
  const auto& p = paletteOf(*this);
  if (body.olderDropped) {
    auto* line = Gtk::manage(new VqLabel("Older messages were removed", VqType::caption, p.textMuted));
    line->set_halign(Gtk::ALIGN_CENTER);
    line->set_line_wrap(true);
    line->set_justify(Gtk::JUSTIFY_CENTER);
    list_.pack_start(*line, Gtk::PACK_SHRINK);
    line->show();
    droppedNote_ = line;
  }
  for (auto it = body.messages.rbegin(); it != body.messages.rend(); ++it)
    rows_.push_back(addRow(*it, rows_.empty() ? std::string() : rows_.back().day, width));
  shownBody_ = &body;
  shownKey_ = chat_.currentKey;
  shownInserted_ = body.inserted;
  shownWidth_ = width;
  shownColors_ = bubbleColors(p);
}

bool ChatPageView::appendNewer(const models::MessageBody& body, int width) {
  if (shownBody_ != &body || !(shownKey_ == chat_.currentKey) || shownWidth_ != width ||
      shownColors_ != bubbleColors(paletteOf(*this)) ||
      body.inserted < shownInserted_)
    return false;
  const std::uint64_t newer = body.inserted - shownInserted_;
  if (newer > body.messages.size() || (body.olderDropped && !droppedNote_)) return false;
  const std::size_t fresh = static_cast<std::size_t>(newer);
  // The newest note shown may have counted on (its text is the count of
  // what was dropped since).
  if (fresh < body.messages.size() && !rows_.empty()) {
    const auto& last = body.messages[fresh];
    if (rows_.back().noteText && last.isNote && rows_.back().noteText->get_text() != last.text)
      rows_.back().noteText->set_text(last.text);
  }
  for (std::size_t i = fresh; i-- > 0;)
    rows_.push_back(addRow(body.messages[i], rows_.empty() ? std::string() : rows_.back().day, width));
  // The oldest rows go as the conversation drops them; the new first row
  // then starts with its day.
  bool droppedFirst = false;
  while (rows_.size() > body.messages.size()) {
    list_.remove(*rows_.front().row);
    rows_.pop_front();
    droppedFirst = true;
  }
  if (droppedFirst && !rows_.empty()) rows_.front().dayLine->show();
  shownInserted_ = body.inserted;
  return true;
}

// ---- the page ---------------------------------------------------------------------------------------

ServerPage::ServerPage(ServerModel& server, ChatModel& chat, CmFileModel& files, Hooks hooks)
    : server_(server), chat_(chat), files_(files), hooks_(std::move(hooks)),
      audioInput_(server.core(), hooks_.translate) {
  add(root_);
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
  tick_.disconnect();
  idle_.disconnect();
  cardShown_.disconnect();
  windowFocus_.disconnect();
  if (chatView_ && chatView_->get_parent()) chatView_->get_parent()->remove(*chatView_);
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
  CoreApi* core = hooks_.coreCalls;
  Scheduler& sched = server_.scheduler();
  return Gtk::manage(new RemoteBlockBox(*child, flag, mask, [core, &sched, flag](std::function<bool()> current) {
    shouldBeBlocked(*core, sched, flag, {}, std::move(current)).detachLogged();
  }));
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
    for (auto* child : root_.get_children()) root_.remove(*child);  // managed: removing destroys them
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
    for (auto* child : root_.get_children()) root_.remove(*child);
    stripBadges_ = badges;
    root_.pack_start(*buildTabView(), Gtk::PACK_EXPAND_WIDGET);
  } else if (badges != stripBadges_) {
    stripBadges_ = badges;
    server_.tabController.refresh();
  }
  for (auto* child : pageBody_->get_children()) pageBody_->remove(*child);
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

// The kinds of connection a client is, as its card's tags name them (none
// for a plain remote session).
std::vector<std::string> ServerPage::kindTags(const models::Client& client) const {
  std::vector<std::string> tags;
  const auto type = client.type();
  if (type == models::ClientType::terminal) tags.push_back(tr("Terminal"));
  if (type == models::ClientType::file) tags.push_back(tr("Transfer file"));
  if (type == models::ClientType::camera) tags.push_back(tr("View camera"));
  if (!client.portForward.empty()) tags.push_back("Port Forward: " + client.portForward);
  return tags;
}

Gtk::Widget* ServerPage::tabContent(const std::string& key, Gtk::Widget* label) {
  auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  content->set_halign(Gtk::ALIGN_CENTER);
  label->set_tooltip_text(key);
  content->pack_start(*label, Gtk::PACK_SHRINK);
  int id = -1;
  try {
    id = std::stoi(key);
  } catch (const std::exception&) {
  }
  if (auto client = server_.findClient(id)) {
    const int unread = client->unreadChatCount->get();
    if (unread > 0) {
      auto* badge = Gtk::manage(new VqBadge(std::to_string(unread), theme::VqTone::danger));
      badge->set_name("cm-unread-badge");
      content->pack_start(*badge, Gtk::PACK_SHRINK);
    }
  }
  return content;
}

Gtk::Widget* ServerPage::buildCard(const std::shared_ptr<Client>& client) {
  auto* card = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  card->set_border_width(10);
  card->pack_start(*Gtk::manage(buildHeader(client)), Gtk::PACK_SHRINK);
  if (models::cmShowsPermissionBoard(*client)) card->pack_start(*Gtk::manage(buildBoard(client)), Gtk::PACK_SHRINK);
  card->pack_end(*Gtk::manage(buildPanel(client)), Gtk::PACK_SHRINK);
  return card;
}

Gtk::Widget* ServerPage::buildHeader(const std::shared_ptr<Client>& client) {
  VqCmHeader::Options o;
  o.eyebrow = tr("Incoming connection");
  o.name = client->name;
  o.id = formatID(client->peerId);
  if (!client->authorized) {
    o.status = theme::VqStatus::connecting;
    o.statusText = tr("Request access to your device") + "\u2026";
  } else if (client->disconnected) {
    o.status = theme::VqStatus::offline;
    o.statusText = tr("Disconnected");
  } else {
    o.status = theme::VqStatus::online;
    o.statusText = tr("Connected");
  }
  if (client->authorized) {
    auto* timer = Gtk::manage(new VqLabel(models::formatDurationToTime(seconds_[client->id]), VqType::monoSmall,
                                          paletteOf(*this).panelTextMuted));
    timer->set_name("cm-duration");
    timerLabel_ = timer;
    timerConn_ = client->id;
    o.timer = timer;
  }
  const ClientType type = client->type();
  o.tags = kindTags(*client);
  if (client->authorized && (type == ClientType::remote || type == ClientType::file || type == ClientType::camera)) {
    const bool file = type == ClientType::file;
    const int connId = client->id;
    const std::string peer = client->peerId;
    o.trailing = Gtk::manage(new VqIconButton(
        {.icon = file ? "file_copy" : "chat_bubble_outline",
         .onPressed =
             [this, connId, peer, file] {
               guarded(connId, [this, connId, peer, file] {
                 if (file) {
                   chat_.toggleCMFilePage().detachLogged();
                 } else {
                   chat_.toggleCMChatPage({peer, connId}).detachLogged();
                 }
               });
             },
         .tooltip = tr(file ? "Transfer file" : "Chat")}));
  }
  return Gtk::manage(new VqCmHeader(std::move(o)));
}

Gtk::Widget* ServerPage::buildBoard(const std::shared_ptr<Client>& client) {
  const bool enabled = models::coreText(server_.core().mainGetBuildinOption("enable-perm-change-in-accept-window")) != "N";
  VqPermissionGrid::Options o;
  o.title = tr("Permissions");
  o.onText = tr("ON");
  o.offText = tr("OFF");
  o.editable = enabled;
  const int connId = client->id;
  std::string privacyImpls = models::coreText(server_.core().mainSupportedPrivacyModeImpls());
  if (privacyImpls.empty()) privacyImpls = "[]";
  for (const auto& item : models::cmPermissionItems(*client, privacyImpls)) {
    VqPermission perm;
    perm.icon = item.icon;
    perm.label = tr(item.label);
    perm.enabled = *models::clientPermission(*client, item.name);
    if (enabled) {
      std::weak_ptr<Client> weak = client;
      const std::string name = item.name;
      perm.onChanged = [this, connId, name, weak](bool value) {
        guarded(connId, [this, connId, name, weak, value] {
          server_.core().cmSwitchPermission(connId, name, value).detachLogged();
          if (auto c = weak.lock()) {
            *models::clientPermission(*c, name) = value;
            server_.notifyListeners();
          }
        });
      };
    }
    o.permissions.push_back(std::move(perm));
  }
  return Gtk::manage(new VqPermissionGrid(std::move(o)));
}

Gtk::Widget* ServerPage::buildPanel(const std::shared_ptr<Client>& client) {
  auto* panel = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  panel->set_valign(Gtk::ALIGN_END);
  const int connId = client->id;
  std::weak_ptr<Client> weak = client;
  auto button = [&](const std::string& label, const std::string& icon, VqButtonVariant variant,
                    std::function<void()> action) {
    auto* b = Gtk::manage(new VqButton({.label = tr(label),
                                        .onPressed = [this, connId, action] { guarded(connId, action); },
                                        .icon = icon,
                                        .variant = variant,
                                        .expand = true}));
    b->set_name("cm-button-" + label);
    return b;
  };
  auto accept = [this, weak] {
    if (auto c = weak.lock()) server_.sendLoginResponse(c, true).detachLogged();
  };
  auto elevate = [this, connId] {
    server_.setShowElevation(false);
    server_.core().cmElevatePortable(connId).detachLogged();
  };
  Gtk::Box* row = nullptr;
  auto newRow = [&] {
    row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->set_homogeneous(true);
    panel->pack_start(*row, Gtk::PACK_SHRINK);
  };
  for (CmButton b : models::cmPanelButtons(*client, server_)) {
    switch (b) {
      case CmButton::acceptAndElevate:
        newRow();
        row->pack_start(*button("Accept and Elevate", "security", VqButtonVariant::secondary, [accept, elevate] {
          accept();
          elevate();
        }));
        newRow();
        break;
      case CmButton::accept:
        if (!row) newRow();
        // The window stays up with the admitted client's card: minimised, the
        // owner may no longer see that the session goes on, nor end it.
        row->pack_start(*button("Accept", "check", VqButtonVariant::primary, [accept] { accept(); }));
        break;
      case CmButton::cancel:
        if (!row) newRow();
        row->pack_start(*button("Cancel", "", VqButtonVariant::secondary,
                                [this, connId] { server_.core().cmCloseConnection(connId).detachLogged(); }));
        break;
      case CmButton::audioInput: {
        newRow();
        auto* audio = Gtk::manage(new VqButton(
            {.label = tr("Audio input"),
             .onPressed =
                 [this, connId] {
                   // The press, for the menu's place and grab once the
                   // devices are known.
                   std::shared_ptr<GdkEvent> press(gtk_get_current_event(), [](GdkEvent* e) {
                     if (e) gdk_event_free(e);
                   });
                   guarded(connId, [this, press] { openAudioInputMenu(press).detachLogged(); });
                 },
             .icon = "call",
             .variant = VqButtonVariant::primary,
             .expand = true}));
        audio->set_name("cm-button-Audio input");
        row->pack_start(*audio);
        break;
      }
      case CmButton::stopVoiceCall:
        row->pack_start(*button("Stop voice call", "call_end", VqButtonVariant::dangerGhost,
                                [this, connId] { server_.core().cmCloseVoiceCall(connId).detachLogged(); }));
        break;
      case CmButton::acceptVoiceCall:
        newRow();
        row->pack_start(*button("Accept", "call", VqButtonVariant::primary, [this, connId] {
          server_.core().cmHandleIncomingVoiceCall(connId, true).detachLogged();
        }));
        break;
      case CmButton::dismissVoiceCall:
        row->pack_start(*button("Dismiss", "phone_disabled", VqButtonVariant::dangerGhost, [this, connId] {
          server_.core().cmHandleIncomingVoiceCall(connId, false).detachLogged();
        }));
        break;
      case CmButton::switchSides:
        newRow();
        row->pack_start(*button("Switch Sides", "reply", VqButtonVariant::secondary,
                                [this, connId] { server_.core().cmSwitchBack(connId).detachLogged(); }));
        break;
      case CmButton::elevate:
        newRow();
        row->pack_start(*button("Elevate", "security", VqButtonVariant::primary, [elevate] { elevate(); }));
        break;
      case CmButton::disconnect:
        newRow();
        row->pack_start(*button("Disconnect", "link_off", VqButtonVariant::dangerGhost,
                                [this, connId] { server_.core().cmCloseConnection(connId).detachLogged(); }));
        break;
      case CmButton::close:
        newRow();
        row->pack_start(*button("Close", "", VqButtonVariant::primary, [this, connId] {
          // Remove the finished card; the last one closes the window.
          auto removed = server_.core().cmRemoveDisconnectedConnection(connId);
          removed.then([this](const Result<void>&) {
            server_.core().cmGetClientsLength().then([this](const Result<std::uint64_t>& n) {
              if (n && *n == 0) server_.closeWindow();
            });
          });
        }));
        break;
    }
  }
  return panel;
}

Task<void> ServerPage::openAudioInputMenu(std::shared_ptr<GdkEvent> press) {
  std::weak_ptr<int> alive = alive_;
  // Where the owner pressed, in the window.
  Glib::RefPtr<Gdk::Window> window = get_toplevel() ? get_toplevel()->get_window() : Glib::RefPtr<Gdk::Window>();
  int px = 0, py = 0;
  double rx = 0, ry = 0;
  if (window && press && gdk_event_get_root_coords(press.get(), &rx, &ry)) {
    int wx = 0, wy = 0;
    window->get_origin(wx, wy);
    px = static_cast<int>(rx) - wx;
    py = static_cast<int>(ry) - wy;
  } else if (window) {
    Gdk::ModifierType mask;
    if (auto seat = get_display()->get_default_seat()) window->get_device_position(seat->get_pointer(), px, py, mask);
  }
  auto info = co_await audioInput_.getDevicesInfo(true, true);
  if (alive.expired()) co_return;
  if (!info) {
    debugPrint("[CM] the sound inputs are unavailable: " + info.error());
    co_return;
  }
  if (info->devices.empty()) {
    auto* parent = dynamic_cast<Gtk::Window*>(get_toplevel());
    noAudioDialog_ = parent ? std::make_unique<Gtk::MessageDialog>(*parent, tr("no_audio_input_device_tip"), false,
                                                                   Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true)
                            : std::make_unique<Gtk::MessageDialog>(tr("no_audio_input_device_tip"), false,
                                                                   Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true);
    noAudioDialog_->set_title(tr("Prompt"));
    noAudioDialog_->signal_response().connect([this](int) { noAudioDialog_->hide(); });
    noAudioDialog_->show();
    co_return;
  }
  audioMenu_ = std::make_unique<Gtk::Menu>();
  audioMenu_->attach_to_widget(*this);
  // Radio marks on items of their own: a radio group would mark its first
  // item while nothing is stored, and choosing a marked item stores nothing.
  for (const auto& name : info->devices) {
    auto* item = Gtk::manage(new Gtk::CheckMenuItem(name));
    item->set_draw_as_radio(true);
    if (auto* label = dynamic_cast<Gtk::Label*>(item->get_child())) {
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      label->set_max_width_chars(36);
      label->set_xalign(0);
      // A long device name is cut: the whole of it shows as the tooltip.
      item->set_tooltip_text(name);
    }
    item->set_active(name == info->current);
    item->signal_activate().connect([this, name] { audioInput_.setDevice(name, true, true).detachLogged(); });
    audioMenu_->append(*item);
  }
  audioMenu_->show_all();
  if (window) {
    audioMenu_->popup_at_rect(window, Gdk::Rectangle(px, py, 1, 1), Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST,
                              press.get());
  } else {
    audioMenu_->popup_at_pointer(press.get());
  }
}

Gtk::Widget* ServerPage::buildFileLog(int connId) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  box->set_border_width(8);
  auto* log = files_.log(connId);
  const auto& p = paletteOf(*this);
  if (!log || log->lines.empty()) {
    box->pack_start(*Gtk::manage(new VqEmptyState("swap_horiz", tr("No transfers in progress"))),
                    Gtk::PACK_EXPAND_WIDGET);
    return box;
  }
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  for (const auto& line : log->lines) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    std::string icon, label;
    switch (line.action) {
      case models::CmFileAction::remoteToLocal: icon = "arrow_forward", label = "Send"; break;
      case models::CmFileAction::localToRemote: icon = "arrow_back", label = "Receive"; break;
      case models::CmFileAction::remove: icon = "delete_outline", label = "Delete"; break;
      case models::CmFileAction::createDir: icon = "create_new_folder", label = "Create Folder"; break;
      case models::CmFileAction::rename: icon = "drive_file_move", label = "Rename"; break;
      case models::CmFileAction::none: break;
    }
    auto* kind = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    if (!icon.empty()) {
      kind->pack_start(*Gtk::manage(new VqIcon(icon, 20, p.text)), Gtk::PACK_SHRINK);
      kind->pack_start(*Gtk::manage(new VqLabel(tr(label), VqType::caption, p.textMuted)), Gtk::PACK_SHRINK);
    }
    row->pack_start(*kind, Gtk::PACK_SHRINK);
    auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    auto* name = Gtk::manage(new VqLabel(line.fileName, VqType::small, p.text));
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    name->set_name("cm-file-line");
    column->pack_start(*name, Gtk::PACK_SHRINK);
    auto caption = [&](const std::string& text, const char* widgetName) {
      auto* label = Gtk::manage(new VqLabel(text, VqType::caption, p.textMuted));
      label->set_xalign(0);
      label->set_name(widgetName);
      column->pack_start(*label, Gtk::PACK_SHRINK);
    };
    // A running transfer shows its size, speed and bar; a finished one (or
    // one that failed or was skipped) its state in their place.
    const bool running = line.state == models::JobState::inProgress;
    const bool transfer =
        line.action == models::CmFileAction::remoteToLocal || line.action == models::CmFileAction::localToRemote;
    if (line.totalSize > 0)
      caption(tr("Total") + " " + ltrIsolate(models::readableFileSize(static_cast<double>(line.totalSize))),
              "cm-file-total");
    if (line.totalSize > 0 && running)
      caption(tr("Speed") + " " + ltrIsolate(models::readableFileSize(line.speed) + "/s"), "cm-file-speed");
    if (transfer && !running) {
      std::string stateText = tr(line.display());
      if (line.state == models::JobState::error && !line.err.empty()) stateText += ": " + line.err;
      caption(stateText, "cm-file-state");
    }
    if (line.totalSize > 0 && running) {
      const double fraction =
          std::clamp(static_cast<double>(line.finishedSize) / static_cast<double>(line.totalSize), 0.0, 1.0);
      auto* bar = Gtk::manage(new Gtk::ProgressBar());
      bar->set_fraction(fraction);
      bar->set_text(std::to_string(static_cast<int>(std::lround(fraction * 100))) + "%");
      bar->set_show_text(true);
      bar->set_name("cm-file-progress");
      column->pack_start(*bar, Gtk::PACK_SHRINK);
    }
    row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    list->pack_start(*row, Gtk::PACK_SHRINK);
  }
  scroll->add(*list);
  box->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

// ---- the window's home ----------------------------------------------------------------------------

void makeConnectionManagerState(host::Engine& engine) { engine.app_state<CmWindowState>(); }

std::function<Gtk::Widget*()> connectionManagerHome(host::Engine& engine, models::PlatformFFI& ffi) {
  return [&engine, &ffi]() -> Gtk::Widget* {
    auto& st = engine.app_state<CmWindowState>();
    if (!st.server) {
      auto translate = [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
      st.core = std::make_unique<models::BridgeCoreApi>(ffi);
      st.window = std::make_unique<HostCmWindow>(engine);
      st.server = std::make_unique<ServerModel>(*st.core, glib_scheduler(), st.window.get(),
                                                ServerModel::Options{.connectionManager = true,
                                                                     .poll = ffi.hasFfiBind(),
                                                                     .translate = translate});
      st.chat = std::make_unique<ChatModel>(*st.server, translate);
      st.chat->isConnManager = true;
      st.files = std::make_unique<CmFileModel>(*st.server, st.chat.get());
      st.server->chat = st.chat.get();
      st.server->files = st.files.get();
      ServerModel& server = *st.server;
      ChatModel& chat = *st.chat;
      CmFileModel& files = *st.files;
      // Every event of the "cm" stream goes to the models.
      ffi.setEventCallback([&server](const models::EventMap& event) { server.handleEvent(event); });
      // Selecting a tab makes its connection the chat's and the file log's.
      server.tabController.onSelected = [&server, &chat, &files, &st](const std::string& key) {
        int id = 0;
        try {
          id = std::stoi(key);
        } catch (const std::exception&) {
          return;
        }
        auto client = server.findClient(id);
        if (!client) return;
        chat.changeCurrentKey({client->peerId, id});
        if (client->unreadChatCount->get() > 0) {
          client->unreadChatCount->set(0);
          chat.showChatPage({client->peerId, id}).detachLogged();
        }
        // The window name of a window of no session kind: the program's.
        if (st.window)
          st.window->setTitle(client->peerId + " - " +
                              coreAnswer("main_get_app_name_sync", st.core->mainGetAppNameSync(), "NorValis"));
        files.updateCurrentClientId(id);
      };
      // The last tab gone closes the window.
      server.tabController.onRemoved = [&server](int, const std::string&) {
        if (server.tabController.length() == 0) server.closeWindow();
      };
      // Every close passes here: the tab bar's close button ends the
      // connections, any other close only tells the core the window went.
      const std::int64_t id = engine.window_id();
      auto closeNow = [&st, id] {
        if (st.closing) return;
        st.closing = true;
        st.server->closeAll(st.cmCloseConfirmed).then([id](const Result<void>&) {
          host::WindowHost::instance().set_prevent_close(id, false);
          host::WindowHost::instance().close(id);
        });
      };
      st.window->onClose = closeNow;
      host::WindowHost::instance().set_prevent_close(id, true);
      host::WindowHost::instance().set_close_requested_handler(id, closeNow);
      engine.window().set_resizable(false);

      // Start shown or hidden by the service's "hide_cm" setting.
      auto& vis = *server.visibility();
      if (ffi.hasFfiBind()) {
        st.core->cmGetConfig("hide_cm").then([&server, &vis](const Result<std::string>& v) {
          server.cmHidden = v && *v == "true";
          if (server.cmHidden) {
            vis.hideCmWindow(true).detachLogged();
          } else {
            vis.showCmWindow(true).detachLogged();
          }
        });
        server.updateClientState().detachLogged();
      } else {
        vis.showCmWindow(true).detachLogged();
      }
    }
    ServerPage::Hooks hooks;
    hooks.translate = [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
    hooks.closeConfirmed = [&st, &engine, tr = hooks.translate] {
      auto confirmed = [&st] {
        st.cmCloseConfirmed = true;
        if (st.window) st.window->close();
      };
      // One connection closes at once; several ask first when the owner
      // wants closing tabs confirmed.
      if (st.server->tabController.length() < 2 ||
          !option2bool("enable-confirm-closing-tabs",
                       models::coreText(st.core->mainGetLocalOption("enable-confirm-closing-tabs")))) {
        confirmed();
        return;
      }
      auto* dialog = new Gtk::MessageDialog(engine.window(), tr("Close window") + "?", false, Gtk::MESSAGE_QUESTION,
                                            Gtk::BUTTONS_OK_CANCEL, true);
      dialog->set_secondary_text(tr("Are you sure to close the connection?"));
      dialog->signal_response().connect([dialog, confirmed](int response) {
        dialog->hide();
        // Deleted once its own signal has returned.
        Glib::signal_idle().connect_once([dialog] { delete dialog; });
        if (response == Gtk::RESPONSE_OK) confirmed();
      });
      dialog->show();
    };
    hooks.closePlain = [&st] {
      if (st.window) st.window->close();
    };
    if (ffi.hasFfiBind()) hooks.coreCalls = st.core.get();
    hooks.modelsAlive = st.alive;
    const std::int64_t id = engine.window_id();
    hooks.windowId = id;
    hooks.startDragging = [id] { host::WindowHost::instance().start_dragging(id); };
    return Gtk::manage(new ServerPage(*st.server, *st.chat, *st.files, std::move(hooks)));
  };
}

}  // namespace app::desktop
