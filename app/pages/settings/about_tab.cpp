#include "pages/settings/about_tab.h"

#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/task.h"
#include "widgets/dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

namespace {

// The product's addresses shown on the About tab (settings of the build).
constexpr const char* kWebsiteHost = "norvalis.example";
constexpr const char* kWebsite = "https://norvalis.example";
constexpr const char* kSupportMail = "support@norvalis.example";
constexpr const char* kPrivacyPage = "https://norvalis.example/privacy";

}  // namespace

Gtk::Widget* buildAboutTab(const SettingsTabContext& ctx) {
  auto* holder = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  if (!ctx.calls) return holder;
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Sideways too, rather than widening the window.
  scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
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
  std::weak_ptr<bool> alive = ctx.alive;
  auto calls = ctx.calls;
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
          o.onPressed = [uri] { openSettingsUri(uri); };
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
