#include "pages/desktop_setting_page.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/delayed_tooltip.h"
#include "widgets/login.h"
#include "widgets/window_account.h"
#include "host/services.h"
#include "widgets/security_dialogs.h"
#include "widgets/set_password_dialog.h"
#include "widgets/setting_widgets.h"
#include "models/common/theme_style.h"
#include "widgets/two_factor_dialogs.h"
#include "pages/desktop_home_page.h"
#include "pages/desktop_keyboard_shortcuts_page.h"
#include "widgets/server_settings_dialog.h"
#include "models/server_config.h"
#include "models/api_server_warning.h"
#include "widgets/audio_input.h"
#include "pages/wayland_card.h"
#include "widgets/count_down_button.h"
#include "widgets/toast.h"
#include "widgets/trackpad_speed_widget.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/state_model.h"
#include "models/wayland_card.h"

namespace app::desktop {

using models::InstanceRegistry;
using models::OptionCheckBoxSpec;
using theme::VqType;

namespace {

constexpr const char* kTabKeyTag = "settingPageTabKey";
constexpr const char* kControllerTag = "settingPageController";

// The product's addresses shown on the About tab (settings of the build).
constexpr const char* kWebsiteHost = "norvalis.example";
constexpr const char* kWebsite = "https://norvalis.example";
constexpr const char* kSupportMail = "support@norvalis.example";
constexpr const char* kPrivacyPage = "https://norvalis.example/privacy";

void openUri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    debugPrint("cannot open " + uri + ": " + (error ? error->message : "no handler"));
    if (error) g_error_free(error);
  }
}

// A row of the Other card: the label key, the option, local or device
// option, and when the build shows it.
struct OtherRow {
  const char* label;
  const char* key;
  bool local;
  enum class Shown { always, notIncomingOnly, notOutgoingOnly, accountsEnabled } shown;
  const char* tip;
};

