/*
 * Runs the dialogs that edit the whitelists, check and change the unlock PIN, and change the ID.
 * Each function keeps its data in a shared State and gives the dialog manager a builder that makes
 * the widgets anew from it. The actions copy the typed text into the State, alter it and call
 * rebuild, so text that was not copied first is lost. The whitelist and ID dialogs also wait for
 * the core, and their replies look at an open flag before they touch the dialog.
 */
#include "widgets/security_dialogs.h"

#include <memory>

#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/settings_model_security.h"

namespace app::desktop {

namespace {

// The label is hidden when there is no text, and no_show_all keeps a later show_all on the dialog
// from bringing the empty line up.
Gtk::Label* securityDialogsErrorLabel(const std::string& name, const std::string& text) {
  auto* err = dialogErrorLabel(name, text);
  err->set_visible(!text.empty());
  err->set_no_show_all(true);
  return err;
}

// A dialog's text field for a secret: the title with the count of
// characters against the limit above the obscured input, and the error
// line and outline under and around it.
Gtk::Entry* secretField(Gtk::Box& into, const std::string& name, const std::string& title, const std::string& text,
                        std::size_t maxLength, const std::string& error) {
  auto* input = Gtk::make_managed<VqDialogInput>(VqDialogInput::Options{});
  auto* e = &input->entry();
  e->set_name(name);
  e->get_accessible()->set_name(title);
  e->set_visibility(false);
  e->set_invisible_char(U'\u2022');
  e->set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  // GTK counts characters for this limit, as get_text_length does for the counter, so the two
  // agree: four characters typed against a limit of 128 read "4/128".
  e->set_max_length(static_cast<int>(maxLength));
  e->set_text(text);
  auto* counter = Gtk::make_managed<VqLabel>("", theme::VqType::caption);
  counter->set_name(name + "-counter");
  const auto count = [e, counter, maxLength] {
    counter->set_text(std::to_string(e->get_text_length()) + "/" + std::to_string(maxLength));
  };
  // The text was set before the handler is connected, so the first count is made by hand.
  count();
  e->signal_changed().connect(count);
  VqDialogField::Options fo;
  fo.label = title;
  fo.field = input;
  fo.trailing = counter;
  fo.errorName = name + "-error";
  auto* field = Gtk::make_managed<VqDialogField>(fo);
  field->setError(error);
  input->setError(!error.empty());
  field->set_margin_bottom(16);
  into.pack_start(*field, Gtk::PACK_SHRINK);
  return e;
}

}  // namespace

// Asks the core for the stored list first and builds the dialog in the reply, so nothing shows
// until the core has answered. What OK stores is the value that whitelistToStore makes of the
// typed text, not the raw text.
void changeWhiteList(OverlayDialogManager& dm, CoreApi& calls, bool ipList,
                     std::function<void()> afterSave) {
  const std::string key = ipList ? "whitelist" : "id-whitelist";
  OverlayDialogManager* mgr = &dm;
  CoreApi* c = &calls;
  std::weak_ptr<void> core = calls.lifetime();
  calls.mainGetOption(key).then([=](const Result<std::string>& stored) {
    // The reply may come after the core has gone, and `c` must not be used then.
    if (core.expired()) return;
    struct State {
      std::string text, error;
      bool busy = false, fixed = false, customClient = false;
      // The text view of the latest build. A rebuild makes another one, so read() goes through
      // this pointer.
      Gtk::TextView* view = nullptr;
      // Set to false by close(), so that the reply to a store still under way returns at once.
      std::shared_ptr<bool> open = std::make_shared<bool>(true);
    };
    auto st = std::make_shared<State>();
    const auto custom = c->isCustomClient();
    st->customClient = custom && *custom;
    st->text = models::whitelistFieldText(stored ? *stored : std::string(), st->customClient);
    st->fixed = models::optionFixed(*c, key);
    auto close = [mgr, st] {
      *st->open = false;
      mgr->dismissByTag(kWhitelistTag);
    };
    auto read = [st] {
      if (st->view) st->text = st->view->get_buffer()->get_text();
    };
    auto store = [=](const std::string& value) {
      std::weak_ptr<bool> open = st->open;
      c->mainSetOption(key, value).then([=](const Result<void>& done) {
        if (open.expired() || !*open.lock()) return;
        if (!done) {
          // Must be reset before the rebuild, or the progress bar would stay and both `ok` and
          // `clear` would go on returning early.
          st->busy = false;
          st->error = "Failed";
          mgr->rebuild(kWhitelistTag);
          return;
        }
        if (afterSave) afterSave();
        close();
      });
    };
    auto ok = [=] {
      // A second press during a store does nothing. `fixed` is tested here as well, although the
      // build leaves the button out in that case.
      if (st->busy || st->fixed) return;
      // Has to come before the rebuild, which fills a new view from st->text.
      read();
      auto r = models::whitelistToStore(st->text, ipList, st->customClient, tr);
      st->error = r.error;
      // An empty error means the text was accepted: the rebuild then shows the bar and the store
      // starts. With an error the same rebuild shows the message and the typed text stays for
      // correction.
      st->busy = r.error.empty();
      mgr->rebuild(kWhitelistTag);
      if (st->busy) store(r.value);
    };
    auto clear = [=] {
      if (st->busy || st->fixed) return;
      // The typed text is kept and not emptied, so it is still there if the store fails. What gets
      // stored is the default for this kind of client.
      read();
      st->busy = true;
      st->error.clear();
      mgr->rebuild(kWhitelistTag);
      store(models::defaultOptionWhitelist(st->customClient));
    };
    mgr->show(
        [=] {
          DialogFrame f;
          f.title = tr(ipList ? "IP Whitelisting" : "ID whitelisting");
          f.maxWidth = 500;
          f.onCancel = close;
          auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
          const std::vector<const char*> texts =
              ipList ? std::vector<const char*>{"whitelist_sep", "whitelist_cidr_tip"}
                     : std::vector<const char*>{"whitelist_sep", "id_whitelist_wildcard_tip", "id_whitelist_caveat_tip"};
          for (const char* t : texts) {
            auto* l = Gtk::make_managed<Gtk::Label>(tr(t), Gtk::ALIGN_START);
            l->set_line_wrap(true);
            l->set_xalign(0);
            col->pack_start(*l, Gtk::PACK_SHRINK);
          }
          auto* view = Gtk::make_managed<Gtk::TextView>();
          view->set_name("whitelist-text");
          view->get_accessible()->set_name(tr(ipList ? "IP Whitelisting" : "ID whitelisting"));
          view->get_buffer()->set_text(st->text);
          view->set_sensitive(!st->fixed);
          view->set_wrap_mode(Gtk::WRAP_CHAR);
          auto* frame = Gtk::make_managed<Gtk::ScrolledWindow>();
          frame->set_min_content_height(96);
          frame->set_shadow_type(Gtk::SHADOW_IN);
          frame->add(*view);
          st->view = view;
          col->pack_start(*frame, Gtk::PACK_SHRINK);
          col->pack_start(*securityDialogsErrorLabel("whitelist-error", st->error.empty() ? "" : tr(st->error)), Gtk::PACK_SHRINK);
          if (st->busy) {
            auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
            bar->pulse();
            col->pack_start(*bar, Gtk::PACK_SHRINK);
          }
          Glib::signal_idle().connect_once([view] { view->grab_focus(); });
          f.content = col;
          f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close)};
          // A fixed option can be read but not changed: the view is insensitive and Cancel is the
          // one button left.
          if (!st->fixed) {
            f.actions.push_back(dialogButton("Clear", theme::VqButtonVariant::secondary, clear));
            f.actions.push_back(dialogButton("OK", theme::VqButtonVariant::primary, ok));
          }
          return f;
        },
        kWhitelistTag);
  });
}

