// Session detection through the real `loginctl`, answered by the fake logind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/linux.h"
#include "platform/linux/desktop.h"
#include "platform/linux/session.h"
#include "log_capture.h"
#include "service_fixture.h"
#include "vexo_common/clock.h"

namespace fs = std::filesystem;
namespace pl = platform::linux;
using testsupport::FakeSession;

namespace servicetest {
namespace {

class SessionDetection : public LogindTest {};

FakeSession session(std::string id, std::uint32_t uid, std::string user, std::string seat, std::string state,
                    std::string type, std::string cls = "user") {
  FakeSession s;
  s.id = std::move(id);
  s.uid = uid;
  s.user = std::move(user);
  s.seat = std::move(seat);
  s.state = std::move(state);
  s.type = std::move(type);
  s.session_class = std::move(cls);
  return s;
}

TEST_F(SessionDetection, Seat0Choice) {
  SKIP_UNLESS_READY();
  testsupport::ScopedEnv no_type("XDG_SESSION_TYPE", std::nullopt);
  struct Case {
    const char* what;
    std::vector<FakeSession> sessions;
    bool skip_wayland_greeter;
    std::vector<std::string> expected;  // sid, uid, user
  } cases[] = {
      {"an active user session on seat0", {session("2", 1000, "alice", "seat0", "active", "x11")}, true,
       {"2", "1000", "alice"}},
      {"the inactive seat0 line is passed over",
       {session("3", 1001, "bob", "seat0", "online", "x11"), session("4", 1000, "alice", "seat0", "active", "wayland")},
       true, {"4", "1000", "alice"}},
      {"a Wayland gdm greeter is skipped when asked", {session("c1", 120, "gdm", "seat0", "active", "wayland", "greeter")},
       true, {"", "", ""}},
      {"the same greeter without skipping", {session("c1", 120, "gdm", "seat0", "active", "wayland", "greeter")}, false,
       {"c1", "120", "gdm"}},
      {"an X11 gdm greeter is a session even when skipping",
       {session("c2", 120, "gdm", "seat0", "active", "x11", "greeter")}, true, {"c2", "120", "gdm"}},
      {"an active session on no seat is the second choice",
       {session("5", 1002, "carol", "seat0", "closing", "x11"), session("6", 1003, "dave", "", "active", "x11")}, true,
       {"6", "1003", "dave"}},
      {"no sessions", {}, true, {"", "", ""}},
  };
  for (const auto& c : cases) {
    logind_->set_sessions(c.sessions);
    EXPECT_EQ(pl::seat0_session_values({0, 1, 2}, c.skip_wayland_greeter), c.expected) << c.what;
  }
  // A seatless session whose type resolves to "tty" (logind's own "tty"
  // falls back to the environment's type) is no graphical session.
  logind_->set_sessions({session("7", 1004, "erin", "", "active", "tty")});
  EXPECT_EQ(pl::seat0_session_values({0}, true)[0], "7");
  {
    testsupport::ScopedEnv tty("XDG_SESSION_TYPE", "tty");
    EXPECT_EQ(pl::seat0_session_values({0}, true)[0], "");
  }
  // An index past the line's fields gives an empty text.
  logind_->set_sessions({session("2", 1000, "alice", "seat0", "active", "x11")});
  EXPECT_EQ(pl::seat0_session_values({7, 2}, true), (std::vector<std::string>{"", "alice"}));
}

TEST_F(SessionDetection, DisplayServerOfASession) {
  SKIP_UNLESS_READY();
  logind_->set_sessions({session("2", 1000, "alice", "seat0", "active", "Wayland"),
                         session("3", 1001, "bob", "seat0", "online", "tty")});
  testsupport::ScopedEnv no_type("XDG_SESSION_TYPE", std::nullopt);
  EXPECT_EQ(pl::display_server_of_session("2"), "wayland");
  EXPECT_EQ(pl::display_server_of_session("3"), "x11");
  EXPECT_EQ(pl::display_server_of_session("no-such"), "x11");
  {
    testsupport::ScopedEnv type("XDG_SESSION_TYPE", "X11");
    EXPECT_EQ(pl::display_server_of_session("3"), "x11");
  }
  EXPECT_TRUE(pl::is_session_active("2"));
  EXPECT_FALSE(pl::is_session_active("3"));
  {
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", "wayland");
    EXPECT_EQ(pl::get_display_server(), "wayland");
  }
  EXPECT_EQ(pl::get_display_server(), "wayland") << "seat0's active session";
}

TEST_F(SessionDetection, TreatAsX11) {
  SKIP_UNLESS_READY();
  testsupport::ScopedEnv no_type("XDG_SESSION_TYPE", std::nullopt);
  const auto gdm_wayland = session("c1", 120, "gdm", "seat0", "active", "wayland", "greeter");
  const auto gdm_x11 = session("c2", 120, "gdm", "seat0", "active", "x11", "greeter");
  const auto alice_x11 = session("2", 1000, "alice", "seat0", "active", "x11");
  const auto alice_wayland = session("2", 1000, "alice", "seat0", "active", "wayland");
  struct Case {
    const char* what;
    FakeSession seat0;
    std::optional<std::string> forced, drm;
    bool x11, login_screen_logged;
  } cases[] = {
      {"an X11 user session", alice_x11, {}, {}, true, false},
      {"a Wayland user session", alice_wayland, {}, {}, false, false},
      {"Wayland wins over a forced display server", alice_wayland, "wayland", "Y", false, false},
      {"an X11 greeter", gdm_x11, {}, "Y", true, false},
      // The Wayland greeter is skipped by the display-server query, which
      // then reads X11; with DRM capture allowed it is still Wayland.
      {"a Wayland greeter with DRM capture", gdm_wayland, {}, "Y", false, true},
      {"a Wayland greeter without DRM capture", gdm_wayland, {}, {}, true, false},
      {"a Wayland greeter with a forced display server", gdm_wayland, "anything", "Y", true, false},
  };
  for (const auto& c : cases) {
    logind_->set_sessions({c.seat0});
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", c.forced);
    testsupport::ScopedEnv drm("NORVALIS_DRM_CAPTURE", c.drm);
    testsupport::LogCapture log;
    EXPECT_EQ(pl::treat_session_as_x11(), c.x11) << c.what;
    EXPECT_EQ(log.contains("drm: seat0 is a Wayland login screen"), c.login_screen_logged) << c.what;
  }
}

TEST_F(SessionDetection, LoginScreenKinds) {
  SKIP_UNLESS_READY();
  testsupport::ScopedEnv no_drm("NORVALIS_DRM_CAPTURE", std::nullopt);
  logind_->set_sessions({session("c1", 120, "gdm", "seat0", "active", "wayland", "greeter")});
  EXPECT_TRUE(pl::is_login_screen_wayland());
  logind_->set_sessions({session("c1", 120, "gdm", "seat0", "active", "x11", "greeter")});
  EXPECT_FALSE(pl::is_login_screen_wayland());
  // A greetd greeter: class greeter on a tty, seen as a login screen only
  // with DRM capture allowed and a Wayland socket in its runtime folder.
  logind_->set_sessions({session("c3", 4242, "greeter", "seat0", "active", "tty", "greeter")});
  EXPECT_TRUE(pl::is_tty_greeter_session("c3"));
  EXPECT_FALSE(pl::is_tty_greeter_session("no-such"));
  EXPECT_FALSE(pl::is_login_screen_wayland()) << "no Wayland socket yet";
  const fs::path run_dir = "/run/user/4242";
  fs::create_directories(run_dir);
  testsupport::write_file(run_dir / "wayland-1.lock", "");
  EXPECT_FALSE(pl::user_run_dir_has_wayland_socket("4242")) << "a lock file is no socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (run_dir / "wayland-1").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(pl::user_run_dir_has_wayland_socket("4242"));
  EXPECT_FALSE(pl::user_run_dir_has_wayland_socket("4242a"));
  EXPECT_FALSE(pl::is_login_screen_wayland()) << "DRM capture not allowed";
  {
    testsupport::ScopedEnv drm("NORVALIS_DRM_CAPTURE", "Y");
    EXPECT_TRUE(pl::is_login_screen_wayland());
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", "x11");
    EXPECT_FALSE(pl::is_login_screen_wayland());
  }
  {
    testsupport::ScopedEnv drm("NORVALIS_DRM_CAPTURE", "y");
    EXPECT_FALSE(pl::allow_drm_capture()) << "only exactly Y allows it";
  }
  ::close(fd);
  fs::remove_all(run_dir);
}

TEST_F(SessionDetection, ActiveUserComesFromTheServiceCacheFirst) {
  SKIP_UNLESS_READY();
  logind_->set_sessions({session("2", 1000, "alice", "seat0", "active", "x11")});
  EXPECT_EQ(pl::get_active_user_pair(), (pl::UserPair{"1000", "alice"}));
  EXPECT_EQ(pl::get_active_username(), "alice");
  pl::ACTIVE_USER_CACHE().set(pl::UserPair{"1001", "bob"});
  EXPECT_EQ(pl::get_active_user_pair(), (pl::UserPair{"1001", "bob"}));
  EXPECT_EQ(pl::get_active_username(), "bob");
}

// The user name comes from the login manager and goes to the password
// database as it is: a name made to look like a shell command never reaches
// a shell.
TEST_F(SessionDetection, NologinShellLookupRunsNoShellWithTheUserName) {
  SKIP_UNLESS_READY();
  const fs::path marker = "/tmp/nv-nologin-marker";
  fs::remove(marker);
  pl::ACTIVE_USER_CACHE().set(pl::UserPair{"1000", "x;touch " + marker.string()});
  EXPECT_FALSE(pl::active_user_has_nologin_shell());
  EXPECT_FALSE(fs::exists(marker));

  TestUser greeter("nvgreeter", "/usr/sbin/nologin");
  TestUser person("nvperson", "/bin/sh");
  ASSERT_TRUE(greeter.ok() && person.ok());
  pl::ACTIVE_USER_CACHE().set(pl::UserPair{greeter.uid_text(), greeter.name()});
  EXPECT_TRUE(pl::active_user_has_nologin_shell());
  pl::ACTIVE_USER_CACHE().set(pl::UserPair{person.uid_text(), person.name()});
  EXPECT_FALSE(pl::active_user_has_nologin_shell());
  pl::ACTIVE_USER_CACHE().set(pl::UserPair{"", ""});
  EXPECT_FALSE(pl::active_user_has_nologin_shell());
}

// A failing loginctl is logged once a minute, with the count of failures.
TEST_F(SessionDetection, LoginctlFailuresAreThrottled) {
  SKIP_UNLESS_READY();
  auto clock = std::make_shared<vexo_common::ManualClock>();
  vexo_common::config::set_throttle_clock_for_tests(clock);
  pl::LOGINCTL_FAILURE_THROTTLE().reset();
  testsupport::LogCapture log;
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.message.find("loginctl show-session nosuch failed") != std::string::npos) out.push_back(r.message);
    return out;
  };
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(pl::is_tty_greeter_session("nosuch"));
  EXPECT_EQ(lines().size(), 1u);
  clock->advance(std::chrono::seconds(61));
  EXPECT_FALSE(pl::is_tty_greeter_session("nosuch"));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_TRUE(lines()[1].ends_with("not taken for a greetd greeter (x20)")) << lines()[1];
  vexo_common::config::set_throttle_clock_for_tests({});
}