constexpr OtherRow kOtherRows[] = {
    {"Confirm before closing multiple tabs", "enable-confirm-closing-tabs", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"allow-remote-toolbar-docking-any-edge", "allow-multi-edge-toolbar-dock", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Adaptive bitrate", "enable-abr", false, OtherRow::Shown::notOutgoingOnly, nullptr},
    {"Open connection in new tab", "enable-open-new-connections-in-tabs", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Reuse one connection for port forwarding", "enable-port-forward-mux", true, OtherRow::Shown::notIncomingOnly, "port-forward-mux-tip"},
    {"Always use software rendering", "allow-always-software-render", false, OtherRow::Shown::notIncomingOnly, "software_render_tip"},
    {"Use texture rendering", "use-texture-render", true, OtherRow::Shown::notIncomingOnly, "texture_render_tip"},
    {"Enable TCP hole punching", "enable-tcp-punch", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Enable UDP hole punching", "enable-udp-punch", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Enable IPv6 P2P connection", "enable-ipv6-punch", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Enable WebRTC P2P connection", "enable-webrtc", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"Sync clipboard between sessions", "allow-sync-clipboard-between-sessions", true, OtherRow::Shown::notIncomingOnly, "sync-clipboard-between-sessions-tip"},
    {"keep-awake-during-outgoing-sessions-label", "keep-awake-during-outgoing-sessions", true, OtherRow::Shown::notIncomingOnly, nullptr},
    {"note-at-conn-end-tip", "allow-ask-for-note", true, OtherRow::Shown::accountsEnabled, nullptr},
    {"Show monitor switch button on the main toolbar", "allow-monitor-switch-main-toolbar", true, OtherRow::Shown::always, nullptr},
};

// Switching the end-of-session note on needs a signed-in user: without one
// the login dialog opens, and the option is stored only after a sign-in.
Task<void> setNoteOption(std::weak_ptr<bool> alive, CoreApi* calls, models::UserModel* user,
                         LoginDialogs* login, std::string key, bool on) {
  if (on && user && login && !user->isLogin()) {
    auto asked = login->loginDialog();
    const auto r = co_await asked;
    if (alive.expired()) co_return;
    if (!r || *r != std::optional<bool>(true)) co_return;
  }
  auto stored = models::mainSetLocalBoolOption(*calls, key, on);
  (void)co_await stored;
}

bool rowShown(const OtherRow& r, const models::MainBuildFlags& f) {
  switch (r.shown) {
    case OtherRow::Shown::always: return true;
    case OtherRow::Shown::notIncomingOnly: return !f.incomingOnly;
    case OtherRow::Shown::notOutgoingOnly: return !f.outgoingOnly;
    case OtherRow::Shown::accountsEnabled: return !f.disableAccount;
  }
  return true;
}

}  // namespace

const std::vector<SettingsTabKey>& settingsTabKeys(InstanceRegistry& registry) {
  if (auto keys = registry.tryFind<std::vector<SettingsTabKey>>("settingsTabKeys")) return *keys;
  auto flags = registry.tryFind<models::MainBuildFlags>();
  auto core = registry.tryFind<CoreApi>();
  auto keys = models::computeSettingsTabKeys(flags ? *flags : models::MainBuildFlags{}, core.get());
  return *registry.put(std::make_shared<std::vector<SettingsTabKey>>(std::move(keys)), "settingsTabKeys");
}

DesktopSettingPage::DesktopSettingPage(SettingsTabKey initialPage, InstanceRegistry* registry)
    : initialPage_(initialPage), registry_(registry) {
  if (registry_) {
    keys_ = settingsTabKeys(*registry_);
    calls_ = registry_->tryFind<CoreApi>();
    actions_ = registry_->tryFind<SettingsWindowActions>();
    account_ = registry_->tryFind<WindowAccount>();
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
    dialogs_ = shared.get();
  } else {
    ownDialogs_ = std::make_unique<OverlayDialogManager>(*this);
    dialogs_ = ownDialogs_.get();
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
  // The remote-mouse guard: while a remote user's pointer moves in the
  // window, the row ignores input (no dimming).
  if (calls_) {
    CoreApi* core = &*calls_;
    mouseBlock_ = std::make_unique<RemoteBlock>(*core, glib_scheduler(), std::make_shared<Observable<bool>>(false), row_,
                                                /*mask=*/false, [core] { return canBeBlocked(*core); });
    add(*mouseBlock_);
  } else {
    add(row_);
  }
  // The remote-control guard: dimmed and inert while this computer is
  // controlled with video and the settings may be blocked.
  dim_.set_no_show_all(true);
  dim_.set_app_paintable(true);
  dim_.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
    cr->set_source_rgba(0, 0, 0, 0.5);
    cr->paint();
    return true;
  });
  add_overlay(dim_);
  set_overlay_pass_through(dim_, true);

  // Pages are built once each (they keep their state across tab switches);
  // a control that changes what a page shows rebuilds that page.
  const bool hasSafety = calls_ && std::find(keys_.begin(), keys_.end(), SettingsTabKey::safety) != keys_.end();
  if (hasSafety) {
    safetyLocked_ = models::settingsFlag("main_is_installed", calls_->mainIsInstalled());
    passwordInputs_ = readPasswordInputs();
  }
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

  if (calls_) {
    auto state = registry_ ? registry_->tryFind<models::StateGlobal>() : nullptr;
    if (state) videoSub_ = state->videoConnCount().listen([this](const std::int64_t&) { applyControlBlock(); });
    std::weak_ptr<bool> alive = alive_;
    CoreApi* core = &*calls_;
    // The timer's closure goes when the page does, even while a round waits:
    // a round keeps what it uses as parameters in its own frame.
    controlTimer_ = periodic_immediate(glib_scheduler(), Millis(1000), [this, alive, core] {
      return [](DesktopSettingPage* self, std::weak_ptr<bool> alive, CoreApi* core) -> Task<void> {
        const auto blocked = co_await canBeBlocked(*core);
        if (alive.expired()) co_return;
        self->controlBlocked_ = blocked && *blocked;
        self->applyControlBlock();
      }(this, alive, core);
    });
  }
  if (hasSafety) {
    // The Password card follows the options however they change (another
    // window, the connection manager, an administrator).
    std::weak_ptr<bool> alive = alive_;
    passwordTimer_ = periodic_immediate(glib_scheduler(), Millis(500), [this, alive] {
      return [](DesktopSettingPage* self, std::weak_ptr<bool> alive) -> Task<void> {
        const auto read = co_await self->fetchPasswordInputs();
        if (alive.expired() || !read) co_return;
        if (*read == self->passwordInputs_) co_return;
        self->passwordInputs_ = *read;
        self->rebuildPage(SettingsTabKey::safety);
      }(this, alive);
    });
  }
}

void DesktopSettingPage::applyControlBlock() {
  auto state = registry_ ? registry_->tryFind<models::StateGlobal>() : nullptr;
  const bool block = controlBlocked_ && state && state->videoConnCount().get() > 0;
  if (block == dim_.get_visible()) return;
  dim_.set_visible(block);
  row_.set_sensitive(!block);
}

DesktopSettingPage::~DesktopSettingPage() {
  *alive_ = false;
  controlTimer_.cancel();
  passwordTimer_.cancel();
  accountTimer_.cancel();
  videoSub_.cancel();
  idStatusSub_.cancel();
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

Gtk::ScrolledWindow* DesktopSettingPage::scrollingList(Gtk::Box*& list) {
  auto* page = Gtk::make_managed<Gtk::ScrolledWindow>();
  page->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  list->set_margin_bottom(15);
  page->add(*list);
  return page;
}

void DesktopSettingPage::rebuildPage(SettingsTabKey key) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return;
  Gtk::Box* holder = holders_[it - keys_.begin()];
  // A page built again stays where the user had scrolled it to.
  double scrolled = 0;
  for (Gtk::Widget* old : holder->get_children()) {
    if (auto* sw = dynamic_cast<Gtk::ScrolledWindow*>(old)) scrolled = sw->get_vadjustment()->get_value();
    if (old == wayland_) wayland_ = nullptr;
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
    case SettingsTabKey::general: return buildGeneral();
    case SettingsTabKey::about: return buildAbout();
    case SettingsTabKey::display: return buildDisplay();
    case SettingsTabKey::network: return buildNetwork();
    case SettingsTabKey::safety: return buildSafety();
    case SettingsTabKey::account:
      if (account_) return buildAccount();
      [[fallthrough]];
    default: {
      // The Account tab of a window that holds no account (the main
      // window keeps it): the user is told so rather than shown an empty
      // page.
      Gtk::Box* list = nullptr;
      auto* page = scrollingList(list);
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

// ---- Account ------------------------------------------------------------------------------

Gtk::Widget* DesktopSettingPage::buildAccount() {
  accountSubs_.clear();
  auto* page = Gtk::make_managed<VqSettingsPage>();
  auto* card = Gtk::make_managed<VqSettingsCard>(tr("Account"));
  page->add_child(*card);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->set_margin_top(12);
  column->set_margin_bottom(12);
  column->set_margin_start(12);
  column->set_margin_end(12);
  card->add_row(*column);
  auto* buttonHolder = Gtk::make_managed<Gtk::Box>();
  column->pack_start(*buttonHolder, Gtk::PACK_SHRINK);
  auto* userHolder = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  userHolder->set_margin_start(18);
  userHolder->set_margin_top(16);
  column->pack_start(*userHolder, Gtk::PACK_SHRINK);

  models::UserModel& user = account_->user;
  std::weak_ptr<bool> alive = alive_;
  auto rebuildButton = [this, alive, buttonHolder, &user] {
    if (alive.expired()) return;
    for (auto* c : buttonHolder->get_children()) buttonHolder->remove(*c);
    const bool in = user.isLogin();
    VqButton::Options o;
    o.label = in ? tr("Logout") + " (" + user.accountLabelWithHandle() + ")" : tr("Login");
    o.variant = theme::VqButtonVariant::secondary;
    o.onPressed = [this, alive, in] {
      if (alive.expired()) return;
      if (in) {
        logOutConfirmDialog();
        return;
      }
      loginDialogs().loginDialog().detachLogged();
    };
    auto* b = Gtk::make_managed<VqButton>(o);
    b->set_name("account-button");
    if (auto acc = b->get_accessible()) acc->set_name(o.label);
    buttonHolder->pack_start(*b, Gtk::PACK_SHRINK);
    buttonHolder->show_all();
  };
  auto rebuildUser = [alive, userHolder, &user, this] {
    if (alive.expired()) return;
    for (auto* c : userHolder->get_children()) userHolder->remove(*c);
    userHolder->set_visible(user.isLogin());
    if (!user.isLogin()) return;
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->set_name("account-user");
    std::string avatar = user.avatar.get();
    if (!avatar.empty()) {
      if (auto resolved = account_->core->mainResolveAvatarUrl(avatar)) avatar = *resolved;
    }
    AvatarOptions ao;
    ao.allowNetwork = true;
    ao.images = &account_->avatars;
    row->pack_start(*buildAvatarWidget(avatar, 44, std::move(ao), "account-avatar"), Gtk::PACK_SHRINK);
    auto* names = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* display = Gtk::make_managed<Gtk::Label>(user.displayNameOrUserName(), Gtk::ALIGN_START);
    display->set_name("account-display-name");
    display->set_ellipsize(Pango::ELLIPSIZE_END);
    Pango::AttrList attrs;
    auto size = Pango::Attribute::create_attr_size_absolute(16 * PANGO_SCALE);
    auto weight = Pango::Attribute::create_attr_weight(Pango::Weight(600));
    attrs.insert(size);
    attrs.insert(weight);
    display->set_attributes(attrs);
    names->pack_start(*display, Gtk::PACK_SHRINK);
    auto* handle = Gtk::make_managed<Gtk::Label>("@" + user.userName.get(), Gtk::ALIGN_START);
    handle->set_name("account-handle");
    handle->set_selectable(true);
    handle->set_ellipsize(Pango::ELLIPSIZE_END);
    names->pack_start(*handle, Gtk::PACK_SHRINK);
    row->pack_start(*names, Gtk::PACK_EXPAND_WIDGET);
    userHolder->pack_start(*row, Gtk::PACK_SHRINK);
    userHolder->show_all();
  };
  // The API server the account's requests go to, how the core came to that
  // address, and why it cannot be reached: said by the tab's own request, or
  // by the last refresh of the user.
  auto* server = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  server->set_margin_top(16);
  column->pack_start(*server, Gtk::PACK_SHRINK);
  auto address = std::make_shared<std::string>();
  struct Reach {
    std::optional<models::ApiServerFailure> failure;
    std::string asked;  // the address of the last request
    bool asking = false;
    int idle = 0;  // ticks since the last request
  };
  auto reach = std::make_shared<Reach>();
  auto rebuildServer = [alive, server, address, reach, &user, this] {
    if (alive.expired()) return;
    for (auto* c : server->get_children()) server->remove(*c);
    if (address->empty()) return;
    const auto line = [server](const std::string& text, const char* name, bool error) {
      auto* l = Gtk::make_managed<Gtk::Label>(text, Gtk::ALIGN_START);
      l->set_name(name);
      l->set_xalign(0);
      l->set_line_wrap(true);
      l->set_selectable(true);
      // The theme's error colour, legible on the page in light and dark.
      if (error) {
        l->signal_hierarchy_changed().connect(
            [l](Gtk::Widget*) { l->override_color(Gdk::RGBA(theme::cssColor(paletteOf(*l).danger))); });
      }
      if (auto acc = l->get_accessible()) acc->set_name(text);
      server->pack_start(*l, Gtk::PACK_SHRINK);
    };
    line(tr("API Server") + ": " + *address, "account-api-server", false);
    CoreApi& core = *account_->core;
    const std::string api = core.mainGetOptionSync("api-server").value_or("");
    const std::string id = core.mainGetOptionSync("custom-rendezvous-server").value_or("");
    const auto use =
        models::apiServerUse(api, id, models::settingsBuildinOption(core, "allow-https-21114") == "Y");
    if (use.address == *address && !models::apiServerUseText(api, use).empty()) {
      std::string notes;
      for (const auto& n : use.notes) notes += (notes.empty() ? "" : "; ") + n;
      line("(" + (api.empty() ? std::string() : api + ": ") + notes + ")", "account-api-server-notes", false);
    }
    if (reach->failure && reach->asked == *address) {
      line(tr(reach->failure->key), "account-api-server-error", true);
      line(reach->failure->detail, "account-api-server-error-detail", false);
    } else if (const auto kind = user.networkErrorKind;
               !user.networkError.get().empty() &&
               (kind == vexo_common::ErrorKind::Timeout || kind == vexo_common::ErrorKind::ConnectionRefused)) {
      // The refresh of the signed-in user found the server silent or out of
      // reach: said in words, the library's text below.
      const auto said = models::apiServerFailure(*address, kind, user.networkError.get());
      line(tr(said.key), "account-api-server-error", true);
      line(said.detail, "account-api-server-error-detail", false);
    } else if (!user.networkError.get().empty()) {
      line("Cannot reach " + *address + ": " + user.networkError.get(), "account-api-server-error", true);
    }
    server->show_all();
  };
  // The address follows the option however it changes (the command line,
  // another window). A new address is asked at once whether it answers, one
  // that does not again every 5 s, so the reason shows within the request's
  // time-out and goes by itself once the server answers.
  accountTimer_.cancel();
  accountTimer_ = periodic_immediate(glib_scheduler(), Millis(1000), [this, alive, address, reach, rebuildServer] {
    return [](DesktopSettingPage* self, std::weak_ptr<bool> alive, std::shared_ptr<std::string> address,
              std::shared_ptr<Reach> reach, std::function<void()> rebuild) -> Task<void> {
      const auto a = co_await self->account_->core->mainGetApiServer();
      if (alive.expired() || !a) co_return;
      if (*a != *address) {
        *address = *a;
        rebuild();
      }
      ++reach->idle;
      if (reach->asking || address->empty()) co_return;
      if (reach->asked == *address && !(reach->failure && reach->idle >= 5)) co_return;
      reach->asking = true;
      reach->asked = *address;
      reach->idle = 0;
      const auto answer = co_await self->account_->user.queryOidcLoginOptions();
      if (alive.expired()) co_return;
      reach->asking = false;
      if (reach->asked != *address) co_return;  // a newer address is asked next
      std::optional<models::ApiServerFailure> failure;
      // A refusal is an answer: the server is there.
      if (!answer && !answer.is(models::kRefusedByServer))
        failure = models::apiServerFailure(*address, answer.err().kind, answer.error());
      if (failure == reach->failure) co_return;
      reach->failure = failure;
      rebuild();
    }(this, alive, address, reach, rebuildServer);
  });
  accountSubs_.push_back(user.networkError.listen([rebuildServer](const std::string&) { rebuildServer(); }));
  rebuildButton();
  rebuildUser();
  accountSubs_.push_back(user.userName.listen([rebuildButton, rebuildUser](const std::string&) {
    rebuildButton();
    rebuildUser();
  }));
  accountSubs_.push_back(user.displayName.listen([rebuildButton, rebuildUser](const std::string&) {
    rebuildButton();
    rebuildUser();
  }));
  accountSubs_.push_back(user.avatar.listen([rebuildUser](const std::string&) { rebuildUser(); }));
  return page;
}

LoginDialogs& DesktopSettingPage::loginDialogs() {
  if (!login_) {
    login_ = std::make_unique<LoginDialogs>(LoginDeps{account_->user, *account_->core, *dialogs_, glib_scheduler(),
                                                      [](const std::string& url) {
                                                        std::string err;
                                                        if (!host::launch_url(url, &err)) debugPrint("open " + url + ": " + err);
                                                      }});
  }
  return *login_;
}

void DesktopSettingPage::logOutConfirmDialog() {
  OverlayDialogManager* dm = dialogs_;
  auto tag = std::make_shared<std::string>();
  std::weak_ptr<bool> alive = alive_;
  auto close = [dm, tag] { dm->dismissByTag(*tag); };
  auto logout = [dm, tag, alive, this] {
    dm->dismissByTag(*tag);
    if (!alive.expired() && account_) account_->user.logOut().detachLogged();
  };
  *tag = dm->show([close, logout] {
    DialogFrame f;
    f.title = tr("Logout");
    f.icon = "logout";
    auto* text = Gtk::make_managed<Gtk::Label>(tr("logout_tip"));
    text->set_line_wrap(true);
    text->set_xalign(0);
    text->set_max_width_chars(60);
    f.content = text;
    f.maxWidth = 500;
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                 dialogButton("Logout", theme::VqButtonVariant::primary, logout)};
    f.onSubmit = logout;
    f.onCancel = close;
    return f;
  });
}

// ---- General ------------------------------------------------------------------------------

Gtk::Widget* DesktopSettingPage::buildGeneral() {
  auto* page = Gtk::make_managed<VqSettingsPage>();
  std::weak_ptr<bool> alive = alive_;

  const auto flagsPtr = registry_ ? registry_->tryFind<models::MainBuildFlags>() : nullptr;
  const models::MainBuildFlags flags = flagsPtr ? *flagsPtr : models::MainBuildFlags{};
  if (calls_ && !flags.outgoingOnly) {
    if (Gtk::Widget* card = serviceCard()) page->add_child(*card);
  }

  if (actions_) {
    auto* card = Gtk::make_managed<SettingCard>("Theme");
    const auto mode = actions_->themePreference();
    const std::string current = mode == theme::ThemeMode::light ? "light" : mode == theme::ThemeMode::dark ? "dark" : "system";
    const bool fixed = calls_ && models::optionFixed(*calls_, "theme");
    std::function<void(const std::string&)> onChanged;
    if (!fixed) {
      onChanged = [this, alive](const std::string& v) {
        if (alive.expired()) return;
        const auto m = v == "light" ? theme::ThemeMode::light : v == "dark" ? theme::ThemeMode::dark : theme::ThemeMode::system;
        actions_->changeDarkMode(m);
        rebuildLater(SettingsTabKey::general);
      };
    }
    auto* segmented = Gtk::make_managed<VqSegmented>(
        std::vector<VqSegmented::Item>{{"light", tr("Light"), "light_mode"},
                                       {"dark", tr("Dark"), "dark_mode"},
                                       {"system", tr("Follow System"), "brightness_auto"}},
        current, std::move(onChanged));
    segmented->set_halign(Gtk::ALIGN_START);
    card->add(*segmented);
    page->add_child(*card);
  }

  if (calls_) {
    page->add_child(*languageCard());
    if (models::settingsFlag("mainHasHwcodec", calls_->mainHasHwcodec()) ||
        models::settingsFlag("mainHasVram", calls_->mainHasVram())) {
      auto* card = Gtk::make_managed<SettingCard>("Hardware Codec");
      OptionCheckBoxSpec spec;
      spec.key = "enable-hwcodec";
      // Switching on makes the core check again which codecs are usable.
      spec.update = [this, alive](bool on) {
        if (on && !alive.expired()) calls_->mainCheckHwcodec().detachLogged();
      };
      card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(*calls_, "Enable hardware codec", std::move(spec)));
      page->add_child(*card);
    }
    if (!flags.outgoingOnly) {
      if (Gtk::Widget* audio = audioInputCard()) page->add_child(*audio);
    }
    page->add_child(*recordingCard(flags));
  }

  if (registry_) {
    if (auto core = registry_->tryFind<CoreApi>()) {
      auto* card = Gtk::make_managed<WaylandCard>(*core, *dialogs_);
      card->set_margin_start(40);
      card->set_margin_end(40);
      card->set_margin_bottom(24);
      wayland_ = card;
      page->add_child(*card);
    }
  }

  if (calls_) {
    const models::MainBuildFlags& f = flags;
    auto* card = Gtk::make_managed<SettingCard>("Other");
    for (const auto& r : kOtherRows) {
      if (!rowShown(r, f)) continue;
      OptionCheckBoxSpec spec;
      spec.key = r.key;
      spec.isServer = !r.local;
      const std::string key = r.key;
      if (key == "enable-webrtc" || key == "allow-monitor-switch-main-toolbar") {
        spec.update = [this, alive, key](bool on) {
          if (alive.expired()) return;
          auto rebuild = [this] { rebuildLater(SettingsTabKey::general); };
          if (key == "allow-monitor-switch-main-toolbar") {
            auto reload = [this, alive, rebuild](const Result<void>&) {
              if (alive.expired()) return;
              rebuild();
              if (actions_) actions_->reloadAllWindows();
            };
            if (!on) {
              models::mainSetLocalBoolOption(*calls_, "allow-monitor-switch-min-toolbar", false).then(reload);
            } else {
              reload(vexo_common::Ok());
            }
          } else {
            rebuild();
          }
        };
      }
      if (key == "use-texture-render") {
        // Read through its own call and stored as "Y" or "N" whatever the build.
        spec.optGetter = [this] {
          return models::settingsFlag("mainGetUseTextureRender", calls_->mainGetUseTextureRender());
        };
        spec.optSetter = [this](std::string k, bool v) { return calls_->mainSetLocalOption(k, v ? "Y" : "N"); };
      }
      if (key == "allow-ask-for-note" && account_) {
        spec.optSetter = [this, alive](std::string k, bool v) {
          return setNoteOption(alive, calls_.get(), &account_->user, &loginDialogs(), std::move(k), v);
        };
      }
      if (key == "allow-multi-edge-toolbar-dock") {
        spec.update = [this, alive](bool) {
          if (!alive.expired() && actions_) actions_->reloadAllWindows();
        };
      }
      auto* box = Gtk::make_managed<OptionCheckBox>(*calls_, r.label, std::move(spec));
      if (r.tip) box->set_tooltip_text(tr(r.tip));
      card->addFullBleed(*box);
      if (key == "enable-abr") card->addFullBleed(*wallpaperRow());

      if (key == "enable-webrtc" && mainGetLocalBoolOptionSync(*calls_, "enable-webrtc")) {
        card->add(*relayDelayRow());
      }
      if (key == "allow-monitor-switch-main-toolbar" &&
          mainGetLocalBoolOptionSync(*calls_, "allow-monitor-switch-main-toolbar")) {
        OptionCheckBoxSpec min;
        min.key = "allow-monitor-switch-min-toolbar";
        min.isServer = false;
        min.update = [this, alive](bool) {
          if (!alive.expired() && actions_) actions_->reloadAllWindows();
        };
        auto* minBox = Gtk::make_managed<OptionCheckBox>(*calls_, "Show on the minimized toolbar", std::move(min));
        minBox->set_margin_start(30);
        card->addFullBleed(*minBox);
      }
    }
    page->add_child(*card);
  }
  if (calls_ && !flags.incomingOnly) addKeyboardShortcutsCard(*page, *this, calls_);
  return page;
}

Gtk::Widget* DesktopSettingPage::serviceCard() {
  auto stopped = registry_ ? registry_->tryFind<Observable<bool>>("stop-service") : nullptr;
  if (!stopped) {
    stopped = std::make_shared<Observable<bool>>(mainGetBoolOptionSync(*calls_, "stop-service"));
  }
  const bool hideWhileRunning = models::settingsBuildinOption(*calls_, "hide-stop-service") == "Y";
  auto* card = Gtk::make_managed<SettingCard>("Service");
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->add(*slot);
  std::weak_ptr<bool> alive = alive_;
  // Rebuilt whenever the flag or the button's own busy state changes.
  auto busy = std::make_shared<bool>(false);
  auto draw = std::make_shared<std::function<void()>>();
  *draw = [this, alive, slot, card, stopped, busy, hideWhileRunning, weakDraw = std::weak_ptr<std::function<void()>>(draw)] {
    if (alive.expired()) return;
    for (Gtk::Widget* old : slot->get_children()) {
      slot->remove(*old);
      delete old;
    }
    card->set_visible(!(hideWhileRunning && !stopped->get()));
    const bool isStopped = stopped->get();
    std::function<void()> press;
    if (!*busy) {
      press = [this, alive, stopped, busy, weakDraw] {
        *busy = true;
        // Redrawn after the press: the button that is being pressed goes.
        Glib::signal_idle().connect_once([alive, weakDraw] {
          if (auto d = weakDraw.lock(); d && !alive.expired()) (*d)();
        });
        const bool start = stopped->get();
        mainSetBoolOption(*calls_, "stop-service", !start).then([this, alive, busy, weakDraw](const Result<void>&) {
          if (alive.expired()) return;
          Glib::signal_timeout().connect_once(
              [alive, busy, weakDraw] {
                if (alive.expired()) return;
                *busy = false;
                if (auto d = weakDraw.lock()) (*d)();
              },
              1000);
        });
      };
    }
    Gtk::Widget* button = settingButton(isStopped ? "Start" : "Stop", std::move(press));
    slot->pack_start(*button, false, false);
    button->show_all();
    restyleTree(*button);
  };
  serviceDraw_ = draw;
  serviceSub_ = stopped->listen([draw](const bool&) { (*draw)(); });
  (*draw)();
  card->set_no_show_all(true);
  return card;
}

Gtk::Widget* DesktopSettingPage::recordingCard(const models::MainBuildFlags& flags) {
  auto* card = Gtk::make_managed<SettingCard>("Recording");
  if (!flags.outgoingOnly) {
    OptionCheckBoxSpec incoming;
    incoming.key = "allow-auto-record-incoming";
    card->addFullBleed(
        *Gtk::make_managed<OptionCheckBox>(*calls_, "Automatically record incoming sessions", std::move(incoming)));
  }
  if (!flags.incomingOnly) {
    OptionCheckBoxSpec outgoing;
    outgoing.key = "allow-auto-record-outgoing";
    outgoing.isServer = false;
    card->addFullBleed(
        *Gtk::make_managed<OptionCheckBox>(*calls_, "Automatically record outgoing sessions", std::move(outgoing)));
  }
  const auto dir = calls_->mainVideoSaveDirectory(false);
  const std::string path = dir ? *dir : std::string();
  std::error_code ec;
  const bool exists = !path.empty() && std::filesystem::is_directory(path, ec);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  row->set_margin_start(15);
  row->pack_start(*Gtk::make_managed<Gtk::Label>(tr("Directory") + ":"), false, false);
  Gtk::Widget* shown = nullptr;
  if (exists) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    auto* link = Gtk::make_managed<Gtk::LinkButton>(uri, path);
    g_free(uri);
    g_object_unref(file);
    // Opened with the desktop's handler for the folder's address.
    link->signal_activate_link().connect(
        [link] {
          openUri(link->get_uri());
          return true;
        },
        false);
    shown = link;
  } else {
    auto* label = Gtk::make_managed<Gtk::Label>(path);
    label->set_line_wrap(true);
    label->set_xalign(0);
    shown = label;
  }
  shown->set_margin_start(10);
  row->pack_start(*shown, true, true);
  std::function<void()> change;
  if (!models::optionFixed(*calls_, "video-save-directory")) {
    std::weak_ptr<bool> alive = alive_;
    change = [this, alive, path, exists] {
      auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
      auto chooser = Gtk::FileChooserNative::create(tr("Directory"), *top, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
      if (exists) chooser->set_current_folder(path);
      chooser->signal_response().connect([this, alive, chooser](int response) {
        if (alive.expired() || response != Gtk::RESPONSE_ACCEPT) return;
        const std::string picked = chooser->get_filename();
        if (picked.empty()) return;
        calls_->mainSetLocalOption("video-save-directory", picked).then([this, alive](const Result<void>&) {
          if (!alive.expired()) rebuildLater(SettingsTabKey::general);
        });
      });
      chooser->show();
      // Kept until it answers.
      recordingChooser_ = chooser;
    };
  }
  auto* button = settingButton("Change", std::move(change), true);
  button->set_margin_start(5);
  row->pack_start(*button, false, false);
  card->add(*row);
  return card;
}

Gtk::Widget* DesktopSettingPage::audioInputCard() {
  auto calls = registry_ ? registry_->tryFind<CoreApi>() : nullptr;
  if (!calls) return nullptr;
  std::weak_ptr<bool> alive = alive_;
  // The card shows only with at least one device (the view shows nothing
  // else); a stored device that is gone leaves the first one selected,
  // storing nothing.
  auto builder = [this, alive](const std::vector<std::string>& devices, const std::string& current,
                               std::function<void(const std::string&)> setDevice) -> Gtk::Widget* {
    auto* card = Gtk::make_managed<SettingCard>("Audio Input Device");
    auto* combo = Gtk::make_managed<Gtk::ComboBoxText>();
    for (const auto& d : devices) combo->append(d.empty() ? std::string(" ") : d, d);
    if (!combo->set_active_id(current.empty() ? std::string(" ") : current)) combo->set_active(0);
    combo->set_margin_start(15);
    combo->set_halign(Gtk::ALIGN_START);
    combo->set_name("audio-input-device");
    if (auto acc = combo->get_accessible()) acc->set_name(tr("Audio Input Device"));
    combo->signal_changed().connect([this, alive, combo, setDevice] {
      std::string device = combo->get_active_id();
      if (device == " ") device.clear();
      setDevice(device);
      if (!alive.expired()) rebuildLater(SettingsTabKey::general);
    });
    card->add(*combo);
    return card;
  };
  // The calls live in the window's registry, which outlives its pages.
  return Gtk::make_managed<AudioInputView>(*calls, [](const std::string& k) { return tr(k); }, std::move(builder),
                                           false, false);
}

Gtk::Widget* DesktopSettingPage::wallpaperRow() {
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  std::weak_ptr<bool> alive = alive_;
  calls_->mainSupportRemoveWallpaper().then([this, alive, slot](const Result<bool>& supported) {
    if (alive.expired()) return;
    if (!supported) return debugPrint("wallpaper removal unknown: " + supported.error());
    if (!*supported) return;
    OptionCheckBoxSpec spec;
    spec.key = "allow-remove-wallpaper";
    spec.isServer = true;
    spec.update = [this, alive](bool) {
      if (!alive.expired()) rebuildLater(SettingsTabKey::general);
    };
    auto* box = Gtk::make_managed<OptionCheckBox>(*calls_, "Remove wallpaper during incoming sessions", std::move(spec));
    slot->pack_start(*box, true, true);
    if (mainGetBoolOptionSync(*calls_, "allow-remove-wallpaper")) {
      // The core takes the wallpaper away for five seconds, then puts it back.
      auto* test = Gtk::make_managed<CountDownButton>(
          tr("Test"),
          [this, alive] {
            if (!alive.expired()) calls_->mainTestWallpaper(5).detachLogged();
          },
          glib_scheduler());
      test->set_name("wallpaper-test");
      test->set_valign(Gtk::ALIGN_CENTER);
      slot->pack_start(*test, false, false);
    }
    slot->show_all();
  });
  return slot;
}

Gtk::Widget* DesktopSettingPage::languageCard() {
  auto* card = Gtk::make_managed<SettingCard>("Language");
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->add(*slot);
  std::weak_ptr<bool> alive = alive_;
  const Result<bool> custom = calls_->isCustomClient();
  const bool customClient = custom && *custom;
  const bool fixed = models::optionFixed(*calls_, "lang");
  calls_->mainGetLangs().then([this, alive, slot, customClient, fixed](const Result<std::string>& json) {
    if (alive.expired()) return;
    if (!json) return debugPrint("languages unavailable: " + json.error());
    auto entries = models::langEntries(*json, customClient, tr("Default"));
    if (!entries) return debugPrint(entries.error());
    const auto stored = calls_->mainGetLocalOption("lang");
    const std::string current = models::currentLangKey(*entries, stored ? *stored : "");
    auto* combo = Gtk::make_managed<Gtk::ComboBoxText>();
    for (const auto& e : *entries) combo->append(e.key.empty() ? std::string(" ") : e.key, e.name);
    combo->set_active_id(current.empty() ? std::string(" ") : current);
    combo->set_margin_start(15);
    combo->set_halign(Gtk::ALIGN_START);
    combo->set_sensitive(!fixed);
    if (auto acc = combo->get_accessible()) acc->set_name(tr("Language"));
    combo->signal_changed().connect([this, alive, combo] {
      std::string key = combo->get_active_id();
      if (key == " ") key.clear();
      calls_->mainSetLocalOption("lang", key).then([this, alive, key](const Result<void>&) {
        if (alive.expired()) return;
        // Reloading the windows destroys this page: what comes after it is
        // held here, not read from the page.
        const auto calls = calls_;
        const auto actions = actions_;
        if (actions) actions->reloadAllWindows();
        calls->mainChangeLanguage(key).detachLogged();
      });
    });
    slot->pack_start(*combo, false, false);
    combo->show();
  });
  return card;
}

Gtk::Widget* DesktopSettingPage::relayDelayRow() {
  const bool fixed = models::optionFixed(*calls_, "relay-fallback-delay");
  const auto stored = calls_->mainGetLocalOption("relay-fallback-delay");
  auto state = std::make_shared<RelayDelayState>();
  state->saved = stored ? *stored : "";
  state->edited = state->saved;

  auto* child = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* field = Gtk::make_managed<Gtk::Entry>();
  field->set_name(kRelayDelayFieldName);
  field->set_width_chars(6);
  field->set_size_request(80, -1);
  field->set_text(state->saved);
  field->set_placeholder_text("2.5");
  field->set_sensitive(!fixed);
  if (auto acc = field->get_accessible()) acc->set_name(tr("Relay fallback delay in seconds"));
  child->pack_start(*field, false, false);

  std::weak_ptr<bool> alive = alive_;
  auto* apply = Gtk::make_managed<VqButton>(VqButton::Options{tr("Apply"), {}, {}, {}, {},
                                                               theme::VqButtonVariant::primary,
                                                               theme::VqButtonSize::sm, false});
  apply->set_no_show_all(true);
  child->pack_start(*apply, false, false);

  // The state holds its apply action, which refreshes: both keep only a
  // weak link back, or they would keep each other alive after the row went.
  std::weak_ptr<RelayDelayState> weakState = state;
  const auto refresh = [this, weakState, apply, fixed] {
    auto state = weakState.lock();
    if (!state) return;
    const auto a = models::relayDelayApply(state->edited, state->saved,
                                           mainGetLocalBoolOptionSync(*calls_, "enable-webrtc"), fixed);
    apply->set_visible(a.shown);
    apply->set_sensitive(a.active);
    if (a.active) {
      apply->setActions([state] {
        if (state->onApply) state->onApply();
      });
    } else {
      apply->setActions(nullptr);
    }
  };
  state->onApply = [this, alive, weakState, field, refresh] {
    const std::string text = models::trimmed(std::string(field->get_text()));
    calls_->mainSetLocalOption("relay-fallback-delay", text).then([alive, weakState, field, refresh, text](const Result<void>&) {
      auto state = weakState.lock();
      if (alive.expired() || !state) return;
      if (field->get_text() != text) field->set_text(text);
      state->edited = state->saved = text;
      refresh();
    });
  };
  // Only text the field accepts as a whole can stand in it.
  field->signal_insert_text().connect(
      [field](const Glib::ustring& text, int* position) {
        std::string next = field->get_text();
        const auto byte = g_utf8_offset_to_pointer(next.c_str(), *position) - next.c_str();
        next.insert(static_cast<std::size_t>(byte), text);
        if (!models::relayDelayFieldAccepts(next)) field->signal_insert_text().emission_stop();
      },
      false);
  field->signal_changed().connect([state, field, refresh] {
    state->edited = field->get_text();
    refresh();
  });
  refresh();
  auto* row = subLabeledWidget("Relay fallback delay in seconds", *child, !fixed);
  row->set_tooltip_text(tr("relay-fallback-delay-tip"));
  return row;
}

// ---- Network ------------------------------------------------------------------------------

Gtk::Widget* DesktopSettingPage::networkRow(const std::string& icon, const std::string& titleKey,
                                            const std::string& helpKey, Gtk::Widget* trailing,
                                            std::function<void()> onTap) {
  auto* tile = Gtk::make_managed<VqInteractive>(VqInteractive::Options{onTap, {}, 10, bool(onTap), tr(titleKey)});
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->set_margin_start(16);
  row->set_margin_end(16);
  row->set_margin_top(8);
  row->set_margin_bottom(8);
  // The row is built before the page joins the window: its texts take the
  // window's palette once there (a dark look's text colour, not the light
  // one's, which its surface hides).
  const auto colourOnceShown = [](VqLabel& l, theme::Color theme::VqPalette::*member) {
    l.signal_hierarchy_changed().connect([&l, member](Gtk::Widget*) { l.setColor(paletteOf(l).*member); });
  };
  auto* glyph = Gtk::make_managed<VqIcon>(icon, 20, paletteOf(*this).accentText);
  colourOnceShown(*glyph, &theme::VqPalette::accentText);
  row->pack_start(*glyph, false, false);
  auto* title = Gtk::make_managed<VqLabel>(tr(titleKey), VqType::body.withSize(15), paletteOf(*this).text);
  colourOnceShown(*title, &theme::VqPalette::text);
  title->set_xalign(0);
  row->pack_start(*title, false, false);
  if (!helpKey.empty()) {
    auto* help = Gtk::make_managed<VqIcon>("help_outline", 14, paletteOf(*this).textMuted);
    colourOnceShown(*help, &theme::VqPalette::textMuted);
    help->set_tooltip_text(helpKey);
    title->set_tooltip_text(helpKey);
    row->pack_start(*help, false, false);
  }
  row->pack_start(*Gtk::make_managed<Gtk::Box>(), true, true);
  if (trailing) {
    // A control at the row's end is said by the row's title.
    if (auto acc = trailing->get_accessible()) acc->set_name(tr(titleKey));
    row->pack_start(*trailing, false, false);
  }
  tile->add(*row);
  return tile;
}

Gtk::Widget* DesktopSettingPage::buildNetwork() {
  Gtk::Box* list = nullptr;
  auto* page = scrollingList(list);
  if (!calls_) return page;
  if (!networkLockRead_) {
    networkLocked_ = models::settingsFlag("main_is_installed", calls_->mainIsInstalled());
    networkLockRead_ = true;
  }
  const bool locked = networkLocked_;
  if (locked) {
    std::weak_ptr<bool> alive = alive_;
    list->pack_start(*lockBanner("Unlock Network Settings", [this, alive] {
      if (alive.expired()) return;
      networkLocked_ = false;
      rebuildLater(SettingsTabKey::network);
    }), false, false);
  }
  const auto hidden = [this](const char* key) { return models::settingsBuildinOption(*calls_, key) == "Y"; };
  const auto rows = models::networkRows(hidden("hide-server-settings"), hidden("hide-proxy-settings"),
                                        hidden("hide-websocket-settings"));
  if (rows.empty()) return page;
  auto* card = Gtk::make_managed<SettingCard>("Network");
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->set_sensitive(!locked);
  card->add(*body);
  std::weak_ptr<bool> alive = alive_;
  const auto divider = [](Gtk::Box& box) {
    auto* d = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    d->set_margin_start(16);
    d->set_margin_end(16);
    box.pack_start(*d, false, false);
  };
  const auto rebuild = [this] { rebuildLater(SettingsTabKey::network); };
  // A switch on a device option; inert while locked or fixed.
  const auto optionSwitch = [this, locked, rebuild](const std::string& key, std::function<void(bool)> store) {
    std::function<void(bool)> changed;
    if (!locked && !models::optionFixed(*calls_, key)) {
      changed = [store, rebuild](bool v) {
        store(v);
        rebuild();
      };
    }
    // Named by its row (networkRow).
    return Gtk::make_managed<VqSwitch>(mainGetBoolOptionSync(*calls_, key), changed);
  };
  for (auto r : rows) {
    switch (r) {
      case models::NetworkRow::divider: divider(*body); break;
      case models::NetworkRow::server:
        body->pack_start(*networkRow("dns", "ID/Relay Server", "", nullptr, [this, alive, rebuild] {
          if (!alive.expired()) showServerSettings(rebuild);
        }), false, false);
        break;
      case models::NetworkRow::proxy:
        body->pack_start(*networkRow("network_wifi", "Socks5/Http(s) Proxy", "", nullptr, [this, alive] {
          if (!alive.expired()) changeSocks5Proxy();
        }), false, false);
        break;
      case models::NetworkRow::websocket: {
        auto* sw = optionSwitch("allow-websocket", [this](bool v) {
          mainSetBoolOption(*calls_, "allow-websocket", v).detachLogged();
        });
        body->pack_start(*networkRow("public", "Use WebSocket",
                                     tr("websocket_tip") + "\n\n" + tr("server-oss-not-support-tip"), sw, {}),
                         false, false);
        break;
      }
    }
  }
  // The private-server rows, once the core says which server is in use.
  auto* privateRows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->pack_start(*privateRows, false, false);
  const bool outgoingOnly = [&] {
    auto f = registry_ ? registry_->tryFind<models::MainBuildFlags>() : nullptr;
    return f && f->outgoingOnly;
  }();
  calls_->mainIsUsingPublicServer().then([this, alive, privateRows, optionSwitch, divider, outgoingOnly](
                                             const Result<bool>& isPublic) {
    if (alive.expired()) return;
    if (!isPublic) return debugPrint("public server check failed: " + isPublic.error());
    if (*isPublic) return;
    divider(*privateRows);
    auto* tls = optionSwitch("allow-insecure-tls-fallback", [this](bool v) {
      mainSetBoolOption(*calls_, "allow-insecure-tls-fallback", v).detachLogged();
    });
    privateRows->pack_start(*networkRow("no_encryption", "Allow insecure TLS fallback",
                                        tr("allow-insecure-tls-fallback-tip"), tls, {}),
                            false, false);
    if (!outgoingOnly) {
      divider(*privateRows);
      auto* udp = optionSwitch("disable-udp", [this](bool v) {
        calls_->mainSetOption("disable-udp", v ? "Y" : "N").detachLogged();
      });
      udp->setValue(calls_->mainGetOptionSync("disable-udp").value_or("") == "Y");
      privateRows->pack_start(*networkRow("network_wifi", "Disable UDP",
                                          tr("disable-udp-tip") + "\n\n" + tr("server-oss-not-support-tip"), udp, {}),
                              false, false);
    }
    privateRows->show_all();
    restyleTree(*privateRows);
  });
  list->pack_start(*card, false, false);
  return page;
}

void DesktopSettingPage::showServerSettings(std::function<void()> onSaved) {
  auto core = registry_ ? registry_->tryFind<CoreApi>() : nullptr;
  if (!core) return debugPrint("the server dialog has no core");
  std::weak_ptr<bool> alive = alive_;
  calls_->mainGetOptions().then([this, alive, core, onSaved](const Result<std::string>& text) {
    if (alive.expired()) return;
    nlohmann::json options = nlohmann::json::object();
    if (text) {
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        options = std::move(parsed);
      } else {
        debugPrint("Invalid server config: not a JSON object");
      }
    } else {
      debugPrint("Invalid server config: " + text.error());
    }
    const auto get = [&](const char* key) {
      auto it = options.find(key);
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    models::ServerConfig config(get("custom-rendezvous-server"), get("relay-server"), get("api-server"), get("key"));
    // The window's user, who is signed out when the dialog changes the API server.
    std::shared_ptr<models::UserModel> user;
    if (account_) user = std::shared_ptr<models::UserModel>(account_, &account_->user);
    showServerSettingsWithValue(config, *dialogs_, *core, user, onSaved);
  });
}

void DesktopSettingPage::changeSocks5Proxy() {
  std::weak_ptr<bool> alive = alive_;
  calls_->mainGetSocks().then([this, alive](const Result<std::vector<std::string>>& stored) {
    if (alive.expired()) return;
    std::vector<std::string> values = stored && stored->size() == 3 ? *stored : std::vector<std::string>(3);
    const bool fixed = models::optionFixed(*calls_, "proxy-url");
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(8);
    grid->set_column_spacing(10);
    grid->set_size_request(500, -1);
    std::array<Gtk::Entry*, 3> fields{};
    const char* labels[] = {"Server", "Username", "Password"};
    auto* error = Gtk::make_managed<Gtk::Label>();
    error->set_xalign(0);
    error->set_no_show_all(true);
    for (int i = 0; i < 3; ++i) {
      auto* label = Gtk::make_managed<Gtk::Label>(tr(labels[i]) + (i == 0 ? "" : ":"));
      label->set_xalign(1);
      label->set_size_request(140, -1);
      if (i == 0) label->set_tooltip_text(tr("default_proxy_tip"));
      fields[i] = Gtk::make_managed<Gtk::Entry>();
      fields[i]->set_text(values[i]);
      fields[i]->set_hexpand(true);
      fields[i]->set_sensitive(!fixed);
      fields[i]->set_name(std::string("proxy-") + labels[i]);
      if (auto acc = fields[i]->get_accessible()) acc->set_name(tr(labels[i]));
      grid->attach(*label, 0, i * 2, 1, 1);
      grid->attach(*fields[i], 1, i * 2, 1, 1);
    }
    grid->attach(*error, 1, 1, 1, 1);
    fields[2]->set_visibility(false);
    fields[2]->set_max_length(128);
    fields[2]->set_icon_from_icon_name("view-reveal-symbolic", Gtk::ENTRY_ICON_SECONDARY);
    fields[2]->signal_icon_press().connect([field = fields[2]](Gtk::EntryIconPosition, const GdkEventButton*) {
      field->set_visibility(!field->get_visibility());
    });
    auto* busy = Gtk::make_managed<Gtk::ProgressBar>();
    busy->set_no_show_all(true);
    busy->set_margin_top(8);
    grid->attach(*busy, 1, 6, 1, 1);

    auto tag = std::make_shared<std::string>();
    OverlayDialogManager* dm = dialogs_;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto submit = [this, alive, fields, error, busy, close] {
      if (alive.expired()) return;
      error->hide();
      busy->show();
      busy->pulse();
      const std::string server = models::trimmed(std::string(fields[0]->get_text()));
      const std::string user = models::trimmed(std::string(fields[1]->get_text()));
      const std::string password = models::trimmed(std::string(fields[2]->get_text()));
      auto store = [this, alive, server, user, password, close] {
        calls_->mainSetSocks(server, user, password).then([alive, close](const Result<void>&) {
          if (!alive.expired()) close();
        });
      };
      if (server.empty()) return store();
      calls_->mainTestIfValidServer(models::proxyServerToCheck(server), false)
          .then([alive, error, busy, store](const Result<std::string>& answer) {
            if (alive.expired()) return;
            const std::string reason = answer ? *answer : answer.error();
            if (reason.empty()) return store();
            busy->hide();
            error->set_text(tr(reason));
            error->show();
          });
    };
    *tag = dialogs_->show([grid, fixed, close, submit] {
      DialogFrame f;
      f.title = "Socks5/Http(s) Proxy";
      f.content = grid;
      f.minWidth = 500;
      f.maxWidth = 700;
      f.actions.push_back(dialogButton("Cancel", theme::VqButtonVariant::secondary, close));
      if (!fixed) {
        f.actions.push_back(dialogButton("OK", theme::VqButtonVariant::primary, submit));
        f.onSubmit = submit;
      }
      f.onCancel = close;
      return f;
    });
    fields[0]->grab_focus();
  });
}

// ---- Display ------------------------------------------------------------------------------

namespace {

// A radio choice of a group: (value, label key).
using Choice = std::pair<std::string, std::string>;

}  // namespace

Gtk::Widget* DesktopSettingPage::radioGroup(const std::vector<std::pair<std::string, std::string>>& choices,
                                            const std::string& current, bool enabled,
                                            std::function<void(const std::string&)> onPick) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  Gtk::RadioButton::Group group;
  for (const auto& [value, label] : choices) {
    auto* radio = Gtk::make_managed<Gtk::RadioButton>(group, tr(label));
    radio->set_margin_start(10);
    radio->set_active(value == current);
    radio->set_sensitive(enabled);
    const std::string v = value;
    radio->signal_toggled().connect([radio, v, onPick] {
      if (radio->get_active() && onPick) onPick(v);
    });
    box->pack_start(*radio, false, false);
  }
  return box;
}

void DesktopSettingPage::storeUserDefault(const std::string& key, const std::string& value, bool rebuild) {
  std::weak_ptr<bool> alive = alive_;
  calls_->mainSetUserDefaultOption(key, value).then([this, alive, key, rebuild](const Result<void>& done) {
    if (alive.expired()) return;
    if (!done) debugPrint("default " + key + " not stored: " + done.error());
    if (rebuild) rebuildLater(SettingsTabKey::display);
  });
}

Gtk::Widget* DesktopSettingPage::buildDisplay() {
  Gtk::Box* list = nullptr;
  auto* page = scrollingList(list);
  if (!calls_) return page;
  const auto value = [this](const std::string& key) {
    const auto v = calls_->mainGetUserDefaultOption(key);
    return v ? *v : std::string();
  };
  const auto group = [&](const char* title, const std::string& key, const std::vector<Choice>& choices,
                         std::function<void(Gtk::Box&)> extra = {}) {
    auto* card = Gtk::make_managed<SettingCard>(title);
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    rows->pack_start(*radioGroup(choices, value(key), !models::optionFixed(*calls_, key),
                                 [this, key](const std::string& v) { storeUserDefault(key, v, true); }),
                     false, false);
    if (extra) extra(*rows);
    card->add(*rows);
    list->pack_start(*card, false, false);
  };

  group("Default View Style", "view_style", {{"original", "Scale original"}, {"adaptive", "Scale adaptive"}});
  group("Default Scroll Style", "scroll_style",
        {{"scrollauto", "ScrollAuto"}, {"scrollbar", "Scrollbar"}, {"scrolledge", "ScrollEdge"}}, [&](Gtk::Box& rows) {
          if (value("scroll_style") != "scrolledge") return;
          const double thickness = models::numberOr(value("edge-scroll-edge-thickness"), 100);
          auto* scale = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
          scale->get_accessible()->set_name(tr("ScrollEdge"));
          scale->set_range(20, 150);
          scale->set_increments(1, 10);
          scale->set_digits(0);
          scale->set_value(std::clamp(thickness, 20.0, 150.0));
          scale->set_sensitive(!models::optionFixed(*calls_, "edge-scroll-edge-thickness"));
          scale->signal_format_value().connect([](double v) { return Glib::ustring::format(int(std::lround(v))) + "px"; },
                                               false);
          scale->signal_value_changed().connect([this, scale] {
            storeUserDefault("edge-scroll-edge-thickness", std::to_string(std::lround(scale->get_value())), false);
          });
          scale->set_margin_start(30);
          rows.pack_start(*scale, false, false);
        });
  group("Default Image Quality", "image_quality",
        {{"best", "Good image quality"}, {"balanced", "Balanced"}, {"low", "Optimize reaction time"}, {"custom", "Custom"}},
        [&](Gtk::Box& rows) {
          if (value("image_quality") == "custom") rows.pack_start(*customQualityBlock(), false, false);
        });
  std::vector<Choice> codecs;
  const auto hw = calls_->mainSupportedHwdecodings();
  for (const auto& c : models::codecChoices(hw ? *hw : "")) {
    std::string label = c == "auto" ? "Auto" : c;
    for (auto& ch : label) ch = c == "auto" ? ch : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    codecs.emplace_back(c, label);
  }
  group("Default Codec", "codec-preference", codecs);

  // Trackpad speed: stored one second after the last change.
  {
    auto* card = Gtk::make_managed<SettingCard>("Default trackpad speed");
    const double stored = models::numberOr(value("trackpad-speed"), 100);
    trackpadSpeed_ = stored == std::floor(stored) ? static_cast<int>(stored) : 100;
    models::TrackpadSpeedControl::Callbacks cb;
    cb.onDebouncer = [this](int v) { storeUserDefault("trackpad-speed", std::to_string(v), false); };
    auto* speed = Gtk::make_managed<TrackpadSpeedWidget>(trackpadSpeed_, std::move(cb), glib_scheduler());
    speed->setAccessibleName(tr("Default trackpad speed"));
    card->add(*speed);
    list->pack_start(*card, false, false);
  }

  // Other default options: check boxes.
  {
    auto* card = Gtk::make_managed<SettingCard>("Other Default Options");
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    const Result<bool> custom = calls_->isCustomClient();
    const bool customClient = custom && *custom;
    std::weak_ptr<bool> alive = alive_;
    for (const auto& d : models::otherDefaultSettings()) {
      const std::string key = d.key;
      const bool local = key == "allow-terminal-clipboard-write";
      const bool readOnly = models::optionFixed(*calls_, key) ||
                            (local && models::settingsFlag("is_disable_settings", calls_->isDisableSettings()));
      std::string stored;
      if (local) {
        const auto v = calls_->mainGetLocalOption(key);
        stored = v ? *v : "";
      } else {
        stored = value(key);
      }
      auto* box = Gtk::make_managed<Gtk::CheckButton>(tr(d.label));
      box->set_active(stored == "Y");
      box->set_sensitive(!readOnly);
      box->set_margin_start(10);
      box->signal_toggled().connect([this, alive, box, key, local, customClient] {
        const std::string text = models::otherDefaultSettingText(key, box->get_active(), customClient);
        if (local) {
          calls_->mainSetLocalOption(key, text).then([this, alive](const Result<void>&) {
            if (!alive.expired()) rebuildLater(SettingsTabKey::display);
          });
        } else {
          storeUserDefault(key, text, true);
        }
      });
      rows->pack_start(*box, false, false);
    }
    card->add(*rows);
    list->pack_start(*card, false, false);
  }
  return page;
}

Gtk::Widget* DesktopSettingPage::customQualityBlock() {
  const auto read = [this](const std::string& key, double fallback) {
    const auto v = calls_->mainGetUserDefaultOption(key);
    return models::numberOr(v ? *v : "", fallback);
  };
  std::function<void(double)> onQuality, onFps;
  std::weak_ptr<bool> alive = alive_;
  if (!models::optionFixed(*calls_, "custom_image_quality"))
    onQuality = [this, alive](double v) {
      if (!alive.expired()) storeUserDefault("custom_image_quality", models::qualityText(v), false);
    };
  if (!models::optionFixed(*calls_, "custom-fps"))
    onFps = [this, alive](double v) {
      if (!alive.expired()) storeUserDefault("custom-fps", models::qualityText(v), false);
    };
  customQuality_ = std::make_unique<models::CustomQualityModel>(glib_scheduler(), read("custom_image_quality", 50),
                                                                read("custom-fps", 30), true, onQuality, onFps);
  models::CustomQualityModel* m = customQuality_.get();

  auto* block = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  block->set_margin_start(30);
  auto* qualityRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* quality = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
  quality->set_draw_value(false);
  quality->set_hexpand(true);
  quality->set_sensitive(bool(onQuality));
  auto* qualityValue = Gtk::make_managed<Gtk::Label>();
  auto* more = Gtk::make_managed<Gtk::CheckButton>(tr("More"));
  more->set_active(m->more());
  const auto showQuality = [m, quality, qualityValue] {
    quality->set_range(10, m->maxQuality());
    quality->set_increments(m->more() ? 10 : 5, 50);
    quality->set_value(m->quality());
    qualityValue->set_text(std::to_string(std::lround(m->quality())) + "%");
  };
  showQuality();
  quality->signal_value_changed().connect([m, quality, qualityValue] {
    m->setQuality(quality->get_value());
    qualityValue->set_text(std::to_string(std::lround(m->quality())) + "%");
  });
  more->signal_toggled().connect([m, more, showQuality] {
    m->setMore(more->get_active());
    showQuality();
  });
  if (auto acc = quality->get_accessible()) acc->set_name(tr("Bitrate"));
  qualityRow->pack_start(*quality, true, true);
  qualityRow->pack_start(*qualityValue, false, false);
  qualityRow->pack_start(*Gtk::make_managed<Gtk::Label>(tr("Bitrate")), false, false);
  qualityRow->pack_start(*more, false, false);
  block->pack_start(*qualityRow, false, false);

  auto* fpsRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* fps = Gtk::make_managed<Gtk::Scale>(Gtk::ORIENTATION_HORIZONTAL);
  fps->set_draw_value(false);
  fps->set_hexpand(true);
  fps->set_range(5, 120);
  fps->set_increments(5, 10);
  fps->set_value(m->fps());
  fps->set_sensitive(bool(onFps));
  auto* fpsValue = Gtk::make_managed<Gtk::Label>(std::to_string(std::lround(m->fps())));
  fps->signal_value_changed().connect([m, fps, fpsValue] {
    m->setFps(fps->get_value());
    fpsValue->set_text(std::to_string(std::lround(m->fps())));
  });
  if (auto acc = fps->get_accessible()) acc->set_name(tr("FPS"));
  fpsRow->pack_start(*fps, true, true);
  fpsRow->pack_start(*fpsValue, false, false);
  fpsRow->pack_start(*Gtk::make_managed<Gtk::Label>(tr("FPS")), false, false);
  block->pack_start(*fpsRow, false, false);
  return block;
}

// ---- About ----------------------------------------------------------------------------------

Gtk::Widget* DesktopSettingPage::buildAbout() {
  auto* holder = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  if (!calls_) return holder;
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* column = Gtk::make_managed<MaxWidthBox>(680);
  column->set_margin_start(40);
  column->set_margin_end(40);
  column->set_margin_top(20);
  column->set_margin_bottom(32);
  column->set_valign(Gtk::ALIGN_START);
  scroll->add(*column);

  // The facts arrive one after the other; the panel shows once all are in
  // (a failed request leaves the page empty).
  struct Facts {
    std::string version, buildDate, fingerprint, myId;
  };
  auto facts = std::make_shared<Facts>();
  std::weak_ptr<bool> alive = alive_;
  auto calls = calls_;
  [](std::shared_ptr<CoreApi> calls, std::shared_ptr<Facts> facts) -> Task<bool> {
    auto v = co_await calls->mainGetVersion();
    if (!v) co_return false;
    facts->version = *v;
    auto d = co_await calls->mainGetBuildDate();
    if (!d) co_return false;
    facts->buildDate = *d;
    auto f = co_await calls->mainGetFingerprint();
    if (!f) co_return false;
    facts->fingerprint = *f;
    auto id = co_await calls->mainGetMyId();
    if (!id) co_return false;
    facts->myId = *id;
    co_return true;
  }(calls, facts)
      .then([alive, column, facts](const Result<bool>& ok) {
        if (alive.expired()) return;
        if (!ok || !*ok) {
          debugPrint("About: " + (ok ? std::string("a request failed") : ok.error()));
          return;
        }
        std::vector<Gtk::Widget*> buttons;
        auto button = [&](const std::string& label, const char* icon, theme::VqButtonVariant variant, std::string uri) {
          VqButton::Options o;
          o.label = label;
          o.icon = icon;
          o.variant = variant;
          o.size = theme::VqButtonSize::md;
          o.onPressed = [uri] { openUri(uri); };
          buttons.push_back(Gtk::make_managed<VqButton>(std::move(o)));
        };
        button(kWebsiteHost, "public", theme::VqButtonVariant::secondary, kWebsite);
        button(kSupportMail, "mail_outline", theme::VqButtonVariant::secondary, std::string("mailto:") + kSupportMail);
        button(tr("Privacy Statement"), "security", theme::VqButtonVariant::ghost, kPrivacyPage);
        auto* panel = Gtk::make_managed<VqAboutPanel>(tr("vq-about-tagline"),
                                                      std::vector<VqAboutPanel::Row>{
                                                          {tr("Version"), facts->version, true},
                                                          {tr("Build Date"), facts->buildDate, true},
                                                          {tr("Fingerprint"), facts->fingerprint, true},
                                                          {tr("ID"), facts->myId, true},
                                                      },
                                                      buttons, "Copyright \u00a9 NorValis");
        column->pack_start(*panel, false, false);
        panel->show_all();
        restyleTree(*panel);
      });
  holder->pack_start(*scroll, true, true);
  return holder;
}

}  // namespace app::desktop

