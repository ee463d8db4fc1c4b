#include "pages/desktop_home_page.h"

#include <algorithm>
#include <utility>

#include "models/common/debug_print.h"
#include "widgets/animated_rotation.h"
#include "widgets/announcements.h"
#include "widgets/toast.h"
#include "widgets/vq/home_blocks.h"
#include "models/common/vq_blocks.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

using models::HelpCard;

namespace {

// The last measured size of the left pane's content column (an
// incoming-only window follows it).
std::pair<int, int> incomingOnlyHomeSize{280, 300};

theme::VqStatus dotStatus(models::StatusDot d) {
  switch (d) {
    case models::StatusDot::online: return theme::VqStatus::online;
    case models::StatusDot::connecting: return theme::VqStatus::connecting;
    case models::StatusDot::error: break;
  }
  return theme::VqStatus::error;
}

VqIconButton* iconButton(const std::string& icon, const std::string& tooltip, std::function<void()> action,
                         int size = 26, double iconSize = 15) {
  VqIconButton::Options o;
  o.icon = icon;
  o.tooltip = tooltip;
  o.onPressed = std::move(action);
  o.size = size;
  o.iconSize = iconSize;
  o.tone = theme::VqIconTone::onDark;
  return Gtk::manage(new VqIconButton(o));
}

}  // namespace

// ---- DesktopHomePage ------------------------------------------------------------------------

DesktopHomePage::DesktopHomePage(HomePageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      deps_(std::move(deps)),
      row_(Gtk::ORIENTATION_HORIZONTAL),
      headerSlot_(Gtk::ORIENTATION_VERTICAL),
      idSlot_(Gtk::ORIENTATION_VERTICAL),
      passwordSlot_(Gtk::ORIENTATION_VERTICAL),
      announcementsSlot_(Gtk::ORIENTATION_VERTICAL),
      cardsSlot_(Gtk::ORIENTATION_VERTICAL),
      footerSlot_(Gtk::ORIENTATION_VERTICAL) {
  CoreApi& core = *deps_.core;
  build_ = models::HomeBuild::read(core);
  server_ = std::make_unique<models::HomeServerModel>(core);
  page_ = std::make_unique<models::HomePageState>(core, *deps_.sched, *server_, [this] { rebuild(); });

  // The left pane.
  VqDeviceSidebar::Options o;
  o.header = &headerSlot_;
  if (!build_.outgoingOnly) {
    o.title = tr("Your Desktop");
    o.subtitle = tr("desk_tip");
    o.idBoard = &idSlot_;
    o.passwordBoard = &passwordSlot_;
  }
  o.sections = {&announcementsSlot_, &cardsSlot_};
  o.footer = &footerSlot_;
  auto* sidebar = Gtk::manage(new VqDeviceSidebar(o));
  sidebar->set_valign(Gtk::ALIGN_FILL);
  sidebar_ = sidebar;
  contentColumn_ = &sidebar->content();
  row_.pack_start(*sidebar, false, false);

  // The right pane: the connection page on the scaffold colour.
  if (!build_.incomingOnly) {
    Gtk::Widget* right = deps_.connectionPage ? deps_.connectionPage() : nullptr;
    if (!right) right = Gtk::manage(new Gtk::Box());
    right->set_valign(Gtk::ALIGN_FILL);
    row_.pack_start(*right, true, true);
  }

  block_ = std::make_unique<RemoteBlock>(core, *deps_.sched, page_->inputBlock(), row_, /*mask=*/true,
                                         [core = &core] { return canBeBlocked(*core); });
  pack_start(*block_, true, true);

  subs_.push_back(server_->id.listen([this](const std::string&) { fillIDBoard(); }));
  for (auto* o2 : {&server_->password, &server_->approveMode, &server_->storedVerificationMethod})
    subs_.push_back(o2->listen([this](const std::string&) { fillPasswordBoard(); }));
  subs_.push_back(page_->passwordRevealed().listen([this](const bool&) { fillPasswordBoard(); }));
  subs_.push_back(page_->serviceStopped()->listen([this](const bool&) {
    fillCards();
    fillFooter();
  }));
  subs_.push_back(deps_.state->svcStatus().listen([this](const models::SvcStatus&) { fillFooter(); }));
  subs_.push_back(notReadyCause_->listen([this](const models::NotReadyCause&) { fillFooter(); }));
  subs_.push_back(directServerError_->listen([this](const std::string&) { fillFooter(); }));
  subs_.push_back(rendezvousUnreached_->listen([this](const std::string&) { fillFooter(); }));

  rebuild();
  // Built once: the list follows its model, and building it starts the fetching.
  if (deps_.announcements) {
    VqAnnouncementList::Options a;
    a.onDark = true;
    a.translate = deps_.translate;
    a.openUrl = deps_.openUrl;
    fillSlot(announcementsSlot_, Gtk::manage(new VqAnnouncementList(*deps_.announcements, a)));
  }
  if (!build_.outgoingOnly) {
    CoreApi* c = &core;
    models::StateGlobal* state = deps_.state;
    statusPoll_ = periodic_immediate(*deps_.sched, Millis(1000),
                                     [c, state, cause = notReadyCause_, direct = directServerError_,
                                      unreached = rendezvousUnreached_] {
                                       return models::updateStatus(*c, *state, cause, direct, unreached);
                                     });
  }
  show_all_children();
  followWindowTheme(*this);
  if (build_.incomingOnly) scheduleWindowSize(0);
}

DesktopHomePage::~DesktopHomePage() {
  statusPoll_.cancel();
  resizeTimer_.disconnect();
}

std::string DesktopHomePage::tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }

