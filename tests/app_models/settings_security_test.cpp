// The Security tab's rules without widgets: what the Password card offers
// for the stored options, and the permanent-password dialog's checks.
#include <gtest/gtest.h>

#include <string>

#include "models/settings_model_security.h"

namespace {

using app::models::PasswordCardInputs;
using app::models::PermanentPasswordForm;

// Stands in for the translation and returns the key, so the expected texts below are the
// untranslated keys.
std::string tr(const std::string& key) { return key; }

// Each row names only the inputs that differ from the defaults. A permanent-only method turns off
// length and numeric, a one-time method turns off setting the permanent password, and the two
// fixed flags each turn off just their own control. An unknown method or length falls back to
// "use-both-passwords" and "6".
TEST(PasswordCard, RowsAndEnabledStatesFollowTheOptions) {
  struct Case {
    const char* what;
    PasswordCardInputs in;
    bool rows, lengthOn, numericOn, setPermanentOn, approveOn;
    const char* method;
    const char* length;
  } cases[] = {
      {"defaults", {}, true, true, true, true, true, "use-both-passwords", "6"},
      {"click shows only the approval", {.approveMode = "click"}, false, true, true, true, true, "use-both-passwords", "6"},
      {"permanent", {.method = "use-permanent-password", .length = "8"}, true, false, false, true, true,
       "use-permanent-password", "8"},
      {"one-time", {.method = "use-temporary-password", .length = "10"}, true, true, true, false, true,
       "use-temporary-password", "10"},
      {"unknown values", {.method = "other", .length = "7"}, true, true, true, true, true, "use-both-passwords", "6"},
      {"locked", {.locked = true}, true, false, false, false, false, "use-both-passwords", "6"},
      {"fixed numeric", {.numericFixed = true}, true, true, false, true, true, "use-both-passwords", "6"},
      {"fixed approval", {.approveFixed = true}, true, true, true, true, false, "use-both-passwords", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = app::models::passwordCard(c.in);
    // Approval by click hides the password rows but leaves their enabled states as they were, so
    // the two are checked apart.
    EXPECT_EQ(v.passwordRows, c.rows);
    EXPECT_EQ(v.lengthEnabled, c.lengthOn);
    EXPECT_EQ(v.numericEnabled, c.numericOn);
    EXPECT_EQ(v.setPermanentEnabled, c.setPermanentOn);
    EXPECT_EQ(v.approveEnabled, c.approveOn);
    // This has no column in the table because it follows the lock alone; a fixed option does not
    // touch it.
    EXPECT_EQ(v.methodsEnabled, !c.in.locked);
    EXPECT_EQ(v.method, c.method);
    EXPECT_EQ(v.length, c.length);
  }
}

TEST(PasswordCard, TheThirdApprovalEntryIsTheDefaultApproval) {
  // The empty key stands for the default approval. A custom client gets it spelled out as
  // "password-click", on the next line.
  EXPECT_EQ(app::models::passwordCard({}).approveKeys[2], "");
  EXPECT_EQ(app::models::passwordCard({.customClient = true}).approveKeys[2], "password-click");
  // An unknown mode shows the default entry; a known one itself.
  EXPECT_EQ(app::models::passwordCard({.approveMode = "bogus", .customClient = true}).approveShown, "password-click");
  EXPECT_EQ(app::models::passwordCard({.approveMode = "password"}).approveShown, "password");
  // Here the entry is not shown at all, unlike the one-time method, which keeps it but disables
  // it.
  EXPECT_FALSE(app::models::passwordCard({.changePermanentDisabled = true}).setPermanentShown);
}

// The rules are checked before the confirmation, and a rule error ends the submit, so at most one
// of the two errors is set. An empty password skips the rules: "" with "x" fails only because the
// two differ. Both texts are trimmed first, which makes "  Abcdefg1 " equal to "Abcdefg1".
TEST(PermanentPassword, SubmitChecksRulesThenConfirmation) {
  struct Case {
    const char* password;
    const char* confirmation;
    bool stores;
    const char* passwordError;
    const char* confirmationError;
  } cases[] = {
      {"abcdefgh", "abcdefgh", false, "Prompt: digit, uppercase", ""},
      {"Ab1", "Ab1", false, "Prompt: length>=8", ""},
      {"", "x", false, "", "Prompt: The confirmation is not identical."},
      {"Abcdefg1", "Abcdefg2", false, "", "Prompt: The confirmation is not identical."},
      {"  Abcdefg1 ", "Abcdefg1", true, "", ""},
      {"", "", false, "", ""},  // OK is not allowed: nothing happens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.password) + "/" + c.confirmation);
    PermanentPasswordForm form(false, false);
    // A leftover error is planted so that each case proves it is replaced or cleared. Even the row
    // with two empty fields has to clear it.
    form.passwordError = "old";
    const auto candidate = form.submit(c.password, c.confirmation, tr);
    EXPECT_EQ(candidate.has_value(), c.stores);
    if (candidate) {
      // One row is accepted, so the expected text can stand here directly. It is the trimmed form,
      // without the spaces that were typed.
      EXPECT_EQ(*candidate, "Abcdefg1");
    }
    EXPECT_EQ(form.passwordError, c.passwordError);
    EXPECT_EQ(form.confirmationError, c.confirmationError);
  }
  // Blank text counts as empty, and one field with content is enough to allow OK. The mismatch is
  // then left for submit to report.
  EXPECT_FALSE(PermanentPasswordForm::submitAllowed(" ", "\t"));
  EXPECT_TRUE(PermanentPasswordForm::submitAllowed("", "a"));
}

TEST(PermanentPassword, TipRemoveAndShownErrors) {
  // With both flags set, the first one decides the tip.
  EXPECT_EQ(PermanentPasswordForm(true, true).tip(), "password-hidden-tip");
  EXPECT_TRUE(PermanentPasswordForm(true, true).offersRemove());
  EXPECT_EQ(PermanentPasswordForm(false, true).tip(), "preset-password-in-use-tip");
  // Removing is offered for the first flag only; a preset password alone gives nothing to remove.
  EXPECT_FALSE(PermanentPasswordForm(false, true).offersRemove());
  EXPECT_EQ(PermanentPasswordForm(false, false).tip(), "");

  // The prefix is cut from the shown error with or without a space before the colon, and a text
  // without the prefix passes unchanged.
  EXPECT_EQ(app::models::shownFieldError("Prompt: digit, uppercase", tr), "digit, uppercase");
  EXPECT_EQ(app::models::shownFieldError("Prompt : Failed", tr), "Failed");
  EXPECT_EQ(app::models::shownFieldError("Other text", tr), "Other text");

  // The blanks are not counted: "aB1" has three characters, so the digit rule holds and the length
  // rule fails.
  const auto states = PermanentPasswordForm(false, false).ruleStates(" aB1 ");
  // The entries are read by index below, so a wrong size has to stop the test first.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0], std::make_pair(std::string("digit"), true));
  EXPECT_EQ(states[3], std::make_pair(std::string("length>=8"), false));
}

TEST(SecuritySettings, AccessModeFixesThePermissionSwitches) {
  using app::models::AccessMode;
  EXPECT_EQ(app::models::accessMode("full"), AccessMode::full);
  EXPECT_EQ(app::models::accessMode("view"), AccessMode::view);
  // The stored text is compared with its case, and everything that is not known exactly counts as
  // custom.
  EXPECT_EQ(app::models::accessMode("Full"), AccessMode::custom);
  EXPECT_EQ(app::models::accessFakeValue(AccessMode::view), std::optional<bool>(false));
  EXPECT_EQ(app::models::accessFakeValue(AccessMode::full), std::optional<bool>(true));
  // No value means that custom access forces nothing, so the switches are free to show their own
  // options.
  EXPECT_EQ(app::models::accessFakeValue(AccessMode::custom), std::nullopt);
  // Custom access is normally stored as the empty text; the flag asks for the written-out key.
  EXPECT_EQ(app::models::accessModeKey(AccessMode::custom, false), "");
  EXPECT_EQ(app::models::accessModeKey(AccessMode::custom, true), "custom");
  // The list of rows must leave this permission out.
  for (const auto& r : app::models::permissionRows()) EXPECT_STRNE(r.key, "enable-privacy-mode");
}

TEST(SecuritySettings, PortFieldTakesWholeNumbersUpTo65535) {
  // "6553" is a port of its own and also the way to "65535", so every prefix has to be accepted
  // while typing.
  for (const char* ok : {"", "0", "9", "21118", "65535", "6553"}) EXPECT_TRUE(app::models::portFieldAccepts(ok)) << ok;
  // "65536" is one too large, and "01" and "00" have a leading zero. The last entry is the UTF-8
  // form of a digit outside ASCII, so a general digit test would be too wide.
  for (const char* no : {"65536", "211180", "01", "00", "-1", "1.5", " 1", "\xd9\xa1"})
    EXPECT_FALSE(app::models::portFieldAccepts(no)) << no;
}

TEST(SecuritySettings, WhitelistsAreCheckedAndJoined) {
  // The accepted entries are joined with commas, and the first bad one is named alone. In the IP
  // list a leading comma leaves an empty entry, hence "Invalid IP " with nothing after it; the ID
  // list drops empty entries. IDs refuse control characters but take other letters outside ASCII.
  // The literals are split after the hex escapes because a following 3 would be read as part of
  // the escape.
  struct Case {
    const char* text;
    bool ip, custom;
    const char* value;
    const char* error;
  } cases[] = {
      {"10.0.0.0/8 ::1", true, false, "10.0.0.0/8,::1", ""},
      {"127.0.0.1\n", true, false, "127.0.0.1", ""},
      {"300.1.1.1", true, false, "", "Invalid IP 300.1.1.1"},
      {"1.2.3.4 300.1.1.1 400.1.1.1", true, false, "", "Invalid IP 300.1.1.1"},
      {",1.2.3.4", true, false, "", "Invalid IP "},
      {"1.2.3.4/33", true, false, "", "Invalid IP 1.2.3.4/33"},
      {"2001:db8::/129", true, false, "", "Invalid IP 2001:db8::/129"},
      {"1:2:3:4:5:6:7:8/64", true, false, "1:2:3:4:5:6:7:8/64", ""},
      // The pattern takes this though the host cannot read it: the host's
      // whitelist then matches nothing for it.
      {"abcdabcd::1", true, false, "abcdabcd::1", ""},
      {"  ", true, false, "", ""},
      {"", true, true, ",", ""},
      {"111, 222;333\n444", false, false, "111,222,333,444", ""},
      {";;a*b ,, c?", false, false, "a*b,c?", ""},
      {"12\x7f" "3", false, false, "", "Invalid ID 12\x7f" "3"},
      {"12\xc2\x85" "3", false, false, "", "Invalid ID 12\xc2\x85" "3"},
      {"caf\xc3\xa9", false, false, "caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = app::models::whitelistToStore(c.text, c.ip, c.custom, tr);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.error, c.error);
  }
  // A lone comma is what a custom client stores for an empty IP list, so it must not count as a
  // whitelist.
  EXPECT_FALSE(app::models::whitelistSet(","));
  EXPECT_FALSE(app::models::whitelistSet(""));
  EXPECT_TRUE(app::models::whitelistSet("1.2.3.4"));
  // Stored commas become line breaks in the field, and whitelistToStore takes line breaks as
  // separators, so the text survives being opened and saved again.
  EXPECT_EQ(app::models::whitelistFieldText("1.2.3.4,::1", false), "1.2.3.4\n::1");
  // The other half of that round trip: the comma that stands for an empty list must not appear in
  // the field.
  EXPECT_EQ(app::models::whitelistFieldText(",", true), "");
}

// ---- the change of ID -----------------------------------------------------------------------

TEST(ChangeId, ASubmitNamesEveryFailedRuleInOrderAndSendsTheTrimmedId) {
  const std::string len = "length 6 to 16";
  // An empty text fails all three rules, the allowed characters included. Sixteen characters pass
  // and seventeen do not. Outer blanks are trimmed, but the one inside "ab cdefg" is an error. An
  // underscore is allowed, though not as the first character. The messages have two spaces after
  // the colon.
  struct Case {
    const char* typed;
    std::string message;  // empty: accepted
    // The default lets the rejected rows leave this out.
    const char* sent = "";
  } cases[] = {
      {"", "Prompt:  starts with a letter, " + len + ", allowed characters"},
      {"abc", "Prompt:  " + len},
      {"1abcdef", "Prompt:  starts with a letter"},
      {"ab cdefg", "Prompt:  allowed characters"},
      {"  abcdef  ", "", "abcdef"},
      {"a_b-C9dEfGhIjKlM", "", "a_b-C9dEfGhIjKlM"},
      {"abcdefghijklmnopq", "Prompt:  " + len},
      // Letters outside ASCII are not allowed characters.
      {"abcd\u00e9f", "Prompt:  allowed characters"},
      {"_abcdef", "Prompt:  starts with a letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new form for each row, so that no message is carried over from the row before.
    app::models::ChangeIdForm form;
    const auto sent = form.submit(c.typed, tr);
    EXPECT_EQ(form.message, c.message);
    EXPECT_EQ(sent.has_value(), c.message.empty());
    if (sent) {
      EXPECT_EQ(*sent, c.sent);
    }
  }
}

TEST(ChangeId, TheRuleTicksAndTheCounterFollowTheTrimmedText) {
  app::models::ChangeIdForm form;
  using States = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(form.ruleStates("  abcdef  "),
            (States{{"starts with a letter", true}, {"length 6 to 16", true}, {"allowed characters", true}}));
  // A digit is an allowed character but no start, and three characters are too few, so one tick
  // remains.
  EXPECT_EQ(form.ruleStates("1ab"),
            (States{{"starts with a letter", false}, {"length 6 to 16", false}, {"allowed characters", true}}));
  // Ten characters were typed but six are counted, the same trimmed text that would be sent.
  EXPECT_EQ(app::models::ChangeIdForm::counter("  abcdef  "), "6/16");
  EXPECT_EQ(app::models::ChangeIdForm::counter("abcdefg"), "7/16");
}

TEST(ChangeId, TheCoresAnswerIsShownWithoutThePromptPrefix) {
  app::models::ChangeIdForm form;
  // A text from the core is an error: the form keeps it with the prefix and returns false. An
  // empty answer, further down, means success.
  EXPECT_FALSE(form.finished("Too frequent", tr));
  EXPECT_EQ(form.message, "Prompt: Too frequent");
  EXPECT_EQ(app::models::shownFieldError(form.message, tr), "Too frequent");
  // Typing clears the old message, so it does not stay beside a text it was not about.
  form.edited();
  EXPECT_EQ(form.message, "");
  EXPECT_TRUE(form.finished("", tr));
  // The failed rules too are shown as a bare list.
  form.submit("abc", tr);
  // The prefix is followed by two spaces here and by one for the core's answer; both are cut
  // completely.
  EXPECT_EQ(app::models::shownFieldError(form.message, tr), "length 6 to 16");
}

// The length rule is translated as a template, its numbers filled in
// afterwards: "length 6 to 16" itself is no key of any language.
TEST(ChangeId, TheLengthRuleShowsItsTranslatedTemplate) {
  // The template uses %min% twice, so filling in only the first place would leave "(%min%)" in the
  // label. Keys it does not know come back unchanged, which is why the other two rules stay in
  // English.
  const app::models::Translate sv = [](const std::string& k) {
    if (k == "length %min% to %max%") return std::string("längd %min% till %max% (%min%)");
    if (k == "Prompt") return std::string("Obs");
    return k;
  };
  app::models::ChangeIdForm form;
  EXPECT_EQ(form.ruleLabels(sv),
            (std::vector<std::string>{"starts with a letter", "längd 6 till 16 (6)", "allowed characters"}));
  // The message is built from the same filled-in label, and its prefix is translated too.
  form.submit("abc", sv);
  EXPECT_EQ(form.message, "Obs:  längd 6 till 16 (6)");
}

TEST(ChangeId, TheCardFollowsTheBuildTheLockAndTheServiceStatus) {
  using app::models::SvcStatus;
  // Only the exact "Y" disables; an empty text and the small letter do not.
  EXPECT_TRUE(app::models::isChangeIdDisabled("Y"));
  EXPECT_FALSE(app::models::isChangeIdDisabled(""));
  EXPECT_FALSE(app::models::isChangeIdDisabled("y"));
  EXPECT_TRUE(app::models::changeIdEnabled(false, SvcStatus::ready));
  EXPECT_FALSE(app::models::changeIdEnabled(false, SvcStatus::connecting));
  EXPECT_FALSE(app::models::changeIdEnabled(false, SvcStatus::notReady));
  // A ready service does not help once the first argument is true, so both conditions have to
  // hold.
  EXPECT_FALSE(app::models::changeIdEnabled(true, SvcStatus::ready));
}

// ---- two-factor authentication and trusted devices --------------------------------------------

TEST(TwoFactor, TheSecretIsTheFirstSecretParameter) {
  // The value ends at the next "&", and the second "secret" is ignored.
  EXPECT_EQ(app::models::otpauthSecret("otpauth://totp/N:ab?secret=JBSWY3DP&digits=6&secret=X"), "JBSWY3DP");
  EXPECT_EQ(app::models::otpauthSecret("otpauth://totp/N:ab?digits=6&secret=JBSWY3DP"), "JBSWY3DP");
  EXPECT_EQ(app::models::otpauthSecret("otpauth://totp/N:ab?digits=6"), std::nullopt);
  // An empty secret is treated like a missing one, so the caller has a single failure to handle.
  EXPECT_EQ(app::models::otpauthSecret("otpauth://totp/N:ab?secret=&digits=6"), std::nullopt);
}

// Times are in milliseconds. 36 hours are 1.5 days and show "2", 13 hours are about 0.54 and show
// "1", and 11 hours are about 0.46 and show "0". An expiry of 0 means no expiry and has to be
// caught before the subtraction, or it would look long past. Times already past show "0", not a
// negative count.
TEST(TrustedDevices, DaysRemainingRoundsToTheNearestDay) {
  constexpr std::int64_t now = 1'800'000'000'000, hour = 3'600'000;
  struct Case {
    std::int64_t expiresAt;
    const char* shown;
  } cases[] = {
      {0, "Forever"},          {now + 36 * hour, "2"}, {now + 11 * hour, "0"}, {now + 13 * hour, "1"},
      {now - 1, "0"},          {now, "0"},             {now + 90 * 24 * hour, "90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresAt - now);
    app::models::TrustedDevice d;
    d.expiresAt = c.expiresAt;
    EXPECT_EQ(d.daysRemaining(now, "Forever"), c.shown);
  }
}

TEST(TrustedDevices, TheListIsReadNewestFirstAndBadAnswersAreRefused) {
  // The device with time 5 comes first in the answer and the one with time 9 second. The result
  // has them the other way round, so the order comes from the time and not from the answer.
  const auto list = app::models::parseTrustedDevices(
      R"({"devices":[{"record_id":[1,2],"time":5,"expires_at":0,"id":"111","name":"ann","platform":"Linux"},)"
      R"({"record_id":[255],"time":9,"expires_at":77,"id":"222","name":"bob","platform":"Windows"}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "222");
  EXPECT_EQ((*list)[0].recordId, std::vector<std::uint8_t>{255});
  EXPECT_EQ((*list)[0].expiresAt, 77);
  EXPECT_EQ((*list)[1].name, "ann");
  EXPECT_EQ((*list)[1].platform, "Linux");
  // The ids are written in the order given, each as its own list of byte values.
  EXPECT_EQ(app::models::recordIdsJson({(*list)[1].recordId, (*list)[0].recordId}), "[[1,2],[255]]");
  // A record id is a list of bytes, so 256 and -1 do not fit. A single bad device refuses the
  // whole answer, which keeps a damaged list from being shown as a shorter one.
  for (const char* bad : {"", "[]", R"({"devices":{}})", R"({"devices":[1]})", R"({"devices":[{"record_id":[256]}]})",
                          R"({"devices":[{"record_id":[-1]}]})"}) {
    EXPECT_FALSE(app::models::parseTrustedDevices(bad)) << bad;
  }
}

// The selection holds record ids, not row positions, and "all" is worked out from the listed
// devices each time it is asked.
TEST(TrustedDevices, SelectAllFollowsTheTickedRows) {
  std::vector<app::models::TrustedDevice> devices(2);
  devices[0].recordId = {1};
  devices[1].recordId = {2};
  app::models::TrustedDeviceSelection sel;
  EXPECT_FALSE(sel.all(devices));
  sel.set({2}, true);
  sel.set({2}, true);  // once only
  EXPECT_FALSE(sel.all(devices));
  sel.set({1}, true);
  EXPECT_TRUE(sel.all(devices)) << "every row ticked one by one";
  // Ticking one by one keeps the order of the ticks, while setAll below takes the order of the
  // list.
  EXPECT_EQ(sel.ids, (std::vector<std::vector<std::uint8_t>>{{2}, {1}}));
  sel.set({2}, false);
  EXPECT_FALSE(sel.all(devices));
  sel.setAll(devices, true);
  EXPECT_EQ(sel.ids, (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
  sel.setAll(devices, false);
  EXPECT_TRUE(sel.ids.empty());
  // Asking whether every row is ticked would be true for no rows, so the empty list needs its own
  // answer.
  EXPECT_FALSE(sel.all({})) << "nothing listed, nothing ticked";
}

TEST(TrustedDevices, AnUnknownStoredDurationShowsNinetyDays) {
  // "0" is a known key like the others and must not be taken for a missing value.
  for (const char* k : {"1", "7", "30", "90", "0"}) EXPECT_EQ(app::models::trustDurationKey(k), k);
  for (const char* k : {"14", "", "forever"}) EXPECT_EQ(app::models::trustDurationKey(k), "90") << k;
}

}  // namespace
