// The session toolbar's bar over its page: what it listens to, where it
// stands on its edge, how it is built anew, and the mobile peer's action bar.
#include "widgets/toolbar/remote_toolbar.h"

#include "widgets/toolbar/remote_toolbar_bar.h"

namespace app::desktop::remote_toolbar {

RemoteToolbar::RemoteToolbar(ToolbarPage& page, PlatformFFI& platform, Scheduler& sched, StateGlobal& global,
                             std::function<void()> closeTab, std::function<OverlayDialogManager*()> dialogs,
                             std::weak_ptr<DesktopTabController> tabs, std::function<utils::NorValisMultiWindowManager*()> windows)
    : tabs_(std::move(tabs)),
      page_(page),
      overlay_(page.overlay()),
      platform_(platform),
      dialogs_(std::move(dialogs)),
      windows_(std::move(windows)),
      calls_(platform),
      sched_(sched),
      global_(global),
      closeTab_(std::move(closeTab)),
      ffi_(page.ffi()),
      sid_(page.sessionId()),
      peerId_(page.peerId()) {
  set_name("remote-toolbar");
  installCss();
  state_ = std::make_shared<ToolbarState>(calls_);
  std::weak_ptr<FFI> weakFfi = ffi_;
  docking_ = ToolbarDocking::create(calls_, sched_, sid_, [weakFfi] {
    auto f = weakFfi.lock();
    return f && f->ffiModel().pi().isSet.get();
  });
  // Neither a drag nor a keyboard user walking the strip sees it collapse.
  autoHide_ = std::make_unique<ToolbarAutoHide>(
      sched_, *state_, [this, d = docking_] { return d->dragging.get() || focusedButtonIndex() >= 0; });
  docking_->loadDragBounds();
  chatMenu_.loadPosition(sched_);
  mobilePosition_.load(calls_, sched_);
  mobileVisible_ =
      toolbar_core::read("getLocalUiOption", calls_.getLocalUiOption(kShowMobileActionsOption)) != "N";

  overlay_.add_overlay(preview_);
  overlay_.set_overlay_pass_through(preview_, true);
  preview_.set_no_show_all(true);
  placeConn_ = overlay_.signal_get_child_position().connect(sigc::mem_fun(*this, &RemoteToolbar::place), false);
  signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (!docking_->dragging.get()) docking_->measuredSize.set(ToolbarSize{double(a.get_width()), double(a.get_height())});
  });

  // Tab into the page reaches the toolbar before the remote view, on any
  // edge: once in the view every key, Tab too, belongs to the peer.
  focusConn_ = overlay_.signal_focus().connect(
      [this](Gtk::DirectionType dir) {
        if (dir != Gtk::DIR_TAB_FORWARD || overlay_.get_focus_child() || !get_visible()) return false;
        return child_focus(dir);
      },
      false);

  // The pointer over the remote view restarts the automatic collapse.
  auto& image = page_.remoteView();
  viewConns_.push_back(image.signal_enter_notify_event().connect(
      [this](GdkEventCrossing* e) {
        if (e->detail != GDK_NOTIFY_INFERIOR) autoHide_->pointerInView(true);
        return false;
      },
      false));
  viewConns_.push_back(image.signal_leave_notify_event().connect(
      [this](GdkEventCrossing* e) {
        if (e->detail != GDK_NOTIFY_INFERIOR) autoHide_->pointerInView(false);
        return false;
      },
      false));
  listenToKeys();

  const auto later = [this] { scheduleRebuild(); };
  const auto relayout = [this] { overlay_.queue_resize(); };
  subs_.push_back(state_->collapse.listen([later](const bool&) { later(); }));
  subs_.push_back(state_->hide.listen([later](const bool&) { later(); }));
  subs_.push_back(state_->initialized.listen([later](const bool&) { later(); }));
  subs_.push_back(state_->pinObservable().listen([later](const bool&) { later(); }));
  subs_.push_back(docking_->dockingReady.listen([later](const bool&) { later(); }));
  subs_.push_back(docking_->edge.listen([later](const ToolbarEdge&) { later(); }));
  subs_.push_back(docking_->fraction.listen([relayout](const double&) { relayout(); }));
  subs_.push_back(docking_->dragging.listen([this, later](const bool& d) {
    if (!d) later();
    preview_.set_visible(d);
    overlay_.queue_resize();
  }));
  subs_.push_back(docking_->previewEdge.listen([relayout](const auto&) { relayout(); }));
  subs_.push_back(docking_->previewFraction.listen([relayout](const auto&) { relayout(); }));
  if (ffi_) {
    auto& pi = ffi_->ffiModel().pi();
    // A toolbar waiting for the peer's information becomes ready then.
    subs_.push_back(pi.isSet.listen([this](const bool& set) {
      if (set) docking_->sync(false).detachLogged();
      scheduleRebuild();
    }));
    subs_.push_back(pi.displaysCount.listen([later](const std::int64_t&) { later(); }));
    // The mobile peer's action bar shows once the first picture is in.
    subs_.push_back(pi.isSet.listen([this](const bool&) { updateMobileBar(); }));
    subs_.push_back(ffi_->ffiModel().waitForFirstImage.listen([this](const bool&) { updateMobileBar(); }));
    subs_.push_back(ffi_->canvasModel().addListener([this] { updateMobileBar(); }));
    // The recording button follows the recording and the peer's permission.
    subs_.push_back(ffi_->recordingModel().addListener(later));
    subs_.push_back(ffi_->ffiModel().addListener(later));
    if (auto* states = ffi_->env().states) {
      if (auto* cur = shared_state::CurrentDisplayState.tryFind(*states, peerId_)) {
        subs_.push_back(cur->listen([later](const std::int64_t&) { later(); }));
      }
      // The display switches follow privacy mode turned on or off.
      if (auto* privacy = shared_state::PrivacyModeState.tryFind(*states, peerId_)) {
        subs_.push_back(privacy->listen([later](const std::string&) { later(); }));
      }
    }
  }
  subs_.push_back(global_.fullscreen().listen([later](const bool&) { later(); }));
  // A desktop session's pointer locked in relative mouse mode leaves no
  // way to the toolbar: it goes until the mode ends (a camera keeps it).
  if (!isCamera()) subs_.push_back(page_.input().relativeMouseMode().listen([later](const bool&) { later(); }));
  // The buttons' names and tooltips in the window's language after a change.
  subs_.push_back(global_.textsRevision().listen([this, later](const std::uint64_t&) {
    later();
    chatMenu_.retranslate();
  }));
  subs_.push_back(voiceCallStatus(sid_).listen([later](const VoiceCallStatus&) { later(); }));
  // A message from the peer shows the chat window, and counts as unread
  // while the session's tab is not the one shown.
  subs_.push_back(sessionChat(sid_).revision().listen([this](const std::uint64_t&) {
    const auto& m = sessionChat(sid_).messages();
    if (m.empty() || m.back().mine) return;
    auto tabs = tabs_.lock();
    auto& wh = host::WindowHost::instance();
    ChatArrival a;
    a.peerId = peerId_;
    a.tabs = tabs.get();
    a.states = ffi_->env().states;
    a.minimized = wh.is_minimized(global_.windowId());
    a.showChat = [this] {
      if (!chatMenu_.isOpen()) chatMenu_.toggle(std::nullopt);
    };
    a.bringToFront = [this] {
      auto& w = host::WindowHost::instance();
      w.restore(global_.windowId());
      w.show(global_.windowId());
      w.focus(global_.windowId());
    };
    receiveSessionChat(a);
  }));

  // Start: the cached place at once, then after the first frame the stored
  // place and the pin/collapse/hide of the session.
  const bool force = docking_->applyCacheAtStart();
  startTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this, force] { start(force).detachLogged(); }));
  rebuild();
  updateMobileBar();
  registerSessionShortcuts();
  if (auto* m = page_.shortcuts()) registerToolbarShortcuts(*m, shortcutsUsable(), shortcutBuilders());
}

