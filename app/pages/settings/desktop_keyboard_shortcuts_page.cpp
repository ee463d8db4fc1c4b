#include "pages/settings/desktop_keyboard_shortcuts_page.h"

#include <variant>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/setting_widgets.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/shortcut_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/core_api_bridge.h"

namespace app::desktop {

using theme::VqType;

namespace {

// `_ShortcutsConfigureRow`: the text filling the row, the forward arrow at
// its right end; a tap opens the page.
class ShortcutsConfigureRow : public VqInteractive {
 public:
  explicit ShortcutsConfigureRow(std::function<void()> onTap)
      : VqInteractive({std::move(onTap), {}, 6, true, tr("Configure shortcuts...")}),
        label_(tr("Configure shortcuts..."), VqType::body),
        arrow_("arrow_forward_ios", 16) {
    row_.set_margin_start(10);
    row_.set_margin_top(6);
    row_.set_margin_bottom(6);
    label_.set_xalign(0);
    arrow_.set_margin_end(4);
    row_.pack_start(label_, true, true);
    row_.pack_start(arrow_, false, false);
    add(row_);
    setBuilder([this](bool hovered, bool, bool) {
      const auto& p = paletteOf(*this);
      label_.setColor(hovered ? p.accentText : p.text);
      arrow_.setColor(p.textMuted);
    });
    show_all_children();
  }

 private:
  Gtk::Box row_;
  VqLabel label_;
  VqIcon arrow_;
};

void logFailure(const Result<void>& r) {
  if (!r.ok()) debugPrint("keyboard shortcuts: storing failed: " + r.error());
}

}  // namespace

// ---- the page ---------------------------------------------------------------------------------

DesktopKeyboardShortcutsPage::DesktopKeyboardShortcutsPage(CoreApi& calls, ShortcutText translate,
                                                           std::function<void()> onBack)
    : calls_(calls), record_(calls), display_(calls), tr_(std::move(translate)) {
  set_name("keyboard-shortcuts-page");
  set_app_paintable(true);
  auto* bar = Gtk::make_managed<VqSubpageBar>(tr_("Settings"), std::move(onBack));
  column_.pack_start(*bar, false, false);
  add(column_);
  rebuild();
  show_all();
}

bool DesktopKeyboardShortcutsPage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  setSourceColor(cr, paletteOf(*this).surface);
  cr->paint();
  return Gtk::Overlay::on_draw(cr);
}

void DesktopKeyboardShortcutsPage::rebuild() {
  if (body_) dropped_.drop(column_, *body_);
  body_ = buildBody();
  column_.pack_start(*body_, true, true);
  body_->show_all();
}

Gtk::Widget* DesktopKeyboardShortcutsPage::buildBody() {
  auto* page = Gtk::make_managed<VqSettingsPage>(720);
  VqButton::Options reset;
  reset.label = tr_("Reset to defaults");
  reset.icon = "restart_alt";
  reset.size = theme::VqButtonSize::sm;
  reset.variant = theme::VqButtonVariant::secondary;
  std::weak_ptr<bool> alive = alive_;
  reset.onPressed = [this, alive] {
    if (!alive.expired()) resetToDefaultsWithConfirm();
  };
  page->add_child(*Gtk::make_managed<VqSectionHeader>(tr_("Keyboard shortcuts"), tr_("shortcut-page-description"),
                                                      Gtk::make_managed<VqButton>(reset)));
  if (!record_.isEnabled()) {
    page->add_child(*Gtk::make_managed<VqNotice>("", tr_("vq-shortcuts-disabled"), theme::VqTone::neutral, "keyboard"));
    return page;
  }
  const auto groups =
      models::filterKeyboardShortcutActionGroupsForPlatform(models::currentShortcutPlatformCapabilities(calls_));
  for (const auto& g : groups) {
    std::vector<Gtk::Widget*> children;
    bool firstInBlock = true;
    auto row = [&](const models::KeyboardShortcutActionEntry& e) {
      VqShortcutRowOptions o;
      o.label = tr_(e.labelKey);
      o.combo = display_.formatFor(e.actionId, false);
      o.unsetText = tr_("vq-shortcut-unset");
      o.editTooltip = tr_("Edit");
      o.clearTooltip = tr_("Clear");
      o.showTopBorder = !firstInBlock;
      const std::string id = e.actionId, labelKey = e.labelKey;
      o.onEdit = [this, alive, id, labelKey] {
        if (!alive.expired()) edit(id, labelKey);
      };
      o.onClear = [this, alive, id] {
        if (!alive.expired()) clear(id);
      };
      auto* r = Gtk::make_managed<VqShortcutRow>(std::move(o));
      r->set_name("shortcut-row-" + id);
      children.push_back(r);
      firstInBlock = false;
    };
    for (const auto& child : g.children) {
      if (const auto* e = std::get_if<models::KeyboardShortcutActionEntry>(&child)) {
        row(*e);
        continue;
      }
      const auto& sub = std::get<models::KeyboardShortcutActionSubgroup>(child);
      children.push_back(Gtk::make_managed<VqShortcutSubheading>(tr_(sub.titleKey), children.empty()));
      firstInBlock = true;
      for (const auto& e : sub.entries) row(e);
    }
    page->add_child(*Gtk::make_managed<VqShortcutCard>(tr_(g.titleKey), children));
  }
  return page;
}

