// The note asked for when a connection ends: when it is offered, what the
// dialog offers for the message it stands in for, and what each button sends
// to the API server, stores and reconnects. The API server's answers come
// when the test gives them; time runs on a manual scheduler.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_core_api.h"
#include "scripted_http_service.h"
#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "models/conn_end_note.h"

namespace {

using namespace app::models;
using app::Completer;
using app::Millis;
using app::Task;

// Captures debug print lines for as long as it lives. The sink holds `this`, so the destructor
// swaps in an empty one; otherwise a later print would push into a destroyed vector.
struct Lines {
  std::vector<std::string> lines;
  Lines() {
    app::set_debug_print_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~Lines() { app::set_debug_print_sink({}); }
  // Compares whole lines, not substrings: an expected text must be complete to be found.
  bool has(const std::string& l) const {
    for (const auto& x : lines)
      if (x == l) return true;
    return false;
  }
};

// The baseline from which a note is offered. `hasSession` is left at its default, which the two
// unchanged cases below rely on to get `true`.
ConnEndNoteFacts askable() {
  ConnEndNoteFacts f;
  f.askOption = true;
  f.auditServer = "https://api.example/api/audit/conn";
  f.auditGuid = "guid-1";
  f.willCloseSession = [] { return true; };
  return f;
}

TEST(ConnEndNote, OfferedOnlyWithTheOptionAServerAGuidAndNoNoteYet) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; they change
    // only the facts passed in.
    void (*change)(ConnEndNoteFacts&);
    bool closing, offered;
  };
  // Each row departs from the baseline by one fact, so a wrong result points at one condition. The
  // last two rows share `willCloseSession` returning false and differ only in `closing`: another
  // window blocks the offer when a tab is closed, but not when the connection failed.
  const Case cases[] = {
      {"all set, connection failed", [](ConnEndNoteFacts&) {}, false, true},
      {"all set, closing", [](ConnEndNoteFacts&) {}, true, true},
      {"option off", [](ConnEndNoteFacts& f) { f.askOption = false; }, true, false},
      {"no audit server", [](ConnEndNoteFacts& f) { f.auditServer.clear(); }, true, false},
      {"no guid yet", [](ConnEndNoteFacts& f) { f.auditGuid.clear(); }, true, false},
      {"note already sent", [](ConnEndNoteFacts& f) { f.lastAuditNote = "done"; }, true, false},
      {"no session container", [](ConnEndNoteFacts& f) { f.hasSession = false; }, false, false},
      // Another window still shows the session: closing this one ends nothing.
      {"other window keeps it", [](ConnEndNoteFacts& f) { f.willCloseSession = [] { return false; }; }, true, false},
      {"other window, connection failed", [](ConnEndNoteFacts& f) { f.willCloseSession = [] { return false; }; }, false,
       true},
  };
  for (const auto& c : cases) {
    // Fresh facts for each row, so that one row's change can't leak into the next.
    auto f = askable();
    c.change(f);
    EXPECT_EQ(allowAskForNoteAtEndOfConnection(f, c.closing), c.offered) << c.name;
  }
}