TEST(SessionHelpers, ShellCommandsAndExactLines) {
  EXPECT_EQ(pl::get_desktop_file_name(), "com.norvalis.app.desktop");
  auto out = pl::run_shell_command("printf 'a\\n'");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a\n");
  out = pl::run_shell_command("echo oops >&2; exit 3");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_TRUE(pl::has_exact_line("Class=greeter  \nType=tty\n", "Class=greeter"));
  EXPECT_FALSE(pl::has_exact_line("Class=greeters\n", "Class=greeter"));
}

// Runs `probe` in a child process whose root is this machine's with
// "/.flatpak-info" added when `sandbox` holds (an overlay in a mount
// namespace of the child's own, so the machine's root is never touched), and
// a "flatpak-spawn" on PATH that prints how it was called. The probe's text,
// or none with `why` set when the root cannot be made here.
std::optional<std::string> in_root(bool sandbox, const std::function<std::string()>& probe, std::string& why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    why = "no pipe";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto fail = [&](const char* step) {
      const std::string m = std::string("ERR ") + step + ": " + std::strerror(errno);
      (void)!::write(fds[1], m.data(), m.size());
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    const std::string base = "/mnt";
    if (::mount("none", base.c_str(), "tmpfs", 0, nullptr) != 0) fail("tmpfs");
    for (const char* d : {"/u", "/w", "/m"}) ::mkdir((base + d).c_str(), 0755);
    const std::string opts = "lowerdir=/,upperdir=" + base + "/u,workdir=" + base + "/w";
    if (::mount("overlay", (base + "/m").c_str(), "overlay", 0, opts.c_str()) != 0) fail("overlay");
    const std::string root = base + "/m";
    if (sandbox) std::ofstream(root + "/.flatpak-info") << "[Application]\nname=org.example.Viewer\n";
    ::mkdir((root + "/nv-bin").c_str(), 0755);
    std::ofstream(root + "/nv-bin/flatpak-spawn") << "#!/bin/sh\necho \"flatpak-spawn $*\"\n";
    ::chmod((root + "/nv-bin/flatpak-spawn").c_str(), 0755);
    // Children start with /dev/null as their input.
    if (::mount("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("/dev");
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) fail("chroot");
    ::setenv("PATH", "/nv-bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    const std::string out = probe();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = pid < 0 ? "no fork" : out;
    return std::nullopt;
  }
  return out;
}

// Inside a flatpak sandbox (its marker file at the root) the desktop file is
// named by the sandbox's application id, the active user is the process's
// own, and no shell of the session user is looked up; `loginctl` runs on the
// host through "flatpak-spawn --host" whenever FLATPAK_ID is set.
TEST(FlatpakSandbox, MarkerAndIdDecideNamesUsersAndHowLoginctlRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct Row {
    bool marker;
    std::optional<std::string> flatpak_id;  // none: unset
    std::string expected;                   // flatpak, desktop file, active user, nologin shell, loginctl launcher
  };
  const std::string me = pl::current_username();
  // Outside a sandbox: the installed launcher's name.
  const std::string installed = pl::get_desktop_file_name();
  const std::string app = vexo_common::config::app_name();
  std::string lower = app;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string sandboxed = "1 com." + lower + "." + app + ".desktop " + me + " 0 ";
  const std::vector<Row> rows = {
      {false, std::nullopt, "0 " + installed + " nobody 1 loginctl"},
      {false, "org.example.Viewer", "0 " + installed + " nobody 1 flatpak-spawn"},
      {true, std::nullopt, sandboxed + "loginctl"},
      {true, "", sandboxed + "flatpak-spawn"},
      {true, "org.example.Viewer", "1 org.example.Viewer.desktop " + me + " 0 flatpak-spawn"},
  };
  for (const auto& row : rows) {
    std::string why;
    auto got = in_root(row.marker, [&] {
      if (row.flatpak_id) ::setenv("FLATPAK_ID", row.flatpak_id->c_str(), 1);
      else ::unsetenv("FLATPAK_ID");
      // The service's round saw "nobody" (a nologin account) at the screen.
      pl::ACTIVE_USER_CACHE().set(pl::UserPair{"65534", "nobody"});
      auto lc = pl::run_loginctl(std::vector<std::string>{"list-sessions"});
      const bool spawned = lc && lc->out == "flatpak-spawn --host " + pl::LOGINCTL_PATH() + " list-sessions\n";
      return std::string(pl::is_flatpak() ? "1 " : "0 ") + pl::get_desktop_file_name() + " " +
             pl::get_active_username() + " " + (pl::active_user_has_nologin_shell() ? "1 " : "0 ") +
             (spawned ? "flatpak-spawn" : "loginctl");
    }, why);
    if (!got) GTEST_SKIP() << "no overlay root here: " << why;
    EXPECT_EQ(*got, row.expected) << "marker " << row.marker << ", FLATPAK_ID "
                                  << (row.flatpak_id ? "\"" + *row.flatpak_id + "\"" : "unset");
  }
  EXPECT_FALSE(pl::is_flatpak()) << "the machine's own root stays as it was";
}

}  // namespace
}  // namespace servicetest
