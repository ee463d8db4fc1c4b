// The wakelock during incoming sessions: its layers (logind's inhibitor lock,
// then the session manager's idle inhibitor), the thread's count handling
// and the option that turns it off. Two private dbus-daemons stand in for
// the system and the session bus; the services on them are fakes served by
// this test in place of logind, the GNOME session manager and the
// power-management inhibitor, which do not run here.
#include <gtest/gtest.h>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "platform/wakelock.h"
#include "test_support.h"
#include "vexo_common/password_security.h"

namespace {

namespace wl = platform::wakelock;
using dbustest::Answer;
using dbustest::FakeService;
using Calls = std::vector<std::string>;

const std::string kGnomeInhibit = "Inhibit ('NorValis', 0, 'incoming session', 8)";
const std::string kPowerInhibit = "Inhibit ('NorValis', 'incoming session')";
const std::string kLogindInhibit = "Inhibit ('idle', 'NorValis', 'incoming session', 'block')";
const Answer kRefused = Answer::fails("org.freedesktop.DBus.Error.AccessDenied");

class Wakelock : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_TRUE(system_bus_.ok());
    ASSERT_TRUE(session_bus_.ok());
    env_system_.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address());
    env_session_.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus_.address());
    wl::KEEP_AWAKE_CACHE().set(std::nullopt);
  }
  void TearDown() override {
    logind_.reset();
    gnome_.reset();
    power_.reset();
    ConfigTest::TearDown();
  }

  // logind on the system bus: it hands out a lock descriptor, or refuses.
  void start_logind(bool grants) {
    logind_ = std::make_unique<FakeService>(system_bus_.address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager",
                                            [grants](const std::string&, const std::string&) {
                                              return grants ? Answer::descriptor() : kRefused;
                                            });
    ASSERT_TRUE(logind_->ok());
  }
  // The session manager on the session bus answering its take call with
  // `inhibit` and its release call with nothing.
  void start_gnome(Answer inhibit) {
    gnome_ = std::make_unique<FakeService>(session_bus_.address(), "org.gnome.SessionManager",
                                           "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                           [inhibit](const std::string& method, const std::string&) {
                                             return method == "Inhibit" ? inhibit : Answer{};
                                           });
    ASSERT_TRUE(gnome_->ok());
  }
  void start_power_management(Answer inhibit) {
    power_ = std::make_unique<FakeService>(session_bus_.address(), "org.freedesktop.PowerManagement",
                                           "/org/freedesktop/PowerManagement/Inhibit",
                                           "org.freedesktop.PowerManagement.Inhibit",
                                           [inhibit](const std::string& method, const std::string&) {
                                             return method == "Inhibit" ? inhibit : Answer{};
                                           });
    ASSERT_TRUE(power_->ok());
  }
  static Calls calls_of(const std::unique_ptr<FakeService>& s) { return s ? s->calls() : Calls{}; }
  bool logged_containing(const std::string& needle) { return log_->contains(needle); }

  dbustest::PrivateBus system_bus_, session_bus_;
  std::optional<testsupport::ScopedEnv> env_system_, env_session_;
  std::unique_ptr<FakeService> logind_, gnome_, power_;
};