TEST(ConnEndNote, ButtonsFollowTheMessageItStandsInFor) {
  using B = NoteButton;
  struct Case {
    // No type means the user is closing the tab; otherwise it is the type of the message being
    // replaced.
    std::optional<std::string> type;
    std::vector<B> buttons;
  };
  // Only the close case has Cancel. The vectors are compared with their order, so swapping two
  // buttons fails as well.
  const Case cases[] = {
      {std::nullopt, {B::ok, B::cancel}},
      {"error", {B::ok}},
      {"restarting", {B::ok}},
      {"relay-hint", {B::ok, B::retry}},
      {"relay-hint2", {B::ok, B::retry, B::connectViaRelay}},
  };
  for (const auto& c : cases) {
    const auto l = connEndNoteLayout(c.type, "Connection Error", "Reset by the peer", false);
    EXPECT_EQ(l.buttons, c.buttons) << c.type.value_or("(close)");
    EXPECT_TRUE(l.showAskRow);
  }
  // With no type, title or text given, the layout supplies its own. The last argument marks the
  // ask option as fixed, which removes the ask row.
  const auto close = connEndNoteLayout(std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(close.forClose);
  EXPECT_EQ(close.type, "info");
  EXPECT_EQ(close.title, "Close");
  EXPECT_EQ(close.text, "Are you sure to close the connection?");
  EXPECT_FALSE(close.showAskRow);
}

// The API server's PUTs, recorded; each finishes when the test completes it.
struct HeldPuts final : app::http::HttpService {
  std::vector<std::pair<std::string, std::string>> puts;  // guid, note
  // Runs parallel to `puts`: `pending[i]` finishes the request recorded in `puts[i]`.
  std::vector<Completer<app::http::Response>> pending;
  Task<app::http::Response> sendRequest(std::string, app::http::HttpMethod, std::optional<app::http::Headers>,
                                        std::optional<std::string> body) override {
    // A request without a body is recorded as two empty strings instead of throwing in the parser.
    const auto j = nlohmann::json::parse(body.value_or("{}"));
    puts.emplace_back(j.value("guid", ""), j.value("note", ""));
    pending.emplace_back();
    return pending.back().task();
  }
};

// The core of the dialog: the API server it names, the ask option it stores.
struct NoteCore final : app_test::FakeCoreApi {
  NoteCore() {
    // Must not be empty: with an empty server the update ends before any PUT, and the tests that
    // wait on `pending[0]` would have nothing to complete.
    answers.mainGetApiServer = std::string("https://api.example");
    answers.mainGetLocalOption = std::string("tok");
    answers.mainSetLocalOption = app::Status{};
  }
  // The values written to "allow-ask-for-note", as "Y" or "".
  std::vector<bool> stored() const {
    std::vector<bool> out;
    for (const auto& a : callsOf("mainSetLocalOption")) {
      // Also a check: a write to any other option fails the test that asks for the stored values.
      EXPECT_EQ(a[0].text(), "allow-ask-for-note");
      out.push_back(a[1].text() == "Y");
    }
    return out;
  }
};

// A dialog whose PUTs and stores are recorded; each PUT finishes when the
// test completes it.
struct Rig {
  // Declared first so that it is destroyed last: the dialog is given a raw pointer to it. The
  // references further down likewise need `http` to be initialised before them.
  app::ManualScheduler sched;
  std::shared_ptr<NoteCore> core = std::make_shared<NoteCore>();
  std::shared_ptr<HeldPuts> http = std::make_shared<HeldPuts>();
  std::vector<std::pair<std::string, std::string>>& puts = http->puts;
  std::vector<Completer<app::http::Response>>& pending = http->pending;
  std::vector<bool> reconnects;
  // Empty while the dialog is open, then true to keep the tab or false to let it close.
  std::optional<bool> result;
  std::unique_ptr<ConnEndNoteDialog> dialog;

  std::vector<bool> stored() const { return core->stored(); }
  void open(std::optional<std::string> type, bool ask = true, bool fixed = false) {
    ConnEndNoteDeps d;
    d.sched = &sched;
    d.auditGuid = "guid-1";
    d.core = core;
    d.http = http;
    d.reconnect = [this](bool relay) { reconnects.push_back(relay); };
    dialog = std::make_unique<ConnEndNoteDialog>(connEndNoteLayout(type, "T", "X", fixed), ask, fixed, std::move(d),
                                                 [this](bool keep) {
                                                   // A failed ASSERT returns from the callback, so a
                                                   // second close is reported and the first result
                                                   // stays.
                                                   ASSERT_FALSE(result.has_value()) << "closed twice";
                                                   result = keep;
                                                 });
  }
};

TEST(ConnEndNote, OkWithoutANoteSendsNothingButStoresTheChoice) {
  Rig r;
  r.open(std::nullopt);
  // The dialog opened with the choice on, so one toggle turns it off and `false` is what gets
  // stored.
  r.dialog->toggleAsk();
  r.dialog->submit();  // Enter
  EXPECT_TRUE(r.puts.empty());
  EXPECT_EQ(r.stored(), std::vector<bool>{false});
  EXPECT_EQ(r.result, false);  // the tab closes
}

TEST(ConnEndNote, OkWithANoteSendsOnePutAndClosesWhenItIsDone) {
  Rig r;
  r.open("error");
  r.dialog->note = "fixed the printer";
  r.dialog->press(NoteButton::ok);
  EXPECT_TRUE(r.dialog->saving());
  EXPECT_FALSE(r.dialog->enabled(NoteButton::ok));
  r.dialog->press(NoteButton::ok);  // a second click while saving
  r.dialog->cancel();               // and Escape
  ASSERT_EQ(r.puts.size(), 1u);
  EXPECT_EQ(r.puts[0], std::make_pair(std::string("guid-1"), std::string("fixed the printer")));
  EXPECT_FALSE(r.result.has_value());
  // Completing the PUT runs the rest of the save at once; the result is there without advancing
  // the scheduler.
  r.pending[0].complete(testsupport::ScriptedHttpService::reply(200, ""));
  EXPECT_EQ(r.result, false);
  EXPECT_EQ(r.stored(), std::vector<bool>{true});
}

TEST(ConnEndNote, ASlowApiServerIsWaitedForSixSeconds) {
  Lines log;
  Rig r;
  r.open("error");
  r.dialog->note = "n";
  r.dialog->press(NoteButton::ok);
  // One millisecond short of the limit, so the next step pins the timeout to exactly 6000 ms.
  r.sched.advance(Millis(5999));
  EXPECT_FALSE(r.result.has_value());
  r.sched.advance(Millis(1));
  EXPECT_EQ(r.result, false);
  EXPECT_TRUE(log.has("updateAuditNoteByGuid timeout after 6s"));
  // A second close would trip the check in the rig's callback, and a second store would raise the
  // count below.
  r.pending[0].complete(testsupport::ScriptedHttpService::reply(200, ""));  // the late answer changes nothing
  EXPECT_EQ(r.stored().size(), 1u);
}

TEST(ConnEndNote, CancelAndEscapeKeepTheSessionAndSendNothing) {
  for (bool escape : {false, true}) {
    Rig r;
    r.open(escape ? std::optional<std::string>("error") : std::nullopt);
    r.dialog->note = "typed but not sent";
    if (escape) {
      r.dialog->cancel();  // no Cancel button for a message, Escape still keeps the tab
    } else {
      r.dialog->press(NoteButton::cancel);
    }
    EXPECT_EQ(r.result, true);
    EXPECT_TRUE(r.puts.empty());
    // Cancelling drops the ask choice too, not just the note.
    EXPECT_TRUE(r.stored().empty());
  }
}

TEST(ConnEndNote, AFixedOptionIsNeverWritten) {
  Rig r;
  r.open("error", true, true);
  r.dialog->press(NoteButton::ok);
  EXPECT_EQ(r.result, false);
  EXPECT_TRUE(r.stored().empty());
}

TEST(ConnEndNote, RetryAndRelayReconnectAfterSavingTheNote) {
  for (bool relay : {false, true}) {
    Rig r;
    r.open("relay-hint2");
    r.dialog->note = "n";
    r.dialog->press(relay ? NoteButton::connectViaRelay : NoteButton::retry);
    EXPECT_TRUE(r.reconnects.empty());  // not before the note went
    r.pending[0].complete(testsupport::ScriptedHttpService::reply(200, ""));
    // The tab is kept, unlike after OK, because the session reconnects in it.
    EXPECT_EQ(r.result, true);
    // Retry passes false and connecting via relay passes true, once each.
    EXPECT_EQ(r.reconnects, std::vector<bool>{relay});
    EXPECT_EQ(r.puts.size(), 1u);
  }
}

TEST(ConnEndNote, ThePutCarriesTheNoteAndItsOutcomeIsLogged) {
  using testsupport::ScriptedHttpService;
  struct Case {
    std::string api;
    // Holds either a response or a transport error: a 500 is still a response and is logged with
    // its status and body, while "refused" takes the error path.
    app::Result<app::http::Response> answer;
    std::string logged;
  };
  const Case cases[] = {
      {"", ScriptedHttpService::reply(200, ""), "API server is empty, cannot update audit note"},
      {"https://api.example", ScriptedHttpService::reply(200, ""), "Successfully updated audit note for GUID: g"},
      {"https://api.example", ScriptedHttpService::reply(500, "down"),
       "Failed to update audit note. Status: 500, Body: down"},
      {"https://api.example", app::Err(std::string("refused")), "Error updating audit note: refused"},
  };
  for (const auto& c : cases) {
    Lines log;
    auto service = std::make_shared<ScriptedHttpService>();
    service->standing = c.answer;
    auto core = std::make_shared<app_test::FakeCoreApi>();
    core->answers.mainGetApiServer = c.api;
    core->answers.mainGetLocalOption = std::string("t");
    // The line break and quotes need JSON escaping, so the body is parsed back below and not
    // compared as text.
    auto t = updateAuditNoteByGuid(core, service, "g", "line 1\n\"quoted\"");
    // The scripted service answers at once, so the task has finished by the time the call returns.
    ASSERT_TRUE(t.done());
    EXPECT_TRUE(log.has(c.logged)) << c.logged;
    if (c.api.empty()) {
      EXPECT_TRUE(service->sent.empty());
      continue;
    }
    // The token is read once, under this key; its value "t" comes back as "Bearer t" in the
    // headers.
    EXPECT_EQ(core->callsOf("mainGetLocalOption"), std::vector<app_test::FakeCoreApi::Args>{{std::string("access_token")}});
    ASSERT_EQ(service->sent.size(), 1u);
    const auto& sent = service->sent[0];
    EXPECT_EQ(sent.uri, "https://api.example/api/audit");
    EXPECT_EQ(sent.method, app::http::HttpMethod::put);
    EXPECT_EQ(nlohmann::json::parse(sent.body.value_or("")), (nlohmann::json{{"guid", "g"}, {"note", "line 1\n\"quoted\""}}));
    EXPECT_EQ(sent.headers, (app::http::Headers{{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}));
  }
}

}  // namespace