RemoteToolbar::~RemoteToolbar() {
  toolbarStates().erase(&page_);
  subs_.clear();
  chatMenu_.close();
  mobileBar_.reset();
  forgetToolbarSession(sid_);
  docking_->dispose();
  placeConn_.disconnect();
  focusConn_.disconnect();
  for (auto& c : viewConns_) c.disconnect();
  subs_.clear();
}

Task<void> RemoteToolbar::start(bool force) {
  std::weak_ptr<bool> alive = alive_;
  auto d = docking_;
  auto s = state_;
  const std::string sid = sid_;
  co_await d->sync(force);
  if (alive.expired()) co_return;
  auto r = co_await s->init(sid);
  if (!r) debugPrint("toolbar state: " + r.error());
}

bool RemoteToolbar::place(Gtk::Widget* w, Gdk::Rectangle& a) {
  if (w == this) {
    int minW, natW, minH, natH;
    get_preferred_width(minW, natW);
    get_preferred_height(minH, natH);
    const auto at = toolbarOffsetForEdge(docking_->edge.get(), pageSize(), {double(natW), double(natH)},
                                         docking_->fraction.get());
    a = Gdk::Rectangle(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), natW, natH);
    return true;
  }
  if (w == &preview_) {
    const auto pe = docking_->previewEdge.get();
    const auto pf = docking_->previewFraction.get();
    if (!docking_->dragging.get() || !pe || !pf) {
      a = Gdk::Rectangle(0, 0, 1, 1);
      return true;
    }
    const auto size = toolbarSizeForEdge(*pe, docking_->measuredSize.get());
    const auto at = toolbarOffsetForEdge(*pe, pageSize(), size, *pf);
    a = Gdk::Rectangle(int(at.x), int(at.y), int(size.width), int(size.height));
    return true;
  }
  return false;
}

