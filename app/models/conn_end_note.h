// The note asked for when a connection ends, for servers that keep an audit
// record of outgoing connections: whether to ask, what the dialog offers for
// the message it stands in for, and what its buttons do (send the note to
// the API server, remember whether to ask again, reconnect). No widgets: the
// view draws the state and forwards presses here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/http_service.h"

namespace app::models {

// What the session knows at the moment of asking.
struct ConnEndNoteFacts {
  bool hasSession = true;       // the session container still exists
  bool askOption = false;       // local option "allow-ask-for-note"
  std::string auditServer;      // the audit server for "conn"
  std::string auditGuid;        // empty until the audit server gave one
  std::string lastAuditNote;    // the note already sent, if any
  // Whether closing this view ends the connection (false while another
  // window still shows the session); asked only when closing.
  std::function<bool()> willCloseSession;
};
bool allowAskForNoteAtEndOfConnection(const ConnEndNoteFacts& f, bool closeSession);

enum class NoteButton { ok, retry, connectViaRelay, cancel };

// The body and the buttons, in their order. No type: the dialog was opened
// for closing the tab.
struct ConnEndNoteLayout {
  bool forClose = false;
  std::string type, title, text;
  bool showAskRow = true;  // the "note-at-conn-end-tip" check box row
  std::vector<NoteButton> buttons;
};
ConnEndNoteLayout connEndNoteLayout(const std::optional<std::string>& type, const std::optional<std::string>& title,
                                    const std::optional<std::string>& text, bool optionFixed);

// What saving and the retry buttons need: the core (the local option
// "allow-ask-for-note" written, the API server and the account's headers of
// the note's PUT), the window's requests to the API server and its
// reconnect.
struct ConnEndNoteDeps {
  Scheduler* sched = nullptr;
  std::string auditGuid;
  std::shared_ptr<CoreApi> core;
  std::shared_ptr<http::HttpService> http;
  std::function<void(bool forceRelay)> reconnect;
};

inline constexpr Millis kAuditNoteTimeout{6000};

// One shown dialog. `onDone` runs once with the result: true keeps the
// session open (Cancel, Retry, Connect via relay), false lets the caller
// close it.
class ConnEndNoteDialog {
 public:
  ConnEndNoteDialog(ConnEndNoteLayout layout, bool askOption, bool optionFixed, ConnEndNoteDeps deps,
                    std::function<void(bool)> onDone);

  const ConnEndNoteLayout& layout() const { return layout_; }
  std::string note;
  bool ask() const { return ask_; }
  void setAsk(std::optional<bool> v) { ask_ = v.value_or(false); }
  void toggleAsk() { ask_ = !ask_; }
  bool saving() const { return saving_; }
  bool closed() const { return closed_; }
  // OK and Cancel are disabled while saving.
  bool enabled(NoteButton b) const;

  void press(NoteButton b);
  // Enter: as OK. Escape: closes with true, even without a Cancel button.
  void submit() { press(NoteButton::ok); }
  void cancel();

  // Runs when the state the view shows changed (saving started).
  std::function<void()> onChanged;

 private:
  static Task<void> saveThen(std::weak_ptr<bool> alive, ConnEndNoteDialog* self, bool result,
                             std::optional<bool> forceRelay);
  void finish(bool result);

  ConnEndNoteLayout layout_;
  bool ask_;
  bool fixed_;
  ConnEndNoteDeps deps_;
  std::function<void(bool)> onDone_;
  bool saving_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The PUT of a note to "<api server>/api/audit": {"guid": ..., "note": ...}
// with the account's headers (http::getHttpHeaders) and "Content-Type":
// "application/json". Finishes when it is done, whatever the answer; the
// core and the service are kept while it waits.
Task<void> updateAuditNoteByGuid(std::shared_ptr<CoreApi> core, std::shared_ptr<http::HttpService> service,
                                 std::string guid, std::string note);

}  // namespace app::models
