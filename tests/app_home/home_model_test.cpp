// The home page without widgets: its poll, this machine's ID and password as
// shown, the help cards, the preset-password warning, the status line and
// the toast rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_home_core.h"
#include "models/home_model.h"

namespace app::models {
namespace {

using testing::FakeHomeCore;

// Drives the home page's models and rules with a fake core and a hand-moved clock: a test sets
// what the core would answer, starts a read or lets the poll run, advances the scheduler and
// compares what is shown. The fixture's members are declared in the order they depend on each
// other, since the core takes the scheduler and the server model takes the core. The later groups
// mostly call plain functions with tables of inputs and expected results, and need no fixture.
class HomeState : public ::testing::Test {
 protected:
  ManualScheduler sched;
  FakeHomeCore core{sched};
  HomeServerModel server{core};
  int rebuilds = 0;
};

// ---- the poll ----------------------------------------------------------------------------------

TEST_F(HomeState, PollShowsTheIdInGroupsAndRebuildsOnlyOnChanges) {
  HomePageState page(core, sched, server, [&] { ++rebuilds; });
  // The clock has not moved yet: the page's first poll is due at once and does not wait for the
  // one-second interval.
  sched.run_pending();
  EXPECT_EQ(server.id.get(), "123 456 789");
  EXPECT_EQ(server.password.get(), "abc123");
  // The ID and password reach the view through the server model's observables, so their first
  // values cost no rebuild.
  EXPECT_EQ(rebuilds, 0);

  // The same error on every poll rebuilds once; its end brings the cards back.
  core.error = "Wayland requires higher version of linux distro.";
  sched.advance(Millis(1000));
  EXPECT_EQ(page.errorText(), core.error);
  sched.advance(Millis(1000));
  // Two polls have seen the error by now, but just the first found a text different from the one
  // shown.
  EXPECT_EQ(rebuilds, 1);
  core.error.clear();
  sched.advance(Millis(1000));
  EXPECT_EQ(page.errorText(), "");
  EXPECT_EQ(rebuilds, 2);

  // Turning the service off elsewhere shows within a second, once.
  core.options["stop-service"] = "Y";
  sched.advance(Millis(1000));
  EXPECT_TRUE(page.serviceStopped()->get());
  // The same poll that notices the stopped service also replaces the password with a dash.
  EXPECT_EQ(server.password.get(), "-");
  sched.advance(Millis(1000));
  // Three changes so far: the error came, the error went, the service stopped. The extra poll
  // after the last one adds nothing.
  EXPECT_EQ(rebuilds, 3);

  // A failed read keeps what the page shows.
  core.failing = {"mainGetError", "mainGetMyId"};
  // The names in `failing` are the ones answer() logs. Both reads now end in an error, which must
  // not be taken for an empty ID or an empty error text.
  sched.advance(Millis(1000));
  EXPECT_EQ(server.id.get(), "123 456 789");
  EXPECT_EQ(rebuilds, 3);
}

TEST_F(HomeState, PollStopsWithThePage) {
  {
    // The inner scope destroys the page while the scheduler, core and server model live on, so a
    // poll left behind would still have everything it needs to run.
    HomePageState page(core, sched, server, [&] { ++rebuilds; });
    sched.run_pending();
  }
  // Cleared after the page is gone, so that whatever turns up in the log comes from a poll that
  // outlived it.
  core.calls.clear();
  core.error = "x";
  // Long enough for three polls at one a second; the new error would also raise the rebuild count
  // if the callback were still reached.
  sched.advance(Millis(3000));
  EXPECT_TRUE(core.calls.empty());
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(HomeState, PasswordModelFollowsTheOptions) {
  // The first three columns are option values, the last is the expected text. The password shows
  // unless the method is permanent, approval is by click or the service is stopped; an unknown
  // method counts as one that shows it.
  struct Case {
    const char* method;
    const char* approve;
    const char* stop;
    const char* shown;
  } cases[] = {
      {"", "", "", "abc123"},
      {"use-temporary-password", "password", "", "abc123"},
      {"something-else", "", "", "abc123"},
      {"use-permanent-password", "", "", "-"},
      {"", "click", "", "-"},
      {"", "", "Y", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + "/" + c.approve + "/" + c.stop);
    // A new model for each row, so that no password or option read for the row before can make
    // this one pass.
    HomeServerModel model(core);
    core.options = {{"verification-method", c.method}, {"approve-mode", c.approve}, {"stop-service", c.stop}};
    model.updatePasswordModel().detach();
    // The model's reads follow one another, each answered by its own job, so the clock is moved a
    // little to let the whole chain finish.
    sched.advance(Millis(10));
    EXPECT_EQ(model.password.get(), c.shown);
  }
  // A new length asks the core for a password of that length, once.
  HomeServerModel model(core);
  core.options = {{"temporary-password-length", "6"}};
  model.updatePasswordModel().detach();
  sched.advance(Millis(10));
  model.updatePasswordModel().detach();
  sched.advance(Millis(10));
  // Neither the first read of length 6 nor its repeat asks for a new password.
  EXPECT_EQ(core.passwordUpdates, 0);
  core.options["temporary-password-length"] = "8";
  model.updatePasswordModel().detach();
  sched.advance(Millis(10));
  model.updatePasswordModel().detach();
  sched.advance(Millis(10));
  // The change from 6 to 8 asks once; the second update finds 8 again and asks nothing.
  EXPECT_EQ(core.passwordUpdates, 1);
}

// The model going (its window rebuilt) while one of its reads is out: the
// read's answer touches nothing of it and asks nothing more.
TEST_F(HomeState, AModelGoneWhileItsReadsAreOutAsksNothingMore) {
  // Held by pointer so that the test can destroy the model between a request and its answer.
  auto model = std::make_unique<HomeServerModel>(core);
  core.calls.clear();
  model->updatePasswordModel().detach();
  const std::vector<std::string> asked{"mainGetTemporaryPassword"};
  // The request is logged as soon as it is made, before the scheduler runs, so its answer is still
  // queued when the model is destroyed below.
  EXPECT_EQ(core.calls, asked);
  model.reset();
  // Delivers the queued answer to a read whose model no longer exists. Going on from there would
  // log the option reads that normally follow.
  sched.advance(Millis(10));
  EXPECT_EQ(core.calls, asked);
}

// The connection manager's view shows no password: only the approval mode
// is read, and no password is asked for or renewed.
TEST_F(HomeState, WithoutAPasswordOnlyTheApprovalModeIsRead) {
  LocalServiceModel cm(core, false);
  // The length is set so that a model that did handle passwords would have something to act on.
  core.options = {{"approve-mode", "click"}, {"temporary-password-length", "8"}};
  core.calls.clear();
  cm.updatePasswordModel().detach();
  sched.advance(Millis(10));
  EXPECT_EQ(cm.approveMode.get(), "click");
  // Compares the whole log, so one extra read of any logged kind fails the test.
  EXPECT_EQ(core.calls, std::vector<std::string>{"mainGetOption approve-mode"});
}

// ---- password board ----------------------------------------------------------------------------

TEST(HomeBoards, PasswordBoardByApproveModeAndMethod) {
  // The first four columns are inputs, the last three the expected board. Click approval or the
  // permanent method removes the one-time password, and with it the mask; an unknown method keeps
  // it. The offer to change follows the settings flag alone.
  struct Case {
    const char* approve;
    const char* method;
    bool revealed, settingsDisabled;
    bool oneTime, masked, change;
  } cases[] = {
      {"", "", false, false, true, true, true},
      {"", "", true, false, true, false, true},
      {"password", "use-both-passwords", false, true, true, true, false},
      {"click", "", false, false, false, false, true},
      {"", "use-permanent-password", false, false, false, false, true},
      {"", "garbage", false, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.approve) + "/" + c.method);
    const auto b = passwordBoard("pw", c.approve, c.method, c.revealed, c.settingsDisabled);
    EXPECT_EQ(b.oneTime, c.oneTime);
    EXPECT_EQ(b.masked, c.masked);
    EXPECT_EQ(b.offerChange, c.change);
    // The board carries the plain password even when it is to be masked: hiding it is left to
    // whoever draws the board.
    EXPECT_EQ(b.value, "pw");
  }
}

TEST(HomeBoards, MaskedTextLength) {
  auto bullets = [](const std::string& v) {
    const std::string m = maskedText(v);
    // A bullet takes three bytes in UTF-8, so the byte size is divided by that of one bullet to
    // get a count.
    return m.size() / std::string("\u2022").size();
  };
  EXPECT_EQ(bullets(""), 8u);
  // Lengths are held between 6 and 10, so one character gives 6 bullets and 24 give 10. An empty
  // password is a case of its own with 8.
  EXPECT_EQ(bullets("-"), 6u);
  EXPECT_EQ(bullets("abc"), 6u);
  EXPECT_EQ(bullets("abcdefg"), 7u);
  EXPECT_EQ(bullets(std::string(24, 'x')), 10u);
  // Seven characters of two bytes each: counting the 14 bytes would give the upper limit of 10.
  EXPECT_EQ(bullets("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), 7u);  // characters, not bytes
}

// ---- help cards --------------------------------------------------------------------------------

TEST(HomeCards, FirstMatchWins) {
  using C = HelpCard;
  // The common starting point, an installed program with DRM capture supported. Each case changes
  // just the inputs it is about.
  auto in = [] {
    HelpCardInputs i;
    i.installed = true;
    i.drmCaptureSupported = "true";
    return i;
  };
  struct Case {
    const char* name;
    HelpCardInputs in;
    std::vector<C> cards;
    bool quit;
  };
  std::vector<Case> cases;
  {
    auto i = in();
    i.errorText = "bad display";
    i.wayland = true;
    // Wayland would bring a card and incoming-only the quit button; both are set to show that the
    // error keeps them away.
    i.incomingOnly = true;
    cases.push_back({"error hides the rest", i, {{"", "bad display", "", ""}}, false});
  }
  {
    auto i = in();
    i.errorText = "bad display";
    i.hideHelpCards = "Y";
    cases.push_back({"error hidden by the build", i, {}, false});
  }
  {
    auto i = in();
    i.wayland = true;
    i.outgoingOnly = true;
    cases.push_back({"outgoing only", i, {}, false});
  }
  {
    auto i = in();
    // With neither the session nor the login screen on Wayland, no card applies.
    cases.push_back({"x11 everywhere", i, {}, false});
  }
  {
    auto i = in();
    i.wayland = true;
    i.allowDrmCapture = true;
    cases.push_back({"drm capture on", i, {}, false});
  }
  {
    auto i = in();
    i.wayland = true;
    // A fixed option cannot be changed by the user, so the card gives the general tip and has no
    // Enable button.
    i.allowDrmCaptureFixed = true;
    cases.push_back({"drm fixed", i, {{"Warning", "wayland_experiment_tip", "", "Help"}}, false});
  }
  {
    auto i = in();
    // Not being installed also takes the Enable button away, and the login screen has a text of
    // its own.
    i.installed = false;
    i.loginWayland = true;
    cases.push_back(
        {"not installed", i, {{"Warning", "Login screen using Wayland is not supported", "", "Help"}}, false});
  }
  {
    auto i = in();
    i.wayland = true;
    // The quit button is for an incoming-only build without a matching card, so the Wayland card
    // wins here.
    i.incomingOnly = true;
    cases.push_back({"enable in wayland", i, {{"Warning", "wayland-drm-tip", "Enable", "Help"}}, false});
  }
  {
    auto i = in();
    i.loginWayland = true;
    cases.push_back({"enable for login", i, {{"Warning", "login-wayland-drm-tip", "Enable", "Help"}}, false});
  }
  {
    auto i = in();
    i.incomingOnly = true;
    cases.push_back({"quit", i, {}, true});
  }
  {
    auto i = in();
    i.incomingOnly = true;
    i.wayland = true;
    // Hiding acts after the match: the Wayland card is still chosen, which rules out the quit
    // button, and is then left out of the result.
    i.hideHelpCards = "Y";
    cases.push_back({"a hidden card keeps quit away", i, {}, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = helpCards(c.in);
    EXPECT_EQ(out.cards, c.cards);
    EXPECT_EQ(out.quit, c.quit);
  }
}

TEST(HomeCards, QuitLabel) {
  HelpCardInputs in;
  in.incomingOnly = true;
  // The build's text is trimmed first, so blanks alone count as no text and the key for the
  // translated "Quit" is used. One of label and key is filled, the other stays empty.
  in.quitButtonText = "   ";
  auto out = helpCards(in);
  EXPECT_EQ(out.quitLabel, "");
  EXPECT_EQ(out.quitLabelKey, "Quit");
  in.quitButtonText = "  Leave \n";
  out = helpCards(in);
  EXPECT_EQ(out.quitLabel, "Leave");
  EXPECT_EQ(out.quitLabelKey, "");
}

TEST(HomeCards, InputsReadOnlyWhatTheRulesNeed) {
  ManualScheduler sched;
  FakeHomeCore core(sched);
  core.wayland = true;
  core.options["allow-drm-capture"] = "Y";
  core.fixed = {"allow-drm-capture"};
  core.commonSync["is-drm-capture-supported"] = "true";
  HomeBuild build;
  // An empty error text means the cards may be needed, so the Wayland and DRM inputs are read.
  auto in = HelpCardInputs::read(core, build, "");
  EXPECT_TRUE(in.wayland);
  EXPECT_TRUE(in.allowDrmCapture);
  EXPECT_TRUE(in.allowDrmCaptureFixed);
  EXPECT_EQ(in.drmCaptureSupported, "true");
  // Cleared so that the check below sees the second read alone.
  core.calls.clear();
  in = HelpCardInputs::read(core, build, "an error");
  EXPECT_TRUE(core.calls_of("mainGetOptionSync").empty());
  // The core still says Wayland; the input keeps its default because an error text decides the
  // card without it.
  EXPECT_FALSE(in.wayland);
}

// A file set aside says the defaults are in use; one mended from its last
// good copy says what came back instead, which the defaults line would deny.
TEST(HomeNotices, SetAsideAndMendedSettingsFiles) {
  const std::string set_aside = R"([{"file": "/h/NorValis2.toml", "kept": "/h/NorValis2.toml.bad"}])";
  // An entry without a report was not mended, which is what selects the line about default
  // settings.
  EXPECT_EQ(setAsideMessage(set_aside),
            "The settings file /h/NorValis2.toml could not be read, so the default settings are in use. The file is "
            "kept as /h/NorValis2.toml.bad.");
  // Three entries cover the variants: mended with nothing lost and no copy kept, mended with a
  // loss and a kept copy, and set aside without a report. Their messages are joined by line breaks
  // in the order of the entries.
  const std::string mended =
      R"([{"file": "/h/NorValis.toml", "kept": "", "report": "Configuration file '/h/NorValis.toml' is damaged: )"
      R"(read back from it: nothing; taken from its last good copy '/h/NorValis.toml.good': key_pair; lost: nothing"},)"
      R"( {"file": "/h/NorValis2.toml", "kept": "/h/NorValis2.toml.bad", "report": "Configuration file )"
      R"('/h/NorValis2.toml' is damaged: read back from it: nothing; taken from its last good copy )"
      R"('/h/NorValis2.toml.good': options; lost: unlock_pin; the damaged file is kept as '/h/NorValis2.toml.bad'"},)"
      R"( {"file": "/h/x.toml", "kept": "/h/x.toml.bad"}])";
  EXPECT_EQ(setAsideMessage(mended),
            "The settings file /h/NorValis.toml was damaged and is mended from its last good copy.\n"
            "The settings file /h/NorValis2.toml was damaged and is mended from its last good copy; lost: unlock_pin. "
            "The damaged file is kept as /h/NorValis2.toml.bad.\nThe settings file /h/x.toml could not be read, "
            "so the default settings are in use. The file is kept as /h/x.toml.bad.");
  EXPECT_EQ(setAsideMessage("[]"), "");
}

