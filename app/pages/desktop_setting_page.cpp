#include "pages/desktop_setting_page.h"

#include <algorithm>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/login.h"
#include "widgets/window_account.h"
#include "host/services.h"
#include "pages/desktop_home_page.h"
#include "pages/settings/about_tab.h"
#include "pages/settings/account_tab.h"
#include "pages/settings/display_tab.h"
#include "pages/settings/general_tab.h"
#include "pages/settings/network_tab.h"
#include "pages/settings/security_tab.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/state_model.h"

namespace app::desktop {

using models::InstanceRegistry;
using theme::VqType;

namespace {

constexpr const char* kTabKeyTag = "settingPageTabKey";
constexpr const char* kControllerTag = "settingPageController";

}  // namespace

const std::vector<SettingsTabKey>& settingsTabKeys(InstanceRegistry& registry) {
  if (auto keys = registry.tryFind<std::vector<SettingsTabKey>>("settingsTabKeys")) return *keys;
  auto flags = registry.tryFind<models::MainBuildFlags>();
  auto core = registry.tryFind<CoreApi>();
  auto keys = models::computeSettingsTabKeys(flags ? *flags : models::MainBuildFlags{}, core.get());
  return *registry.put(std::make_shared<std::vector<SettingsTabKey>>(std::move(keys)), "settingsTabKeys");
}

DesktopSettingPage::DesktopSettingPage(SettingsTabKey initialPage, InstanceRegistry* registry)
    : initialPage_(initialPage),
      registry_(registry),
      generalTab_(std::make_unique<GeneralSettingsTab>(context_)),
      networkTab_(std::make_unique<NetworkSettingsTab>(context_)),
      displayTab_(std::make_unique<DisplaySettingsTab>(context_)),
      securityTab_(std::make_unique<SecuritySettingsTab>(context_)),
      accountTab_(std::make_unique<AccountSettingsTab>(context_)) {
  context_.alive = alive_;
  if (registry_) {
    keys_ = settingsTabKeys(*registry_);
    context_.calls = registry_->tryFind<CoreApi>();
    context_.actions = registry_->tryFind<SettingsWindowActions>();
    context_.account = registry_->tryFind<WindowAccount>();
  } else {
    keys_ = models::computeSettingsTabKeys({}, nullptr);
  }
  const std::size_t first = models::settingsTabIndex(keys_, initialPage_);
  selectedTab_ = std::make_shared<Observable<SettingsTabKey>>(keys_[first]);
  controller_ = std::make_shared<SettingPageController>();
  std::weak_ptr<bool> alive = alive_;
  controller_->jumpToPage = [this, alive](int index) {
    if (!alive.expired()) showPage(index);
  };
  if (registry_) {
    registry_->put(selectedTab_, kTabKeyTag);
    registry_->put(controller_, kControllerTag);
  }

  std::shared_ptr<OverlayDialogManager> shared = registry_ ? registry_->tryFind<OverlayDialogManager>() : nullptr;
  if (shared) {
    context_.dialogs = shared.get();
  } else {
    ownDialogs_ = std::make_unique<OverlayDialogManager>(*this);
    context_.dialogs = ownDialogs_.get();
  }

  // The title of the selected tab over the pages.
  title_.set_halign(Gtk::ALIGN_START);
  title_.set_xalign(0);
  title_.set_margin_start(40);
  title_.set_margin_end(40);
  title_.set_margin_top(28);
  title_.set_margin_bottom(4);
  title_.set_name("settings-title");
  Pango::AttrList attrs;
  auto size = Pango::Attribute::create_attr_size_absolute(int(VqType::display.size * PANGO_SCALE));
  auto weight = Pango::Attribute::create_attr_weight(Pango::Weight(VqType::display.weight));
  attrs.insert(size);
  attrs.insert(weight);
  title_.set_attributes(attrs);
  right_.pack_start(title_, false, false);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  stack_.set_vexpand(true);
  stack_.set_hexpand(true);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto* holder = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    holders_.push_back(holder);
    stack_.add(*holder, std::to_string(i));
  }
  right_.pack_start(stack_, true, true);
  row_.pack_start(navHolder_, false, false);
  row_.pack_start(divider_, false, false);
  row_.pack_start(right_, true, true);
  // The remote-mouse guard: while the pointer is in the window and came
  // with a remote user's movement, the row ignores input (no dimming). An
  // incoming session alone blocks nothing: the person at this computer
  // keeps the settings while a peer watches or works elsewhere.
  if (context_.calls) {
    CoreApi* core = &*context_.calls;
    mouseBlock_ = std::make_unique<RemoteBlock>(*core, glib_scheduler(), std::make_shared<Observable<bool>>(false), row_,
                                                /*mask=*/false, [core] { return canBeBlocked(*core); });
    add(*mouseBlock_);
  } else {
    add(row_);
  }
  // Pages are built once each (they keep their state across tab switches);
  // a control that changes what a page shows rebuilds that page.
  const bool hasSafety = context_.calls && std::find(keys_.begin(), keys_.end(), SettingsTabKey::safety) != keys_.end();
  if (hasSafety) securityTab_->readLockAndPassword();
  for (auto key : keys_) rebuildPage(key);

  selectedSub_ = selectedTab_->listen([this](const SettingsTabKey&) {
    buildNav();
    const auto index = models::settingsTabIndex(keys_, selectedTab_->get());
    title_.set_text(tr(models::settingsTabInfo(keys_[index]).label));
    stack_.set_visible_child(*holders_[index]);
  });
  buildNav();
  title_.set_text(tr(models::settingsTabInfo(keys_[first]).label));
  show_all_children();
  stack_.set_visible_child(*holders_[first]);