// `pin` is copied into `submit`, as the caller's string may be gone by the time OK is pressed.
// Only the typed text is trimmed, so a typed "1234 " matches a pin of "1234".
void checkUnlockPinDialog(OverlayDialogManager& dm, const std::string& pin, std::function<void()> unlock) {
  struct State {
    std::string text, error;
    Gtk::Entry* entry = nullptr;
  };
  auto st = std::make_shared<State>();
  OverlayDialogManager* mgr = &dm;
  auto close = [mgr] { mgr->dismissByTag(kCheckUnlockPinTag); };
  auto submit = [=] {
    // The entry is null until the first build has run. Reading it before the rebuild lets a wrong
    // PIN appear again, to be corrected.
    if (st->entry) st->text = st->entry->get_text();
    if (models::trimmed(st->text) == pin) {
      // `unlock` runs while the dialog is still up; an empty function is skipped and the dialog
      // closes all the same.
      if (unlock) unlock();
      close();
      return;
    }
    st->error = "Wrong PIN";
    mgr->rebuild(kCheckUnlockPinTag);
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.maxWidth = 500;
        f.onSubmit = submit;
        f.onCancel = close;
        auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
        // The PIN's own password field, with its show and hide button.
        auto pinField = passwordField("PIN", "", "unlock-pin");
        auto* e = pinField.entry;
        // passwordField is made with an empty text, so what was typed before a rebuild is put back
        // here.
        e->set_text(st->text);
        st->entry = e;
        col->pack_start(*pinField.box, Gtk::PACK_SHRINK);
        col->pack_start(*securityDialogsErrorLabel("unlock-pin-error", st->error.empty() ? "" : tr(st->error)), Gtk::PACK_SHRINK);
        col->set_margin_bottom(12);
        Glib::signal_idle().connect_once([e] { e->grab_focus(); });
        f.content = col;
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                     dialogButton("OK", theme::VqButtonVariant::primary, submit)};
        return f;
      },
      kCheckUnlockPinTag);
}

