// Server settings (checks, storage, the configuration text) and the
// decisions of the shared dialogs: message-box buttons and glyphs, text
// translation, validation rules, the 2FA field and the strength level; the
// session dialogs' rules (elevation form, Windows sessions, print jobs).
#include <gtest/gtest.h>

#include "fake_peer_core.h"
#include "models/common/debug_print.h"
#include "models/dialog_model.h"
#include "models/printer_model.h"
#include "models/server_config.h"

namespace app::models {
namespace {

using testing::FakePeerCore;

// Exercises the logic behind the settings form, message boxes, validation rules and printer
// dialogs without any window. The settings tests go through a fixture: a task is started against a
// fake core, the scheduler is turned until the task ends, and then the core's maps, its record of
// calls and the shared form are compared. Most of the rest hand literal input to plain functions
// and check the returned value, often row by row from a table. The stored printer choice is also
// read through the fake core, but needs no scheduler turns.
TEST(ServerConfigText, ExportAndImportForms) {
  const std::string exported = "=0nIiojI5V2aiwiIiojIpBXYiwiIiojI5FGblJnIsISYiojI0N3boJye";
  EXPECT_EQ(ServerConfig("a").encode(), exported);
  // The round trip is compared with the object itself, not with the four literals, so it shows
  // that encoding loses nothing the object holds; it says nothing about when the outer spaces are
  // dropped.
  const ServerConfig full(" id.example.com ", "relay:21117", "https://api.example.com", "KEY+/=");
  EXPECT_EQ(ServerConfig::decode(full.encode()).value(), full);

  // Standard alphabet and missing padding are read too: build the reversed
  // text of {"host":"a?>"} ("?>" gives "/" and "+" in the standard alphabet).
  const std::string plainJson = R"({"host":"a?>","relay":"","api":"","key":""})";
  auto stdB64 = ServerConfig("a?>").encode();
  std::string unpadded;
  for (char c : stdB64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    // Because the text is reversed, padding stands at its front. Dropping the character wherever
    // it occurs gives the unpadded form without having to know the side.
    if (c != '=') unpadded.push_back(c);
  }
  EXPECT_EQ(ServerConfig::decode(unpadded).value().idServer, "a?>");
  EXPECT_EQ(ServerConfig::decode(plainJson).value().idServer, "a?>");
  // Absent keys are no error: the result equals a config built from the host alone. In the list
  // below, an array or a number as host is refused.
  EXPECT_EQ(ServerConfig::decode(R"({"host":"h"})").value(), ServerConfig("h"));
  for (const char* bad : {"", "garbage!!", "[1,2]", R"({"host":5})", "=0nI"}) {
    EXPECT_FALSE(ServerConfig::decode(bad)) << bad;
  }
}

struct Settings : ::testing::Test {
  ManualScheduler sched;
  FakePeerCore core{sched};
  std::shared_ptr<ServerSettingsForm> form = std::make_shared<ServerSettingsForm>();