// The build may remove the warning only by saying so: an unset option shows it.
TEST(HomeNotices, PresetPasswordWarning) {
  EXPECT_TRUE(showPresetPasswordWarning(true, ""));
  EXPECT_TRUE(showPresetPasswordWarning(true, "N"));
  // The comparison is exact: a lower-case "y" does not remove the warning.
  EXPECT_TRUE(showPresetPasswordWarning(true, "y"));
  EXPECT_FALSE(showPresetPasswordWarning(true, "Y"));
  EXPECT_FALSE(showPresetPasswordWarning(false, "N"));
}

// ---- status line -------------------------------------------------------------------------------

TEST(HomeStatus, LineByStoppedFlagAndStatus) {
  EXPECT_EQ(statusLine(false, SvcStatus::ready), (StatusLine{StatusDot::online, "Ready", "", false, {}}));
  EXPECT_EQ(statusLine(false, SvcStatus::connecting),
            (StatusLine{StatusDot::connecting, "connecting_status", "", false, {}}));
  EXPECT_EQ(statusLine(false, SvcStatus::notReady), (StatusLine{StatusDot::error, "not_ready_status", "", false, {}}));
  // A stopped service overrides the link: whichever status and cause come with it, the line is the
  // same, and the flag after the detail text is set.
  for (auto s : {SvcStatus::ready, SvcStatus::connecting, SvcStatus::notReady})
    EXPECT_EQ(statusLine(true, s, NotReadyCause::rendezvous),
              (StatusLine{StatusDot::connecting, "Service is not running", "", true, {}}));
}

