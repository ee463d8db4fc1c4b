#include "widgets/install_directory_confirmation.h"

#include <memory>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/own_modal_dialog.h"
#include "models/install_page.h"

namespace app::desktop {

InstallDirectoryWarning::InstallDirectoryWarning(const std::string& path, bool isInstalled,
                                                 const std::string& installPath, const InstallText& translate)
    : VqTintedLabel("", &theme::VqPalette::warning) {
  set_name("install-directory-warning");
  set_xalign(0);
  set_line_wrap(true);
  set_margin_top(8);
  set_margin_bottom(8);
  const auto r = models::needsInstallDirectoryWarning(path, isInstalled, installPath);
  if (r.ok() && !r.value()) {
    set_no_show_all(true);
    hide();
    return;
  }
  if (r.ok()) {
    set_text(translate("install-directory-not-empty-tip"));
  } else {
    set_text(translate("Error") + ": " + r.error());
    setRole(&theme::VqPalette::danger);
  }
  // Made anew for each chosen path, after the page was first shown.
  show();
}

namespace {

void showDirectoryDialog(Gtk::Overlay& over, const std::string& message, bool isError, const InstallText& translate,
                         std::function<void(bool)> done) {
  auto answered = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto dialog = std::make_shared<OwnModalDialog*>(nullptr);
  auto answer = [answered, dialog](bool yes) {
    if (!*dialog) return;
    auto* d = *dialog;
    *dialog = nullptr;
    d->close();
    auto f = std::move(*answered);
    if (f) f(yes);
  };
  auto* text = Gtk::make_managed<Gtk::Label>(message);
  text->set_selectable(true);
  text->set_line_wrap(true);
  text->set_xalign(0);
  text->set_max_width_chars(50);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(300);
  scroll->add(*text);
  OwnModalDialog::Frame f;
  f.title = translate(isError ? "Error" : "Warning");
  f.icon = isError ? "error_outline" : "warning_amber";
  f.tone = isError ? theme::VqTone::danger : theme::VqTone::warning;
  f.content = scroll;
  if (isError) {
    f.actions = {dialogButton("OK", theme::VqButtonVariant::primary, [answer] { answer(false); })};
  } else {
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, [answer] { answer(false); }),
                 dialogButton("Continue", theme::VqButtonVariant::primary, [answer] { answer(true); })};
  }
  f.onClose = [answer] { answer(false); };
  f.onBarrierClick = [answer] { answer(false); };
  *dialog = OwnModalDialog::open(over, std::move(f));
  (*dialog)->set_name(isError ? "install-directory-error" : "install-directory-warning-dialog");
}

}  // namespace

void confirmInstallDirectory(Gtk::Overlay& over, const std::string& path, bool isInstalled,
                             const std::string& installPath, const InstallText& translate,
                             std::function<void(bool)> done) {
  const auto r = models::needsInstallDirectoryWarning(path, isInstalled, installPath);
  if (!r.ok()) {
    debugPrint("Failed to inspect installation directory: " + r.error());
    showDirectoryDialog(over, r.error(), true, translate, [done](bool) { done(false); });
    return;
  }
  if (!r.value()) {
    done(true);
    return;
  }
  showDirectoryDialog(over, translate("install-directory-not-empty-tip") + "\n" + path, false, translate,
                      std::move(done));
}

}  // namespace app::desktop
