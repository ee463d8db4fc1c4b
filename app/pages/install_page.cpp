#include "pages/install_page.h"

#include <gio/gio.h>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/install_directory_confirmation.h"
#include "widgets/vq/vq_components.h"
#include "models/generated_bridge/bridge_types.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

using theme::VqType;

namespace {

constexpr const char* kInstallPagePrivacyPage = "https://norvalis.example/privacy";
constexpr const char* kInstalled = "The system service is installed and running. Close this window to leave.";
constexpr const char* kOptionsOnLinux =
    "On Linux these options do not apply: this page switches the program's system service on, and its launcher is "
    "in the application menu, with no desktop icon and no printer.";

// The core's reason as the user reads it, without the bridge's code before it.
std::string reasonOf(const std::string& error) {
  const std::string code = std::string(generated_bridge::kResultError) + ": ";
  return error.starts_with(code) ? error.substr(code.size()) : error;
}

// `icons` gets the button's glyph, which takes the theme's colour for text
// on the button.
Gtk::Button* outlinedButton(const std::string& label, const std::string& icon, std::function<void()> onClick,
                            std::vector<std::pair<VqIcon*, bool>>& icons, bool filled = false) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* glyph = Gtk::make_managed<VqIcon>(icon, 16);
  icons.emplace_back(glyph, filled);
  row->pack_start(*glyph, false, false);
  row->pack_start(*Gtk::make_managed<Gtk::Label>(label), false, false);
  b->add(*row);
  b->set_name(label);
  if (filled) b->get_style_context()->add_class("suggested-action");
  b->signal_clicked().connect(std::move(onClick));
  // The accessible name is the label, not the glyph's ligature.
  b->get_accessible()->set_name(label);
  return b;
}

}  // namespace

InstallPage::InstallPage(CoreApi& core, InstallPageText translate, std::function<void()> closeWindow)
    : core_(core), tr_(std::move(translate)), closeWindow_(std::move(closeWindow)) {
  set_name("install-page");
  auto path = core_.installInstallPath();
  installPath_ = path.ok() ? path.value() : std::string();
  // The core names no default folder on Linux: the folder this build is
  // installed to is the one an installation goes to.
  if (installPath_.empty()) installPath_ = NORVALIS_INSTALL_FOLDER;
  path_ = installPath_;
  auto installed = core_.mainIsInstalled();
  installed_ = installed.ok() && installed.value();
  auto options = core_.installInstallOptions();
  choices_ = models::installChoicesFrom(options.ok() ? options.value() : std::string("{}"));
  add(*buildForm());
  show_all();
  followWindowTheme(*this);
  restyle();
  refreshLocks();
  if (choices_.installPrinter) checkPrinter();
}

void InstallPage::checkPrinter() {
  // Whether the printer is already there decides the option's start; a core
  // that does not answer within the time-out leaves it off.
  buttonsEnabled_ = false;
  showProgress_ = true;
  refreshLocks();
  auto settled = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, settled](std::optional<bool> installed, std::optional<std::string> failure) {
    if (*settled || alive.expired() || !*alive.lock()) return;
    *settled = true;
    printerTimeout_.disconnect();
    choices_.installPrinter = installed.value_or(false);
    if (failure) debugPrint("Failed to check printer installation status: " + *failure);
    if (printerBox_) printerBox_->set_active(choices_.installPrinter);
    showProgress_ = false;
    buttonsEnabled_ = true;
    refreshLocks();
  };
  printerTimeout_ = Glib::signal_timeout().connect(
      [finish] {
        finish(std::nullopt, "timed out after 5 seconds");
        return false;
      },
      kPrinterCheckMs);
  core_.mainGetCommon("is-printer-installed").then([finish](const Result<std::string>& r) {
    if (!r.ok()) return finish(std::nullopt, r.error());
    const bool known = r.value() == "true" || r.value() == "false";
    finish(r.value() == "true", known ? std::nullopt : std::optional<std::string>(r.value()));
  });
}