void DesktopHomePage::restyle() { queue_draw(); }

void DesktopHomePage::rebuild() {
  fillHeader();
  if (!build_.outgoingOnly) {
    fillIDBoard();
    fillPasswordBoard();
  }
  fillCards();
  fillFooter();
}

void DesktopHomePage::fillHeader() {
  ++headerGeneration_;
  fillSlot(headerSlot_, buildHeader());
}
void DesktopHomePage::fillIDBoard() {
  if (!build_.outgoingOnly) fillSlot(idSlot_, buildIDBoard());
}
void DesktopHomePage::fillPasswordBoard() {
  if (!build_.outgoingOnly) fillSlot(passwordSlot_, buildPasswordBoard());
}
void DesktopHomePage::fillCards() {
  fillSlot(cardsSlot_, buildHelpCards());
  if (build_.incomingOnly && deps_.isInHomePage && deps_.isInHomePage()) scheduleWindowSize(300);
}
void DesktopHomePage::fillFooter() {
  Gtk::Widget* footer = build_.outgoingOnly ? buildSettingsButton() : buildStatusLine();
  // Without the status line the settings button stands at the right end.
  if (footer && build_.outgoingOnly) footer->set_halign(Gtk::ALIGN_END);
  fillSlot(footerSlot_, footer);
  if (build_.incomingOnly && deps_.isInHomePage && deps_.isInHomePage()) scheduleWindowSize(300);
}

void DesktopHomePage::fillSlot(Gtk::Box& slot, Gtk::Widget* widget) {
  // A part is often rebuilt from inside one of its own buttons: it ends
  // once that handler has returned, or with the page if that goes first.
  dropped_.dropChildren(slot);
  if (widget) {
    slot.pack_start(*widget, true, true);
    widget->show_all();
    restyleTree(*widget);
  }
}

Gtk::Widget* DesktopHomePage::buildHeader() {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  if (!build_.outgoingOnly) column->pack_start(*buildPresetPasswordWarning(), false, false);
  column->pack_start(*buildSetAsideNotice(), false, false);
  if (build_.customClient) column->pack_start(*buildPowered(), false, false);
  auto* logo = Gtk::manage(new VqLogo(26, true, true));
  column->pack_start(*logo, false, false);
  return column;
}

Gtk::Widget* DesktopHomePage::buildPresetPasswordWarning() {
  // Empty while the core answers.
  auto* slot = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  std::weak_ptr<bool> alive = alive_;
  CoreApi* core = deps_.core;
  // The slot lives until the header is built again, which changes the
  // generation.
  const std::uint64_t generation = headerGeneration_;
  core->isPresetPassword().then([this, alive, slot, core, generation](const Result<bool>& preset) {
    if (alive.expired() || generation != headerGeneration_) return;
    if (!preset) {
      auto* text = Gtk::manage(new VqLabel("Error: " + preset.error(), theme::VqType::small, theme::kWhite));
      text->set_xalign(0);
      text->set_line_wrap(true);
      fillSlot(*slot, text);
      return;
    }
    if (!models::showPresetPasswordWarning(*preset, models::coreText(core->mainGetBuildinOption("remove-preset-password-warning"))))
      return;
    auto* notice = Gtk::manage(new VqNotice(tr("Security Alert"), tr("preset_password_warning"),
                                            theme::VqTone::danger, "gpp_maybe"));
    notice->set_margin_bottom(16);
    fillSlot(*slot, notice);
  });
  return slot;
}

