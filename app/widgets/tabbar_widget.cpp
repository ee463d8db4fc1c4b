#include "widgets/tabbar_widget.h"

#include "widgets/dialog.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/material_mod_popup_menu.h"
#include "widgets/opaque_cover.h"
#include "widgets/popup_menu.h"
#include "widgets/tabbar_chips.h"
#include "widgets/tabbar_paint.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/state_model.h"

namespace app::desktop {

using models::DesktopTabController;
using models::DesktopTabType;
using models::TabInfo;

namespace {

// The window operations through the window host.
class HostWindowControl final : public models::WindowControl {
 public:
  explicit HostWindowControl(std::int64_t id) : id_(id) {}
  void startDragging() override { host::WindowHost::instance().start_dragging(id_); }
  bool isMaximized() override { return host::WindowHost::instance().is_maximized(id_); }
  void maximize() override { host::WindowHost::instance().maximize(id_); }
  void unmaximize() override { host::WindowHost::instance().unmaximize(id_); }
  void minimize() override { host::WindowHost::instance().minimize(id_); }
  // As the user's close: the window's close handling decides (with
  // prevent-close on it hides the window instead).
  void close() override {
    if (host::Engine* e = host::WindowHost::instance().engine(id_); e && e->has_window()) {
      e->window().close();
    } else {
      host::WindowHost::instance().close(id_);
    }
  }

 private:
  std::int64_t id_;
};

// A sub-window's close check: what its close button asks, asked by every
// close of the window. A tab bar that has gone lets the window go.
class TabBarCloseCheck final : public models::WindowCloseCheck {
 public:
  TabBarCloseCheck(std::function<Task<std::optional<bool>>()> check, std::weak_ptr<bool> alive)
      : check_(std::move(check)), alive_(std::move(alive)) {}
  Task<bool> mayClose() override {
    if (alive_.expired()) co_return true;
    auto answer = co_await check_();
    co_return !answer.ok() || !answer.value().has_value() || *answer.value();
  }

 private:
  std::function<Task<std::optional<bool>>()> check_;
  std::weak_ptr<bool> alive_;
};

}  // namespace

struct DesktopTab::Impl {
  DesktopTab& self;
  DesktopTabOptions options;
  TabBarEnv env;
  models::StateGlobal ownState;  // when the engine gave none
  models::BarClickDetector ownClicks;

