// The app-wide helpers: option texts, blocking against remote input, the
// periodic timer, video refresh, tab labels, the ID field, keep-awake and
// the answer of a core call whose failure is only logged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/core_api.h"
#include "models/common/debug_print.h"
#include "fake_core.h"

namespace app {
namespace {

using testing::FakeCore;

// Collects the UI's log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    previous_ = set_debug_print_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { set_debug_print_sink(previous_); }
  std::vector<std::string> lines;

 private:
  DebugPrintSink previous_;
};

// The window's trace lines (its frame timeline, asked by "trace" for the
// client) reach standard error though the filter's level for every target
// keeps the debug lines off it; with a sink both go there.
TEST(AppDebugPrint, TraceLinesReachStandardErrorWhateverTheLevelOfEveryTarget) {
  ::testing::internal::CaptureStderr();
  debugPrint("a debug line");
  tracePrint("frame timeline: a trace line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("frame timeline: a trace line\n"), std::string::npos);
  if (!debug_lines_wanted(std::getenv("SPDLOG_LEVEL"))) {
    EXPECT_EQ(err.find("a debug line"), std::string::npos);
  }
  LogCapture log;
  ::testing::internal::CaptureStderr();
  debugPrint("one");
  tracePrint("two");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"one", "two"}));
}