namespace app::desktop {

// ---- Security ------------------------------------------------------------------------------

models::PasswordCardInputs DesktopSettingPage::readPasswordInputs() {
  models::PasswordCardInputs in;
  auto& core = *calls_;
  const auto option = [&core](const char* key) {
    auto v = core.mainGetOptionSync(key);
    return v ? *v : std::string();
  };
  in.approveMode = option("approve-mode");
  in.method = option("verification-method");
  in.length = option("temporary-password-length");
  in.numeric = mainGetBoolOptionSync(core, "allow-numeric-one-time-password");
  in.locked = safetyLocked_;
  in.approveFixed = models::optionFixed(*calls_, "approve-mode");
  in.numericFixed = models::optionFixed(*calls_, "allow-numeric-one-time-password");
  const auto custom = core.isCustomClient();
  in.customClient = custom && *custom;
  in.changePermanentDisabled = models::settingsBuildinOption(*calls_, "disable-change-permanent-password") == "Y";
  return in;
}

Task<models::PasswordCardInputs> DesktopSettingPage::fetchPasswordInputs() {
  auto in = passwordInputs_;
  in.locked = safetyLocked_;
  auto& core = *calls_;
  const std::weak_ptr<void> life = core.lifetime();
  const auto approve = co_await core.mainGetOption("approve-mode");
  if (life.expired()) co_return in;
  const auto method = co_await core.mainGetOption("verification-method");
  if (life.expired()) co_return in;
  const auto length = co_await core.mainGetOption("temporary-password-length");
  if (life.expired()) co_return in;
  const auto numeric = co_await core.mainGetOption("allow-numeric-one-time-password");
  if (life.expired()) co_return in;
  // A failed read keeps what is shown.
  if (approve) in.approveMode = *approve;
  if (method) in.method = *method;
  if (length) in.length = *length;
  if (numeric) in.numeric = option2bool("allow-numeric-one-time-password", *numeric);
  co_return in;
}

Gtk::Widget* DesktopSettingPage::buildSafety() {
  Gtk::Box* list = nullptr;
  auto* page = scrollingList(list);
  page->set_name("security-page");
  if (!calls_) return page;
  if (safetyLocked_) {
    std::weak_ptr<bool> alive = alive_;
    list->pack_start(*lockBanner("Unlock Security Settings", [this, alive] {
      if (alive.expired()) return;
      safetyLocked_ = false;
      passwordInputs_.locked = false;
      rebuildLater(SettingsTabKey::safety);
    }), false, false);
  }
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->pack_start(*permissionsCard(), false, false);
  column->pack_start(*passwordCard(), false, false);
  column->pack_start(*twoFactorCard(), false, false);
  if (!models::isChangeIdDisabled(models::settingsBuildinOption(*calls_, "disable-change-id"))) {
    column->pack_start(*idCard(), false, false);
  }
  column->pack_start(*securityCard(), false, false);
  // Locked, the cards take no pointer input and no keyboard focus.
  column->set_sensitive(!safetyLocked_);
  list->pack_start(*column, false, false);
  return page;
}

Gtk::Widget* DesktopSettingPage::passwordCard() {
  const auto view = models::passwordCard(passwordInputs_);
  auto* card = Gtk::make_managed<SettingCard>("Password");
  std::weak_ptr<bool> alive = alive_;

  auto* approve = Gtk::make_managed<Gtk::ComboBoxText>();
  for (std::size_t i = 0; i < view.approveKeys.size(); ++i) {
    // An empty id cannot be selected: the default entry stands as " ".
    const auto& k = view.approveKeys[i];
    approve->append(k.empty() ? std::string(" ") : k, tr(models::kApproveLabels[i]));
  }
  approve->set_active_id(view.approveShown.empty() ? std::string(" ") : view.approveShown);
  approve->set_halign(Gtk::ALIGN_START);
  approve->set_sensitive(view.approveEnabled);
  approve->set_name("approve-mode");
  if (auto acc = approve->get_accessible()) acc->set_name(tr("Accept sessions"));
  approve->signal_changed().connect([this, alive, approve] {
    if (alive.expired()) return;
    std::string key = approve->get_active_id();
    if (key == " ") key.clear();
    calls_->mainSetOption("approve-mode", key).detachLogged();
  });
  card->add(*approve);
  if (!view.passwordRows) return card;

  const auto methodRadio = [&](std::size_t i, Gtk::RadioButton::Group& group) {
    auto* radio = Gtk::make_managed<Gtk::RadioButton>(group, tr(models::kVerificationLabels[i]));
    radio->set_name(models::kVerificationMethods[i]);
    radio->set_active(view.method == models::kVerificationMethods[i]);
    radio->set_sensitive(view.methodsEnabled);
    const std::string method = models::kVerificationMethods[i];
    radio->signal_toggled().connect([this, alive, radio, method] {
      if (!alive.expired() && radio->get_active()) changeVerificationMethod(method);
    });
    card->add(*radio);
  };
  Gtk::RadioButton::Group methods;
  methodRadio(0, methods);

  auto* lengths = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  Gtk::RadioButton::Group lengthGroup;
  for (const char* len : {"6", "8", "10"}) {
    auto* radio = Gtk::make_managed<Gtk::RadioButton>(lengthGroup, len);
    radio->set_name(std::string("temporary-password-length-") + len);
    radio->set_active(view.length == len);
    radio->set_sensitive(view.lengthEnabled);
    const std::string value = len;
    radio->signal_toggled().connect([this, alive, radio, value] {
      if (alive.expired() || !radio->get_active()) return;
      // The home page's password model sees the new length and asks the
      // core for a new one-time password; the card follows the stored value.
      calls_->mainSetOption("temporary-password-length", value).then([this, alive](const Result<void>&) {
        if (alive.expired()) return;
        passwordInputs_ = readPasswordInputs();
        rebuildLater(SettingsTabKey::safety);
      });
    });
    lengths->pack_start(*radio, false, false);
  }
  card->add(*subLabeledWidget("One-time password length", *lengths, view.lengthEnabled));

  auto* numeric = Gtk::make_managed<Gtk::CheckButton>(tr("Numeric one-time password"));
  numeric->set_name("allow-numeric-one-time-password");
  numeric->set_active(passwordInputs_.numeric);
  numeric->set_sensitive(view.numericEnabled);
  numeric->set_margin_start(43);
  numeric->signal_toggled().connect([this, alive] {
    if (alive.expired()) return;
    mainSetBoolOption(*calls_, "allow-numeric-one-time-password", !passwordInputs_.numeric).detachLogged();
  });
  card->add(*numeric);

  methodRadio(1, methods);
  if (view.setPermanentShown) {
    std::function<void()> open;
    if (view.setPermanentEnabled) {
      open = [this, alive] {
        if (!alive.expired()) setPasswordDialog(*dialogs_, *calls_);
      };
    }
    auto* button = settingButton("Set permanent password", std::move(open));
    button->set_name("set-permanent-password");
    card->add(*button);
  }
  methodRadio(2, methods);
  return card;
}

void DesktopSettingPage::changeVerificationMethod(const std::string& method) {
  std::weak_ptr<bool> alive = alive_;
  auto apply = [this, alive, method] {
    if (alive.expired()) return;
    calls_->mainSetOption("verification-method", method).then([this, alive](const Result<void>&) {
      if (alive.expired()) return;
      passwordInputs_ = readPasswordInputs();
      rebuildLater(SettingsTabKey::safety);
    });
  };
  // Until it is stored the card keeps showing the stored method (a dialog
  // that is cancelled changes nothing).
  rebuildLater(SettingsTabKey::safety);
  if (method != "use-permanent-password") return apply();
  calls_->mainGetCommon("permanent-password-set").then([this, alive, apply](const Result<std::string>& set) {
    if (alive.expired()) return;
    if ((set && *set == "true") || passwordInputs_.changePermanentDisabled) return apply();
    setPasswordDialog(*dialogs_, *calls_, apply);
  });
}

Gtk::Widget* DesktopSettingPage::lockBanner(const std::string& labelKey, std::function<void()> unlock) {
  std::weak_ptr<bool> alive = alive_;
  VqButton::Options o;
  o.label = tr(labelKey);
  o.icon = "lock_open";
  o.size = theme::VqButtonSize::sm;
  // A PIN the service keeps is asked for; without one, administrator
  // rights. A refused or cancelled check leaves the tab locked, silently.
  o.onPressed = [this, alive, unlock] {
    if (alive.expired()) return;
    const auto pin = models::unlockPin(*calls_);
    if (!pin.empty() && models::settingsBuildinOption(*calls_, "disable-unlock-pin") != "Y") {
      checkUnlockPinDialog(*dialogs_, pin, unlock);
      return;
    }
    calls_->mainCheckSuperUserPermission().then([alive, unlock](const Result<bool>& ok) {
      if (!alive.expired() && ok && *ok) unlock();
    });
  };
  auto* button = Gtk::make_managed<VqButton>(std::move(o));
  button->set_name(labelKey + " button");
  auto* banner = Gtk::make_managed<VqNotice>("", tr(labelKey), theme::VqTone::neutral, "lock_outline", button);
  banner->set_name(labelKey);
  banner->set_halign(Gtk::ALIGN_START);
  banner->set_margin_start(40);
  banner->set_margin_end(40);
  banner->set_margin_top(20);
  banner->set_margin_bottom(8);
  return banner;
}

Gtk::Widget* DesktopSettingPage::permissionsCard() {
  auto* card = Gtk::make_managed<SettingCard>("Permissions");
  auto& core = *calls_;
  const auto stored = core.mainGetOptionSync("access-mode");
  const auto mode = models::accessMode(stored ? *stored : std::string());
  const auto custom = core.isCustomClient();
  const bool customClient = custom && *custom;
  std::weak_ptr<bool> alive = alive_;

  auto* combo = Gtk::make_managed<Gtk::ComboBoxText>();
  // An empty id cannot be selected: the custom entry of a build that stores
  // it empty stands as " ".
  const std::string customKey = customClient ? "custom" : " ";
  combo->append(customKey, tr("Custom"));
  combo->append("full", tr("Full Access"));
  combo->append("view", tr("Screen Share"));
  const auto shown = models::accessModeKey(mode, customClient);
  combo->set_active_id(shown.empty() ? customKey : shown);
  combo->set_halign(Gtk::ALIGN_START);
  combo->set_name("access-mode");
  combo->set_sensitive(!safetyLocked_ && !models::optionFixed(*calls_, "access-mode"));
  if (auto acc = combo->get_accessible()) acc->set_name(tr("Access mode"));
  combo->signal_changed().connect([this, alive, combo] {
    if (alive.expired()) return;
    std::string key = combo->get_active_id();
    if (key == " ") key.clear();
    calls_->mainSetOption("access-mode", key).then([this, alive](const Result<void>&) {
      if (!alive.expired()) rebuildLater(SettingsTabKey::safety);
    });
  });
  card->add(*combo);

  // Under "full" and "view" every switch shows the mode's value and leaves
  // its own option as stored.
  const auto fake = models::accessFakeValue(mode);
  for (const auto& row : models::permissionRows()) {
    OptionCheckBoxSpec spec;
    spec.key = row.key;
    spec.enabled = !safetyLocked_;
    spec.fakeValue = fake;
    card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(*calls_, row.label, std::move(spec)));
  }
  return card;
}