  Gtk::Box title{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box bar{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::EventBox freeArea;
  Gtk::Box freeRow{Gtk::ORIENTATION_HORIZONTAL};
  VqLogo logo{16};
  Gtk::ScrolledWindow strip;
  Gtk::Box chips{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box panel{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box dropDownSlot{Gtk::ORIENTATION_HORIZONTAL};
  std::unique_ptr<ActionIcon> minimize, maximize, close;
  Gtk::Separator divider{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Stack pages;
  Gtk::Widget* pageView = nullptr;

  std::map<std::string, Gtk::Widget*> chipByKey;
  std::vector<std::pair<std::string, Gtk::Widget*>> chipOrder;
  std::vector<Subscription> subs;
  std::vector<std::shared_ptr<Subscription>> chipSubs;
  std::vector<std::shared_ptr<Observable<std::string>>> chipLabels;
  std::set<std::string> hoveredKeys;
  std::unique_ptr<Gtk::Menu> dropMenu;
  std::uint64_t listener = 0;
  Timer scrollDebounce;
  Timer startCheck;
  bool pressOnStrip = false, dragging = false;
  double pressX = 0, pressY = 0;
  // The chips of the strips built before; last, so it goes first.
  DroppedWidgets dropped;

  Impl(DesktopTab& s, DesktopTabOptions o, TabBarEnv e) : self(s), options(std::move(o)), env(std::move(e)) {}

  models::StateGlobal& state() { return env.state ? *env.state : ownState; }
  Scheduler& sched() { return env.scheduler ? *env.scheduler : glib_scheduler(); }
  models::BarClickDetector& clicks() { return env.clicks ? *env.clicks : ownClicks; }
  DesktopTabController& c() { return *self.controller_; }
  bool incomingOnly() {
    if (!env.core) return false;
    const auto r = env.core->isIncomingOnly();
    return r.ok() && r.value();
  }
  // The desktop's double-click time, as the core reads it.
  int doubleClickTime() {
    if (!env.core) return 500;
    const auto r = env.core->getDoubleClickTime();
    return r.ok() ? r.value() : 500;
  }
  bool inHomePage() { return c().tabType() == DesktopTabType::main && c().state().selected == 0; }

  void saveFrame(bool flush) {
    try {
      if (env.saveFrame) env.saveFrame(flush);
    } catch (const std::exception& e) {
      debugPrint(std::string("Error saving window position: ") + e.what());
    }
  }

  void build();
  void rebuildStrip();
  void syncPages();
  void updateMaximize();
  void updateDropDown();
  void reportVisibility();
  // Scrolls the strip to `target` with an ease curve on the frame clock; the
  // strip's bounds settle a target outside them.
  void animateStrip(double target, Millis duration) {
    auto adj = strip.get_hadjustment();
    const double to = std::clamp(target, 0.0, std::max(0.0, adj->get_upper() - adj->get_page_size()));
    if (scrollTick) strip.remove_tick_callback(scrollTick);
    scrollTick = 0;
    if (!strip.get_mapped() || duration.count() <= 0) {
      adj->set_value(to);
      return;
    }
    const double from = adj->get_value();
    const gint64 start = g_get_monotonic_time();
    const double total = duration.count() * 1000.0;
    scrollTick = strip.add_tick_callback([this, from, to, start, total](const Glib::RefPtr<Gdk::FrameClock>&) {
      const double t = std::min(1.0, (g_get_monotonic_time() - start) / total);
      strip.get_hadjustment()->set_value(from + (to - from) * easeInOutCubic(t));
      if (t < 1.0) return true;
      scrollTick = 0;
      return false;
    });
  }
  guint scrollTick = 0;
  // After layout: the reports change the action panel.
  void queueVisibility() {
    if (visibilityPending) return;
    visibilityPending = true;
    Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(self.alive_)] {
      if (alive.expired()) return;
      visibilityPending = false;
      reportVisibility();
    });
  }
  bool visibilityPending = false;
  void onWindowEvent(host::WindowEvent e);
  bool onStripPress(GdkEventButton* e);
  bool onStripRelease(GdkEventButton* e);
  bool onStripMotion(GdkEventMotion* e);
  bool onStripScroll(GdkEventScroll* e);
};

void DesktopTab::Impl::build() {
  const DesktopTabType type = c().tabType();
  const bool mainType = type == DesktopTabType::main || type == DesktopTabType::install;
  if (!env.window) {
    env.window = std::make_shared<HostWindowControl>(env.windowId);
  }

  // Title strip.
  title.set_size_request(-1, 28);
  bar.set_size_request(-1, mainType ? 27 : 28);
  title.pack_start(bar, Gtk::PACK_SHRINK);
  if (mainType) title.pack_start(divider, Gtk::PACK_SHRINK);

  logo.set_margin_start(5);
  logo.set_margin_end(10);
  freeRow.pack_start(logo, Gtk::PACK_SHRINK);
  strip.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  strip.set_propagate_natural_width(true);
  strip.set_hexpand(false);
  strip.set_halign(Gtk::ALIGN_START);
  strip.add(chips);
  freeRow.pack_start(strip, Gtk::PACK_SHRINK);
  freeArea.set_visible_window(false);
  freeArea.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK |
                      Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  freeArea.add(freeRow);
  freeArea.signal_button_press_event().connect([this](GdkEventButton* e) { return onStripPress(e); }, false);
  freeArea.signal_button_release_event().connect([this](GdkEventButton* e) { return onStripRelease(e); }, false);
  freeArea.signal_motion_notify_event().connect([this](GdkEventMotion* e) { return onStripMotion(e); }, false);
  // The chips' controls take the keyboard; the scroller itself is no stop.
  strip.set_can_focus(false);
  strip.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  strip.signal_scroll_event().connect([this](GdkEventScroll* e) { return onStripScroll(e); }, false);
  bar.pack_start(freeArea, Gtk::PACK_EXPAND_WIDGET);

  // Action panel: drop-down, tail, window buttons.
  panel.set_halign(Gtk::ALIGN_END);
  panel.set_margin_start(10);
  panel.pack_start(dropDownSlot, Gtk::PACK_SHRINK);
  if (options.tail) panel.pack_start(*options.tail, Gtk::PACK_SHRINK);
  ActionIcon::Options mo;
  mo.message = tr("Minimize");
  mo.glyph = kTabbarMinimize;
  mo.onTap = [this] { env.window->minimize(); };
  minimize = std::make_unique<ActionIcon>(mo);
  panel.pack_start(*minimize, Gtk::PACK_SHRINK);
  if (options.showMaximize) {
    ActionIcon::Options xo;
    xo.message = tr("Maximize");
    xo.glyph = kTabbarMaximize;
    maximize = std::make_unique<ActionIcon>(xo);
    panel.pack_start(*maximize, Gtk::PACK_SHRINK);
  }
  ActionIcon::Options co;
  co.message = tr("Close");
  co.glyph = kTabbarClose;
  co.isClose = true;
  // A sub-window's close check is asked by the window's close itself, so
  // the window manager's close does what this button does.
  const bool windowAsksCheck = !self.isMainWindow() && options.onWindowCloseButton && env.registry;
  if (windowAsksCheck)
    env.registry->put<models::WindowCloseCheck>(
        std::make_shared<TabBarCloseCheck>(options.onWindowCloseButton, self.alive_));
  co.onTap = [this, windowAsksCheck] {
    auto closeNow = [this] { Glib::signal_idle().connect_once([this] { env.window->close(); }); };
    if (!options.onWindowCloseButton || windowAsksCheck) {
      closeNow();
      return;
    }
    std::weak_ptr<bool> alive = self.alive_;
    options.onWindowCloseButton().then([this, alive, closeNow](const Result<std::optional<bool>>& r) {
      if (alive.expired()) return;
      if (!r.ok() || !r.value().has_value() || *r.value()) closeNow();
    });
  };
  close = std::make_unique<ActionIcon>(co);
  panel.pack_start(*close, Gtk::PACK_SHRINK);
  bar.pack_start(panel, Gtk::PACK_SHRINK);

  self.pack_start(title, Gtk::PACK_SHRINK);
  pages.set_hexpand(true);
  pages.set_vexpand(true);
  pages.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  if (type == DesktopTabType::remoteScreen) {
    // Remote screens sit on black: the pages' own area only (a paint of
    // the whole context would black out the title strip above them, which
    // the window draws in the same pass).
    pages.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>& cr) {
          cr->set_source_rgb(0, 0, 0);
          paintBesideOpaque(cr, pages, Gdk::Rectangle(0, 0, pages.get_allocated_width(), pages.get_allocated_height()));
          return false;
        },
        false);
  }
  pageView = options.pageViewBuilder ? options.pageViewBuilder(&pages) : &pages;
  if (!pageView) pageView = &pages;
  self.pack_start(*pageView, Gtk::PACK_EXPAND_WIDGET);

  // Model hooks.
  auto& scroll = c().scrollController();
  scroll.attach(
      [this] {
        auto adj = strip.get_hadjustment();
        return models::StripScrollController::Metrics{adj->get_page_size(),
                                                      std::max(0.0, adj->get_upper() - adj->get_page_size()),
                                                      adj->get_value()};
      },
      [this](double target, Millis duration) { animateStrip(target, duration); });
  c().pageController().attach([this](int index) {
    const auto& tabs = c().state().tabs;
    if (index >= 0 && index < static_cast<int>(tabs.size()) && tabs[index].page)
      pages.set_visible_child(*tabs[index].page);
  });
  strip.get_hadjustment()->signal_value_changed().connect([this] { queueVisibility(); });
  strip.get_hadjustment()->signal_changed().connect([this] { queueVisibility(); });

  subs.push_back(c().listen([this] {
    rebuildStrip();
    syncPages();
    updateDropDown();
    updateMaximize();
  }));
  subs.push_back(state().isMaximized().listen([this](const bool&) { updateMaximize(); }));
  subs.push_back(state().showTabBar().listen([this](const bool& v) { title.set_visible(v); }));
  subs.push_back(self.invisibleTabKeys_.listen([this](const std::vector<std::string>&) { updateDropDown(); }));

  // The window's events.
  auto& host = host::WindowHost::instance();
  listener = host.add_window_listener(env.windowId, [this](host::WindowEvent e) { onWindowEvent(e); });
  // The close request itself belongs to the window's manager (which saves
  // the geometry and hides the window); windows without one can hand it
  // onWindowClose().
  startCheck = Timer(sched(), sched().schedule(Millis(500), [this] {
    const bool maximized = env.window->isMaximized();
    if (self.isMainWindow()) debugPrint(std::string("isMaximized ") + (maximized ? "true" : "false"));
    if (maximized != state().isMaximized().get()) state().setMaximized(maximized);
  }));

  rebuildStrip();
  syncPages();
  updateMaximize();
  updateDropDown();
  self.show_all();
  title.set_visible(state().showTabBar().get());
}

void DesktopTab::Impl::rebuildStrip() {
  // A chip selected from the keyboard keeps the focus through the rebuild.
  std::string focusedKey;
  for (auto& [key, chip] : chipByKey)
    if (chip->is_focus()) focusedKey = key;
  // A rebuild may come from inside a handler of a chip it replaces (its
  // close control's action): the chip ends once that has returned.
  for (auto& [key, w] : chipOrder) {
    (void)key;
    dropped.drop(chips, *w);
  }
  chipOrder.clear();
  chipByKey.clear();
  chipSubs.clear();
  chipLabels.clear();
  if (models::isHideSingleItem(c())) return;

  const auto& st = c().state();
  const DesktopTabType type = c().tabType();
  const auto& tt = tabbarOf(self);
  const int height = models::tabHeight(type);
  const double maxLabel = options.maxLabelWidth.value_or(200);
  for (int i = 0; i < static_cast<int>(st.tabs.size()); ++i) {
    const TabInfo& tab = st.tabs[i];
    const bool selected = i == st.selected;
    auto* cell = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL);
    auto* chip = Gtk::make_managed<TabChip>();
    chip->selected = selected;
    chip->height = height;
    chip->set_visible_window(true);  // the close control's window is its child
    chip->set_app_paintable(true);
    chip->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::ENTER_NOTIFY_MASK |
                     Gdk::LEAVE_NOTIFY_MASK);
    chip->set_size_request(-1, height);

    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    row->set_margin_start(10);
    row->set_margin_end(6);
    row->set_margin_top(4);

