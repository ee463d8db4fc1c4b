#include "pages/settings/settings_tab_context.h"

#include <gio/gio.h>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/security_dialogs.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

void openSettingsUri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    debugPrint("cannot open " + uri + ": " + (error ? error->message : "no handler"));
    if (error) g_error_free(error);
  }
}

Gtk::ScrolledWindow* settingsScrollingList(Gtk::Box*& list) {
  auto* page = Gtk::make_managed<Gtk::ScrolledWindow>();
  // A row wider than the window (a long text in some language) scrolls
  // the page sideways rather than widening the window.
  page->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  list->set_margin_bottom(15);
  page->add(*list);
  return page;
}

Gtk::Widget* settingsLockBanner(const SettingsTabContext& ctx, const std::string& labelKey,
                                std::function<void()> unlock) {
  std::weak_ptr<bool> alive = ctx.alive;
  VqButton::Options o;
  o.label = tr(labelKey);
  o.icon = "lock_open";
  o.size = theme::VqButtonSize::sm;
  // A PIN the service keeps is asked for; without one, administrator
  // rights. A refused or cancelled check leaves the tab locked, silently.
  o.onPressed = [&ctx, alive, unlock] {
    if (alive.expired()) return;
    const auto pin = models::unlockPin(*ctx.calls);
    if (!pin.empty() && models::settingsBuildinOption(*ctx.calls, "disable-unlock-pin") != "Y") {
      checkUnlockPinDialog(*ctx.dialogs, pin, unlock);
      return;
    }
    ctx.calls->mainCheckSuperUserPermission().then([alive, unlock](const Result<bool>& ok) {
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

}  // namespace app::desktop