Gtk::Widget* DesktopSettingPage::numberRow(const std::string& switchKey, const std::string& valueKey,
                                           const std::string& labelKey, const std::string& hint) {
  auto& core = *calls_;
  if (!mainGetBoolOptionSync(core, switchKey)) return nullptr;
  const auto stored = core.mainGetOptionSync(valueKey);
  const bool enabled = !safetyLocked_ && !models::optionFixed(*calls_, valueKey);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 15);
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_name(valueKey);
  entry->get_accessible()->set_name(tr(labelKey));
  entry->set_width_chars(6);
  entry->set_placeholder_text(hint);
  entry->set_text(stored ? *stored : std::string());
  entry->set_sensitive(enabled);
  std::weak_ptr<bool> alive = alive_;
  auto applyRef = std::make_shared<Gtk::Widget*>(nullptr);
  VqButton::Options o;
  o.label = tr("Apply");
  o.size = theme::VqButtonSize::sm;
  o.onPressed = [this, alive, entry, applyRef, valueKey] {
    if (alive.expired() || !*applyRef || !(*applyRef)->get_sensitive()) return;
    (*applyRef)->set_sensitive(false);
    calls_->mainSetOption(valueKey, entry->get_text()).detachLogged();
  };
  auto* apply = Gtk::make_managed<VqButton>(o);
  *applyRef = apply;
  apply->set_name(valueKey + "-apply");
  apply->set_sensitive(false);
  // Only whole numbers 0..65535: an edit that gives anything else empties
  // the field. Every change may be applied.
  entry->signal_changed().connect([entry, apply, enabled] {
    if (!models::portFieldAccepts(entry->get_text().raw())) {
      entry->set_text("");
      return;
    }
    apply->set_sensitive(enabled);
  });
  box->pack_start(*entry, false, false);
  box->pack_start(*apply, false, false);
  return subLabeledWidget(labelKey, *box, enabled);
}

