#include "pages/settings/wayland_card.h"

#include <cstdio>

#include "models/common.h"
#include "widgets/dialog.h"
#include "widgets/setting_widgets.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

using models::WaylandCardModel;

WaylandCard::WaylandCard(CoreApi& core, OverlayDialogManager& dialogs, std::string sessionId)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), core_(core), dialogs_(dialogs), sessionId_(std::move(sessionId)),
      model_(core) {
  set_name("wayland-card");
  set_no_show_all(true);
  model_.onChanged = [this] { rebuild(); };
  model_.load();
}

WaylandCard::~WaylandCard() {
  *alive_ = false;
  model_.onChanged = nullptr;
}

void WaylandCard::addDrmRows(SettingCard& card) {
  // The shared switch row: a fixed option cannot be changed, and the row
  // shows what was stored, read back after each change.
  models::OptionCheckBoxSpec spec;
  spec.key = WaylandCardModel::kDrmCaptureOption;
  auto* check = Gtk::make_managed<OptionCheckBox>(core_, "Use DRM screen capture", std::move(spec));
  check->set_name(kDrmCheckName);
  card.addFullBleed(*check);
  auto* tip = Gtk::make_managed<Gtk::Label>(tr("drm-capture-tip"));
  tip->set_halign(Gtk::ALIGN_START);
  tip->set_xalign(0);
  tip->set_line_wrap(true);
  card.add(*tip);
  tip->set_margin_start(15);
}

Gtk::Widget* WaylandCard::clearButton() {
  auto* button = Gtk::make_managed<Gtk::Button>(tr("Clear Wayland screen selection"));
  button->set_name(kClearButtonName);
  button->set_halign(Gtk::ALIGN_START);
  button->set_tooltip_text(tr("clear_Wayland_screen_selection_tip"));
  // The theme's error colour at 75 % opacity: clearing is not undone.
  theme::Color error = paletteOf(*this).danger;
  if (auto* window = WindowTheme::of(*this)) error = window->theme().colorScheme.error;
  char css[160];
  std::snprintf(css, sizeof css,
                "button { background-image: none; background-color: rgba(%d, %d, %d, 0.75); color: white; }",
                error.red(), error.green(), error.blue());
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  button->get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  button->signal_clicked().connect([this] { confirmClear(); });
  return button;
}

void WaylandCard::rebuild() {
  if (card_) {
    remove(*card_);
    card_.reset();
  }
  if (!model_.visible()) {
    hide();
    return;
  }
  auto card = std::make_unique<SettingCard>("Wayland");
  if (model_.has(WaylandCardModel::Row::drmCapture)) addDrmRows(*card);
  if (model_.has(WaylandCardModel::Row::clearScreenSelection)) card->add(*clearButton());
  card_ = std::move(card);
  pack_start(*card_, Gtk::PACK_SHRINK);
  card_->show_all();
  show();
}

void WaylandCard::confirmClear() {
  std::weak_ptr<bool> alive = alive_;
  OverlayDialogManager* dm = &dialogs_;
  auto tag = std::make_shared<std::string>();
  *tag = dialogs_.show([this, alive, dm, tag] {
    DialogFrame f;
    f.title = "Confirmation";
    auto* text = Gtk::make_managed<Gtk::Label>(tr("confirm_clear_Wayland_screen_selection_tip"));
    text->set_line_wrap(true);
    text->set_xalign(0);
    f.content = text;
    auto confirm = [this, alive, dm] {
      if (alive.expired()) return;
      model_.clear().then([this, alive, dm](const Result<std::string>& answer) {
        // A card that went meanwhile (its page closed) may have taken the
        // dialog manager with it.
        if (alive.expired()) return;
        dm->dismissAll();
        const std::string error = answer ? *answer : answer.error();
        if (error.empty()) return;
        SessionDialogCalls s;
        s.sessionId = sessionId_;
        msgBox(s, *dm, "custom-nocancel", "Error", error, "");
      });
    };
    f.actions = {dialogButton("OK", theme::VqButtonVariant::primary, confirm),
                 dialogButton("Cancel", theme::VqButtonVariant::primary, [dm] { dm->dismissAll(); })};
    // Escape and the close button leave any other dialog open.
    f.onCancel = [dm, tag] { dm->dismissByTag(*tag); };
    return f;
  });
}

}  // namespace app::desktop