// The platform's locale names as they come, and what the language choice
// is given: a codeset or modifier left on "eo.UTF-8" made it name no
// language, so the window stayed English.
TEST(AppLocale, ThePlatformsLocaleFormsLoseTheirCodesetAndModifier) {
  const struct {
    const char* platform;
    const char* locale;
  } cases[] = {
      {"eo.UTF-8", "eo"},        {"de.UTF-8", "de"},         {"de_DE.UTF-8", "de_DE"}, {"eo", "eo"},
      {"sr_RS@latin", "sr_RS"},  {"ca_ES.UTF-8@valencia", "ca_ES"}, {"pt.UTF-8", "pt"},
      {"C.UTF-8", "C"},          {"C", "C"},                  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(localeWithoutCodeset(c.platform), c.locale) << c.platform;
}

TEST(AppOptions, Option2BoolByKey) {
  struct Case {
    const char* key;
    const char* value;
    bool expected;
  } cases[] = {
      {"enable-abr", "", true},   {"enable-abr", "N", false}, {"enable-abr", "n", true},
      {"enable-abr", "Y", true},  {"allow-remote-config-modification", "", false},
      {"allow-x", "Y", true},     {"allow-x", "y", false},    {"stop-service", "Y", true},
      {"stop-service", "", false}, {"direct-server", "N", false}, {"force-always-relay", "y", false},
      {"force-always-relay", "Y", true}, {"theme", "N", false}, {"theme", "", true},
      {"theme", "dark", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(option2bool(c.key, c.value), c.expected) << c.key << "=" << c.value;
  }
}

TEST(AppOptions, Bool2OptionReadsBackThroughOption2Bool) {
  struct Case {
    const char* key;
    bool value;
    bool custom;
    const char* expected;
  } cases[] = {
      {"enable-abr", true, false, ""},        {"enable-abr", true, true, "Y"},
      {"enable-abr", false, false, "N"},      {"allow-x", false, false, ""},
      {"allow-x", false, true, "N"},          {"allow-x", true, false, "Y"},
      {"stop-service", false, false, ""},     {"enable-udp-punch", true, false, "Y"},
      {"enable-udp-punch", false, false, "N"}, {"enable-webrtc", false, false, "N"},
      {"theme-like", false, false, "N"},      {"theme-like", true, false, "Y"},
      {"enable-lan-discovery", true, false, "Y"}, {"enable-lan-discovery", false, false, "N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool2option(c.key, c.value, c.custom), c.expected) << c.key;
  }
  // Whatever is stored reads back as the boolean it was made from.
  for (const char* key : {"enable-abr", "enable-udp-punch", "enable-ipv6-punch", "enable-webrtc",
                          "enable-lan-discovery", "allow-x",
                          "stop-service", "direct-server", "force-always-relay", "other"}) {
    for (bool value : {false, true}) {
      for (bool custom : {false, true}) {
        EXPECT_EQ(option2bool(key, bool2option(key, value, custom)), value) << key << value << custom;
      }
    }
  }
}

TEST(AppOptions, SyncReadersAndTheWriter) {
  ManualScheduler s;
  FakeCore core(s);
  core.options["allow-x"] = "Y";
  core.localOptions["enable-y"] = "N";
  core.peerOptions[{"123", "allow-wayland-keyboard"}] = "Y";
  EXPECT_TRUE(mainGetBoolOptionSync(core, "allow-x"));
  EXPECT_TRUE(mainGetBoolOptionSync(core, "enable-missing"));
  EXPECT_FALSE(mainGetLocalBoolOptionSync(core, "enable-y"));
  EXPECT_TRUE(mainGetPeerBoolOptionSync(core, "123", "allow-wayland-keyboard"));
  EXPECT_FALSE(mainGetPeerBoolOptionSync(core, "456", "allow-wayland-keyboard"));

  // A failed read counts as a missing option, and is logged.
  LogCapture log;
  core.failing = {"mainGetOptionSync"};
  EXPECT_FALSE(mainGetBoolOptionSync(core, "allow-x"));
  EXPECT_TRUE(mainGetBoolOptionSync(core, "enable-x"));
  EXPECT_EQ(log.lines.size(), 2u);

  Task<void> stored = mainSetBoolOption(core, "allow-x", false);
  EXPECT_FALSE(stored.done());
  s.run_pending();
  EXPECT_TRUE(stored.done());
  EXPECT_EQ(core.options["allow-x"], "");
  core.customClient = true;
  mainSetBoolOption(core, std::string("allow-") + "x", false).detach();
  s.run_pending();
  EXPECT_EQ(core.options["allow-x"], "N");
}

bool run_can_be_blocked(ManualScheduler& s, FakeCore& core) {
  Task<bool> t = canBeBlocked(core);
  s.run_pending();
  EXPECT_TRUE(t.done());
  return t.done() && **t.result();
}

TEST(AppBlocking, CanBeBlockedByPermissionsThenAccessMode) {
  struct Case {
    const char* common;
    const char* accessMode;
    const char* allowModify;
    bool expected;
  } cases[] = {
      {"true", "view", "", false},  // the permissions decide; the mode is not read
      {"false", "full", "Y", true},
      {"", "view", "Y", true},
      {"", "full", "", false},
      {"", "", "", true},  // custom access: blocked unless remote changes are allowed
      {"", "", "Y", false},
      {"", "custom", "y", true},
      {"other", "", "Y", false},
  };
  for (const auto& c : cases) {
    ManualScheduler s;
    FakeCore core(s);
    core.common["is-remote-modify-enabled-by-control-permissions"] = c.common;
    core.options["access-mode"] = c.accessMode;
    core.options["allow-remote-config-modification"] = c.allowModify;
    EXPECT_EQ(run_can_be_blocked(s, core), c.expected) << c.common << "/" << c.accessMode << "/" << c.allowModify;
    if (std::string(c.common) == "true") {
      EXPECT_TRUE(core.calls_of("mainGetOption").empty());
    }
  }
}

TEST(AppBlocking, TheRemoteMouseRuleOf120Ms) {
  struct Case {
    double ageMs;  // how long before the check the remote movement was
    bool blocked;
  } cases[] = {{119, true}, {120, false}, {0, true}, {-5, true}, {5000, false}, {NAN, false}};
  for (const auto& c : cases) {
    ManualScheduler s;
    FakeCore core(s);
    auto flag = std::make_shared<Observable<bool>>(!c.blocked);
    core.mouseTime = std::isnan(c.ageMs) ? NAN : static_cast<double>(s.unix_ms()) - c.ageMs;
    shouldBeBlocked(core, s, flag).detach();
    s.run_pending();
    EXPECT_EQ(core.calls, (std::vector<std::string>{"mainCheckMouseTime"}));
    // The last movement is asked for only after 120 ms.
    s.advance(Millis(119));
    EXPECT_EQ(flag->get(), !c.blocked);
    EXPECT_EQ(core.calls.size(), 1u);
    s.advance(Millis(1));
    s.run_pending();
    EXPECT_EQ(core.calls.back(), "mainGetMouseTime");
    EXPECT_EQ(flag->get(), c.blocked) << "age " << c.ageMs;
  }
}

TEST(AppBlocking, ACheckThatSaysNoOrAFailedCallClearsTheFlag) {
  ManualScheduler s;
  FakeCore core(s);
  core.mouseTime = static_cast<double>(s.unix_ms());  // a movement just now
  auto flag = std::make_shared<Observable<bool>>(true);

  core.common["is-remote-modify-enabled-by-control-permissions"] = "true";
  shouldBeBlocked(core, s, flag, [&core] { return canBeBlocked(core); }).detach();
  s.advance(Millis(200));
  EXPECT_FALSE(flag->get());
  EXPECT_TRUE(core.calls_of("mainCheckMouseTime").empty());

  core.common.clear();
  core.options["access-mode"] = "view";
  core.mouseTime = static_cast<double>(s.unix_ms());
  shouldBeBlocked(core, s, flag, [&core] { return canBeBlocked(core); }).detach();
  s.advance(Millis(200));
  EXPECT_TRUE(flag->get());

  core.failing = {"mainGetMouseTime"};
  shouldBeBlocked(core, s, flag).detach();
  s.advance(Millis(200));
  EXPECT_FALSE(flag->get());
}

// The check's own calls may take longer than the window on a loaded machine:
// the entry counts from when it came, not from when they answered.
TEST(AppBlocking, AnEntryIsTimedWhenItComesHoweverLongItsCheckTakes) {
  ManualScheduler s;
  FakeCore core(s);
  core.mouseTime = static_cast<double>(s.unix_ms()) - 10;  // the movement that led the pointer in
  auto flag = std::make_shared<Observable<bool>>(false);
  shouldBeBlocked(core, s, flag, [&s]() -> Task<bool> {
    co_await delay(s, Millis(300));
    co_return true;
  }).detach();
  s.advance(Millis(300 + 120));
  EXPECT_TRUE(flag->get());
}

// Only the latest of an area's checks sets its flag: a check still running
// when the pointer leaves, or when a later entry's check has answered, sets
// nothing when it answers late.
TEST(AppBlocking, ALateCheckNeitherBlocksAfterTheLeaveNorUndoesALaterEntry) {
  {
    ManualScheduler s;
    FakeCore core(s);
    core.mouseTime = static_cast<double>(s.unix_ms());
    auto flag = std::make_shared<Observable<bool>>(false);
    LatestCheck checks;
    shouldBeBlocked(core, s, flag, {}, checks.start()).detach();
    s.advance(Millis(50));
    checks.end();  // the pointer left
    flag->set(false);
    s.advance(Millis(200));
    EXPECT_FALSE(flag->get()) << "blocked again after the leave";
  }
  {
    // The remote pointer comes in (its check is slow), then the owner's an
    // instant later, long after the remote movement: the owner's answer stays.
    ManualScheduler s;
    FakeCore core(s);
    core.mouseTime = static_cast<double>(s.unix_ms()) - 10;
    auto flag = std::make_shared<Observable<bool>>(false);
    LatestCheck checks;
    int started = 0;
    const BlockCheck check = [&]() -> Task<bool> {
      if (started++ == 0) co_await delay(s, Millis(400));
      co_return true;
    };
    shouldBeBlocked(core, s, flag, check, checks.start()).detach();
    s.advance(Millis(200));
    shouldBeBlocked(core, s, flag, check, checks.start()).detach();
    s.advance(Millis(130));
    EXPECT_FALSE(flag->get());
    s.advance(Millis(500));
    EXPECT_FALSE(flag->get()) << "the earlier entry's late answer undid the later one";
  }
}

// The window holding the calls can close during the 120 ms wait (the loop's
// timer still fires): the check then asks nothing more of the gone calls.
TEST(AppBlocking, CallsGoneDuringTheWaitAreNotAskedAgain) {
  ManualScheduler s;
  auto core = std::make_unique<FakeCore>(s);
  auto flag = std::make_shared<Observable<bool>>(false);
  shouldBeBlocked(*core, s, flag).detach();
  s.run_pending();
  core.reset();
  s.advance(Millis(200));
  s.run_pending();
  EXPECT_FALSE(flag->get());
}

TEST(AppTimers, PeriodicImmediateRunsAfterTheCurrentEventThenEveryPeriod) {
  ManualScheduler s;
  std::vector<std::int64_t> runs;
  auto callback = [&]() -> Task<void> {
    runs.push_back(s.monotonic_ms());
    co_return;
  };
  Timer t = periodic_immediate(s, Millis(1000), callback);
  EXPECT_TRUE(runs.empty());
  s.run_pending();
  EXPECT_EQ(runs, (std::vector<std::int64_t>{0}));
  s.advance(Millis(2500));
  EXPECT_EQ(runs, (std::vector<std::int64_t>{0, 1000, 2000}));
  t.cancel();
  s.advance(Millis(5000));
  EXPECT_EQ(runs.size(), 3u);

  // Cancelling before the first run stops it too: the owner that cancels
  // as it goes is not called after.
  runs.clear();
  Timer u = periodic_immediate(s, Millis(1000), callback);
  u.cancel();
  s.advance(Millis(3000));
  EXPECT_TRUE(runs.empty());
  {
    Timer gone = periodic_immediate(s, Millis(1000), callback);
  }
  s.run_pending();
  EXPECT_TRUE(runs.empty());

  // Runs do not wait for each other: a slow run does not hold the next tick.
  int started = 0;
  Completer<void> never;
  Timer v = periodic_immediate(s, Millis(10), [&]() -> Task<void> {
    ++started;
    (void)co_await never.task();
  });
  s.advance(Millis(30));
  EXPECT_EQ(started, 4);
}

TEST(AppSessions, RefreshVideoAsksEveryDisplayInOrderOrTheCurrentOne) {
  ManualScheduler s;
  FakeCore core(s);
  Task<void> all = sessionRefreshVideo(core, "sid", -1, 3);
  // One after the other: the next is asked only when the previous answered.
  EXPECT_EQ(core.calls_of("sessionRefresh").size(), 1u);
  s.run_pending();
  EXPECT_TRUE(all.done());
  EXPECT_EQ(core.calls, (std::vector<std::string>{"sessionRefresh sid 0", "sessionRefresh sid 1",
                                                  "sessionRefresh sid 2"}));
  core.calls.clear();
  sessionRefreshVideo(core, "sid", 1, 3).detach();
  s.run_pending();
  EXPECT_EQ(core.calls, (std::vector<std::string>{"sessionRefresh sid 1"}));
}

TEST(AppSessions, DesktopTabLabel) {
  ManualScheduler s;
  FakeCore core(s);
  core.peers["111"] = R"({"info":{"hostname":"Office-PC","username":"u"}})";
  core.peers["222"] = R"({"info":{"hostname":""}})";
  core.peers["333"] = "not json";
  core.peers["444"] = R"({"info":{"hostname":7}})";
  LogCapture log;
  EXPECT_EQ(getDesktopTabLabel(core, "111", ""), "111@Office-PC");
  EXPECT_EQ(getDesktopTabLabel(core, "111", "office-pc laptop"), "office-pc laptop");
  EXPECT_EQ(getDesktopTabLabel(core, "111", "Desk"), "Desk@Office-PC");
  EXPECT_EQ(getDesktopTabLabel(core, "222", ""), "222");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(getDesktopTabLabel(core, "333", "alias"), "alias");
  EXPECT_EQ(getDesktopTabLabel(core, "444", ""), "444");
  EXPECT_EQ(getDesktopTabLabel(core, "555", ""), "555");  // no record at all
  // A peer on another server: the ID, without the server and its key.
  core.peers["666@10.0.0.1:21116?key=a+b="] = R"({"info":{"hostname":"Lab"}})";
  EXPECT_EQ(getDesktopTabLabel(core, "666@10.0.0.1:21116?key=a+b=", ""), "666@Lab");
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0].rfind("Failed to get hostname:", 0), 0u);
}

TEST(AppIdField, FormatId) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"123", "123"},
      {"1234", "1 234"},
      {"123456", "123 456"},
      {"1234567", "1 234 567"},
      {" 12 34\t567 ", "1 234 567"},
      {"123456789/r", "123 456 789/r"},
      {"1234\\r", "1 234\\r"},
      {"12a456", "12a456"},
      {"my.host", "my.host"},
      {"/r", "/r"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatID(c.in), c.out) << "'" << c.in << "'";
}