Gtk::Widget* InstallPage::buildForm() {
  // The folder's warning and the note on how the installation went make the
  // page taller than its window: the form scrolls above a footer that keeps
  // the note and the buttons in view.
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_name("install-form");
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_shadow_type(Gtk::SHADOW_NONE);
  column->pack_start(*scroll, true, true);
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  form->set_margin_start(52);
  form->set_margin_end(52);
  form->set_margin_top(28);
  // A control reached with Tab scrolls into view.
  form->set_focus_vadjustment(scroll->get_vadjustment());
  form->pack_start(*buildHeader(), false, false);
  form->pack_start(*buildPathRow(), false, false);
  showWarningFor();
  form->pack_start(*buildOptions(), false, false);
  form->pack_start(*buildAgreement(), false, false);
  scroll->add(*form);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroll->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);

  column->pack_start(*buildFooterRule(*scroll), false, false);
  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  footer->set_margin_start(52);
  footer->set_margin_end(52);
  footer->set_margin_top(12);
  footer->set_margin_bottom(20);
  column->pack_start(*footer, false, false);
  footer->pack_start(*buildNote(), false, false);
  footer->pack_start(*buildButtons(), false, false);
  return column;
}

Gtk::Widget* InstallPage::buildHeader() {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  header->pack_start(*Gtk::make_managed<VqLogo>(40), false, false);
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  title_ = Gtk::make_managed<VqLabel>(tr_("Installation"), VqType::display);
  title_->set_xalign(0);
  titles->pack_start(*title_, false, false);
  product_ = Gtk::make_managed<VqLabel>("NorValis", VqType::body);
  product_->set_xalign(0);
  titles->pack_start(*product_, false, false);
  header->pack_start(*titles, false, false);
  return header;
}

// The folder, the button that changes it, and the slot of its warning.
Gtk::Widget* InstallPage::buildPathRow() {
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_margin_top(20);
  grid->set_margin_bottom(20);
  auto* pathLabel = Gtk::make_managed<Gtk::Label>(tr_("Installation Path") + ":");
  pathLabel->set_margin_end(10);
  grid->attach(*pathLabel, 0, 0);
  field_ = Gtk::make_managed<Gtk::Entry>();
  // Said by its title.
  field_->get_accessible()->set_name(tr_("Installation Path"));
  field_->set_editable(false);
  field_->set_hexpand(true);
  field_->set_margin_end(10);
  field_->set_text(path_);
  field_->set_name("install-path");
  grid->attach(*field_, 1, 0);
  auto* change = outlinedButton(tr_("Change Path"), "folder_open", [this] { changePath(); }, buttonIcons_);
  grid->attach(*change, 2, 0);
  lockedByButtons_.push_back(change);
  warningSlot_ = Gtk::make_managed<Gtk::Box>();
  grid->attach(*warningSlot_, 1, 1);
  return grid;
}

Gtk::Widget* InstallPage::buildOptions() {
  auto* options = Gtk::make_managed<VqCard>(nullptr, 8);
  auto* optionList = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  optionList->pack_start(*optionRow(tr_("Create start menu shortcuts"), choices_.startMenuShortcuts), false, false);
  optionList->pack_start(*optionRow(tr_("Create desktop icon"), choices_.desktopIcon), false, false);
  printerBox_ = optionRow(tr_("Install {NorValis} Printer"), choices_.installPrinter);
  printerBox_->set_name("install-printer");
  optionList->pack_start(*printerBox_, false, false);
  // The options name what an installer of another system makes; say what
  // they come to here.
  optionsNote_ = Gtk::make_managed<VqLabel>(tr_(kOptionsOnLinux), VqType::body);
  optionsNote_->set_name("install-options-note");
  optionsNote_->set_xalign(0);
  optionsNote_->set_line_wrap(true);
  optionsNote_->set_margin_start(4);
  optionsNote_->set_margin_top(6);
  optionsNote_->set_margin_bottom(6);
  optionList->pack_start(*optionsNote_, false, false);
  options->content().pack_start(*optionList, true, true);
  return options;
}

Gtk::Widget* InstallPage::buildAgreement() {
  agreement_ = Gtk::make_managed<VqSurface>(Gtk::ORIENTATION_HORIZONTAL, 14);
  auto* agreement = agreement_;
  agreement->setPadding(16, 16, 16, 16);
  agreement->set_margin_top(20);
  agreement->set_margin_bottom(12);
  agreementIcon_ = Gtk::make_managed<VqIcon>("verified_user", 22);
  agreement->content().pack_start(*agreementIcon_, false, false);
  auto* agreementText = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 13);
  tip_ = Gtk::make_managed<VqLabel>(tr_("agreement_tip"), VqType::body);
  tip_->set_xalign(0);
  tip_->set_line_wrap(true);
  agreementText->pack_start(*tip_, false, false);
  auto* link = Gtk::make_managed<Gtk::LinkButton>(kInstallPagePrivacyPage, tr_("End-user license agreement"));
  link->set_halign(Gtk::ALIGN_START);
  link->set_tooltip_text(kInstallPagePrivacyPage);
  agreementText->pack_start(*link, false, false);
  agreement->content().pack_start(*agreementText, true, true);
  return agreement;
}