// Both fields start with the given pin, so OK without an edit passes the comparison and hands the
// same PIN to setUnlockPin. That call answers at once, with an empty string for success or else
// the reason, which is why this dialog needs no busy state.
void changeUnlockPinDialog(OverlayDialogManager& dm, CoreApi& calls, const std::string& pin,
                           std::function<void()> afterSave) {
  struct State {
    std::string pin, confirmation, pinError, confirmationError;
    Gtk::Entry* pinEntry = nullptr;
    Gtk::Entry* confirmationEntry = nullptr;
    // A starting value; maxEncryptLen replaces it before the dialog is built.
    std::size_t maxLength = 128;
  };
  auto st = std::make_shared<State>();
  st->pin = st->confirmation = pin;
  st->maxLength = models::maxEncryptLen(calls);
  OverlayDialogManager* mgr = &dm;
  CoreApi* c = &calls;
  auto close = [mgr] { mgr->dismissByTag(kChangeUnlockPinTag); };
  auto submit = [=] {
    if (st->pinEntry) st->pin = st->pinEntry->get_text();
    if (st->confirmationEntry) st->confirmation = st->confirmationEntry->get_text();
    // Both errors are cleared first, so a message from an earlier try does not stay beside a new
    // one.
    st->pinError.clear();
    st->confirmationError.clear();
    // Both sides are trimmed for the comparison: "1234 " and "1234" agree, and "1234" is what gets
    // stored. Two empty fields agree as well and pass on an empty PIN.
    const auto typed = models::trimmed(st->pin);
    if (models::trimmed(st->confirmation) != typed) {
      // Translated here, as pinError is below, so the build hands both on as they are.
      st->confirmationError = tr("The confirmation is not identical.");
      mgr->rebuild(kChangeUnlockPinTag);
      return;
    }
    const auto refused = models::setUnlockPin(*c, typed);
    if (refused.empty()) {
      if (afterSave) afterSave();
      close();
      return;
    }
    st->pinError = tr(refused);
    mgr->rebuild(kChangeUnlockPinTag);
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.title = tr("Set PIN");
        f.maxWidth = 500;
        f.onSubmit = submit;
        f.onCancel = close;
        auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
        // "PIN" stands as it is in every language.
        st->pinEntry = secretField(*col, "set-unlock-pin", "PIN", st->pin, st->maxLength, st->pinError);
        st->confirmationEntry = secretField(*col, "set-unlock-pin-confirmation", tr("Confirmation"), st->confirmation,
                                            st->maxLength, st->confirmationError);
        col->set_margin_bottom(12);
        Glib::signal_idle().connect_once([e = st->pinEntry] { e->grab_focus(); });
        f.content = col;
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                     dialogButton("OK", theme::VqButtonVariant::primary, submit)};
        return f;
      },
      kChangeUnlockPinTag);
}