  // Returns false both when the settings are refused and when the task has not ended after the
  // loop, so a false result alone does not tell which. The form lives as long as the fixture, so a
  // second call within a test sees the errors left by the first. loggedOutAt is written only if
  // the sign-out callback runs.
  bool set(ServerConfig c, bool loggedIn = false, std::string* loggedOutAt = nullptr) {
    auto t = setServerConfig(core, std::move(c), form, true, loggedIn,
                             [loggedOutAt](std::string api) { if (loggedOutAt) *loggedOutAt = api; });
    // The fake core answers on a later scheduler turn, so one turn is not enough for a chain of
    // awaited calls. The bound turns a task that never ends into a failed expectation instead of a
    // hang.
    for (int i = 0; i < 50 && !t.done(); ++i) sched.run_pending();
    return t.done() && t.result()->value();
  }
};

// One slash at the end and outer spaces go before storing: "host.example/" becomes "host.example"
// and " k " becomes "k". The form field gets the cleaned text as well.
TEST_F(Settings, CleansChecksAndStoresInOrder) {
  EXPECT_TRUE(set(ServerConfig("host.example/", "relay//", "https://api.example/", " k ")));
  EXPECT_EQ(core.options["custom-rendezvous-server"], "host.example");
  EXPECT_EQ(core.options["relay-server"], "relay/");  // only one slash dropped
  EXPECT_EQ(core.options["api-server"], "https://api.example");
  EXPECT_EQ(core.options["key"], "k");
  EXPECT_EQ(form->fields[0], "host.example");
  // Comparing whole vectors pins the order (ID, relay, API, key) and that no option is written
  // twice.
  EXPECT_EQ(core.callsOf("mainSetOption"),
            (std::vector<std::string>{"mainSetOption custom-rendezvous-server=host.example",
                                      "mainSetOption relay-server=relay/",
                                      "mainSetOption api-server=https://api.example", "mainSetOption key=k"}));
}

TEST_F(Settings, RefusesWithNothingStored) {
  // The fake returns this text from its server check; a server with no entry gets an empty string,
  // which counts as valid.
  core.invalidServers["bad"] = "Invalid server";
  EXPECT_FALSE(set(ServerConfig("bad")));
  EXPECT_EQ(form->errors[0], "Invalid server");
  EXPECT_FALSE(set(ServerConfig("ok", "", "ftp://api")));
  EXPECT_TRUE(form->errors[0].empty());  // the ID check ran again and passed
  EXPECT_EQ(form->errors[2], "API Server: invalid_http");
  // The record is not cleared between the two attempts, so this covers both. In the second the ID
  // server had already passed, which shows that checking finishes before the first write.
  EXPECT_TRUE(core.callsOf("mainSetOption").empty());
}

TEST_F(Settings, LogsOutOnlyWhenTheEffectiveApiServerChanges) {
  core.options["api-server"] = "https://old";
  std::string at;
  EXPECT_TRUE(set(ServerConfig("", "", "https://old", "newkey"), true, &at));
  EXPECT_TRUE(at.empty());
  EXPECT_TRUE(set(ServerConfig("", "", "https://new"), true, &at));
  EXPECT_EQ(at, "https://old");

  // An import stores the same way, so it signs out as well.
  at.clear();
  auto t = importConfig(core, form, ServerConfig("id.example", "", "https://third").encode(), true,
                        [&at](std::string api) { at = api; });
  for (int i = 0; i < 50 && !t.done(); ++i) sched.run_pending();
  EXPECT_EQ(t.result()->value().toast, "Import server configuration successfully");
  EXPECT_EQ(at, "https://new");
}

// The third row is well-formed JSON with a relay but an empty host; that is refused with the same
// message as text that cannot be read. An import needs an ID server.
TEST_F(Settings, ImportOfClipboardText) {
  struct Case {
    const char* text;
    const char* toast;
  } cases[] = {
      {"  ", "Clipboard is empty"},
      {"not a config", "Invalid server configuration"},
      {R"({"host":"","relay":"r"})", "Invalid server configuration"},
  };
  for (const auto& c : cases) {
    auto t = importConfig(core, form, c.text, false);
    for (int i = 0; i < 50 && !t.done(); ++i) sched.run_pending();
    EXPECT_EQ(t.result()->value().toast, c.toast) << c.text;
  }
  // None of the refused texts left an option behind. This relies on the fake's lookups not
  // inserting missing keys.
  EXPECT_TRUE(core.options.empty());
  // The same text that the first test expects from encoding ServerConfig("a"), so the stored ID
  // server and the form field must both become "a".
  auto t = importConfig(core, form, "=0nIiojI5V2aiwiIiojIpBXYiwiIiojI5FGblJnIsISYiojI0N3boJye", false);
  for (int i = 0; i < 50 && !t.done(); ++i) sched.run_pending();
  EXPECT_EQ(t.result()->value().toast, "Import server configuration successfully");
  EXPECT_EQ(core.options["custom-rendezvous-server"], "a");
  EXPECT_EQ(form->fields[0], "a");
}

// ---- message boxes ---------------------------------------------------------------------

TEST(MsgBox, ButtonsFromTheWordsOfTheType) {
  using B = MsgBoxButton;
  // The words between the dashes steer the layout: "nook" and "nocancel" take a button away,
  // "hasclose" adds one. Reconnect needs both the flag and the title "Connection Error"; the
  // "Other" row has the flag and does not get it. In these rows Enter submits exactly where ok is
  // present and Escape cancels exactly where cancel is.
  struct Case {
    const char* type;
    const char* title;
    const char* link;
    bool reconnect;
    std::vector<B> buttons;
    bool enter, escape;
  } cases[] = {
      {"success", "", "", false, {B::cancel}, false, true},
      {"connecting", "", "", false, {B::cancel}, false, true},
      {"error", "Connection Error", "", true, {B::reconnect, B::ok}, true, false},
      {"error", "Other", "", true, {B::ok}, true, false},
      {"custom-nook-nocancel-hasclose", "", "", false, {B::close}, false, false},
      {"input-password-hasclose", "t", "ftp://x", true, {B::jumpLink, B::close, B::cancel, B::ok}, true, true},
      {"restarting", "", "", false, {B::ok}, true, false},
  };
  for (const auto& c : cases) {
    const auto l = msgBoxLayout(c.type, c.title, c.link, c.reconnect);
    // The vectors are compared in order, so the position of the buttons is part of the contract,
    // not just which ones appear.
    EXPECT_EQ(l.buttons, c.buttons) << c.type;
    EXPECT_EQ(l.enterSubmits, c.enter) << c.type;
    EXPECT_EQ(l.escapeCancels, c.escape) << c.type;
  }
  // Close is the sole button in this layout and takes the primary look.
  EXPECT_EQ(msgBoxLayout("custom-nook-nocancel-hasclose", "", "", false).closeVariant, ButtonVariant::primary);
  EXPECT_TRUE(msgBoxLayout("insecure-connection-nocancel-hasclose", "", "", false).insecureConnection);
  EXPECT_FALSE(msgBoxLayout("info", "", "", false).okOnlyCloses);
  EXPECT_TRUE(msgBoxLayout("info", "", "", false, true).okOnlyCloses);  // port-forward window
  // The parts are joined with dashes and an empty one is not skipped, hence the dash at the end.
  EXPECT_EQ(msgBoxTag("s", "error", "T", "x", ""), "s-error-T-x-");
}

TEST(MsgBox, GlyphsAndText) {
  // When a type holds several words the more serious one decides: "error" wins over "success" even
  // though it comes second.
  EXPECT_EQ(msgBoxGlyph("success-error").tone, Tone::danger);
  EXPECT_TRUE(msgBoxGlyph("connecting").busy);
  EXPECT_EQ(msgBoxGlyph("restarting").tone, Tone::neutral);
  EXPECT_TRUE(msgBoxGlyph("plain").icon.empty());
  const Translate tr = [](const std::string& s) { return "<" + s + ">"; };
  // The marker function shows where the text is cut. Parts around ": " are looked up separately,
  // while "a b" stays one key. A first word ending in "_tip" is its own key and the remaining
  // words form another.
  EXPECT_EQ(translateText("Failed: a b: c", tr), "<Failed>: <a b>: <c>");
  EXPECT_EQ(translateText("Failed", tr), "<Failed>");
  EXPECT_EQ(translateText("x_tip more words", tr), "<x_tip> <more words>");
  EXPECT_EQ(translateText("x_tip", tr), "<x_tip>");
  const auto spans = linkSpans("see https://a.example/x. now");
  ASSERT_EQ(spans.size(), 3u);
  // The full stop stays in the visible text but is left out of the address, so the sentence reads
  // unchanged and the link still opens the right page.
  EXPECT_EQ(spans[1].text, "https://a.example/x.");
  EXPECT_EQ(spans[1].url, "https://a.example/x");
  // A scheme with nothing after it is no link; a link after it still is.
  for (const char* text : {"see http:// now", "see https://"}) {
    const auto plain = linkSpans(text);
    ASSERT_EQ(plain.size(), 1u) << text;
    EXPECT_EQ(plain[0].url, "") << text;
  }
  const auto later = linkSpans("http:// or http://b.example");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].text, "http:// or ");
  EXPECT_EQ(later[1].url, "http://b.example");
}

