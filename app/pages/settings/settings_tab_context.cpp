#include "pages/settings/settings_tab_context.h"

#include <gio/gio.h>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/security_dialogs.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

namespace {

// One row on the alternative surface: the lock, the text that takes the
// free width, and the button that lifts the lock.
class LockBanner : public VqSurface, public VqThemed {
 public:
  LockBanner(const std::string& text, Gtk::Widget& button)
      : VqSurface(Gtk::ORIENTATION_HORIZONTAL), icon_("lock_outline", 18), label_(text, theme::VqType::body) {
    setPadding(16, 12, 12, 12);
    icon_.set_valign(Gtk::ALIGN_CENTER);
    icon_.set_margin_end(10);
    label_.set_xalign(0);
    label_.set_valign(Gtk::ALIGN_CENTER);
    label_.set_line_wrap(true);
    label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    // A long translation takes more lines, not more room.
    label_.set_max_width_chars(1);
    label_.set_margin_end(12);
    button.set_valign(Gtk::ALIGN_CENTER);
    content().pack_start(icon_, false, false);
    content().pack_start(label_, true, true);
    content().pack_start(button, false, false);
    show_all_children();
    followWindowTheme(*this);
    restyle();
  }

  void restyle() override {
    const auto& p = paletteOf(*this);
    setDecoration({p.surfaceAlt, p.border, 1, 10, {}});
    icon_.setColor(p.textMuted);
    label_.setColor(p.textSecondary);
  }

 private:
  VqIcon icon_;
  VqLabel label_;
};

}  // namespace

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
  // At most 680 wide, at the top left of the page.
  auto* banner = Gtk::make_managed<MaxWidthBox>(680);
  banner->set_name(labelKey);
  banner->set_margin_start(40);
  banner->set_margin_end(40);
  banner->set_margin_top(20);
  banner->set_margin_bottom(8);
  banner->pack_start(*Gtk::make_managed<LockBanner>(tr(labelKey), *button), false, false);
  return banner;
}

}  // namespace app::desktop
