#include "pages/settings/account_tab.h"

#include <optional>
#include <string>

#include "models/common.h"
#include "models/api_server_warning.h"
#include "models/common/theme_style.h"
#include "widgets/dialog.h"
#include "widgets/login.h"
#include "widgets/server_settings_dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"
#include "widgets/window_account.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

struct AccountSettingsTab::ApiServerReach {
  std::optional<models::ApiServerFailure> failure;
  std::string asked;  // the address of the last request
  bool asking = false;
  int idle = 0;  // ticks since the last request
};

// Log in, or log out with the account's name and handle on the button.
void AccountSettingsTab::fillAccountButton(Gtk::Box& holder, models::UserModel& user, std::weak_ptr<bool> alive) {
  // Deferred: the account may change from inside the old button's press.
  dropped_.dropChildren(holder);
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
    ctx_.host.loginDialogs().loginDialog().detachLogged();
  };
  auto* b = Gtk::make_managed<VqButton>(o);
  b->set_name("account-button");
  if (auto acc = b->get_accessible()) acc->set_name(o.label);
  holder.pack_start(*b, Gtk::PACK_SHRINK);
  holder.show_all();
}

// The signed-in user: avatar, display name and handle; nothing signed out.
void AccountSettingsTab::fillAccountUser(Gtk::Box& holder, models::UserModel& user) {
  dropChildren(holder);
  holder.set_visible(user.isLogin());
  if (!user.isLogin()) return;
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_name("account-user");
  std::string avatar = user.avatar.get();
  if (!avatar.empty()) {
    if (auto resolved = ctx_.account->core->mainResolveAvatarUrl(avatar)) avatar = *resolved;
  }
  AvatarOptions ao;
  ao.allowNetwork = true;
  ao.images = &ctx_.account->avatars;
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
  holder.pack_start(*row, Gtk::PACK_SHRINK);
  holder.show_all();
}

namespace {

// A line in the theme's error colour, legible on the page in light and dark:
// taken again at every switch of the theme.
class ErrorLine : public Gtk::Label, public VqThemed {
 public:
  explicit ErrorLine(const std::string& text) : Gtk::Label(text, Gtk::ALIGN_START) { followWindowTheme(*this); }
  void restyle() override { override_color(Gdk::RGBA(theme::cssColor(paletteOf(*this).danger))); }
};

}  // namespace

// The API server the account's requests go to, how the core came to that
// address, and why it cannot be reached: said by the tab's own request, or
// by the last refresh of the user.
void AccountSettingsTab::fillApiServer(Gtk::Box& server, const std::string& address, const ApiServerReach& reach,
                                       const models::UserModel& user) {
  dropChildren(server);
  if (address.empty()) return;
  const auto line = [&server](const std::string& text, const char* name, bool error) {
    Gtk::Label* l = error ? Gtk::make_managed<ErrorLine>(text) : Gtk::make_managed<Gtk::Label>(text, Gtk::ALIGN_START);
    l->set_name(name);
    l->set_xalign(0);
    l->set_line_wrap(true);
    l->set_selectable(true);
    if (auto acc = l->get_accessible()) acc->set_name(text);
    server.pack_start(*l, Gtk::PACK_SHRINK);
  };
  line(tr("API Server") + ": " + address, "account-api-server", false);
  CoreApi& core = *ctx_.account->core;
  const std::string api = core.mainGetOptionSync("api-server").value_or("");
  const std::string id = core.mainGetOptionSync("custom-rendezvous-server").value_or("");
  const auto use = models::apiServerUse(api, id, models::settingsBuildinOption(core, "allow-https-21114") == "Y");
  if (use.address == address && !models::apiServerUseText(api, use).empty()) {
    std::string notes;
    for (const auto& n : use.notes) notes += (notes.empty() ? "" : "; ") + n;
    line("(" + (api.empty() ? std::string() : api + ": ") + notes + ")", "account-api-server-notes", false);
  }
  if (reach.failure && reach.asked == address) {
    line(tr(reach.failure->key), "account-api-server-error", true);
    line(reach.failure->detail, "account-api-server-error-detail", false);
  } else if (const auto kind = user.networkErrorKind;
             !user.networkError.get().empty() &&
             (kind == vexo_common::ErrorKind::Timeout || kind == vexo_common::ErrorKind::ConnectionRefused)) {
    // The refresh of the signed-in user found the server silent or out of
    // reach: said in words, the library's text below.
    const auto said = models::apiServerFailure(address, kind, user.networkError.get());
    line(tr(said.key), "account-api-server-error", true);
    line(said.detail, "account-api-server-error-detail", false);
  } else if (!user.networkError.get().empty()) {
    line("Cannot reach " + address + ": " + user.networkError.get(), "account-api-server-error", true);
  }
  server.show_all();
}

// One tick of the address's watch: the address read again, and asked
// whether it answers when it is new, or again while it does not.
Task<void> AccountSettingsTab::askApiServer(AccountSettingsTab* self, std::weak_ptr<bool> alive,
                                            std::shared_ptr<std::string> address,
                                            std::shared_ptr<ApiServerReach> reach, std::function<void()> rebuild) {
  const auto a = co_await self->ctx_.account->core->mainGetApiServer();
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
  const auto answer = co_await self->ctx_.account->user.queryOidcLoginOptions();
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
}

Gtk::Widget* AccountSettingsTab::build() {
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

  models::UserModel& user = ctx_.account->user;
  std::weak_ptr<bool> alive = ctx_.alive;
  auto rebuildButton = [this, alive, buttonHolder, &user] {
    if (!alive.expired()) fillAccountButton(*buttonHolder, user, alive);
  };
  auto rebuildUser = [alive, userHolder, &user, this] {
    if (!alive.expired()) fillAccountUser(*userHolder, user);
  };
  auto* server = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  server->set_margin_top(16);
  column->pack_start(*server, Gtk::PACK_SHRINK);
  auto address = std::make_shared<std::string>();
  auto reach = std::make_shared<ApiServerReach>();
  auto rebuildServer = [alive, server, address, reach, &user, this] {
    if (!alive.expired()) fillApiServer(*server, *address, *reach, user);
  };
  // The address follows the option however it changes (the command line,
  // another window). A new address is asked at once whether it answers, one
  // that does not again every 5 s, so the reason shows within the request's
  // time-out and goes by itself once the server answers.
  accountTimer_.cancel();
  accountTimer_ = periodic_immediate(glib_scheduler(), Millis(1000), [this, alive, address, reach, rebuildServer] {
    return askApiServer(this, alive, address, reach, rebuildServer);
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

void AccountSettingsTab::logOutConfirmDialog() {
  OverlayDialogManager* dm = ctx_.dialogs;
  auto tag = std::make_shared<std::string>();
  std::weak_ptr<bool> alive = ctx_.alive;
  auto close = [dm, tag] { dm->dismissByTag(*tag); };
  auto logout = [dm, tag, alive, this] {
    dm->dismissByTag(*tag);
    if (!alive.expired() && ctx_.account) logOutWaiting(*dm, ctx_.account->user);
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

}  // namespace app::desktop