    Gtk::Widget* icon = nullptr;
    if (tab.selectedIcon && tab.unselectedIcon) {
      auto* vi = Gtk::make_managed<VqIcon>(selected ? *tab.selectedIcon : *tab.unselectedIcon, 15,
                                           selected ? tt.selectedTabIconColor : tt.unselectedTabIconColor);
      vi->set_margin_end(5);
      icon = vi;
    }
    std::shared_ptr<Observable<std::string>> labelObs =
        options.labelGetter ? options.labelGetter(tab.label) : std::make_shared<Observable<std::string>>(tab.label);
    // The main window's tabs ("Home", "Settings") show their label in the
    // user's language; a session's tab shows the peer's name as it is.
    const bool translated = type == DesktopTabType::main;
    const auto shown = [translated](const std::string& s) { return translated ? tr(s) : s; };
    auto* label = Gtk::make_managed<CappedLabel>(shown(labelObs->get()),
                                                 theme::VqType::body.withSize(12.5).withWeight(selected ? 600 : 500),
                                                 selected ? tt.selectedTextColor : tt.unselectedTextColor,
                                                 static_cast<int>(maxLabel));
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    if (!translated) label->set_tooltip_text(labelObs->get());
    const auto named = [shown, f = options.accessibleName, key = tab.key](const std::string& s) {
      return f ? f(key, shown(s)) : shown(s);
    };
    if (auto a = chip->get_accessible()) a->set_name(named(labelObs->get()));
    auto labelSub = std::make_shared<Subscription>(labelObs->listen([label, chip, shown, named](const std::string& s) {
      label->set_text(shown(s));
      if (auto a = chip->get_accessible()) a->set_name(named(s));
    }));
    chipSubs.push_back(labelSub);
    chipLabels.push_back(labelObs);