void RemoteToolbar::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  rebuildTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this] {
                          rebuildPending_ = false;
                          rebuild();
                        }));
}

void RemoteToolbar::rebuild() {
  // A drag keeps its grip until it ends.
  if (docking_->dragging.get()) return;
  // A button pressed from the keyboard (the pin, Hide toolbar) rebuilds
  // the toolbar: the focus comes back to the button at its place.
  const int focusedAt = focusedButtonIndex();
  dropped_.dropChildren(*this);
  if (!state_->initialized.get() || !docking_->dockingReady.get() || state_->hide.get() ||
      (!isCamera() && page_.input().relativeMouseMode().get())) {
    hide();
    // The keyboard of a toolbar going away goes back to the remote view.
    if (focusedAt >= 0) page_.remoteView().grab_focus();
    return;
  }
  const ToolbarEdge edge = docking_->edge.get();
  const bool horizontal = isHorizontal(edge);
  set_orientation(horizontal ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
  const bool collapsed = state_->collapse.get();
  Gtk::Widget* strip = collapsed ? nullptr : buildStrip(horizontal);
  Gtk::Widget* handle = buildHandle(edge, horizontal);
  const bool stripFirst = edge == ToolbarEdge::top || edge == ToolbarEdge::left;
  if (strip && stripFirst) pack_start(*strip, Gtk::PACK_SHRINK);
  pack_start(*handle, Gtk::PACK_SHRINK);
  if (strip && !stripFirst) pack_start(*strip, Gtk::PACK_SHRINK);
  if (horizontal) {
    handle->set_halign(Gtk::ALIGN_CENTER);
  } else {
    handle->set_valign(Gtk::ALIGN_CENTER);
  }
  show_all();
  const int focusAt = std::exchange(focusOnBuild_, false) ? 0 : focusedAt;
  if (focusAt >= 0) {
    const auto buttons = focusableButtons();
    if (!buttons.empty()) buttons[std::min<std::size_t>(focusAt, buttons.size() - 1)]->grab_focus();
  }
  overlay_.queue_resize();
  if (!collapsed) autoHide_->trigger();
}

// The toolbar's buttons in their order, strip and handle.
std::vector<Gtk::Widget*> RemoteToolbar::focusableButtons() {
  std::vector<Gtk::Widget*> out;
  std::function<void(Gtk::Widget&)> visit = [&](Gtk::Widget& w) {
    if (dynamic_cast<Gtk::Button*>(&w) && w.get_can_focus()) {
      out.push_back(&w);
    } else if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) visit(*child);
    }
  };
  for (auto* c : get_children()) visit(*c);
  return out;
}