TEST(AppIdField, TheCaretStaysAfterTheSameDigit) {
  const TextEditingValue old{"123 456", {7, 7}, {}};
  // A seventh digit typed at the end.
  auto out = IDTextInputFormatter::formatEditUpdate(old, {"123 4567", {8, 8}, {}});
  EXPECT_EQ(out.text, "1 234 567");
  EXPECT_EQ(out.selection, (TextSelection{9, 9}));
  // A digit typed at the front: the caret stays after it.
  out = IDTextInputFormatter::formatEditUpdate(old, {"9123 456", {1, 1}, {2, 4}});
  EXPECT_EQ(out.text, "9 123 456");
  EXPECT_EQ(out.selection, (TextSelection{2, 2}));
  EXPECT_EQ(out.composing, (TextRange{2, 4}));
  // Unchanged and empty texts pass through as given.
  const TextEditingValue same{"123 456", {3, 5}, {}};
  EXPECT_EQ(IDTextInputFormatter::formatEditUpdate(old, same), same);
  const TextEditingValue empty{"", {0, 0}, {}};
  EXPECT_EQ(IDTextInputFormatter::formatEditUpdate(old, empty), empty);
}

TEST(AppKeepAwake, OnWhileAnyKeyIsHeldAndOnlyWithTheOption) {
  ManualScheduler s;
  FakeCore core(s);
  std::vector<bool> requests;
  WakelockManager wake(core, [&](bool on) { requests.push_back(on); });
  int page1 = 0, page2 = 0, page3 = 0;

  core.localOptions["keep-awake-during-outgoing-sessions"] = "N";
  wake.enable(&page3);
  EXPECT_EQ(wake.keyCount(), 0u);

  core.localOptions["keep-awake-during-outgoing-sessions"] = "Y";
  wake.enable(&page1);
  wake.enable(&page2);
  wake.enable(&page1);
  EXPECT_EQ(requests, (std::vector<bool>{true}));
  wake.disable(&page1);
  wake.disable(&page3);  // never registered: changes nothing
  EXPECT_TRUE(wake.keepAwakeActive());
  // Releasing does not consult the option.
  core.localOptions["keep-awake-during-outgoing-sessions"] = "N";
  wake.disable(&page2);
  EXPECT_FALSE(wake.keepAwakeActive());
  EXPECT_EQ(requests, (std::vector<bool>{true, false}));
  wake.disable(&page2);
  EXPECT_EQ(requests.size(), 2u);
}

