#include "models/conn_end_note.h"

#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"

namespace app::models {

bool allowAskForNoteAtEndOfConnection(const ConnEndNoteFacts& f, bool closeSession) {
  if (!f.hasSession) return false;
  if (!f.askOption || f.auditServer.empty() || f.auditGuid.empty() || !f.lastAuditNote.empty()) return false;
  if (closeSession) return f.willCloseSession && f.willCloseSession();
  return true;
}

ConnEndNoteLayout connEndNoteLayout(const std::optional<std::string>& type, const std::optional<std::string>& title,
                                    const std::optional<std::string>& text, bool optionFixed) {
  ConnEndNoteLayout l;
  l.forClose = !type.has_value();
  if (l.forClose) {
    l.type = "info";
    l.title = "Close";
    l.text = "Are you sure to close the connection?";
  } else {
    l.type = *type;
    l.title = title.value_or("");
    l.text = text.value_or("");
  }
  l.showAskRow = !optionFixed;
  l.buttons.push_back(NoteButton::ok);
  if (l.type == "relay-hint" || l.type == "relay-hint2") l.buttons.push_back(NoteButton::retry);
  if (l.type == "relay-hint2") l.buttons.push_back(NoteButton::connectViaRelay);
  if (l.forClose) l.buttons.push_back(NoteButton::cancel);
  return l;
}

ConnEndNoteDialog::ConnEndNoteDialog(ConnEndNoteLayout layout, bool askOption, bool optionFixed, ConnEndNoteDeps deps,
                                     std::function<void(bool)> onDone)
    : layout_(std::move(layout)), ask_(askOption), fixed_(optionFixed), deps_(std::move(deps)),
      onDone_(std::move(onDone)) {}

bool ConnEndNoteDialog::enabled(NoteButton b) const {
  if (closed_) return false;
  return !(saving_ && (b == NoteButton::ok || b == NoteButton::cancel));
}

void ConnEndNoteDialog::press(NoteButton b) {
  if (closed_) return;
  switch (b) {
    case NoteButton::cancel: cancel(); return;
    case NoteButton::ok:
      if (saving_) return;
      saveThen(alive_, this, false, std::nullopt).detachLogged();
      return;
    case NoteButton::retry:
      if (saving_) return;
      saveThen(alive_, this, true, false).detachLogged();
      return;
    case NoteButton::connectViaRelay:
      if (saving_) return;
      saveThen(alive_, this, true, true).detachLogged();
      return;
  }
}

void ConnEndNoteDialog::cancel() {
  if (closed_ || saving_) return;
  finish(true);
}

void ConnEndNoteDialog::finish(bool result) {
  if (closed_) return;
  closed_ = true;
  // Taking the dialog off the screen may free it: nothing of it is used after.
  auto done = std::move(onDone_);
  if (done) done(result);
}

Task<void> ConnEndNoteDialog::saveThen(std::weak_ptr<bool> alive, ConnEndNoteDialog* self, bool result,
                                       std::optional<bool> forceRelay) {
  self->saving_ = true;
  if (self->onChanged) self->onChanged();
  const std::string note = self->note;
  if (!note.empty() && self->deps_.core) {
    // A slow API server is waited for at most six seconds; its late answer
    // is only logged.
    Completer<bool> done;
    updateAuditNoteByGuid(self->deps_.core, self->deps_.http, self->deps_.auditGuid, note).then([done](const Status&) {
      done.complete(true);
    });
    Timer timeout;
    if (self->deps_.sched) {
      timeout = Timer(*self->deps_.sched, self->deps_.sched->schedule(kAuditNoteTimeout, [done] {
        if (done.completed()) return;
        debugPrint("updateAuditNoteByGuid timeout after 6s");
        done.complete(false);
      }));
    }
    (void)co_await done.task();
    if (alive.expired()) co_return;
  }
  if (!self->fixed_ && self->deps_.core) {
    self->deps_.core->mainSetLocalOption("allow-ask-for-note", self->ask_ ? "Y" : "").then([](const Status& st) {
      coreAnswer("allow-ask-for-note", st);
    });
  }
  auto reconnect = self->deps_.reconnect;
  self->finish(result);
  if (forceRelay && reconnect) reconnect(*forceRelay);
}

Task<void> updateAuditNoteByGuid(std::shared_ptr<CoreApi> core, std::shared_ptr<http::HttpService> service,
                                 std::string guid, std::string note) {
  debugPrint("Updating audit note for GUID: " + guid + ", note: " + note);
  auto server = co_await core->mainGetApiServer();
  const std::string api = coreAnswer("mainGetApiServer", std::move(server));
  if (api.empty()) {
    debugPrint("API server is empty, cannot update audit note");
    co_return;
  }
  if (!service) {
    debugPrint("No HTTP service, cannot update audit note");
    co_return;
  }
  http::Headers headers = http::getHttpHeaders(*core);
  headers["Content-Type"] = "application/json";
  const nlohmann::json body = {{"guid", guid}, {"note", note}};
  auto sent = http::put(*service, api + "/api/audit", body.dump(), headers);
  auto r = co_await sent;
  if (!r) {
    debugPrint("Error updating audit note: " + r.error());
  } else if (r->statusCode == 200) {
    debugPrint("Successfully updated audit note for GUID: " + guid);
  } else {
    debugPrint("Failed to update audit note. Status: " + std::to_string(r->statusCode) + ", Body: " + r->body);
  }
}

}  // namespace app::models