    Gtk::Widget* content = nullptr;
    if (options.tabBuilder) content = options.tabBuilder(tab.key, icon, label, TabThemeConf{});
    if (!content) {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
      if (icon) box->pack_start(*icon, Gtk::PACK_SHRINK);
      box->pack_start(*label, Gtk::PACK_SHRINK);
      box->set_halign(Gtk::ALIGN_CENTER);
      content = box;
    }
    row->pack_start(*content, Gtk::PACK_SHRINK);

    const std::string key = tab.key;
    auto onClose = tab.onTabCloseButton;
    auto* closeCtl = Gtk::make_managed<CloseControl>([this, key, onClose] {
      if (onClose) {
        onClose();
        return;
      }
      const auto& tabs = c().state().tabs;
      for (int j = 0; j < static_cast<int>(tabs.size()); ++j) {
        if (tabs[j].key == key) {
          c().remove(j);
          return;
        }
      }
    });
    closeCtl->set_margin_start(10);
    closeCtl->setClosable(tab.closable);
    chip->closeControl = closeCtl;
    // A chip's hover survives the strip's rebuilds (a click that selects
    // the tab keeps its close control shown).
    const bool wasHovered = hoveredKeys.count(tab.key) > 0;
    closeCtl->update(wasHovered && tab.closable, selected, tt);
    chip->setHovered(wasHovered);
    row->pack_start(*closeCtl, Gtk::PACK_SHRINK);
    chip->add(*row);
    const bool closable = tab.closable;
    chip->onHover = [closeCtl, closable, selected, key, this](bool h) {
      if (h) {
        hoveredKeys.insert(key);
      } else {
        hoveredKeys.erase(key);
      }
      closeCtl->update(h && closable, selected, tabbarOf(self));
    };
    auto onTap = tab.onTap;
    chip->onTap = [this, key, onTap] {
      if (c().jumpToByKey(key) && onTap) onTap();
    };
    if (options.tabMenuBuilder) {
      chip->onSecondary = [this, key](double x, double y) {
        // A tab whose session has nothing to offer yet opens no menu.
        auto entries = options.tabMenuBuilder(key);
        if (!entries.empty()) showRightMenu(self, entries, x, y);
      };
    }
    cell->pack_start(*chip, Gtk::PACK_SHRINK);
    if (models::showDividerAfter(i, st.selected)) {
      auto* d = Gtk::make_managed<VDivider>();
      cell->pack_start(*d, Gtk::PACK_SHRINK);
    } else {
      auto* spacer = Gtk::make_managed<Gtk::Box>();
      spacer->set_size_request(1, -1);
      cell->pack_start(*spacer, Gtk::PACK_SHRINK);
    }
    chip->signal_size_allocate().connect([this](Gtk::Allocation&) { queueVisibility(); });
    chips.pack_start(*cell, Gtk::PACK_SHRINK);
    chipOrder.emplace_back(tab.key, cell);
    chipByKey[tab.key] = chip;
  }
  chips.show_all();
  if (auto it = chipByKey.find(focusedKey); !focusedKey.empty() && it != chipByKey.end()) it->second->grab_focus();
}

