#include "widgets/two_factor_dialogs.h"

#include <qrencode.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/setting_widgets.h"
#include "widgets/vq/dialog_blocks.h"
#include "models/dialog_model.h"
#include "models/settings_model_security.h"

namespace app::desktop {

namespace {

Gtk::Label* selectableText(const std::string& text, const std::string& name) {
  auto* l = Gtk::make_managed<Gtk::Label>(text, Gtk::ALIGN_START);
  l->set_name(name);
  l->set_selectable(true);
  l->set_line_wrap(true);
  l->set_xalign(0);
  l->set_max_width_chars(60);
  Pango::AttrList attrs;
  auto size = Pango::Attribute::create_attr_size(12 * PANGO_SCALE);
  attrs.insert(size);
  l->set_attributes(attrs);
  return l;
}

using Devices = std::vector<models::TrustedDevice>;

struct TrustedState {
  Devices devices;
  models::TrustedDeviceSelection selection;
};

}  // namespace

Gtk::Widget* qrCodeView(const std::string& text, int size) {
  struct Code {
    int width = 0;
    std::vector<bool> dark;
  };
  auto code = std::make_shared<Code>();
  if (QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)) {
    code->width = qr->width;
    code->dark.resize(static_cast<std::size_t>(qr->width) * qr->width);
    for (std::size_t i = 0; i < code->dark.size(); ++i) code->dark[i] = qr->data[i] & 1;
    QRcode_free(qr);
  }
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->set_name("2fa-qr");
  area->set_size_request(size, size);
  area->set_halign(Gtk::ALIGN_START);
  area->get_accessible()->set_name(text);
  area->signal_draw().connect([area, code](const Cairo::RefPtr<Cairo::Context>& cr) {
    const double side = std::min(area->get_allocated_width(), area->get_allocated_height());
    cr->set_source_rgb(1, 1, 1);
    cr->rectangle(0, 0, side, side);
    cr->fill();
    if (code->width == 0) return true;
    constexpr double kMargin = 10;
    const double module = (side - 2 * kMargin) / code->width;
    cr->set_source_rgb(0, 0, 0);
    for (int y = 0; y < code->width; ++y) {
      for (int x = 0; x < code->width; ++x) {
        if (code->dark[static_cast<std::size_t>(y) * code->width + x]) {
          cr->rectangle(kMargin + x * module, kMargin + y * module, module, module);
        }
      }
    }
    // One fill: no seams between neighbouring modules.
    cr->set_antialias(Cairo::ANTIALIAS_NONE);
    cr->fill();
    return true;
  });
  return area;
}

void commonConfirmDialog(OverlayDialogManager& dm, const std::string& message, std::function<void()> onSubmit) {
  OverlayDialogManager* mgr = &dm;
  auto close = [mgr] { mgr->dismissByTag(kConfirmTag); };
  auto ok = [mgr, onSubmit] {
    mgr->dismissByTag(kConfirmTag);
    if (onSubmit) onSubmit();
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.maxWidth = 500;
        f.onSubmit = ok;
        f.onCancel = close;
        auto* text = VqMessageBody::text(message);
        text->set_name("confirm-text");
        VqMessageBody::Options mo;
        mo.content = text;
        mo.icon = "help_outline";
        mo.tone = theme::VqTone::accent;
        f.content = Gtk::make_managed<VqMessageBody>(mo);
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                     dialogButton("OK", theme::VqButtonVariant::primary, ok)};
        return f;
      },
      kConfirmTag);
}

namespace {

// Turning a factor off: its option is emptied, and the card hears how it went.
void clearOption(CoreApi& calls, const char* key, std::function<void()> callback,
                 std::function<void(const std::string&)> toast) {
  std::weak_ptr<void> core = calls.lifetime();
  calls.mainSetOption(key, "").then([core, callback, toast](const Result<void>& done) {
    if (core.expired()) return;
    if (!done) {
      if (toast) toast(done.error());
      return;
    }
    if (callback) callback();
  });
}

}  // namespace