// OK sends the typed text through form.submit, which yields an ID or leaves a message for the
// rebuild. mainChangeId then starts the job, and after its reply `poll` asks for the status until
// it is no longer pending. form.finished decides between closing the dialog and rebuilding it with
// the answer.
void changeIdDialog(OverlayDialogManager& dm, CoreApi& calls, Scheduler& sched) {
  struct State {
    models::ChangeIdForm form;
    std::string typed;
    bool busy = false;
    // A newer submit takes over: an older polling loop leaves the dialog be.
    int request = 0;
    // These widgets belong to the latest build. The null tests in `refresh` and `submit` cover the
    // time before the first one.
    Gtk::Entry* entry = nullptr;
    Gtk::Label* counter = nullptr;
    VqDialogField* field = nullptr;
    VqDialogInput* input = nullptr;
    VqRuleList* rules = nullptr;
    std::shared_ptr<bool> open = std::make_shared<bool>(true);
  };
  auto st = std::make_shared<State>();
  OverlayDialogManager* mgr = &dm;
  CoreApi* c = &calls;
  Scheduler* s = &sched;
  std::weak_ptr<void> core = calls.lifetime();
  // Brings the counter, the error and the rules in line with the typed text without a rebuild,
  // which would replace the entry while the user is typing in it.
  auto refresh = [st] {
    if (st->counter) st->counter->set_text(models::ChangeIdForm::counter(st->typed));
    const auto shown = models::shownFieldError(st->form.message, tr);
    if (st->field) st->field->setError(shown);
    if (st->input) st->input->setError(!shown.empty());
    if (st->rules) {
      std::vector<VqRuleList::Item> items;
      const auto labels = st->form.ruleLabels(tr);
      const auto states = st->form.ruleStates(st->typed);
      // Labels and states run in step, one of each per rule, so the two lists must keep the same
      // order. The pair's halves are swapped to fit Item.
      for (std::size_t i = 0; i < states.size(); ++i) items.push_back({labels[i], states[i].second, states[i].first});
      st->rules->setItems(items);
    }
  };
  auto close = [mgr, st] {
    *st->open = false;
    mgr->dismissByTag(kChangeIdTag);
  };
  // Polls the job until its final text; the closed dialog is left alone.
  auto poll = std::make_shared<std::function<void(int)>>();
  // The function holds itself weakly. A strong copy would make it its own owner, and it would
  // never be freed; this way the lock fails once `submit` is gone, and the loop ends.
  std::weak_ptr<std::function<void(int)>> weakPoll = poll;
  *poll = [=](int request) {
    c->mainGetAsyncStatus().then([=](const Result<std::string>& status) {
      // A loop stops here once its number is out of date: if it was started as 1 and another
      // submit has raised st->request to 2, loop 1 changes nothing more.
      if (core.expired() || !*st->open || request != st->request) return;
      if (status && *status == models::ChangeIdForm::kPending) {
        s->schedule(Millis(100), [=] {
          if (auto p = weakPoll.lock(); p && !core.expired()) (*p)(request);
        });
        return;
      }
      // Reset before the rebuild, or the busy bar would be built again.
      st->busy = false;
      // A failed status call ends the polling too, with a fixed text in place of the status.
      if (st->form.finished(status ? *status : std::string("Unknown error"), tr)) {
        close();
        return;
      }
      mgr->rebuild(kChangeIdTag);
    });
  };
  auto submit = [=] {
    if (st->entry) st->typed = st->entry->get_text();
    // Without an ID nothing is sent to the core; the rebuild shows the message that the form has
    // kept.
    const auto id = st->form.submit(st->typed, tr);
    if (!id) {
      mgr->rebuild(kChangeIdTag);
      return;
    }
    st->busy = true;
    // The number is copied, so this submit's polling keeps its own while st->request may move on.
    const int request = ++st->request;
    mgr->rebuild(kChangeIdTag);
    // The job's outcome is read from its status and not from this reply, which just sets the
    // polling going.
    c->mainChangeId(*id).then([=](const Result<void>&) {
      if (core.expired() || !*st->open) return;
      (*poll)(request);
    });
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.title = tr("Change ID");
        f.icon = "badge";
        f.minWidth = 400;
        f.maxWidth = 440;
        f.onSubmit = submit;
        f.onCancel = close;
        auto* col = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
        auto* tip = Gtk::make_managed<VqPaletteLabel>(tr("id_change_tip"), theme::VqType::small,
                                                      &theme::VqPalette::textMuted);
        tip->set_line_wrap(true);
        tip->set_xalign(0);
        tip->set_max_width_chars(50);
        tip->set_margin_bottom(20);
        col->pack_start(*tip, Gtk::PACK_SHRINK);
        st->counter = Gtk::make_managed<VqLabel>("", theme::VqType::caption);
        st->counter->set_name("change-id-counter");
        VqDialogInput::Options io;
        io.mono = true;
        st->input = Gtk::make_managed<VqDialogInput>(io);
        auto* e = &st->input->entry();
        e->set_name("change-id");
        e->get_accessible()->set_name(tr("Your new ID"));
        e->set_max_length(models::ChangeIdForm::kMaxLength);
        // The text is set before the changed handler is connected. The other way round, each build
        // would call form.edited(), which is meant for keystrokes, and refresh() while st->field
        // still belonged to the build before.
        e->set_text(st->typed);
        // -1 puts the cursor behind the last character, so typing goes on where it stopped after a
        // rebuild.
        e->set_position(-1);
        st->entry = e;
        // Every keystroke clears the error line and ticks the rules again.
        e->signal_changed().connect([st, e, refresh] {
          st->typed = e->get_text();
          st->form.edited();
          refresh();
        });
        VqDialogField::Options fo;
        fo.label = tr("Your new ID");
        fo.field = st->input;
        fo.trailing = st->counter;
        fo.errorName = "change-id-error";
        st->field = Gtk::make_managed<VqDialogField>(fo);
        col->pack_start(*st->field, Gtk::PACK_SHRINK);
        st->rules = Gtk::make_managed<VqRuleList>("change-id-rule-");
        st->rules->set_margin_top(12);
        st->rules->set_name("change-id-rules");
        col->pack_start(*st->rules, Gtk::PACK_SHRINK);
        if (st->busy) {
          auto* bar = Gtk::make_managed<VqDialogBusyBar>();
          bar->set_name("change-id-busy");
          bar->set_margin_top(16);
          col->pack_start(*bar, Gtk::PACK_SHRINK);
        }
        col->set_margin_bottom(12);
        // Comes after the counter, field, input and rules pointers are all set, and fills widgets
        // that were made empty above.
        refresh();
        Glib::signal_idle().connect_once([e] { e->grab_focus_without_selecting(); });
        f.content = col;
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                     dialogButton("OK", theme::VqButtonVariant::primary, submit)};
        return f;
      },
      kChangeIdTag);
}

}  // namespace app::desktop