// A not-ready line names what fails: the host server, or the rendezvous
// server (by its address when the user set one); a cause left from an
// earlier poll does not change a ready or connecting line.
TEST(HomeStatus, NotReadyLineNamesTheCause) {
  // The server's address is passed but left out, since the failure lies with the host server and
  // not with the rendezvous server.
  EXPECT_EQ(statusLine(false, SvcStatus::notReady, NotReadyCause::noHostServer, "10.0.0.1"),
            (StatusLine{StatusDot::error, "The host server does not answer", "", false, {}}));
  // The address is shown without the blanks around it; an empty one leaves the detail empty.
  EXPECT_EQ(statusLine(false, SvcStatus::notReady, NotReadyCause::rendezvous, " rs.example:21116 "),
            (StatusLine{StatusDot::error, "Failed to connect to rendezvous server", "rs.example:21116", false, {}}));
  EXPECT_EQ(statusLine(false, SvcStatus::notReady, NotReadyCause::rendezvous, ""),
            (StatusLine{StatusDot::error, "Failed to connect to rendezvous server", "", false, {}}));
  EXPECT_EQ(statusLine(false, SvcStatus::ready, NotReadyCause::noHostServer),
            (StatusLine{StatusDot::online, "Ready", "", false, {}}));
}

// The core's words for a direct-access port that cannot be opened follow
// whatever the line says of the rendezvous link, and go with a stopped
// service; the answer carries them only as a text.
TEST(HomeStatus, LineAddsTheDirectAccessFailure) {
  const std::string why = "Direct IP access cannot listen on port 21118: Address already in use.";
  EXPECT_EQ(statusLine(false, SvcStatus::ready, NotReadyCause::unknown, "", why),
            (StatusLine{StatusDot::online, "Ready", "", false, why}));
  EXPECT_EQ(statusLine(false, SvcStatus::notReady, NotReadyCause::rendezvous, "rs", why).note, why);
  // Even with a ready link, the stopped service drops the note.
  EXPECT_EQ(statusLine(true, SvcStatus::ready, NotReadyCause::unknown, "", why).note, "");
  EXPECT_EQ(parseConnectStatus(R"({"status_num":1,"direct_server_error":"no"})").directServerError, "no");
  // A number where a text is expected is ignored, not turned into "5".
  EXPECT_EQ(parseConnectStatus(R"({"status_num":1,"direct_server_error":5})").directServerError, "");
}