Gtk::Widget* DesktopSettingPage::whitelistRow(bool ipList) {
  const std::string key = ipList ? "whitelist" : "id-whitelist";
  const auto stored = calls_->mainGetOptionSync(key);
  const bool set = models::whitelistSet(stored ? *stored : std::string());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  row->set_margin_start(10);
  row->set_tooltip_text(tr(ipList ? "whitelist_tip" : "id_whitelist_tip"));
  auto* check = Gtk::make_managed<Gtk::CheckButton>(tr(ipList ? "Use IP Whitelisting" : "Use ID whitelisting"));
  check->set_name(key + "-check");
  check->set_active(set);
  check->set_sensitive(!safetyLocked_);
  row->pack_start(*check, false, false);
  auto* warning = Gtk::make_managed<Gtk::Label>("\u26A0");
  warning->set_name(key + "-warning");
  warning->override_color(Gdk::RGBA("#FFCC00"));
  warning->set_no_show_all(true);
  warning->set_visible(set);
  row->pack_start(*warning, false, false);
  std::weak_ptr<bool> alive = alive_;
  // The box shows what is stored: the dialog changes the list, and its
  // saved list is shown when the tab is built again. A fixed list still
  // opens its dialog, read only.
  check->signal_toggled().connect([this, alive, ipList] {
    if (alive.expired()) return;
    rebuildLater(SettingsTabKey::safety);
    changeWhiteList(*dialogs_, *calls_, ipList, [this, alive] {
      if (!alive.expired()) rebuildLater(SettingsTabKey::safety);
    });
  });
  return row;
}