// A rule over the footer while the form runs on beneath it.
Gtk::Widget* InstallPage::buildFooterRule(Gtk::ScrolledWindow& scroll) {
  auto* rule = rule_ = Gtk::make_managed<Gtk::DrawingArea>();
  rule->set_size_request(-1, 1);
  auto adjustment = scroll.get_vadjustment();
  rule->signal_draw().connect([this, rule, adjustment](const Cairo::RefPtr<Cairo::Context>& cr) {
    if (adjustment->get_upper() - adjustment->get_page_size() < 1) return true;
    setSourceColor(cr, paletteOf(*this).border);
    cr->rectangle(0, 0, rule->get_allocated_width(), 1);
    cr->fill();
    return true;
  });
  // Bound to the rule, so that the form's scroller, freed after it, calls
  // no rule that is gone.
  adjustment->signal_changed().connect(sigc::mem_fun(*rule, &Gtk::Widget::queue_draw));
  return rule;
}

// The note on how the installation went, hidden until there is one.
Gtk::Widget* InstallPage::buildNote() {
  note_ = Gtk::make_managed<Gtk::Label>();
  note_->set_name("install-note");
  note_->set_xalign(0);
  note_->set_line_wrap(true);
  note_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // A long reason from the core scrolls within a few lines rather than
  // pushing the buttons down.
  auto* noteScroll = noteScroll_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  noteScroll->set_no_show_all(true);
  noteScroll->set_margin_bottom(12);
  // Not a stop of its own for Tab: a screen reader reads the whole note.
  noteScroll->set_can_focus(false);
  noteScroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  noteScroll->set_shadow_type(Gtk::SHADOW_NONE);
  noteScroll->set_propagate_natural_height(true);
  noteScroll->set_max_content_height(96);
  noteScroll->add(*note_);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(noteScroll->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  // The page's show_all passes over the hidden scroller: its inside is shown
  // here, the scroller with the first note.
  noteScroll->get_child()->show_all();
  return noteScroll;
}

// The progress bar and the buttons: cancel, accept and install, and run
// without installing where the core offers it.
Gtk::Widget* InstallPage::buildButtons() {
  auto* bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  progress_ = Gtk::make_managed<Gtk::ProgressBar>();
  progress_->set_valign(Gtk::ALIGN_CENTER);
  progress_->set_margin_end(10);
  progress_->set_no_show_all(true);
  bottom->pack_start(*progress_, true, true);
  cancel_ = outlinedButton(tr_("Cancel"), "close", [this] {
    if (closeWindow_) closeWindow_();
  }, buttonIcons_);
  cancel_->set_margin_end(10);
  bottom->pack_end(*Gtk::make_managed<Gtk::Box>(), false, false);
  auto* accept = outlinedButton(tr_("Accept and Install"), "done", [this] { acceptAndInstall(); }, buttonIcons_, true);
  lockedByButtons_.push_back(accept);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  buttons->pack_start(*cancel_, false, false);
  buttons->pack_start(*accept, false, false);
  auto showRun = core_.installShowRunWithoutInstall();
  if (!(showRun.ok() && showRun.value())) {
    std::weak_ptr<bool> alive = alive_;
    auto* run = outlinedButton(tr_("Run without install"), "screen_share", [this, alive] {
      if (!buttonsEnabled_) return;
      // The core starts the program again with "--noinstall" and ends this
      // process; an answer means it could not.
      core_.installRunWithoutInstall().then([this, alive](const Result<void>& r) {
        if (alive.expired() || !*alive.lock()) return;
        showNote(r.ok() ? tr_("The program could not be started again.") : r.error());
      });
    }, buttonIcons_);
    run->set_margin_start(10);
    buttons->pack_start(*run, false, false);
    lockedByButtons_.push_back(run);
  }
  bottom->pack_end(*buttons, false, false);
  return bottom;
}

Gtk::CheckButton* InstallPage::optionRow(const std::string& label, bool& flag) {
  auto* box = Gtk::make_managed<Gtk::CheckButton>(label);
  box->set_active(flag);
  box->set_margin_top(6);
  box->set_margin_bottom(6);
  box->set_margin_start(4);
  box->set_margin_end(4);
  box->signal_toggled().connect([this, box, &flag] { flag = box->get_active(); });
  lockedByButtons_.push_back(box);
  return box;
}

void InstallPage::restyle() {
  const auto& p = paletteOf(*this);
  if (!title_) return;
  title_->setColor(p.text);
  product_->setColor(p.textMuted);
  optionsNote_->setColor(p.textMuted);
  agreement_->setDecoration({p.surfaceAlt, p.border, 1, 10, {}}, false);
  agreementIcon_->setColor(p.accentText);
  tip_->setColor(p.text);
  for (auto [glyph, filled] : buttonIcons_) glyph->setColor(filled ? p.onAccent : p.text);
  rule_->queue_draw();
}

void InstallPage::setPath(const std::string& path) {
  path_ = path;
  if (field_) field_->set_text(path);
  showWarningFor();
}

void InstallPage::showWarningFor() {
  dropChildren(*warningSlot_);
  auto* w = Gtk::make_managed<InstallDirectoryWarning>(path_, installed_, installPath_, tr_);
  warningSlot_->pack_start(*w, true, true);
}

void InstallPage::showNote(const std::string& text) {
  note_->set_text(text);
  noteScroll_->show();
}

void InstallPage::refreshLocks() {
  for (auto* w : lockedByButtons_) w->set_sensitive(buttonsEnabled_);
  if (cancel_) cancel_->set_sensitive(cancelEnabled_);
  if (showProgress_) {
    progress_->show();
    if (!pulse_.connected())
      pulse_ = Glib::signal_timeout().connect([this] {
        progress_->pulse();
        return true;
      }, 100);
  } else {
    pulse_.disconnect();
    progress_->hide();
  }
}

void InstallPage::changePath() {
  if (!buttonsEnabled_) return;
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto chooser = Gtk::FileChooserNative::create(tr_("Change Path"), *toplevel, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
  if (!path_.empty()) chooser->set_current_folder(path_);
  std::weak_ptr<bool> alive = alive_;
  chooser->signal_response().connect([this, alive, chooser](int response) {
    if (alive.expired() || !*alive.lock() || response != Gtk::RESPONSE_ACCEPT) return;
    const std::string folder = chooser->get_filename();
    core_.mainGetAppName().then([this, alive, folder](const Result<std::string>& name) {
      if (alive.expired() || !*alive.lock()) return;
      setPath(models::installPathBelow(folder, name.ok() ? name.value() : std::string("NorValis")));
    });
  });
  chooser->show();
}

void InstallPage::acceptAndInstall() {
  if (!buttonsEnabled_) return;
  const std::string path = path_;
  buttonsEnabled_ = false;
  refreshLocks();
  std::weak_ptr<bool> alive = alive_;
  confirmInstallDirectory(*this, path, installed_, installPath_, tr_, [this, alive, path](bool go) {
    if (alive.expired() || !*alive.lock()) return;
    if (go) {
      cancelEnabled_ = false;
      showProgress_ = true;
      refreshLocks();
      noteScroll_->hide();
      core_.installInstallMe(models::installOptionsText(choices_), path).then([this, alive](const Result<void>& r) {
        if (alive.expired() || !*alive.lock()) return;
        // The core's installation returns here rather than ending the
        // program: the page says how it went, lets the user close it, and
        // after a failure lets them try again.
        showProgress_ = false;
        cancelEnabled_ = true;
        buttonsEnabled_ = !r.ok();
        refreshLocks();
        showNote(r.ok() ? tr_("Installation Successful!") + "\n" + tr_(kInstalled)
                        : tr_("Installation failed!") + "\n" + reasonOf(r.error()));
      });
    }
    if (!showProgress_) {
      buttonsEnabled_ = true;
      refreshLocks();
    }
  });
}

// ---- the window -------------------------------------------------------------------------------

namespace {

struct InstallWindowState {
  std::unique_ptr<models::BridgeCoreApi> core;
};

}  // namespace

std::function<Gtk::Widget*()> installPageHome(host::Engine& engine, models::PlatformFFI& ffi) {
  return [&engine, &ffi]() -> Gtk::Widget* {
    auto& st = engine.app_state<InstallWindowState>();
    if (!st.core) {
      st.core = std::make_unique<models::BridgeCoreApi>(ffi);
      auto& host = host::WindowHost::instance();
      const auto id = engine.window_id();
      host.set_title_bar_hidden(id, true);
      host.set_frame(id, host::Rect{0, 0, 800, 600});
      host.center(id);
    }
    auto translate = [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
    const auto id = engine.window_id();
    return Gtk::make_managed<InstallPage>(*st.core, translate, [id] { host::WindowHost::instance().close(id); });
  };
}

}  // namespace app::desktop