void DesktopTab::Impl::reportVisibility() {
  auto adj = strip.get_hadjustment();
  const double offset = adj->get_value(), viewport = strip.get_allocated_width();
  std::vector<std::string> keys = self.invisibleTabKeys_.get();
  for (auto& [key, cell] : chipOrder) {
    const Gtk::Allocation a = cell->get_allocation();
    if (a.get_width() <= 1) continue;
    const double left = a.get_x() - offset, right = left + a.get_width();
    const double visible = std::max(0.0, std::min(right, viewport) - std::max(left, 0.0));
    models::onTabVisibilityChanged(keys, key, visible / a.get_width(), c());
  }
  self.invisibleTabKeys_.set(std::move(keys));
}

void DesktopTab::Impl::syncPages() {
  // Always from the tabs (a removal plus an addition keeps the count but not
  // the pages); pages keep their identity, and so their state, meanwhile.
  std::vector<Gtk::Widget*> want;
  for (const TabInfo& t : c().state().tabs) {
    if (t.page) want.push_back(t.page.get());
  }
  for (Gtk::Widget* w : pages.get_children()) {
    if (std::find(want.begin(), want.end(), w) == want.end()) pages.remove(*w);
  }
  const auto have = pages.get_children();
  for (Gtk::Widget* w : want) {
    if (std::find(have.begin(), have.end(), w) == have.end()) {
      pages.add(*w);
      w->show();
    }
  }
  const int sel = c().pageController().page();
  const auto& tabs = c().state().tabs;
  if (sel >= 0 && sel < static_cast<int>(tabs.size()) && tabs[sel].page) pages.set_visible_child(*tabs[sel].page);
}

