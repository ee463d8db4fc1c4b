#include "pages/settings/security_tab.h"

#include <string>

#include "widgets/delayed_tooltip.h"
#include "widgets/dialog.h"
#include "widgets/security_dialogs.h"
#include "widgets/set_password_dialog.h"
#include "widgets/setting_widgets.h"
#include "widgets/toast.h"
#include "widgets/two_factor_dialogs.h"
#include "models/common.h"
#include "models/state_model.h"

namespace app::desktop {

using models::OptionCheckBoxSpec;

void SecuritySettingsTab::readLockAndPassword() {
  safetyLocked_ = models::settingsFlag("main_is_installed", ctx_.calls->mainIsInstalled());
  passwordInputs_ = readPasswordInputs();
}

void SecuritySettingsTab::followPasswordOptions() {
  // The Password card follows the options however they change (another
  // window, the connection manager, an administrator).
  std::weak_ptr<bool> alive = ctx_.alive;
  passwordTimer_ = periodic_immediate(glib_scheduler(), Millis(500), [this, alive] {
    return [](SecuritySettingsTab* self, std::weak_ptr<bool> alive) -> Task<void> {
      const auto read = co_await self->fetchPasswordInputs();
      if (alive.expired() || !read) co_return;
      // The lock is the tab's as it is now: a read that began before an
      // unlock must not lock the card again.
      auto fresh = *read;
      fresh.locked = self->safetyLocked_;
      if (fresh == self->passwordInputs_) co_return;
      self->passwordInputs_ = fresh;
      self->ctx_.host.rebuildPage(SettingsTabKey::safety);
    }(this, alive);
  });
}

models::PasswordCardInputs SecuritySettingsTab::readPasswordInputs() {
  models::PasswordCardInputs in;
  auto& core = *ctx_.calls;
  const auto option = [&core](const char* key) {
    auto v = core.mainGetOptionSync(key);
    return v ? *v : std::string();
  };
  in.approveMode = option("approve-mode");
  in.method = option("verification-method");
  in.length = option("temporary-password-length");
  in.numeric = mainGetBoolOptionSync(core, "allow-numeric-one-time-password");
  in.locked = safetyLocked_;
  in.approveFixed = models::optionFixed(*ctx_.calls, "approve-mode");
  in.numericFixed = models::optionFixed(*ctx_.calls, "allow-numeric-one-time-password");
  const auto custom = core.isCustomClient();
  in.customClient = custom && *custom;
  in.changePermanentDisabled = models::settingsBuildinOption(*ctx_.calls, "disable-change-permanent-password") == "Y";
  return in;
}

Task<models::PasswordCardInputs> SecuritySettingsTab::fetchPasswordInputs() {
  auto in = passwordInputs_;
  in.locked = safetyLocked_;
  auto& core = *ctx_.calls;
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

Gtk::Widget* SecuritySettingsTab::build() {
  Gtk::Box* list = nullptr;
  auto* page = settingsScrollingList(list);
  page->set_name("security-page");
  if (!ctx_.calls) return page;
  if (safetyLocked_) {
    std::weak_ptr<bool> alive = ctx_.alive;
    list->pack_start(*settingsLockBanner(ctx_, "Unlock Security Settings", [this, alive] {
      if (alive.expired()) return;
      safetyLocked_ = false;
      passwordInputs_.locked = false;
      ctx_.host.rebuildLater(SettingsTabKey::safety);
    }), false, false);
  }
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->pack_start(*permissionsCard(), false, false);
  column->pack_start(*passwordCard(), false, false);
  column->pack_start(*twoFactorCard(), false, false);
  if (!models::isChangeIdDisabled(models::settingsBuildinOption(*ctx_.calls, "disable-change-id"))) {
    column->pack_start(*idCard(), false, false);
  }
  column->pack_start(*securityCard(), false, false);
  // Locked, the cards take no pointer input and no keyboard focus.
  column->set_sensitive(!safetyLocked_);
  list->pack_start(*column, false, false);
  return page;
}

Gtk::Widget* SecuritySettingsTab::passwordCard() {
  const auto view = models::passwordCard(passwordInputs_);
  auto* card = Gtk::make_managed<SettingCard>("Password");
  std::weak_ptr<bool> alive = ctx_.alive;

  auto* approve = Gtk::make_managed<PageComboBox>();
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
    ctx_.calls->mainSetOption("approve-mode", key).detachLogged();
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
      ctx_.calls->mainSetOption("temporary-password-length", value).then([this, alive](const Result<void>&) {
        if (alive.expired()) return;
        passwordInputs_ = readPasswordInputs();
        ctx_.host.rebuildLater(SettingsTabKey::safety);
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
    mainSetBoolOption(*ctx_.calls, "allow-numeric-one-time-password", !passwordInputs_.numeric).detachLogged();
  });
  card->add(*numeric);

  methodRadio(1, methods);
  if (view.setPermanentShown) {
    std::function<void()> open;
    if (view.setPermanentEnabled) {
      open = [this, alive] {
        if (!alive.expired()) setPasswordDialog(*ctx_.dialogs, *ctx_.calls);
      };
    }
    auto* button = settingButton("Set permanent password", std::move(open));
    button->set_name("set-permanent-password");
    card->add(*button);
  }
  methodRadio(2, methods);
  return card;
}

void SecuritySettingsTab::changeVerificationMethod(const std::string& method) {
  std::weak_ptr<bool> alive = ctx_.alive;
  auto apply = [this, alive, method] {
    if (alive.expired()) return;
    ctx_.calls->mainSetOption("verification-method", method).then([this, alive](const Result<void>&) {
      if (alive.expired()) return;
      passwordInputs_ = readPasswordInputs();
      ctx_.host.rebuildLater(SettingsTabKey::safety);
    });
  };
  // Until it is stored the card keeps showing the stored method (a dialog
  // that is cancelled changes nothing).
  ctx_.host.rebuildLater(SettingsTabKey::safety);
  if (method != "use-permanent-password") return apply();
  ctx_.calls->mainGetCommon("permanent-password-set").then([this, alive, apply](const Result<std::string>& set) {
    if (alive.expired()) return;
    if ((set && *set == "true") || passwordInputs_.changePermanentDisabled) return apply();
    setPasswordDialog(*ctx_.dialogs, *ctx_.calls, apply);
  });
}

Gtk::Widget* SecuritySettingsTab::permissionsCard() {
  auto* card = Gtk::make_managed<SettingCard>("Permissions");
  auto& core = *ctx_.calls;
  const auto stored = core.mainGetOptionSync("access-mode");
  const auto mode = models::accessMode(stored ? *stored : std::string());
  const auto custom = core.isCustomClient();
  const bool customClient = custom && *custom;
  std::weak_ptr<bool> alive = ctx_.alive;

  auto* combo = Gtk::make_managed<PageComboBox>();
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
  combo->set_sensitive(!safetyLocked_ && !models::optionFixed(*ctx_.calls, "access-mode"));
  if (auto acc = combo->get_accessible()) acc->set_name(tr("Access mode"));
  combo->signal_changed().connect([this, alive, combo] {
    if (alive.expired()) return;
    std::string key = combo->get_active_id();
    if (key == " ") key.clear();
    ctx_.calls->mainSetOption("access-mode", key).then([this, alive](const Result<void>&) {
      if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::safety);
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
    card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(*ctx_.calls, row.label, std::move(spec)));
  }
  return card;
}

Gtk::Widget* SecuritySettingsTab::numberRow(const std::string& switchKey, const std::string& valueKey,
                                            const std::string& labelKey, const std::string& hint) {
  auto& core = *ctx_.calls;
  if (!mainGetBoolOptionSync(core, switchKey)) return nullptr;
  const auto stored = core.mainGetOptionSync(valueKey);
  const bool enabled = !safetyLocked_ && !models::optionFixed(*ctx_.calls, valueKey);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 15);
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_name(valueKey);
  entry->get_accessible()->set_name(tr(labelKey));
  entry->set_width_chars(6);
  entry->set_placeholder_text(hint);
  entry->set_text(stored ? *stored : std::string());
  entry->set_sensitive(enabled);
  std::weak_ptr<bool> alive = ctx_.alive;
  auto applyRef = std::make_shared<Gtk::Widget*>(nullptr);
  VqButton::Options o;
  o.label = tr("Apply");
  o.size = theme::VqButtonSize::sm;
  o.onPressed = [this, alive, entry, applyRef, valueKey] {
    if (alive.expired() || !*applyRef || !(*applyRef)->get_sensitive()) return;
    (*applyRef)->set_sensitive(false);
    ctx_.calls->mainSetOption(valueKey, entry->get_text()).detachLogged();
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

Gtk::Widget* SecuritySettingsTab::whitelistRow(bool ipList) {
  const std::string key = ipList ? "whitelist" : "id-whitelist";
  const auto stored = ctx_.calls->mainGetOptionSync(key);
  const bool set = models::whitelistSet(stored ? *stored : std::string());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  row->set_margin_start(10);
  row->set_tooltip_text(tr(ipList ? "whitelist_tip" : "id_whitelist_tip"));
  auto* check = Gtk::make_managed<Gtk::CheckButton>(tr(ipList ? "Use IP Whitelisting" : "Use ID whitelisting"));
  check->set_name(key + "-check");
  check->set_active(set);
  const bool fixed = models::optionFixed(*ctx_.calls, key);
  check->set_sensitive(!safetyLocked_ && !fixed);
  row->pack_start(*check, false, false);
  auto* warning = Gtk::make_managed<Gtk::Label>("\u26A0");
  warning->set_name(key + "-warning");
  warning->override_color(Gdk::RGBA("#FFCC00"));
  warning->set_no_show_all(true);
  warning->set_visible(set);
  row->pack_start(*warning, false, false);
  std::weak_ptr<bool> alive = ctx_.alive;
  // The box shows what is stored: the dialog changes the list, and its
  // saved list is shown when the tab is built again.
  const auto openDialog = [this, alive, ipList] {
    if (alive.expired()) return;
    ctx_.host.rebuildLater(SettingsTabKey::safety);
    changeWhiteList(*ctx_.dialogs, *ctx_.calls, ipList, [this, alive] {
      if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::safety);
    });
  };
  check->signal_toggled().connect(openDialog);
  if (!fixed || safetyLocked_) return row;
  // A fixed list cannot be changed here, but a tap on its row (or Enter or
  // Space on it) still opens the dialog, read only.
  auto* tap = Gtk::make_managed<Gtk::EventBox>();
  tap->set_name(key + "-row");
  tap->set_above_child(true);
  tap->set_can_focus(true);
  tap->get_accessible()->set_name(check->get_label());
  tap->add(*row);
  tap->signal_button_release_event().connect([openDialog](GdkEventButton* e) {
    if (e->button != 1) return false;
    openDialog();
    return true;
  });
  tap->signal_key_press_event().connect([openDialog](GdkEventKey* e) {
    if (e->keyval != GDK_KEY_Return && e->keyval != GDK_KEY_KP_Enter && e->keyval != GDK_KEY_space) return false;
    openDialog();
    return true;
  });
  return tap;
}

Gtk::Widget* SecuritySettingsTab::unlockPinRow() {
  const auto pin = models::unlockPin(*ctx_.calls);
  auto* check = Gtk::make_managed<Gtk::CheckButton>(tr("Unlock with PIN"));
  check->set_name("unlock-pin-check");
  check->set_margin_start(10);
  check->set_active(!pin.empty());
  // As the settings have it: the PIN row follows whether the IP whitelist
  // is fixed (no option of the PIN itself exists).
  check->set_sensitive(!safetyLocked_ && !models::optionFixed(*ctx_.calls, "whitelist"));
  std::weak_ptr<bool> alive = ctx_.alive;
  check->signal_toggled().connect([this, alive, pin] {
    if (alive.expired()) return;
    ctx_.host.rebuildLater(SettingsTabKey::safety);
    changeUnlockPinDialog(*ctx_.dialogs, *ctx_.calls, pin, [this, alive] {
      if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::safety);
    });
  });
  return check;
}

Gtk::Widget* SecuritySettingsTab::securityCard() {
  auto* card = Gtk::make_managed<SettingCard>("Security");
  std::weak_ptr<bool> alive = ctx_.alive;
  const auto rebuild = [this, alive](bool) {
    if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::safety);
  };
  const auto toggle = [&](const char* label, const char* key, bool reverse, std::function<void(bool)> update) {
    OptionCheckBoxSpec spec;
    spec.key = key;
    spec.enabled = !safetyLocked_;
    spec.reverse = reverse;
    spec.update = std::move(update);
    card->addFullBleed(*Gtk::make_managed<OptionCheckBox>(*ctx_.calls, label, std::move(spec)));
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
  if (models::settingsFlag("main_is_installed", ctx_.calls->mainIsInstalled())) {
    toggle("allow-only-conn-window-open-tip", "allow-only-conn-window-open", false, {});
    if (models::settingsBuildinOption(*ctx_.calls, "disable-unlock-pin") != "Y") card->add(*unlockPinRow());
  }
  return card;
}

Gtk::Widget* SecuritySettingsTab::idCard() {
  auto* card = Gtk::make_managed<SettingCard>("ID");
  std::weak_ptr<bool> alive = ctx_.alive;
  auto state = ctx_.registry ? ctx_.registry->tryFind<models::StateGlobal>() : nullptr;
  const auto enabled = [this, state] {
    return models::changeIdEnabled(safetyLocked_, state ? state->svcStatus().get() : models::SvcStatus::notReady);
  };
  auto* button = settingButton("Change ID", [this, alive, enabled] {
    if (!alive.expired() && enabled()) changeIdDialog(*ctx_.dialogs, *ctx_.calls, glib_scheduler());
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

Gtk::Widget* SecuritySettingsTab::twoFactorCard() {
  auto* card = Gtk::make_managed<SettingCard>("2FA");
  std::weak_ptr<bool> alive = ctx_.alive;
  const bool enabled = !safetyLocked_;
  const bool on = models::settingsFlag("mainHasValid2FaSync", ctx_.calls->mainHasValid2FaSync());
  const auto toast = [this, alive](const std::string& text) {
    if (!alive.expired()) showToast(ctx_.page, text, 2000, true);
  };
  const auto update = [this, alive] {
    if (!alive.expired()) ctx_.host.rebuildLater(SettingsTabKey::safety);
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
    ctx_.host.rebuildLater(SettingsTabKey::safety);
    if (!on) return change2fa(*ctx_.dialogs, *ctx_.calls, update, toast);
    commonConfirmDialog(*ctx_.dialogs, tr("cancel-2fa-confirm-tip"), [this, alive, update, toast] {
      if (!alive.expired()) change2fa(*ctx_.dialogs, *ctx_.calls, update, toast);
    });
  });
  card->add(*check);
  if (!on) return card;

  const bool botOn = models::settingsFlag("mainHasValidBotSync", ctx_.calls->mainHasValidBotSync());
  auto* bot = Gtk::make_managed<Gtk::CheckButton>(tr("Telegram bot"));
  bot->set_name("bot-check");
  bot->set_margin_start(40);
  bot->set_active(botOn);
  bot->set_sensitive(enabled);
  setDelayedTooltip(*bot, tr("enable-bot-tip"));
  bot->signal_toggled().connect([this, alive, botOn, update, toast] {
    if (alive.expired()) return;
    ctx_.host.rebuildLater(SettingsTabKey::safety);
    if (!botOn) return changeBot(*ctx_.dialogs, *ctx_.calls, update, toast);
    commonConfirmDialog(*ctx_.dialogs, tr("cancel-bot-confirm-tip"), [this, alive, update, toast] {
      if (!alive.expired()) changeBot(*ctx_.dialogs, *ctx_.calls, update, toast);
    });
  });
  card->add(*bot);

  OptionCheckBoxSpec spec;
  spec.key = "enable-trusted-devices";
  spec.enabled = enabled;
  spec.update = [update](bool) { update(); };
  // A refused store is told; the switch then shows what is stored.
  spec.optSetter = [this, alive, toast](std::string key, bool on) -> Task<void> {
    const Result<bool> custom = ctx_.calls->isCustomClient();
    Completer<void> stored;
    ctx_.calls->mainSetOption(key, bool2option(key, on, custom && *custom)).then([stored, alive, toast](const Result<void>& r) {
      if (!r && !alive.expired()) toast(r.error());
      stored.complete(r);
    });
    return stored.task();
  };
  auto* trusted = Gtk::make_managed<OptionCheckBox>(*ctx_.calls, "Enable trusted devices", std::move(spec));
  setDelayedTooltip(*trusted, tr("enable-trusted-devices-tip"));
  trusted->set_margin_start(20);
  card->addFullBleed(*trusted);
  if (!mainGetBoolOptionSync(*ctx_.calls, "enable-trusted-devices")) return card;
  std::function<void()> manage;
  if (enabled) {
    manage = [this, alive, toast] {
      if (!alive.expired()) manageTrustedDeviceDialog(*ctx_.dialogs, *ctx_.calls, glib_scheduler(), toast);
    };
  }
  auto* button = settingButton("Manage trusted devices", std::move(manage), true);
  button->set_name("manage-trusted-devices");
  button->set_margin_start(30);
  card->add(*button);
  auto* duration = trustedDeviceExpiration(*ctx_.calls, enabled, update, toast);
  duration->set_margin_start(78);
  duration->set_margin_top(15);
  card->add(*duration);
  return card;
}

}  // namespace app::desktop