int RemoteToolbar::focusedButtonIndex() {
  const auto buttons = focusableButtons();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i]->is_focus()) return static_cast<int>(i);
  return -1;
}

void RemoteToolbar::setMobileActionsVisible(bool visible) {
  toolbar_core::fire(std::string("setLocalUiOption ") + kShowMobileActionsOption,
                     calls_.setLocalUiOption(kShowMobileActionsOption, visible ? "Y" : "N"));
  mobileVisible_ = visible;
  updateMobileBar();
  scheduleRebuild();
}

// Back, home and recent apps of an Android peer, once its first picture
// showed, while the user has not hidden it; drawn at twice the canvas
// scale.
void RemoteToolbar::updateMobileBar() {
  auto& fm = ffi_->ffiModel();
  const bool want = mobileVisible_ && fm.pi().isSet.get() && !fm.waitForFirstImage.get() &&
                    fm.pi().platform == "Android" && !ffi_->closed();
  if (!want) {
    mobileBar_.reset();
    return;
  }
  const double scale = mobileActionsScale(ffi_->canvasModel().scale());
  if (mobileBar_ && scale == mobileScale_) return;
  const double w = overlay_.get_allocated_width(), h = overlay_.get_allocated_height();
  // Placed once the page has its size (the canvas tells when it has).
  if (w <= 1 || h <= 1) return;
  if (mobilePosition_.position() == kUnsetDragPoint) {
    mobilePosition_.update(mobileActionsStartPoint(w, h, scale));
  } else {
    mobilePosition_.tryAdjust(w, h, kMobileActionsWidth, kMobileActionsHeight, scale);
  }
  mobileBar_.reset();
  mobileScale_ = scale;
  DraggableMobileActions::Actions a;
  std::weak_ptr<FFI> weak = ffi_;
  models::InputModel* input = &page_.input();
  a.back = [weak, input] {
    auto f = weak.lock();
    input->mobileBack(f && mobileBackIsRightButton(f->ffiModel().pi().version));
  };
  a.home = [input] { input->mobileHome(); };
  a.recent = [input] { input->mobileApps(); };
  std::weak_ptr<bool> alive = alive_;
  a.hide = [this, alive] {
    // After the bar's own click: the bar goes with it.
    Glib::signal_idle().connect_once([this, alive] {
      if (!alive.expired()) setMobileActionsVisible(false);
    });
  };
  mobileBar_ = std::make_unique<DraggableMobileActions>(overlay_, mobilePosition_, scale, std::move(a));
}

std::string RemoteToolbar::localOption(const std::string& key) {
  return toolbar_core::read("mainGetLocalOption", calls_.mainGetLocalOption(key));
}

}  // namespace app::desktop::remote_toolbar

namespace app::desktop {

using namespace models;
using remote_toolbar::RemoteToolbar;

std::shared_ptr<ToolbarState> attachRemoteToolbar(ToolbarPage& page, PlatformFFI& platform, Scheduler& sched,
                                                  StateGlobal& state, std::function<void()> closeTab,
                                                  std::function<OverlayDialogManager*()> dialogs,
                                                  std::weak_ptr<DesktopTabController> tabs,
                                                  std::function<utils::NorValisMultiWindowManager*()> windows) {
  if (!page.ffi()) return nullptr;
  auto* bar = Gtk::make_managed<RemoteToolbar>(page, platform, sched, state, std::move(closeTab), std::move(dialogs),
                                               std::move(tabs), std::move(windows));
  page.overlay().add_overlay(*bar);
  toolbarStates()[&page] = bar->toolbarState();
  return bar->toolbarState();
}

}  // namespace app::desktop