void DesktopTab::Impl::updateMaximize() {
  if (!maximize) return;
  const bool maximized = state().isMaximized().get();
  maximize->setGlyph(maximized ? kTabbarRestore : kTabbarMaximize, tr(maximized ? "Restore" : "Maximize"));
  if (incomingOnly() && inHomePage()) {
    maximize->setOnTap({});
  } else {
    maximize->setOnTap([this] { state().setMaximized(models::toggleMaximize(*env.window)); });
  }
}

void DesktopTab::Impl::updateDropDown() {
  for (Gtk::Widget* w : dropDownSlot.get_children()) {
    dropDownSlot.remove(*w);
    delete w;
  }
  if (!models::showTabDropDown(c())) return;
  const auto keys = models::existingInvisibleTab(self.invisibleTabKeys_.get(), c());
  if (keys.empty()) return;
  ActionIcon::Options o;
  o.iconName = "pan-down-symbolic";
  o.onTap = [this, keys] {
    // One menu at a time; the previous one (closed by now) goes.
    dropMenu = std::make_unique<Gtk::Menu>();
    Gtk::Menu* menu = dropMenu.get();
    for (const std::string& key : keys) {
      std::function<std::string(const std::string&)> label;
      if (options.labelGetter) label = [this](const std::string& k) { return options.labelGetter(k)->get(); };
      std::function<void()> onClose;
      for (const TabInfo& t : c().state().tabs) {
        if (t.key == key) onClose = t.onTabCloseButton;
      }
      auto* item = Gtk::manage(new Gtk::MenuItem());
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
      auto* text = Gtk::manage(new Gtk::Label(models::dropDownItemText(c(), key, label)));
      text->set_halign(Gtk::ALIGN_START);
      row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
      item->add(*row);
      item->set_size_request(-1, 32);
      if (onClose) {
        // A close icon at the end while the pointer is over the item; a
        // click on it closes that tab instead of selecting it.
        auto* icon = Gtk::manage(new Gtk::Image());
        icon->set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
        icon->set_no_show_all(true);
        row->pack_end(*icon, Gtk::PACK_SHRINK);
        item->signal_select().connect([icon] { icon->show(); });
        item->signal_deselect().connect([icon] { icon->hide(); });
        item->signal_button_release_event().connect(
            [item, icon, menu, onClose](GdkEventButton* e) {
              int ix = 0, iy = 0;
              if (!icon->get_visible() || !icon->translate_coordinates(*item, 0, 0, ix, iy)) return false;
              if (e->x < ix - 4) return false;
              menu->popdown();
              onClose();
              return true;
            },
            false);
      }
      item->signal_activate().connect([this, key] { c().jumpToByKey(key); });
      menu->append(*item);
    }
    menu->show_all();
    menu->attach_to_widget(self);
    menu->popup_at_pointer(nullptr);
  };
  dropDownSlot.pack_start(*new ActionIcon(o), Gtk::PACK_SHRINK);
  dropDownSlot.show_all();
}

void DesktopTab::Impl::onWindowEvent(host::WindowEvent e) {
  switch (e) {
    case host::WindowEvent::Moved:
    case host::WindowEvent::Resized:
      saveFrame(false);
      break;
    case host::WindowEvent::Maximized:
    case host::WindowEvent::Unmaximized:
      state().setMinimized(false);
      state().setMaximized(e == host::WindowEvent::Maximized);
      saveFrame(false);
      break;
    case host::WindowEvent::Minimized:
      state().setMinimized(true);
      break;
    case host::WindowEvent::EnteredFullScreen:
    case host::WindowEvent::LeftFullScreen:
      // The window manager (or its key) changed it: the state follows
      // without asking the window again.
      state().setFullscreen(e == host::WindowEvent::EnteredFullScreen, /*procWnd=*/false);
      break;
    case host::WindowEvent::Focused:
      state().isFocused().set(true);
      break;
    case host::WindowEvent::Blurred:
      state().isFocused().set(false);
      break;
    default:
      break;
  }
}

bool DesktopTab::Impl::onStripPress(GdkEventButton* e) {
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
  pressOnStrip = true;
  dragging = false;
  pressX = e->x_root;
  pressY = e->y_root;
  return true;
}

bool DesktopTab::Impl::onStripMotion(GdkEventMotion* e) {
  if (!pressOnStrip || dragging) return false;
  // A pointer that moved past the touch slop starts a move of the window.
  if (std::hypot(e->x_root - pressX, e->y_root - pressY) < 3) return false;
  dragging = true;
  pressOnStrip = false;
  env.window->startDragging();
  return true;
}