Gtk::Widget* DesktopSettingPage::unlockPinRow() {
  const auto pin = models::unlockPin(*calls_);
  auto* check = Gtk::make_managed<Gtk::CheckButton>(tr("Unlock with PIN"));
  check->set_name("unlock-pin-check");
  check->set_margin_start(10);
  check->set_active(!pin.empty());
  // As the settings have it: the PIN row follows whether the IP whitelist
  // is fixed (no option of the PIN itself exists).
  check->set_sensitive(!safetyLocked_ && !models::optionFixed(*calls_, "whitelist"));
  std::weak_ptr<bool> alive = alive_;
  check->signal_toggled().connect([this, alive, pin] {
    if (alive.expired()) return;
    rebuildLater(SettingsTabKey::safety);
    changeUnlockPinDialog(*dialogs_, *calls_, pin, [this, alive] {
      if (!alive.expired()) rebuildLater(SettingsTabKey::safety);
    });
  });
  return check;
}

Gtk::Widget* DesktopSettingPage::securityCard() {
  auto* card = Gtk::make_managed<SettingCard>("Security");
  std::weak_ptr<bool> alive = alive_;
  const auto rebuild = [this, alive](bool) {
    if (!alive.expired()) rebuildLater(SettingsTabKey::safety);
  };
  const auto toggle = [&](const char* label, const char* key, bool reverse, std::function<void(bool)> update) {
    OptionCheckBoxSpec spec;
    spec.key = key;
    spec.enabled = !safetyLocked_;
    spec.reverse = reverse;
    spec.update = std::move(update);
    card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(*calls_, label, std::move(spec)));
  };
  toggle("Deny LAN discovery", "enable-lan-discovery", true, {});
  toggle("Enable direct IP access", "direct-server", false, rebuild);
  if (auto* row = numberRow("direct-server", "direct-access-port", "Port", "21118")) card->add(*row);
  card->add(*whitelistRow(true));
  card->add(*whitelistRow(false));
  toggle("auto_disconnect_option_tip", "allow-auto-disconnect", false, rebuild);
  if (auto* row = numberRow("allow-auto-disconnect", "auto-disconnect-timeout", "Timeout in minutes", "10")) {
    card->add(*row);
  }
  toggle("keep-awake-during-incoming-sessions-label", "keep-awake-during-incoming-sessions", false, {});
  if (models::settingsFlag("main_is_installed", calls_->mainIsInstalled())) {
    toggle("allow-only-conn-window-open-tip", "allow-only-conn-window-open", false, {});
    if (models::settingsBuildinOption(*calls_, "disable-unlock-pin") != "Y") card->add(*unlockPinRow());
  }
  return card;
}