  if (hasSafety) securityTab_->followPasswordOptions();
}

bool DesktopSettingPage::inputBlocked() const { return mouseBlock_ && mouseBlock_->blocked(); }

DesktopSettingPage::~DesktopSettingPage() {
  *alive_ = false;
  selectedSub_.cancel();
  // Only this page's registrations go: a newer page may have replaced them.
  if (registry_) {
    if (registry_->tryFind<SettingPageController>(kControllerTag) == controller_)
      registry_->remove<SettingPageController>(kControllerTag);
    if (registry_->tryFind<Observable<SettingsTabKey>>(kTabKeyTag) == selectedTab_)
      registry_->remove<Observable<SettingsTabKey>>(kTabKeyTag);
  }
}

void DesktopSettingPage::buildNav() {
  if (nav_) {
    navHolder_.remove(*nav_);
    delete nav_;
    nav_ = nullptr;
  }
  std::vector<VqNavItemData> items;
  for (auto key : keys_) {
    const auto& info = models::settingsTabInfo(key);
    items.push_back({info.icon, info.selectedIcon, tr(info.label)});
  }
  const int selected = static_cast<int>(models::settingsTabIndex(keys_, selectedTab_->get()));
  std::weak_ptr<bool> alive = alive_;
  nav_ = Gtk::make_managed<VqSettingsNav>(tr("Settings"), items, selected, [this, alive](int index) {
    // Deferred: the entry that was tapped goes with the rebuilt column.
    Glib::signal_idle().connect_once([this, alive, index] {
      if (!alive.expired()) select(index);
    });
  });
  navHolder_.pack_start(*nav_, true, true);
  nav_->show();
  restyleTree(*nav_);
}

void DesktopSettingPage::select(int index) {
  if (index < 0 || index >= static_cast<int>(keys_.size())) return;
  showPage(index);
}

void DesktopSettingPage::showPage(int index) {
  if (index < 0 || index >= static_cast<int>(keys_.size())) return;
  stack_.set_visible_child(*holders_[index]);
  selectedTab_->set(keys_[index]);
}

void DesktopSettingPage::rebuildLater(SettingsTabKey key) {
  // After the current event: the control that asked goes with its page.
  std::weak_ptr<bool> alive = alive_;
  Glib::signal_idle().connect_once([this, alive, key] {
    if (!alive.expired()) rebuildPage(key);
  });
}

void DesktopSettingPage::rebuildPage(SettingsTabKey key) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return;
  Gtk::Box* holder = holders_[it - keys_.begin()];
  // A page built again stays where the user had scrolled it to.
  double scrolled = 0;
  for (Gtk::Widget* old : holder->get_children()) {
    if (auto* sw = dynamic_cast<Gtk::ScrolledWindow*>(old)) scrolled = sw->get_vadjustment()->get_value();
    generalTab_->forget(old);
    holder->remove(*old);
    delete old;
  }
  if (Gtk::Widget* page = buildPage(key)) {
    holder->pack_start(*page, true, true);
    page->show_all();
    restyleTree(*page);
    auto* sw = dynamic_cast<Gtk::ScrolledWindow*>(page);
    if (sw && scrolled > 0) {
      // Once the new content is laid out far enough to scroll that far.
      auto adj = sw->get_vadjustment();
      auto conn = std::make_shared<sigc::connection>();
      *conn = adj->signal_changed().connect([adj, conn, scrolled] {
        if (adj->get_upper() - adj->get_page_size() < scrolled) return;
        adj->set_value(scrolled);
        conn->disconnect();
      });
    }
  }
}

Gtk::Widget* DesktopSettingPage::buildPage(SettingsTabKey key) {
  switch (key) {
    case SettingsTabKey::general: return generalTab_->build();
    case SettingsTabKey::about: return buildAboutTab(context_);
    case SettingsTabKey::display: return displayTab_->build();
    case SettingsTabKey::network: return networkTab_->build();
    case SettingsTabKey::safety: return securityTab_->build();
    case SettingsTabKey::account:
      if (context_.account) return accountTab_->build();
      [[fallthrough]];
    default: {
      // The Account tab of a window that holds no account (the main
      // window keeps it): the user is told so rather than shown an empty
      // page.
      Gtk::Box* list = nullptr;
      auto* page = settingsScrollingList(list);
      auto* notice = Gtk::make_managed<VqNotice>(tr(models::settingsTabInfo(key).label),
                                                 tr("These settings are not available in this window."),
                                                 theme::VqTone::neutral);
      notice->set_margin_start(40);
      notice->set_margin_end(40);
      notice->set_margin_top(8);
      list->pack_start(*notice, false, false);
      return page;
    }
  }
}

LoginDialogs& DesktopSettingPage::loginDialogs() {
  if (!login_) {
    login_ = std::make_unique<LoginDialogs>(LoginDeps{context_.account->user, *context_.account->core,
                                                      *context_.dialogs, glib_scheduler(),
                                                      [](const std::string& url) {
                                                        std::string err;
                                                        if (!host::launch_url(url, &err)) debugPrint("open " + url + ": " + err);
                                                      }});
  }
  return *login_;
}

WaylandCard* DesktopSettingPage::waylandCard() { return generalTab_->waylandCard(); }

}  // namespace app::desktop