void DesktopKeyboardShortcutsPage::afterWrite(Task<void> write) {
  std::weak_ptr<bool> alive = alive_;
  write.then([this, alive](const Result<void>& r) {
    logFailure(r);
    if (r.ok() && !alive.expired() && *alive.lock()) rebuild();
  });
}

void DesktopKeyboardShortcutsPage::edit(const std::string& actionId, const std::string& labelKey) {
  RecordingDialogArgs args;
  args.actionId = actionId;
  args.actionLabel = tr_(labelKey);
  args.existing = record_.usableBindings();
  args.labelFor = [tr = tr_](const std::string& id) { return tr(models::shortcutLabelKeyFor(id)); };
  args.translate = tr_;
  std::weak_ptr<bool> alive = alive_;
  showRecordingDialog(*this, std::move(args), [this, alive, actionId](std::optional<models::RecordingResult> r) {
    if (!r || alive.expired()) return;
    afterWrite(record_.setBinding(actionId, std::move(r->binding), r->replacedActionId));
  });
}

void DesktopKeyboardShortcutsPage::clear(const std::string& actionId) {
  afterWrite(record_.setBinding(actionId, std::nullopt));
}

void DesktopKeyboardShortcutsPage::resetToDefaultsWithConfirm() {
  std::weak_ptr<bool> alive = alive_;
  showShortcutResetConfirm(*this, tr_, [this, alive](bool yes) {
    if (yes && !alive.expired()) afterWrite(record_.resetToDefaults());
  });
}

// ---- the General tab's card -------------------------------------------------------------------

namespace {

class KeyboardShortcutsCard : public Gtk::Box {
 public:
  KeyboardShortcutsCard(CoreApi& calls, std::function<void()> onConfigure)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL), calls_(calls), record_(calls), onConfigure_(std::move(onConfigure)) {
    build();
  }
  ~KeyboardShortcutsCard() override { *alive_ = false; }

 private:
  void build() {
    // Built at idle, after the handler of the check box that asked.
    dropChildren(*this);
    auto* card = Gtk::make_managed<SettingCard>("Keyboard shortcuts");
    std::weak_ptr<bool> alive = alive_;
    auto rebuildLater = [this, alive](bool) {
      Glib::signal_idle().connect_once([this, alive] {
        if (!alive.expired() && *alive.lock()) build();
      });
    };
    models::OptionCheckBoxSpec enabled;
    enabled.key = models::kShortcutOptionKey;
    enabled.isServer = false;
    enabled.optGetter = [this] { return record_.isEnabled(); };
    enabled.optSetter = [this](std::string, bool on) { return record_.setEnabled(on); };
    enabled.update = rebuildLater;
    card->addFullBleed(
        *Gtk::make_managed<OptionCheckBox>(calls_, "Enable keyboard shortcuts in remote session", std::move(enabled)));
    if (record_.isEnabled()) {
      models::OptionCheckBoxSpec pass;
      pass.key = models::kShortcutOptionKey;
      pass.isServer = false;
      pass.optGetter = [this] { return record_.isPassThrough(); };
      pass.optSetter = [this](std::string, bool on) { return record_.setPassThrough(on); };
      pass.update = rebuildLater;
      auto* info = Gtk::make_managed<VqIcon>("info_outline", 16);
      info->set_tooltip_text(tr("shortcut-passthrough-tip"));
      card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(calls_, "Pass-through to remote", std::move(pass), info));
      card->addFullBleed(*Gtk::make_managed<ShortcutsConfigureRow>(onConfigure_));
    }
    pack_start(*card, false, false);
    show_all();
  }

  CoreApi& calls_;
  models::ShortcutRecord record_;
  std::function<void()> onConfigure_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Gtk::Widget* keyboardShortcutsCard(CoreApi& calls, std::function<void()> onConfigure) {
  return Gtk::make_managed<KeyboardShortcutsCard>(calls, std::move(onConfigure));
}

void addKeyboardShortcutsCard(VqSettingsPage& page, Gtk::Overlay& over, std::shared_ptr<CoreApi> calls) {
  if (!calls) return;
  auto open = [&over, calls] {
    auto shown = std::make_shared<DesktopKeyboardShortcutsPage*>(nullptr);
    auto back = [&over, shown] {
      if (!*shown) return;
      auto* p = *shown;
      *shown = nullptr;
      // Later: the back button that asked is inside the page. Nothing is
      // left to do once the window took the overlay, and the page with it.
      Glib::signal_idle().connect_once(sigc::track_obj([&over, p] { dropChild(over, *p); }, over, *p));
    };
    *shown = Gtk::make_managed<DesktopKeyboardShortcutsPage>(*calls, [](const std::string& k) { return tr(k); }, back);
    over.add_overlay(**shown);
    (*shown)->show_all();
  };
  page.add_child(*keyboardShortcutsCard(*calls, open));
}

}  // namespace app::desktop