TEST(AppCoreAnswer, AFailureIsLoggedOnceAndAnswersTheFallback) {
  LogCapture log;
  const Err boom("no core");
  EXPECT_EQ(coreAnswer({"peers", "mainGetLocalOption"}, Result<std::string>(boom)), "");
  EXPECT_FALSE(coreAnswer("is_incoming_only", Result<bool>(boom)));
  EXPECT_EQ(coreAnswer("main_get_app_name_sync", Result<std::string>(boom), "NorValis"), "NorValis");
  EXPECT_EQ(coreAnswer("getNextTextureKey", Result<std::int32_t>(boom), -1), -1);
  EXPECT_EQ(coreAnswer({"Toolbar", "sessionGetKeyboardMode"}, Result<std::optional<std::string>>(boom)), std::nullopt);
  const std::string what = "sessionCloseVoiceCall";  // a name held as a string
  coreAnswer({"Toolbar", what}, Status(boom));
  coreAnswer("main_set_peer_ui_option_sync", Status(boom));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[peers] mainGetLocalOption failed: no core",
                           "is_incoming_only failed: no core",
                           "main_get_app_name_sync failed: no core",
                           "getNextTextureKey failed: no core",
                           "[Toolbar] sessionGetKeyboardMode failed: no core",
                           "[Toolbar] sessionCloseVoiceCall failed: no core",
                           "main_set_peer_ui_option_sync failed: no core",
                       }));
}

TEST(AppCoreAnswer, AnAnswerIsPassedOnUnloggedOverAnyFallback) {
  LogCapture log;
  EXPECT_EQ(coreAnswer({"peers", "mainGetLocalOption"}, Result<std::string>("Y")), "Y");
  EXPECT_EQ(coreAnswer("main_get_app_name_sync", Result<std::string>(""), "NorValis"), "");
  EXPECT_EQ(coreAnswer("getNextTextureKey", Result<std::int32_t>(0), -1), 0);
  EXPECT_TRUE(coreAnswer("is_incoming_only", Result<bool>(true)));
  coreAnswer("main_set_peer_ui_option_sync", Status());
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace app