void change2fa(OverlayDialogManager& dm, CoreApi& calls, std::function<void()> callback,
               std::function<void(const std::string&)> toast) {
  CoreApi* c = &calls;
  std::weak_ptr<void> core = calls.lifetime();
  if (models::settingsFlag("mainHasValid2FaSync", calls.mainHasValid2FaSync()))
    return clearOption(calls, "2fa", callback, toast);
  OverlayDialogManager* mgr = &dm;
  calls.mainGenerate2Fa().then([=](const Result<std::string>& url) {
    if (core.expired()) return;
    if (!url) {
      debugPrint("cannot start two-factor authentication: " + url.error());
      if (toast) toast(url.error());
      return;
    }
    struct State {
      std::string url, secret, code, error;
      models::TwoFaField field;
      bool ready = false;
      std::shared_ptr<bool> open = std::make_shared<bool>(true);
    };
    auto st = std::make_shared<State>();
    st->url = *url;
    st->secret = models::otpauthSecret(*url).value_or("");
    auto close = [mgr, st] {
      *st->open = false;
      mgr->dismissByTag(kEnable2FaTag);
    };
    auto verify = [=] {
      std::weak_ptr<bool> open = st->open;
      c->mainVerify2Fa(models::trimmed(st->code)).then([=](const Result<bool>& ok) {
        if (core.expired() || open.expired() || !*open.lock()) return;
        if (ok && *ok) {
          if (callback) callback();
          close();
          return;
        }
        st->error = "wrong-2fa-code";
        mgr->rebuild(kEnable2FaTag);
      });
    };
    mgr->show(
        [=] {
          DialogFrame f;
          f.title = tr("enable-2fa-title");
          f.maxWidth = 500;
          f.onCancel = close;
          auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
          auto* desc = selectableText(tr("enable-2fa-desc"), "2fa-desc");
          desc->set_margin_bottom(12);
          col->pack_start(*desc, Gtk::PACK_SHRINK);
          auto* qr = qrCodeView(st->url, 160);
          qr->set_margin_bottom(6);
          col->pack_start(*qr, Gtk::PACK_SHRINK);
          auto* secret = selectableText(st->secret, "2fa-secret");
          secret->set_margin_bottom(12);
          col->pack_start(*secret, Gtk::PACK_SHRINK);
          // The code field: monospaced, its error under it (the core's
          // refusal, else the field's own message), 16 pixels below.
          VqDialogInput::Options io;
          io.mono = true;
          io.letterSpacing = 1.2;
          auto* input = Gtk::make_managed<VqDialogInput>(io);
          auto* entry = &input->entry();
          entry->set_name("2fa-code");
          entry->get_accessible()->set_name(tr("Verification code"));
          entry->set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
          entry->set_text(st->code);
          entry->set_position(-1);
          VqDialogField::Options fo;
          fo.label = tr("Verification code");
          fo.field = input;
          fo.errorName = "2fa-code-error";
          auto* field = Gtk::make_managed<VqDialogField>(fo);
          auto showError = [st, field, input] {
            const std::string shown = !st->error.empty() ? tr(st->error) : tr(st->field.error);
            field->setError(shown);
            input->setError(!shown.empty());
          };
          showError();
          field->set_margin_bottom(16);
          col->pack_start(*field, Gtk::PACK_SHRINK);
          Gtk::Widget* ok = dialogButton("OK", theme::VqButtonVariant::primary, verify);
          ok->set_sensitive(st->ready);
          entry->signal_changed().connect([=] {
            st->code = entry->get_text();
            st->error.clear();
            bool complete = false;
            const bool told = st->field.onTextChanged(st->code, [&complete] { complete = true; });
            st->ready = models::TwoFaField::isReady(models::trimmed(st->code));
            ok->set_sensitive(st->ready);
            showError();
            // Six digits verify at once, without OK.
            if (told && complete) verify();
          });
          Glib::signal_idle().connect_once([entry] { entry->grab_focus_without_selecting(); });
          f.content = col;
          f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close), ok};
          return f;
        },
        kEnable2FaTag);
  });
}

void changeBot(OverlayDialogManager& dm, CoreApi& calls, std::function<void()> callback,
               std::function<void(const std::string&)> toast) {
  std::weak_ptr<void> core = calls.lifetime();
  if (models::settingsFlag("mainHasValidBotSync", calls.mainHasValidBotSync()))
    return clearOption(calls, "bot", callback, toast);
  struct State {
    std::string token, message;
    bool busy = false;
    Gtk::Entry* entry = nullptr;
    std::shared_ptr<bool> open = std::make_shared<bool>(true);
  };
  auto st = std::make_shared<State>();
  OverlayDialogManager* mgr = &dm;
  CoreApi* c = &calls;
  auto close = [mgr, st] {
    *st->open = false;
    mgr->dismissByTag(kBotTag);
  };
  auto ok = [=] {
    if (st->entry) st->token = st->entry->get_text();
    const auto token = models::trimmed(st->token);
    if (token.empty() || st->busy) return;
    st->busy = true;
    st->message.clear();
    mgr->rebuild(kBotTag);
    std::weak_ptr<bool> open = st->open;
    c->mainVerifyBot(token).then([=](const Result<std::string>& answer) {
      if (core.expired() || open.expired() || !*open.lock()) return;
      if (answer && answer->empty()) {
        if (callback) callback();
        close();
        return;
      }
      st->busy = false;
      st->message = tr(answer ? *answer : answer.error());
      mgr->rebuild(kBotTag);
    });
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.title = tr("Telegram bot");
        f.maxWidth = 500;
        f.onCancel = close;
        auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
        auto* desc = selectableText(tr("enable-bot-desc"), "bot-desc");
        desc->set_margin_bottom(12);
        col->pack_start(*desc, Gtk::PACK_SHRINK);
        auto* e = Gtk::make_managed<Gtk::Entry>();
        e->set_name("bot-token");
        e->set_placeholder_text(tr("Token"));
        e->get_accessible()->set_name(tr("Token"));
        e->set_text(st->token);
        e->set_position(-1);
        st->entry = e;
        col->pack_start(*e, Gtk::PACK_SHRINK);
        if (!st->message.empty()) {
          auto* m = dialogErrorLabel("bot-message", st->message);
          m->set_margin_top(12);
          col->pack_start(*m, Gtk::PACK_SHRINK);
        }
        col->set_margin_bottom(12);
        Glib::signal_idle().connect_once([e] { e->grab_focus_without_selecting(); });
        f.content = col;
        Gtk::Widget* last = nullptr;
        if (st->busy) {
          auto* spin = Gtk::make_managed<Gtk::Spinner>();
          spin->set_name("bot-busy");
          spin->start();
          last = spin;
        } else {
          last = dialogButton("OK", theme::VqButtonVariant::primary, ok);
        }
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close), last};
        return f;
      },
      kBotTag);
}