bool DesktopTab::Impl::onStripRelease(GdkEventButton* e) {
  if (e->button != 1 || !pressOnStrip) return false;
  pressOnStrip = false;
  if (dragging) return true;
  if (incomingOnly() && inHomePage()) return true;  // the tap is consumed
  if (!options.showMaximize) return false;
  const int dbl = doubleClickTime();
  if (clicks().tap(sched().unix_ms(), dbl)) state().setMaximized(models::toggleMaximize(*env.window));
  return true;
}

bool DesktopTab::Impl::onStripScroll(GdkEventScroll* e) {
  auto& scroll = c().scrollController();
  if (!scroll.canScroll()) return false;
  double dy = 0;
  if (e->direction == GDK_SCROLL_SMOOTH) {
    dy = e->delta_y * 20;
  } else if (e->direction == GDK_SCROLL_DOWN) {
    dy = 20;
  } else if (e->direction == GDK_SCROLL_UP) {
    dy = -20;
  }
  // Only the last event of a burst acts.
  scrollDebounce = Timer(sched(), sched().schedule(Millis(50), [this, dy] {
    auto& s = c().scrollController();
    s.animateTo(s.offset() + 2.5 * dy, Millis(200));
  }));
  return true;
}

DesktopTab::DesktopTab(std::shared_ptr<DesktopTabController> controller, DesktopTabOptions options, TabBarEnv env)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), controller_(std::move(controller)) {
  impl_ = std::make_unique<Impl>(*this, std::move(options), std::move(env));
  impl_->build();
  followWindowTheme(*this);
}

DesktopTab::~DesktopTab() {
  *alive_ = false;
  alive_.reset();
  auto& host = host::WindowHost::instance();
  host.remove_window_listener(impl_->env.windowId, impl_->listener);
  controller_->scrollController().detachView();
  controller_->pageController().detachView();
  impl_->subs.clear();
  // Pages belong to their tabs: take them out before the stack goes.
  for (Gtk::Widget* w : impl_->pages.get_children()) impl_->pages.remove(*w);
  for (auto& [key, w] : impl_->chipOrder) {
    (void)key;
    impl_->chips.remove(*w);
    delete w;
  }
  impl_->chipOrder.clear();
  for (Gtk::Widget* w : impl_->dropDownSlot.get_children()) {
    impl_->dropDownSlot.remove(*w);
    delete w;
  }
}

std::shared_ptr<Observable<std::string>> DesktopTab::tablabelGetter(CoreApi& core, const std::string& peerId) {
  Result<std::string> alias = core.mainGetPeerOptionSync(peerId, "alias");
  return std::make_shared<Observable<std::string>>(getDesktopTabLabel(core, peerId, alias.ok() ? alias.value() : ""));
}

Gtk::Widget& DesktopTab::titleStrip() { return impl_->freeArea; }
Gtk::Widget* DesktopTab::minimizeButton() { return impl_->minimize.get(); }
Gtk::Widget* DesktopTab::maximizeButton() { return impl_->maximize.get(); }
Gtk::Widget* DesktopTab::closeButton() { return impl_->close.get(); }
Gtk::Stack& DesktopTab::pageArea() { return impl_->pages; }

Gtk::Widget* DesktopTab::dropDownButton() {
  auto children = impl_->dropDownSlot.get_children();
  return children.empty() ? nullptr : children.front();
}

Gtk::Widget* DesktopTab::chip(const std::string& key) {
  auto it = impl_->chipByKey.find(key);
  return it == impl_->chipByKey.end() ? nullptr : it->second;
}

void DesktopTab::restyle() {
  impl_->rebuildStrip();
  impl_->updateMaximize();
}

void DesktopTab::onWindowClose() {
  auto& host = host::WindowHost::instance();
  const std::int64_t id = impl_->env.windowId;
  auto closed = [&] { return isMainWindow() && !host.is_prevent_close(id); };
  if (closed()) return;
  impl_->saveFrame(true);
  if (isMainWindow()) {
    if (!closed()) host.hide(id);
    return;
  }
  if (controller_->length() > 0) {
    debugPrint("close not empty multiwindow from taskbar");
    controller_->clear();
  }
  host.hide(id);
}

}  // namespace app::desktop