TEST(HomeStatus, ConnectStatusAnswers) {
  using C = NotReadyCause;
  // An empty optional means the field was absent or of the wrong type. Status 1 is ready, 0
  // connecting, and other integers such as -1 and 2 not ready; the text "1" and the count 1.5 are
  // refused. The cause is taken from host_linked when the status is not ready and the value is a
  // real boolean.
  struct Case {
    const char* json;
    std::optional<SvcStatus> status;
    std::optional<std::int64_t> videos;
    NotReadyCause cause = C::unknown;
  } cases[] = {
      {R"({"status_num":1,"video_conn_count":2})", SvcStatus::ready, 2},
      {R"({"status_num":0})", SvcStatus::connecting, std::nullopt},
      {R"({"status_num":-1})", SvcStatus::notReady, std::nullopt},
      {R"({"status_num":-1,"host_linked":true})", SvcStatus::notReady, std::nullopt, C::rendezvous},
      {R"({"status_num":-1,"host_linked":false})", SvcStatus::notReady, std::nullopt, C::noHostServer},
      {R"({"status_num":-1,"host_linked":"yes"})", SvcStatus::notReady, std::nullopt, C::unknown},
      {R"({"status_num":1,"host_linked":false})", SvcStatus::ready, std::nullopt, C::unknown},
      {R"({"status_num":2,"video_conn_count":"3"})", SvcStatus::notReady, std::nullopt},
      {R"({"status_num":"1","video_conn_count":1})", std::nullopt, 1},
      {R"({"video_conn_count":1.5})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto s = parseConnectStatus(c.json);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.videoConnCount, c.videos);
    EXPECT_EQ(s.cause, c.cause);
  }
}

TEST(HomeStatus, UpdateStatusKeepsThePreviousOnABadAnswer) {
  ManualScheduler sched;
  FakeHomeCore core(sched);
  StateGlobal state;
  core.connectStatus = R"({"status_num":1,"video_conn_count":3})";
  updateStatus(core, state).detach();
  sched.run_pending();
  EXPECT_EQ(state.svcStatus().get(), SvcStatus::ready);
  EXPECT_EQ(state.videoConnCount().get(), 3);
  // This answer has a usable count of 5 but no status. The update drops it as a whole, so the
  // count stays at 3 along with the old status.
  core.connectStatus = R"({"video_conn_count":5})";
  updateStatus(core, state).detach();
  sched.run_pending();
  EXPECT_EQ(state.svcStatus().get(), SvcStatus::ready);
  EXPECT_EQ(state.videoConnCount().get(), 3);
}

TEST(HomeStatus, StartServiceWritesTheOpposite) {
  ManualScheduler sched;
  FakeHomeCore core(sched);
  start_service(core, false);
  sched.run_pending();
  // The option says "stop", so starting with false stores "Y" and starting with true empties it.
  EXPECT_EQ(core.options["stop-service"], "Y");
  start_service(core, true);
  sched.run_pending();
  // Indexing the map gives an empty string for an erased key too, so this holds whether the option
  // is emptied or removed.
  EXPECT_EQ(core.options["stop-service"], "");
}

// ---- toasts ------------------------------------------------------------------------------------

TEST(HomeToast, FromEvent) {
  using nlohmann::json;
  // The expected request is text, time in milliseconds and error flag. The time may come as a
  // number or as digits in a string; without a usable one, as with "soon", it is 2000. Of the
  // types tried, "custom-error" sets the flag and "info" does not, and an event that is not an
  // object gives all defaults.
  struct Case {
    json event;
    ToastRequest want;
  } cases[] = {
      {json{{"text", "Copied"}}, {"Copied", 2000, false}},
      {json{{"text", "Failed"}, {"type", "custom-error"}, {"dur_msec", "3500"}}, {"Failed", 3500, true}},
      {json{{"type", "info"}, {"dur_msec", 100}}, {"", 100, false}},
      {json{{"text", "x"}, {"dur_msec", "soon"}}, {"x", 2000, false}},
      {json::array(), {"", 2000, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    EXPECT_EQ(toastFromEvent(c.event), c.want);
  }
}

}  // namespace
}  // namespace app::models