Gtk::Widget* trustedDeviceExpiration(CoreApi& calls, bool enabled, std::function<void()> onChanged,
                                     std::function<void(const std::string&)> toast, bool showLabel) {
  constexpr const char* kKey = "trusted-device-expiration-days";
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  if (showLabel) row->pack_start(*Gtk::make_managed<Gtk::Label>(tr("Trust duration (days)")), Gtk::PACK_SHRINK);
  auto* combo = Gtk::make_managed<PageComboBox>();
  combo->set_name(kKey);
  combo->get_accessible()->set_name(tr("Trust duration (days)"));
  combo->set_size_request(140, 36);
  for (const char* k : models::kTrustDurationKeys) combo->append(k, std::string(k) == "0" ? tr("Forever") : k);
  const auto stored = calls.mainGetOptionSync(kKey);
  combo->set_active_id(models::trustDurationKey(stored ? *stored : std::string()));
  combo->set_sensitive(enabled && !models::optionFixed(calls, kKey));
  CoreApi* c = &calls;
  std::weak_ptr<void> core = calls.lifetime();
  combo->signal_changed().connect([=] {
    c->mainSetOption(kKey, combo->get_active_id()).then([=](const Result<void>& done) {
      if (core.expired()) return;
      if (!done && toast) toast(done.error());
      if (onChanged) onChanged();
    });
  });
  row->pack_start(*combo, Gtk::PACK_SHRINK);
  return row;
}

namespace {

// Scales a table down as a whole until its natural width fits `width`: its
// texts (through a Pango scale on every label) and its column spacing shrink
// together, so the dialog shows the whole table, smaller, rather than cutting
// or widening it. Check boxes and icons keep their size, so the scale is
// found again from what is left over, a few times.
void fitTableToWidth(Gtk::Grid& grid, int width, int spacing) {
  double scale = 1.0;
  std::function<void(Gtk::Widget&)> rescale = [&](Gtk::Widget& w) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&w)) {
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs, pango_attr_scale_new(scale));
      gtk_label_set_attributes(label->gobj(), attrs);
      pango_attr_list_unref(attrs);
    } else if (auto* box = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : box->get_children()) rescale(*child);
    }
  };
  grid.show_all();  // a hidden child measures nothing
  for (int round = 0; round < 4; ++round) {
    int min = 0, natural = 0;
    grid.get_preferred_width(min, natural);
    if (natural <= width || natural <= 0) return;
    scale = std::max(0.3, scale * double(width) / natural);
    for (auto* child : grid.get_children()) rescale(*child);
    grid.set_column_spacing(std::max(1, int(spacing * scale)));
  }
}

}  // namespace