Gtk::Widget* DesktopSettingPage::idCard() {
  auto* card = Gtk::make_managed<SettingCard>("ID");
  std::weak_ptr<bool> alive = alive_;
  auto state = registry_ ? registry_->tryFind<models::StateGlobal>() : nullptr;
  const auto enabled = [this, state] {
    return models::changeIdEnabled(safetyLocked_, state ? state->svcStatus().get() : models::SvcStatus::notReady);
  };
  auto* button = settingButton("Change ID", [this, alive, enabled] {
    if (!alive.expired() && enabled()) changeIdDialog(*dialogs_, *calls_, glib_scheduler());
  });
  button->set_name("change-id-button");
  button->set_sensitive(enabled());
  // The home page reads the service status; the button follows it live.
  if (state) {
    idStatusSub_ = state->svcStatus().listen([button, enabled](const models::SvcStatus&) {
      button->set_sensitive(enabled());
    });
  } else {
    idStatusSub_.cancel();
  }
  card->add(*button);
  return card;
}

Gtk::Widget* DesktopSettingPage::twoFactorCard() {
  auto* card = Gtk::make_managed<SettingCard>("2FA");
  std::weak_ptr<bool> alive = alive_;
  const bool enabled = !safetyLocked_;
  const bool on = models::settingsFlag("mainHasValid2FaSync", calls_->mainHasValid2FaSync());
  const auto toast = [this, alive](const std::string& text) {
    if (!alive.expired()) showToast(*this, text, 2000, true);
  };
  const auto update = [this, alive] {
    if (!alive.expired()) rebuildLater(SettingsTabKey::safety);
  };
  auto* check = Gtk::make_managed<Gtk::CheckButton>(tr("enable-2fa-title"));
  check->set_name("2fa-check");
  check->set_margin_start(10);
  check->set_active(on);
  check->set_sensitive(enabled);
  // The box shows what the core holds: a change goes through its dialog
  // and the tab is built again from the core's answer.
  check->signal_toggled().connect([this, alive, on, update, toast] {
    if (alive.expired()) return;
    rebuildLater(SettingsTabKey::safety);
    if (!on) return change2fa(*dialogs_, *calls_, update, toast);
    commonConfirmDialog(*dialogs_, tr("cancel-2fa-confirm-tip"), [this, alive, update, toast] {
      if (!alive.expired()) change2fa(*dialogs_, *calls_, update, toast);
    });
  });
  card->add(*check);
  if (!on) return card;

  const bool botOn = models::settingsFlag("mainHasValidBotSync", calls_->mainHasValidBotSync());
  auto* bot = Gtk::make_managed<Gtk::CheckButton>(tr("Telegram bot"));
  bot->set_name("bot-check");
  bot->set_margin_start(40);
  bot->set_active(botOn);
  bot->set_sensitive(enabled);
  setDelayedTooltip(*bot, tr("enable-bot-tip"));
  bot->signal_toggled().connect([this, alive, botOn, update, toast] {
    if (alive.expired()) return;
    rebuildLater(SettingsTabKey::safety);
    if (!botOn) return changeBot(*dialogs_, *calls_, update, toast);
    commonConfirmDialog(*dialogs_, tr("cancel-bot-confirm-tip"), [this, alive, update, toast] {
      if (!alive.expired()) changeBot(*dialogs_, *calls_, update, toast);
    });
  });
  card->add(*bot);

  OptionCheckBoxSpec spec;
  spec.key = "enable-trusted-devices";
  spec.enabled = enabled;
  spec.update = [update](bool) { update(); };
  // A refused store is told; the switch then shows what is stored.
  spec.optSetter = [this, alive, toast](std::string key, bool on) -> Task<void> {
    const Result<bool> custom = calls_->isCustomClient();
    Completer<void> stored;
    calls_->mainSetOption(key, bool2option(key, on, custom && *custom)).then([stored, alive, toast](const Result<void>& r) {
      if (!r && !alive.expired()) toast(r.error());
      stored.complete(r);
    });
    return stored.task();
  };
  auto* trusted = Gtk::make_managed<OptionCheckBox>(*calls_, "Enable trusted devices", std::move(spec));
  setDelayedTooltip(*trusted, tr("enable-trusted-devices-tip"));
  trusted->set_margin_start(20);
  card->addFullBleed(*trusted);
  if (!mainGetBoolOptionSync(*calls_, "enable-trusted-devices")) return card;
  std::function<void()> manage;
  if (enabled) {
    manage = [this, alive, toast] {
      if (!alive.expired()) manageTrustedDeviceDialog(*dialogs_, *calls_, glib_scheduler(), toast);
    };
  }
  auto* button = settingButton("Manage trusted devices", std::move(manage), true);
  button->set_name("manage-trusted-devices");
  button->set_margin_start(30);
  card->add(*button);
  auto* duration = trustedDeviceExpiration(*calls_, enabled, update, toast);
  duration->set_margin_start(78);
  duration->set_margin_top(15);
  card->add(*duration);
  return card;
}

}  // namespace app::desktop