Gtk::Widget* DesktopHomePage::buildSetAsideNotice() {
  auto* slot = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  const std::string message = models::setAsideMessage(models::coreText(deps_.core->mainGetCommonSync("settings-set-aside")));
  if (message.empty()) return slot;
  auto* notice = Gtk::manage(new VqNotice(tr("Settings file set aside"), message, theme::VqTone::warning, "info_outline"));
  notice->set_margin_bottom(16);
  fillSlot(*slot, notice);
  return slot;
}

Gtk::Widget* DesktopHomePage::buildPowered() {
  if (models::coreText(deps_.core->mainGetBuildinOption("hide-powered-by-me")) == "Y") return Gtk::manage(new Gtk::Box());
  auto* label = Gtk::manage(new VqLabel(tr("powered_by_me"), theme::VqType::small.withSize(9),
                                        paletteOf(*this).panelText.o(0.5)));
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_xalign(0);
  PangoAttrList* attrs = pango_attr_list_copy(gtk_label_get_attributes(label->gobj()));
  pango_attr_list_change(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  gtk_label_set_attributes(label->gobj(), attrs);
  pango_attr_list_unref(attrs);
  auto* link = Gtk::manage(new VqInteractive({[this] {
                                                if (deps_.openUrl) deps_.openUrl(models::kHomeLink);
                                              },
                                              {}, 0, false, ""}));
  link->add(*label);
  link->set_margin_top(6);
  link->set_halign(Gtk::ALIGN_START);
  return link;
}

void DesktopHomePage::copy(const std::string& text) {
  Gtk::Clipboard::get()->set_text(text);
  showToast(*this, tr("Copied"));
}

Gtk::Widget* DesktopHomePage::buildIDBoard() {
  VqSidebarValue::Options o;
  o.label = tr("ID");
  o.value = server_->id.get();
  o.hero = true;
  auto copyId = [this] { copy(server_->id.get()); };
  o.actions = {iconButton("content_copy", tr("Copy"), copyId)};
  o.onDoubleTap = copyId;
  return Gtk::manage(new VqSidebarValue(o));
}

Gtk::Widget* DesktopHomePage::buildPasswordBoard() {
  const bool revealed = page_->passwordRevealed().get();
  const auto board = models::passwordBoard(server_->password.get(), server_->approveMode.get(),
                                           server_->storedVerificationMethod.get(), revealed, build_.disableSettings);
  VqSidebarValue::Options o;
  o.label = tr("One-time Password");
  o.value = board.value;
  o.boxed = true;
  o.masked = board.masked;
  if (board.oneTime) {
    o.onDoubleTap = [this] { copy(server_->password.get()); };
    o.actions.push_back(iconButton(revealed ? "visibility_off" : "visibility",
                                   tr(revealed ? "Hide password" : "Show password"),
                                   [this] { page_->passwordRevealed().set(!page_->passwordRevealed().get()); }));
    CoreApi* core = deps_.core;
    // A 26 x 26 box whose icon turns once on each press.
    AnimatedRotationWidget::Options refresh;
    refresh.size = 26;
    refresh.tone = theme::VqIconTone::onDark;
    refresh.tooltip = tr("Refresh Password");
    refresh.onPressed = [core] { core->mainUpdateTemporaryPassword().detachLogged(); };
    o.actions.push_back(Gtk::manage(new AnimatedRotationWidget(refresh)));
  }
  if (board.offerChange) {
    o.actions.push_back(iconButton("edit", tr("Change Password"), [this] {
      if (deps_.openSettingsPage) deps_.openSettingsPage("safety");
    }));
  }
  return Gtk::manage(new VqSidebarValue(o));
}

Gtk::Widget* DesktopHomePage::buildHelpCards() {
  const auto cards = models::helpCards(models::HelpCardInputs::read(*deps_.core, build_, page_->errorText()));
  if (!cards.cards.empty()) {
    auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
    for (const HelpCard& c : cards.cards) {
      VqSidebarNotice::Options o;
      if (!c.title.empty()) o.title = tr(c.title);
      o.message = c.text.empty() ? std::string() : tr(c.text);
      if (!c.button.empty()) {
        o.actionLabel = tr(c.button);
        std::weak_ptr<bool> alive = alive_;
        CoreApi* core = deps_.core;
        o.onAction = [this, alive, core] {
          mainSetBoolOption(*core, "allow-drm-capture", true).then([this, alive](const Result<void>&) {
            if (!alive.expired()) rebuild();
          });
        };
      }
      if (!c.help.empty()) {
        o.secondaryLabel = tr(c.help);
        o.onSecondary = [this] {
          if (deps_.openUrl) deps_.openUrl(models::kHelpLink);
        };
      }
      column->pack_start(*Gtk::manage(new VqSidebarNotice(o)), false, false);
    }
    return column;
  }
  if (cards.quit) {
    VqButton::Options b;
    b.label = cards.quitLabelKey.empty() ? cards.quitLabel : tr(cards.quitLabelKey);
    b.size = theme::VqButtonSize::sm;
    b.variant = theme::VqButtonVariant::onDark;
    b.onPressed = [this] {
      if (deps_.quit) deps_.quit();
    };
    auto* button = Gtk::manage(new VqButton(b));
    button->set_halign(Gtk::ALIGN_END);
    return button;
  }
  return nullptr;
}

Gtk::Widget* DesktopHomePage::buildSettingsButton() {
  if (build_.disableSettings && !build_.outgoingOnly) return nullptr;
  return iconButton("settings", tr("Settings"),
                    [this] {
                      if (build_.outgoingOnly) {
                        if (deps_.openSettingsPage) deps_.openSettingsPage("");
                      } else if (deps_.openSettings) {
                        deps_.openSettings();
                      }
                    },
                    32, 18);
}

Gtk::Widget* DesktopHomePage::buildStatusLine() {
  const Result<std::string> rendezvous = deps_.core->mainGetOptionSync("custom-rendezvous-server");
  const auto line = models::statusLine(page_->serviceStopped()->get(), deps_.state->svcStatus().get(),
                                       notReadyCause_->get(), rendezvous ? *rendezvous : std::string(),
                                       directServerError_->get(), rendezvousUnreached_->get());
  VqServiceStatus::Options o;
  o.status = dotStatus(line.dot);
  o.label = tr(line.text);
  if (!line.detail.empty()) o.label += " " + line.detail;
  if (!line.note.empty()) o.label += "\n" + line.note;
  // The state is read whole, on as many lines as it takes: what is wrong,
  // and a longer translation of the others ("Verbindung zum
  // NorValis-Netzwerk wird hergestellt ...").
  o.wrap = true;
  if (line.startLink) {
    o.actionLabel = tr("Start service");
    CoreApi* core = deps_.core;
    o.onAction = [core] { models::start_service(*core, true); };
  }
  o.trailing = buildSettingsButton();
  o.glow = true;
  auto* status = Gtk::manage(new VqServiceStatus(o));
  // The connection's state is the window's status line, said when it
  // changes ("Connecting...", "Ready", what is wrong).
  if (auto acc = status->get_accessible()) {
    acc->set_role(Atk::ROLE_STATUSBAR);
    acc->set_name(o.label);
  }
  return status;
}

void DesktopHomePage::scheduleWindowSize(int delayMs) {
  resizeTimer_.disconnect();
  resizeTimer_ = Glib::signal_timeout().connect(
      [this] {
        updateWindowSize();
        return false;
      },
      static_cast<unsigned>(std::max(1, delayMs)));
}

void DesktopHomePage::updateWindowSize() {
  if (!contentColumn_ || !contentColumn_->get_realized()) return;
  const int w = contentColumn_->get_allocated_width() + contentColumn_->get_margin_start() +
                contentColumn_->get_margin_end();
  int h = 0, natural = 0;
  contentColumn_->get_preferred_height_for_width(contentColumn_->get_allocated_width(), h, natural);
  h = natural + contentColumn_->get_margin_top() + contentColumn_->get_margin_bottom();
  if (std::pair{w, h} == incomingOnlyHomeSize) return;
  incomingOnlyHomeSize = {w, h};
  const auto [ww, wh] = getIncomingOnlyHomeSize();
  if (deps_.setWindowSize) deps_.setWindowSize(ww, wh);
}

std::pair<int, int> DesktopHomePage::getIncomingOnlyHomeSize() {
  return {incomingOnlyHomeSize.first + 2, incomingOnlyHomeSize.second + 38};
}

Gtk::Widget* buildDesktopHomePage(HomePageDeps deps) { return Gtk::manage(new DesktopHomePage(std::move(deps))); }

}  // namespace app::desktop