TEST_F(Wakelock, CreationTakesEachLayerThatAnswersAndReleasesWhatItTook) {
  struct Case {
    const char* name;
    bool logind;
    std::optional<Answer> gnome, power;  // none: the service is not on the bus
    bool require_display;
    bool holds_keep_awake;
    std::optional<std::string> inhibitor;
    Calls gnome_calls, power_calls;  // after the release
    std::string log;                 // what creation logs; empty: no "wakelock: " line at all
  } cases[] = {
      {"logind and the session manager", true, Answer::values("(uint32 7,)"), std::nullopt, true, true,
       "org.gnome.SessionManager", Calls{kGnomeInhibit, "Uninhibit (7,)"}, Calls{},
       "wakelock: holding a org.gnome.SessionManager idle inhibit (cookie 7)"},
      {"logind refuses, the session manager fails, power management answers", false, kRefused,
       Answer::values("(uint32 9, 'extra')"), true, false, "org.freedesktop.PowerManagement", Calls{kGnomeInhibit},
       Calls{kPowerInhibit, "UnInhibit (9,)"}, "wakelock: the logind idle/sleep inhibit did not come back either ("},
      {"a cookie of the wrong type and a refusal", true, Answer::values("('7',)"), kRefused, true, true, std::nullopt,
       Calls{kGnomeInhibit}, Calls{kPowerInhibit},
       "wakelock: no session idle inhibitor answered, so the compositor may still blank this screen "
       "(org.gnome.SessionManager: the reply's cookie is of type s, not an unsigned 32-bit number; "
       "org.freedesktop.PowerManagement: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied"},
      {"neither inhibitor on the bus", true, std::nullopt, std::nullopt, true, true, std::nullopt, Calls{}, Calls{},
       "(org.gnome.SessionManager: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"},
      {"without the display only logind is asked", true, Answer::values("(uint32 7,)"), std::nullopt, false, true,
       std::nullopt, Calls{}, Calls{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    start_logind(c.logind);
    if (c.gnome) start_gnome(*c.gnome);
    if (c.power) start_power_management(*c.power);
    {
      auto lock = wl::WakeLock::create(c.require_display);
      EXPECT_EQ(lock.holds_keep_awake(), c.holds_keep_awake);
      EXPECT_EQ(lock.idle_inhibitor(), c.inhibitor);
      EXPECT_EQ(logind_->open_descriptors(), c.holds_keep_awake ? 1 : 0);
      EXPECT_EQ(logind_->calls(), Calls{kLogindInhibit});
    }
    // The fake's own copy of the descriptor goes with its sent reply, which
    // its bus thread frees in its own time.
    EXPECT_TRUE(testsupport::wait_until([&] { return logind_->open_descriptors() == 0; }));
    EXPECT_EQ(calls_of(gnome_), c.gnome_calls);
    EXPECT_EQ(calls_of(power_), c.power_calls);
    EXPECT_TRUE(c.log.empty() ? !logged_containing("wakelock: ") : logged_containing(c.log)) << c.log;
    logind_.reset();
    gnome_.reset();
    power_.reset();
  }
}

TEST_F(Wakelock, WithoutASessionBusItLogsAndHoldsNothing) {
  start_gnome(Answer::values("(uint32 7,)"));
  testsupport::TempDir runtime("nv-runtime");  // no "bus" socket in it
  testsupport::ScopedEnv no_session("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  {
    auto lock = wl::WakeLock::create(true);
    EXPECT_FALSE(lock.holds_keep_awake());  // no logind either
    EXPECT_EQ(lock.idle_inhibitor(), std::nullopt);
  }
  EXPECT_TRUE(logged_containing("wakelock: no session bus for the idle inhibit fallback ("));
  EXPECT_TRUE(gnome_->calls().empty());
}

TEST_F(Wakelock, SessionBusFoundInTheRuntimeDirectory) {
  testsupport::TempDir runtime("nv-runtime");
  ASSERT_EQ(::symlink(session_bus_.address().substr(std::string("unix:path=").size()).c_str(),
                      (runtime.path() / "bus").c_str()),
            0);
  testsupport::ScopedEnv no_session("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  auto address = wl::session_bus_address();
  ASSERT_TRUE(address.ok()) << address.error();
  EXPECT_EQ(*address, "unix:path=" + (runtime.path() / "bus").string());
}

TEST_F(Wakelock, CountsTakeOneLockAndZeroDropsIt) {
  start_gnome(Answer::values("(uint32 41,)"));
  wl::WakelockKeeper keeper;
  for (std::size_t count : {1, 2, 2}) keeper.on_count(count);
  EXPECT_TRUE(keeper.holding());
  EXPECT_EQ(gnome_->calls(), Calls{kGnomeInhibit});
  keeper.on_count(0);
  EXPECT_FALSE(keeper.holding());
  EXPECT_EQ(gnome_->calls(), (Calls{kGnomeInhibit, "Uninhibit (41,)"}));
  EXPECT_EQ(count_logs("new wakelock, require display on: true"), 1);
  EXPECT_EQ(count_logs("drop wakelock"), 1);
  EXPECT_EQ(wl::KEEP_AWAKE_CACHE().get(), std::optional<bool>(true));
}

TEST_F(Wakelock, OnlyExactlyNTurnsKeepAwakeOff) {
  start_gnome(Answer::values("(uint32 5,)"));
  for (const char* value : {"N", "n", "no", "", "Y"}) {
    SCOPED_TRACE(value);
    vexo_common::config::Config::set_option("keep-awake-during-incoming-sessions", value);
    const bool on = std::string(value) != "N";
    wl::WakelockKeeper keeper;
    keeper.on_count(1);
    EXPECT_EQ(keeper.holding(), on);
    EXPECT_EQ(wl::KEEP_AWAKE_CACHE().get(), std::optional<bool>(on));
  }
  EXPECT_EQ(gnome_->calls().size(), 8u) << "four locks taken and released";

  // Turned off while a lock is held: released at the next count, even a
  // non-zero one.
  vexo_common::config::Config::set_option("keep-awake-during-incoming-sessions", "");
  wl::WakelockKeeper keeper;
  keeper.on_count(1);
  ASSERT_TRUE(keeper.holding());
  vexo_common::config::Config::set_option("keep-awake-during-incoming-sessions", "N");
  keeper.on_count(1);
  EXPECT_FALSE(keeper.holding());
  EXPECT_EQ(gnome_->calls().back(), "Uninhibit (5,)");
}

TEST_F(Wakelock, DroppingTheSenderClosesTheChannelReleasesTheLockAndEndsTheThread) {
  start_gnome(Answer::values("(uint32 3,)"));
  {
    wl::WakelockSender sender;
    EXPECT_EQ(sender.send(2), vexo_common::SendResult::Sent);
    EXPECT_TRUE(gnome_->wait_calls(1));
  }  // joins the thread
  EXPECT_EQ(gnome_->calls(), (Calls{kGnomeInhibit, "Uninhibit (3,)"}));
  EXPECT_EQ(count_logs("wakelock receive error: receiving on a closed channel"), 1);
}

}  // namespace