// ---- fields and rules -----------------------------------------------------------------

TEST(Rules, ValidationTable) {
  // The rule is held by unique_ptr, which cannot be copied, so the rows live in a plain array that
  // is initialised in place; a vector filled from a braced list would not compile.
  struct Case {
    std::unique_ptr<ValidationRule> rule;
    const char* text;
    bool ok;
  };
  // Length rows sit on both sides of the limits: 8 and 7, then 6, 5, 16 and 17. The pattern ending
  // in "*" would match an empty string, yet the rule refuses it. Letter case is judged beyond
  // ASCII.
  Case cases[] = {
      {minCharactersRule(8), "abcdefgh", true},   {minCharactersRule(8), "abcdefg", false},
      {lengthRangeRule(6, 16), "abcdef", true},   {lengthRangeRule(6, 16), "abcde", false},
      {lengthRangeRule(6, 16), "abcdefghijklmnop", true}, {lengthRangeRule(6, 16), "abcdefghijklmnopq", false},
      {regexRule("x", R"(^[\w-]*$)"), "", false}, {regexRule("x", R"(^[\w-]*$)"), "ab-c", true},
      {uppercaseRule(), "1234", false},           {uppercaseRule(), "\xC3\x89t\xC3\xA9", true},  // Été
      {lowercaseRule(), "\xC3\x9F", true},        // ß
      {lowercaseRule(), "ABC", false},            {digitRule(), "a1", true},
      {digitRule(), "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule->validate(c.text), c.ok) << c.rule->name() << " " << c.text;
  EXPECT_EQ(minCharactersRule(8)->name(), "length>=8");
  EXPECT_EQ(lengthRangeRule(6, 16)->name(), "length 6 to 16");
  // Four UTF-8 bytes count as two units, so length is neither a count of bytes nor of visible
  // characters.
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // one emoji: a surrogate pair
}

TEST(Rules, TwoFaField) {
  TwoFaField f;
  int ready = 0;
  auto r = [&] { ++ready; };
  // An empty text has no character that is not a digit, so this holds, but it is still not ready
  // to send.
  EXPECT_TRUE(TwoFaField::isAllDigits(""));
  EXPECT_FALSE(TwoFaField::isReady(""));
  f.onTextChanged("12345", r);
  EXPECT_TRUE(f.error.empty());
  f.onTextChanged("123456", r);
  // Five digits neither report an error nor call back; the sixth triggers the callback. Seven
  // digits set the message without another call, so the counter reaches 2 only when the text
  // returns to six.
  EXPECT_EQ(ready, 1);
  f.onTextChanged("1234567", r);
  EXPECT_EQ(f.error, TwoFaField::kMessage);
  f.onTextChanged("123456", r);  // ready again, the message stays
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(f.error, TwoFaField::kMessage);
  EXPECT_FALSE(f.onTextChanged("123456 ", r));  // only white space changed
  f.onTextChanged("12a", r);
  EXPECT_EQ(f.error, TwoFaField::kMessage);
}

TEST(Rules, StrengthLevels) {
  // An empty password is level 0 whatever the score, even 1.0.
  EXPECT_EQ(passwordStrengthLevel("", 1.0), 0);
  EXPECT_EQ(passwordStrengthLevel("x", 0.2), 1);
  EXPECT_EQ(passwordStrengthLevel("x", 0.5), 2);
  EXPECT_EQ(passwordStrengthLevel("x", 0.67), 3);
  // The two scores are compared with each other instead of with fixed numbers, so the scoring may
  // be tuned as long as the order and the top level hold.
  EXPECT_LT(passwordStrength("password"), passwordStrength("vT7#qLw9!zPe2$Rk"));
  EXPECT_EQ(passwordStrengthLevel("vT7#qLw9!zPe2$Rk", passwordStrength("vT7#qLw9!zPe2$Rk")), 3);
}

TEST(SessionDialogs, ElevationFormReportsOneMissingFieldAtATime) {
  auto tr = [](const std::string& k) { return "<" + k + ">"; };
  ElevationForm f;
  EXPECT_EQ(submitElevation(f, "", "", tr), ElevationSend::direct);  // asking the remote user checks nothing
  f.mode = "logon";
  // The user name is checked first and ends the attempt, which is why the password error is still
  // empty although both fields are.
  EXPECT_EQ(submitElevation(f, "", "", tr), ElevationSend::none);
  EXPECT_EQ(f.userError, "<Empty Username>");
  EXPECT_EQ(f.passwordError, "");
  EXPECT_EQ(submitElevation(f, "admin", "", tr), ElevationSend::none);
  EXPECT_EQ(f.passwordError, "<Empty Password>");
  EXPECT_EQ(f.userError, "<Empty Username>");  // stays until the dialog closes
  // Not trimmed: spaces are a password.
  EXPECT_EQ(submitElevation(f, "admin", " ", tr), ElevationSend::withLogon);
  EXPECT_EQ(onBlockText("on-uac", "A", "B"), "A\nB");
  EXPECT_EQ(onBlockText("on-foreground-elevated", "A", "B"), "A\n\nB");
}

TEST(SessionDialogs, WindowsSessionsList) {
  using L = std::vector<std::pair<std::string, std::string>>;
  // A sid may come as a string or as a number; 3 is turned into "3".
  EXPECT_EQ(parseWindowsSessions(R"([{"sid":"2","name":"Console"},{"sid":3,"name":"RDP"}])"),
            (L{{"2", "Console"}, {"3", "RDP"}}));
  // The sink in place before is kept and put back below, since it would otherwise stay replaced
  // for later tests. Expectations do not leave the function on failure, so the restoring line is
  // still reached.
  auto prev = set_debug_print_sink([](const std::string&) {});
  EXPECT_TRUE(parseWindowsSessions("not json").empty());
  EXPECT_TRUE(parseWindowsSessions(R"({"sid":"1"})").empty());
  // Neither entry is usable: the first has no name and the second is no object.
  EXPECT_TRUE(parseWindowsSessions(R"([{"sid":"1"}, 5])").empty());
  set_debug_print_sink(prev);
  EXPECT_TRUE(parseWindowsSessions("[]").empty());
}

TEST(PrinterJob, PrinterNamesAndStoredChoice) {
  auto prev = set_debug_print_sink([](const std::string&) {});
  // The name containing the second argument is filtered out and the others keep their order.
  EXPECT_EQ(getPrinterNames(R"(["Laser","NorValis Printer","Ink"])", "NorValis"),
            (std::vector<std::string>{"Laser", "Ink"}));
  EXPECT_TRUE(getPrinterNames("", "NorValis").empty());
  EXPECT_TRUE(getPrinterNames("{bad", "NorValis").empty());
  set_debug_print_sink(prev);

  // The preferences are the core's local options.
  ManualScheduler sched;
  FakePeerCore core(sched);
  auto& opts = core.localOptions;
  // "Gone" with action "selected" falls back to the first printer, or to an empty name if there is
  // none, and clears the action. With "dismiss" a missing printer is left alone. An unknown action
  // reads as empty without being written back.
  struct Row {
    const char* action;
    const char* name;
    std::vector<std::string> printers;
    const char* wantAction;
    const char* wantName;
    bool corrected;
  };
  const Row rows[] = {
      {"selected", "Gone", {"Laser", "Ink"}, "", "Laser", true},
      {"selected", "Gone", {}, "", "", true},
      {"selected", "Ink", {"Laser", "Ink"}, "selected", "Ink", false},
      {"dismiss", "Gone", {"Laser"}, "dismiss", "Gone", false},  // kept unless "selected"
      {"weird", "Laser", {"Laser"}, "", "Laser", false},
  };
  for (const auto& r : rows) {
    opts = {{PrinterOptions::kAction, r.action}, {PrinterOptions::kSelectedName, r.name}};
    // Emptied for each row, so that a correction written for an earlier row cannot satisfy the
    // check below.
    core.calls.clear();
    const auto o = PrinterOptions::load(core, r.printers);
    EXPECT_EQ(o.action, r.wantAction) << r.action << "/" << r.name;
    EXPECT_EQ(o.printerName, r.wantName) << r.action << "/" << r.name;
    // No scheduler turn is needed: the fake records the call and changes its map at once, and only
    // the answer waits.
    EXPECT_EQ(!core.callsOf("mainSetLocalOption").empty(), r.corrected);
    if (r.corrected) {
      EXPECT_EQ(opts[PrinterOptions::kSelectedName], r.wantName);
    }
  }
  EXPECT_EQ(printerListHeight(0), 90);
  EXPECT_EQ(printerListHeight(5), 150);
  // The height is bounded at both ends: an empty list still takes 90, and twelve rows get 240
  // where growth in proportion to five rows at 150 would give 360.
  EXPECT_EQ(printerListHeight(12), 240);
}

TEST(PrinterJob, OkAndCancelAnswersAndStores) {
  using S = std::vector<std::pair<std::string, std::string>>;
  auto r = printerDialogOk("", "Laser", false, false);
  EXPECT_TRUE(r.respond);
  EXPECT_EQ(r.printerName, "");  // the default printer
  EXPECT_TRUE(r.stores.empty());
  // With the third argument set, the choice is stored as name first, then action.
  r = printerDialogOk("selected", "Laser", true, false);
  EXPECT_EQ(r.printerName, "Laser");
  EXPECT_EQ(r.stores, (S{{PrinterOptions::kSelectedName, "Laser"}, {PrinterOptions::kAction, "selected"}}));
  // The fourth argument is enough by itself to store name and action too, even with the third one
  // false, followed by the automatic-print flag.
  r = printerDialogOk("selected", "Ink", false, true);
  EXPECT_EQ(r.stores, (S{{PrinterOptions::kSelectedName, "Ink"},
                         {PrinterOptions::kAction, "selected"},
                         {PrinterOptions::kAutoPrint, "Y"}}));
  r = printerDialogCancel(true);
  EXPECT_FALSE(r.respond);  // the job is not printed
  EXPECT_EQ(r.stores, (S{{PrinterOptions::kAction, "dismiss"}}));
  // Cancelling without the flag leaves the stored choice untouched.
  EXPECT_TRUE(printerDialogCancel(false).stores.empty());
}

}  // namespace
}  // namespace app::models
