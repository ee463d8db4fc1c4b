#include "widgets/conn_end_note_dialog.h"

#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"
#include "models/core_api_bridge.h"
#include "models/model.h"
#include "widgets/vq/dialog_blocks.h"

namespace app::desktop {

namespace {

using models::NoteButton;

std::string coreText(const char* what, Result<std::string> r) {
  return coreAnswer({"Session dialogs", what}, std::move(r));
}

models::ConnEndNoteFacts factsOf(const ConnEndNoteSession& s) {
  models::ConnEndNoteFacts f;
  f.hasSession = s.core && !s.sessionId.empty();
  if (!f.hasSession) return f;
  CoreApi& core = *s.core;
  const std::string& sid = s.sessionId;
  f.askOption = coreText("mainGetLocalOption", core.mainGetLocalOption("allow-ask-for-note")) == "Y";
  f.auditServer = coreText("sessionGetAuditServerSync", core.sessionGetAuditServerSync(sid, "conn"));
  f.auditGuid = coreText("sessionGetAuditGuid", core.sessionGetAuditGuid(sid));
  f.lastAuditNote = coreText("sessionGetLastAuditNote", core.sessionGetLastAuditNote(sid));
  f.willCloseSession = [core = s.core, sid] {
    return coreAnswer({"Session dialogs", "willSessionCloseCloseSession"}, core->willSessionCloseCloseSession(sid));
  };
  return f;
}

const char* labelOf(NoteButton b) {
  switch (b) {
    case NoteButton::ok: return "OK";
    case NoteButton::retry: return "Retry";
    case NoteButton::connectViaRelay: return "Connect via relay";
    case NoteButton::cancel: return "Cancel";
  }
  return "";
}

}  // namespace

ConnEndNoteSession connEndNoteSessionOf(models::PlatformFFI& platform, Scheduler& sched,
                                        std::shared_ptr<http::HttpService> http,
                                        const std::shared_ptr<models::FFI>& session) {
  ConnEndNoteSession n;
  n.core = std::make_shared<models::BridgeCoreApi>(platform);
  n.sched = &sched;
  n.http = std::move(http);
  n.sessionId = session->sessionId();
  std::weak_ptr<models::FFI> weak = session;
  n.reconnect = [weak](bool forceRelay) {
    if (auto f = weak.lock()) f->ffiModel().reconnect(forceRelay);
  };
  return n;
}

bool allowAskForNoteAtEndOfConnection(const ConnEndNoteSession& s, bool closeSession) {
  return models::allowAskForNoteAtEndOfConnection(factsOf(s), closeSession);
}

Task<bool> showConnEndAuditDialogCloseCanceled(OverlayDialogManager& dm, ConnEndNoteSession s,
                                               std::optional<std::string> type, std::optional<std::string> title,
                                               std::optional<std::string> text) {
  const bool forClose = !type.has_value();
  const auto facts = factsOf(s);
  if (!models::allowAskForNoteAtEndOfConnection(facts, forClose)) co_return false;
  dm.dismissAll();
  const bool fixed = coreAnswer({"Session dialogs", "mainIsOptionFixed"}, s.core->mainIsOptionFixed("allow-ask-for-note"));

  models::ConnEndNoteDeps deps;
  deps.sched = s.sched;
  deps.auditGuid = facts.auditGuid;
  deps.core = s.core;
  deps.http = s.http;
  deps.reconnect = s.reconnect;
  debugPrint("[Session dialogs] conn-end-note \"" + (forClose ? std::string("Close") : title.value_or("")) + "\"");
  auto r = co_await showConnEndNoteDialog(dm, models::connEndNoteLayout(type, title, text, fixed), facts.askOption,
                                          fixed, std::move(deps));
  co_return r && *r;
}

Task<bool> showConnEndNoteDialog(OverlayDialogManager& dm, models::ConnEndNoteLayout layout, bool askOption,
                                 bool optionFixed, models::ConnEndNoteDeps deps) {
  Completer<bool> result;
  OverlayDialogManager* mgr = &dm;
  auto tag = std::make_shared<std::string>();
  auto dialog = std::make_shared<models::ConnEndNoteDialog>(
      std::move(layout), askOption, optionFixed, std::move(deps),
      [mgr, tag, result](bool keep) {
        mgr->dismissByTag(*tag);
        result.complete(keep);
      });
  dialog->onChanged = [mgr, tag] { mgr->rebuild(*tag); };
  std::weak_ptr<models::ConnEndNoteDialog> weak = dialog;
  // The note as typed survives rebuilds; the dialog lives as long as its card.
  *tag = dm.show([dialog, weak] {
    models::ConnEndNoteDialog& d = *dialog;
    const auto& l = d.layout();
    DialogFrame f;
    auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    col->set_size_request(350, -1);
    col->pack_start(*msgboxContent(l.type, l.title, l.text, {}), Gtk::PACK_SHRINK);
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    scroll->set_size_request(-1, 120);
    scroll->set_shadow_type(Gtk::SHADOW_IN);
    scroll->set_margin_top(16);
    auto* view = Gtk::manage(new Gtk::TextView());
    view->set_name("conn-end-note");
    // Said as what it holds: the note of this session's end.
    view->get_accessible()->set_name(tr("Note"));
    view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    view->set_left_margin(12);
    view->set_right_margin(12);
    view->set_top_margin(12);
    view->set_bottom_margin(12);
    auto buf = view->get_buffer();
    buf->set_text(d.note);
    buf->signal_changed().connect([weak, buf] {
      if (buf->get_char_count() > 256) {
        Glib::signal_idle().connect_once([buf] {
          if (buf->get_char_count() > 256) buf->erase(buf->get_iter_at_offset(256), buf->end());
        });
      }
      if (auto d = weak.lock()) d->note = buf->get_text();
    });
    // Enter is a new line here, never the dialog's submit; Escape cancels.
    view->signal_key_press_event().connect(
        [weak, buf](GdkEventKey* e) {
          if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
            buf->insert_at_cursor("\n");
            return true;
          }
          if (e->keyval == GDK_KEY_Escape) {
            if (auto d = weak.lock()) d->cancel();
            return true;
          }
          return false;
        },
        false);
    view->set_sensitive(!d.saving());
    scroll->add(*view);
    col->pack_start(*scroll, Gtk::PACK_SHRINK);
    Glib::signal_idle().connect_once([view] { view->grab_focus(); });
    if (l.showAskRow) {
      auto* ask = Gtk::make_managed<VqCheckRow>(tr("note-at-conn-end-tip"));
      ask->set_name("conn-end-note-ask");
      ask->set_margin_top(8);
      ask->set_active(d.ask());
      ask->signal_toggled().connect([weak, ask] {
        if (auto d = weak.lock()) d->setAsk(ask->get_active());
      });
      col->pack_start(*ask, Gtk::PACK_SHRINK);
    }
    if (d.saving()) {
      auto* bar = Gtk::manage(new Gtk::ProgressBar());
      bar->set_margin_top(4);
      bar->pulse();
      col->pack_start(*bar, Gtk::PACK_SHRINK);
    }
    f.content = col;
    for (NoteButton b : l.buttons) {
      auto* w = dialogButton(labelOf(b),
                             b == NoteButton::cancel ? theme::VqButtonVariant::secondary : theme::VqButtonVariant::primary,
                             [weak, b] {
                               if (auto d = weak.lock()) d->press(b);
                             });
      w->set_sensitive(d.enabled(b));
      f.actions.push_back(w);
    }
    // The window hands Enter to the dialog before the field sees it: in the
    // note it is a new line, never the submit.
    f.onSubmit = [weak, view, buf] {
      if (view->has_focus()) {
        buf->insert_at_cursor("\n");
        return;
      }
      if (auto d = weak.lock()) d->submit();
    };
    f.onCancel = [weak] {
      if (auto d = weak.lock()) d->cancel();
    };
    f.maxWidth = 500;
    return f;
  });
  return result.task();
}

}  // namespace app::desktop
