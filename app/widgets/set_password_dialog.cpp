#include "widgets/set_password_dialog.h"

#include <memory>

#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/dialog_model.h"
#include "models/settings_model_security.h"

namespace app::desktop {

namespace {

struct SetPasswordDialogState {
  SetPasswordDialogState(bool localSet, bool permanentSet) : form(localSet, permanentSet) {}
  models::PermanentPasswordForm form;
  std::string password, confirmation;
  bool busy = false;
  std::size_t maxLength = 128;
  std::shared_ptr<bool> open = std::make_shared<bool>(true);
};

const char* kStrengthNames[] = {"", "Weak", "Medium", "Strong"};

// A field's error line and its outline show the stored error without its
// "Prompt:" lead.
struct ErrorField {
  VqDialogField* field = nullptr;
  VqDialogInput* input = nullptr;
  void show(const std::string& stored) const {
    if (!field) return;
    const auto text = models::shownFieldError(stored, tr);
    field->setError(text);
    input->setError(!text.empty());
  }
};

}  // namespace

void setPasswordDialog(OverlayDialogManager& dm, CoreApi& calls,
                       std::function<void()> notEmptyCallback) {
  OverlayDialogManager* mgr = &dm;
  CoreApi* c = &calls;
  std::weak_ptr<void> core = calls.lifetime();
  calls.mainGetCommon("local-permanent-password-set").then([=](const Result<std::string>& local) {
    if (core.expired()) return;
    c->mainGetCommon("permanent-password-set").then([=](const Result<std::string>& set) {
      if (core.expired()) return;
      auto st = std::make_shared<SetPasswordDialogState>(local && *local == "true", set && *set == "true");
      st->maxLength = models::maxEncryptLen(*c);
      // The widgets of the current build, refreshed in place while typing so
      // that the focus stays in its field.
      struct Views {
        ErrorField password;
        ErrorField confirmation;
        VqStrengthMeter* strength = nullptr;
        VqRuleList* rules = nullptr;
        Gtk::Widget* ok = nullptr;
      };
      auto views = std::make_shared<Views>();
      auto refresh = [st, views] {
        views->password.show(st->form.passwordError);
        views->confirmation.show(st->form.confirmationError);
        if (views->strength) {
          const int level = models::passwordStrengthLevel(st->password, models::passwordStrength(st->password));
          views->strength->setLevel(level, level ? tr(kStrengthNames[level]) : "");
        }
        if (views->rules) {
          std::vector<VqRuleList::Item> items;
          for (const auto& [key, met] : st->form.ruleStates(st->password)) items.push_back({tr(key), met, key});
          views->rules->setItems(items);
        }
        if (views->ok) {
          views->ok->set_sensitive(!st->busy && models::PermanentPasswordForm::submitAllowed(st->password, st->confirmation));
        }
      };
      auto close = [mgr, st] {
        *st->open = false;
        mgr->dismissByTag(kSetPasswordTag);
      };
      auto store = [=](const std::string& candidate) {
        st->busy = true;
        refresh();
        std::weak_ptr<bool> open = st->open;
        c->mainSetPermanentPasswordWithResult(candidate).then([=](const Result<bool>& ok) {
          if (open.expired() || !*open.lock()) return;
          st->busy = false;
          if (ok && *ok) {
            if (!candidate.empty() && notEmptyCallback) notEmptyCallback();
            close();
            return;
          }
          st->form.failed(tr);
          refresh();
        });
      };
      auto submit = [=] {
        if (st->busy || !models::PermanentPasswordForm::submitAllowed(st->password, st->confirmation)) return;
        const auto candidate = st->form.submit(st->password, st->confirmation, tr);
        refresh();
        if (candidate) store(*candidate);
      };
      auto remove = [=] {
        if (st->busy) return;
        st->form.clearErrors();
        store("");
      };
      mgr->show(
          [=] {
            DialogFrame f;
            f.title = tr("Set Password");
            f.icon = "vpn_key";
            f.minWidth = 420;
            f.maxWidth = 440;
            f.onCancel = close;
            f.onSubmit = submit;
            auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
            if (!st->form.tip().empty()) {
              auto* tip = Gtk::make_managed<VqNotice>("", tr(st->form.tip()), theme::VqTone::neutral, "info_outline");
              tip->set_name("set-password-tip");
              tip->set_margin_bottom(20);
              col->pack_start(*tip, Gtk::PACK_SHRINK);
            }
            // Obscured, in the monospaced type, in a labelled field whose
            // error line and outline follow the stored error.
            auto field = [&](const char* label, const char* name, std::string& text, ErrorField& error,
                             std::string models::PermanentPasswordForm::*errorField) {
              VqDialogInput::Options io;
              io.mono = true;
              error.input = Gtk::make_managed<VqDialogInput>(io);
              auto* e = &error.input->entry();
              e->set_name(name);
              e->get_accessible()->set_name(tr(label));
              e->set_visibility(false);
              e->set_invisible_char(U'\u2022');
              e->set_max_length(static_cast<int>(st->maxLength));
              e->set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
              e->set_text(text);
              e->signal_changed().connect([=, &text] {
                text = e->get_text();
                st->form.*errorField = "";
                refresh();
              });
              VqDialogField::Options fo;
              fo.label = tr(label);
              fo.field = error.input;
              fo.errorName = std::string(name) + "-error";
              error.field = Gtk::make_managed<VqDialogField>(fo);
              col->pack_start(*error.field, Gtk::PACK_SHRINK);
              return e;
            };
            auto* first = field("Password", "set-password", st->password, views->password,
                                &models::PermanentPasswordForm::passwordError);
            views->strength = Gtk::make_managed<VqStrengthMeter>();
            views->strength->set_name("password-strength");
            views->strength->set_margin_top(12);
            views->strength->set_margin_bottom(12);
            col->pack_start(*views->strength, Gtk::PACK_SHRINK);
            views->rules = Gtk::make_managed<VqRuleList>("password-rule-");
            views->rules->set_margin_bottom(20);
            col->pack_start(*views->rules, Gtk::PACK_SHRINK);
            field("Confirmation", "set-password-confirmation", st->confirmation, views->confirmation,
                  &models::PermanentPasswordForm::confirmationError);
            Glib::signal_idle().connect_once([first] { first->grab_focus(); });
            f.content = col;
            if (st->form.offersRemove()) {
              f.leadingActions = {dialogButton("Remove", theme::VqButtonVariant::dangerGhost, remove)};
            }
            views->ok = dialogButton("OK", theme::VqButtonVariant::primary, submit);
            f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close), views->ok};
            refresh();
            return f;
          },
          kSetPasswordTag);
    });
  });
}

}  // namespace app::desktop