void manageTrustedDeviceDialog(OverlayDialogManager& dm, CoreApi& calls, Scheduler& clock,
                               std::function<void(const std::string&)> toast) {
  OverlayDialogManager* mgr = &dm;
  CoreApi* c = &calls;
  Scheduler* now = &clock;
  std::weak_ptr<void> core = calls.lifetime();
  calls.mainGetTrustedDevices().then([=](const Result<std::string>& answer) {
    if (core.expired()) return;
    auto list = answer ? models::parseTrustedDevices(*answer) : Result<Devices>(Err(answer.error()));
    if (!list) {
      if (toast) toast(list.error());
      return;
    }
    auto st = std::make_shared<TrustedState>();
    st->devices = std::move(*list);
    auto rebuild = [mgr] { mgr->rebuild(kManageTrustedDevicesTag); };
    auto close = [mgr] { mgr->dismissByTag(kManageTrustedDevicesTag); };
    auto fail = [toast](const std::string& e) {
      if (toast) toast(e);
    };
    auto renew = [=](const std::vector<std::uint8_t>& id) {
      c->mainRenewTrustedDevices(models::recordIdsJson({id})).then([=](const Result<void>& done) {
        if (core.expired()) return;
        if (!done) return fail(done.error());
        c->mainGetTrustedDevices().then([=](const Result<std::string>& again) {
          if (core.expired()) return;
          auto read = again ? models::parseTrustedDevices(*again) : Result<Devices>(Err(again.error()));
          if (!read) return fail(read.error());
          st->selection.ids.clear();
          st->devices = std::move(*read);
          if (mgr->existing(kManageTrustedDevicesTag)) rebuild();
        });
      });
    };
    auto remove = [=] {
      if (st->selection.ids.empty()) return;
      auto done = [=](const Result<void>& r) {
        if (core.expired()) return;
        if (!r) return fail(r.error());
        std::erase_if(st->devices, [&](const models::TrustedDevice& d) { return st->selection.has(d.recordId); });
        st->selection.ids.clear();
        if (mgr->existing(kManageTrustedDevicesTag)) rebuild();
      };
      if (st->selection.all(st->devices)) {
        c->mainClearTrustedDevices().then(done);
      } else {
        c->mainRemoveTrustedDevices(models::recordIdsJson(st->selection.ids)).then(done);
      }
    };
    mgr->show(
        [=] {
          DialogFrame f;
          f.title = tr("Manage trusted devices");
          f.maxWidth = 500;
          f.onCancel = close;
          auto* grid = Gtk::make_managed<Gtk::Grid>();
          grid->set_name("trusted-devices");
          grid->set_column_spacing(16);
          grid->set_row_spacing(6);
          auto* all = Gtk::make_managed<VqCheckRow>("");
          all->set_name("trusted-device-all");
          all->get_accessible()->set_name(tr("Select all"));
          all->set_active(st->selection.all(st->devices));
          all->signal_toggled().connect([=] {
            st->selection.setAll(st->devices, all->get_active());
            Glib::signal_idle().connect_once(rebuild);
          });
          grid->attach(*all, 0, 0);
          int col = 1;
          for (const char* h : {"Platform", "ID", "Username", "Days remaining"}) {
            grid->attach(*Gtk::make_managed<Gtk::Label>(tr(h), Gtk::ALIGN_START), col++, 0);
          }
          int row = 1;
          for (const auto& d : st->devices) {
            auto* tick = Gtk::make_managed<VqCheckRow>("");
            tick->set_name("trusted-device-" + d.id);
            tick->get_accessible()->set_name(d.id);
            tick->set_active(st->selection.has(d.recordId));
            const auto id = d.recordId;
            tick->signal_toggled().connect([=] {
              st->selection.set(id, tick->get_active());
              Glib::signal_idle().connect_once(rebuild);
            });
            grid->attach(*tick, 0, row);
            grid->attach(*Gtk::make_managed<Gtk::Label>(d.platform, Gtk::ALIGN_START), 1, row);
            grid->attach(*Gtk::make_managed<Gtk::Label>(d.id, Gtk::ALIGN_START), 2, row);
            grid->attach(*Gtk::make_managed<Gtk::Label>(d.name, Gtk::ALIGN_START), 3, row);
            auto* days = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
            auto* left = Gtk::make_managed<Gtk::Label>(d.daysRemaining(now->unix_ms(), tr("Forever")), Gtk::ALIGN_START);
            left->set_name("trusted-device-days-" + d.id);
            days->pack_start(*left, Gtk::PACK_SHRINK);
            if (d.expiresAt != 0) {
              auto* again = Gtk::make_managed<Gtk::Button>();
              again->set_image_from_icon_name("view-refresh-symbolic");
              again->set_name("trusted-device-renew-" + d.id);
              again->set_tooltip_text(tr("Renew trust"));
              again->get_accessible()->set_name(tr("Renew trust"));
              again->signal_clicked().connect([=] { renew(id); });
              days->pack_start(*again, Gtk::PACK_SHRINK);
            }
            grid->attach(*days, 4, row);
            ++row;
          }
          grid->set_margin_bottom(12);
          fitTableToWidth(*grid, f.maxWidth, 16);
          f.content = grid;
          Gtk::Widget* del = dialogButton("Delete", theme::VqButtonVariant::primary, [=] {
            if (st->selection.ids.empty()) return;
            commonConfirmDialog(*mgr, tr("Confirm Delete") + "?", remove);
          });
          del->set_sensitive(!st->selection.ids.empty());
          f.actions = {del, dialogButton("Close", theme::VqButtonVariant::secondary, close)};
          return f;
        },
        kManageTrustedDevicesTag);
  });
}

}  // namespace app::desktop
