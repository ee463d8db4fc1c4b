// The desktop record: what `Desktop::refresh` finds for the active session,
// from the fake logind, the session user's own processes, the X sockets and
// the fallbacks; and the process environment query underneath.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/desktop.h"
#include "service_fixture.h"

namespace fs = std::filesystem;
namespace pl = platform::linux;
using testsupport::FakeSession;

namespace servicetest {
namespace {

// Adds to LogindTest a real account and an empty directory that stands in for the X socket
// directory. SetUp can leave user_ null or without an account, so each test begins with
// SKIP_UNLESS_READY before it touches user_.
class DesktopRecord : public LogindTest {
 protected:
  void SetUp() override {
    LogindTest::SetUp();
    if (!ready()) return;
    // The process id in the name keeps two test programs running at once from asking for the same
    // account.
    user_ = std::make_unique<TestUser>("nvdesk" + std::to_string(::getpid()));
    if (!user_->ok()) ready_ = false;
    pl::set_x11_socket_dir_for_tests(sockets_.path().string() + "/");
  }
  void TearDown() override {
    pl::set_x11_socket_dir_for_tests({});
    user_.reset();
    LogindTest::TearDown();
  }
  // The session id is "21" whatever the arguments, so two sessions made here differ only in type
  // and display unless a test changes them.
  FakeSession user_session(std::string type = "x11", std::string display = "") const {
    FakeSession s;
    s.id = "21";
    s.uid = user_->uid();
    s.user = user_->name();
    s.type = std::move(type);
    s.display = std::move(display);
    return s;
  }
  std::unique_ptr<TestUser> user_;
  testsupport::TempDir sockets_{"nv-x11-unix"};
};

// Each case takes away the source that won before it: the process's :7 beats the login manager's
// :5, which beats the sockets, and :0 is what remains.
TEST_F(DesktopRecord, X11DisplayAndAuthorityFallbacks) {
  SKIP_UNLESS_READY();
  const std::string home = user_->home();
  const std::string host = pl::lower_host_name();
  struct Case {
    const char* what;
    std::string loginctl_display;
    std::vector<std::pair<std::string, std::string>> sockets;  // name, owner
    bool session_process;
    std::string display, xauth;
  } cases[] = {
      {"the session's own process tells both", ":5", {}, true, ":7", "/tmp/nv-cookie"},
      {"the login manager's Display", ":5", {}, false, ":5", home + "/.Xauthority"},
      {"the login manager's Display with the host name", host + ":3", {}, false, ":3", home + "/.Xauthority"},
      {"the user's X socket", "", {{"X2", "root"}, {"X4", user_->name()}}, false, ":4", home + "/.Xauthority"},
      {"the last X socket when none is the user's", "", {{"X2", "root"}, {"X3", "root"}}, false, ":3",
       home + "/.Xauthority"},
      {"nothing at all", "", {}, false, ":0", home + "/.Xauthority"},
  };
  for (const auto& c : cases) {
    // Sockets of the case before must go: a left-over X4 owned by the user would make the next
    // case find :4 instead of :3.
    for (const auto& e : fs::directory_iterator(sockets_.path())) fs::remove(e.path());
    for (const auto& [name, owner] : c.sockets) {
      const fs::path socket = sockets_.path() / name;
      testsupport::write_file(socket, "");
      // Any owner but "root" means the test user; the name itself is not looked up.
      if (owner != "root") {
        ASSERT_EQ(::chown(socket.c_str(), user_->uid(), user_->gid()), 0);
      }
    }
    logind_->set_sessions({user_session("x11", c.loginctl_display)});
    // Declared inside the loop so that the process is gone before the next case, where its :7
    // would win again.
    std::unique_ptr<UserProcess> p;
    if (c.session_process)
      p = std::make_unique<UserProcess>(user_->uid(), user_->gid(), "ibus-daemon",
                                        std::vector<std::pair<std::string, std::string>>{
                                            {"DISPLAY", ":7"}, {"XAUTHORITY", "/tmp/nv-cookie"}});
    // A new record for each case, because every case uses session "21" and a record already filled
    // for an active session is not searched again.
    pl::Desktop d;
    sleeps_.clear();
    d.refresh();
    EXPECT_EQ(d.sid, "21") << c.what;
    EXPECT_EQ(d.username, user_->name()) << c.what;
    EXPECT_EQ(d.display_server, "x11") << c.what;
    EXPECT_EQ(d.display, c.display) << c.what;
    EXPECT_EQ(d.xauth, c.xauth) << c.what;
    EXPECT_EQ(d.home, home) << c.what;
    if (!c.session_process) {
      // Ten passes of each search, each followed by its pause.
      EXPECT_EQ(sleeps_.size(), 20u) << c.what;
    }
  }
}

// One record goes through five refreshes, and each step relies on what the one before left in it.
TEST_F(DesktopRecord, RefreshFollowsTheActiveSession) {
  SKIP_UNLESS_READY();
  pl::Desktop d;
  logind_->set_sessions({user_session("x11", ":5")});
  d.refresh();
  ASSERT_EQ(d.display, ":5");
  // Still active on seat0: nothing is searched again, even when the login
  // manager now says otherwise.
  logind_->set_sessions({user_session("x11", ":6")});
  // The first refresh found no process and paused while searching; without this the check for no
  // pauses would fail.
  sleeps_.clear();
  d.refresh();
  EXPECT_EQ(d.display, ":5");
  EXPECT_TRUE(sleeps_.empty());
  // The seat's session id now carries another user's session: that is a
  // new session, found afresh, and the service's uid check restarts the
  // host server as its user.
  FakeSession other = user_session("x11", ":6");
  // The id stays "21" and only the user changes, so a comparison by id alone would keep the old
  // record.
  other.uid = 0;
  other.user = "root";
  logind_->set_sessions({other});
  d.refresh();
  EXPECT_EQ(d.uid, "0");
  EXPECT_EQ(d.username, "root");
  // A Wayland login screen: no X values and no process search.
  FakeSession greeter;
  greeter.id = "c1";
  greeter.uid = 120;
  greeter.user = "gdm";
  greeter.type = "wayland";
  greeter.session_class = "greeter";
  logind_->set_sessions({greeter});
  sleeps_.clear();
  d.refresh();
  EXPECT_EQ(d.sid, "c1");
  EXPECT_EQ(d.display_server, "wayland");
  // The session before was X11, so empty values here also show that nothing of it was carried
  // over.
  EXPECT_EQ(d.display, "");
  EXPECT_EQ(d.xauth, "");
  EXPECT_TRUE(sleeps_.empty());
  // No session at all: the record is cleared.
  logind_->set_sessions({});
  d.refresh();
  // Compares the whole record with a new one, so any field left from the login screen fails the
  // test.
  EXPECT_EQ(d, pl::Desktop{});
}

TEST_F(DesktopRecord, WaylandSessionTakesThePortalsEnvironment) {
  SKIP_UNLESS_READY();
  logind_->set_sessions({user_session("wayland")});
  // Has to run before the refresh: it is then found in the first pass, which is why no pause is
  // recorded below.
  UserProcess portal(user_->uid(), user_->gid(), "/usr/libexec/xdg-desktop-portal",
                     {{"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/x/bus"}});
  pl::Desktop d;
  sleeps_.clear();
  d.refresh();
  EXPECT_EQ(d.display_server, "wayland");
  EXPECT_EQ(d.wayland_display, "wayland-0");
  EXPECT_EQ(d.dbus_session_bus_address, "unix:path=/run/user/x/bus");
  EXPECT_TRUE(sleeps_.empty());
}

// The two decoys start first and alone, so the empty answer can only mean both were passed over.
// They stay alive during the later queries, where :9 and :8 must still not appear.
TEST_F(DesktopRecord, ProcessEnvironmentQuery) {
  SKIP_UNLESS_READY();
  TestUser other("nvother");
  ASSERT_TRUE(other.ok());
  // Right user and a command line that matches the pattern: only being a grep rules it out.
  UserProcess grep(user_->uid(), user_->gid(), "grep kded5", {{"DISPLAY", ":9"}});
  UserProcess foreign(other.uid(), other.gid(), "kded5", {{"DISPLAY", ":8"}});
  EXPECT_EQ(pl::query_process_env(user_->uid_text(), "kded[0-9]+", {"DISPLAY"})["DISPLAY"], "")
      << "a grep line and another user's process are never taken";
  UserProcess first(user_->uid(), user_->gid(), "kded5", {{"DISPLAY", ":1"}});
  UserProcess second(user_->uid(), user_->gid(), "kded6", {{"DISPLAY", ":2"}, {"XAUTHORITY", "/x"}});
  // A leading plus sign on the uid is accepted, and one query returns both variables from the same
  // process.
  auto env = pl::query_process_env("+" + user_->uid_text(), "kded[0-9]+", {"DISPLAY", "XAUTHORITY"});
  // Process ids can wrap around, so the process started first need not have the lower one; the
  // expected value is worked out from the real ids.
  EXPECT_EQ(env["DISPLAY"], first.pid() < second.pid() ? ":1" : ":2") << "the lower process id";
  // A uid that is not wholly digits matches no process ("10a0" is not read as 10), yet the key
  // asked for is still in the map, with an empty value.
  for (const char* bad : {"-1", "10a0", ""})
    EXPECT_EQ(pl::query_process_env(bad, "kded", {"DISPLAY"}), (pl::EnvMap{{"DISPLAY", ""}})) << bad;
  // Two spaces before the option, which the pattern's " +" has to span.
  UserProcess tray(user_->uid(), user_->gid(), "norvalis  --tray", {{"XAUTHORITY", "/t"}});
  EXPECT_EQ(pl::query_process_env(user_->uid_text(), "norvalis +--tray", {"XAUTHORITY"})["XAUTHORITY"], "/t");
}

}  // namespace
}  // namespace servicetest
