// Host server control of the root service: the server's environment and
// TERM, the sudo command lines, stray servers, the watch that decides on a
// restart, and the install command fragments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux.h"
#include "server/startup/service_install.h"
#include "server/startup/service_supervisor.h"
#include "log_capture.h"
#include "service_fixture.h"
#include "vexo_common/config.h"

namespace fs = std::filesystem;
namespace pl = platform::linux;
namespace sup = server::service_supervisor;

namespace servicetest {
namespace {

// Started as "<this program> --server" (the way build_server_command starts a
// user's host server, through sudo) with a home that holds the file
// "stand-in-server", this process stands in for the host server: it notes a
// SIGTERM as the file "got-sigterm" in that home and ends with status 0.
// Before main, so that it never runs the tests.
char g_sigterm_note[4096];
const bool g_server_stand_in = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  const char* home = std::getenv("HOME");
  if (args.size() != 2 || args[1] != "--server" || !home || !fs::exists(fs::path(home) / "stand-in-server")) return false;
  std::snprintf(g_sigterm_note, sizeof g_sigterm_note, "%s/got-sigterm", home);
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    ::close(::open(g_sigterm_note, O_WRONLY | O_CREAT, 0600));
    ::_exit(0);
  };
  ::sigaction(SIGTERM, &sa, nullptr);
  std::ofstream(fs::path(home) / "ready") << "ready\n";
  for (;;) ::pause();
}();

// Started as a process of this very program with "--server" first, it waits
// to be killed (see StrayServers below).
TEST(StrayServerStandIn, Waits) {
  if (!std::getenv("NV_STRAY_STAND_IN")) GTEST_SKIP() << "only as a stand-in process";
  std::this_thread::sleep_for(std::chrono::seconds(300));
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, argv.data(), envp.data());
  return pid;
}

bool gone(pid_t pid) {
  int status = 0;
  return testsupport::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
}

TEST(StrayServers, OnlyThisProgramsServersAreKilled) {
  // Another program whose command line reads "norvalis --server ..." (the
  // old command-line match would have killed it) and a process of this very
  // executable started with "--server".
  const pid_t other = spawn({"/bin/bash", "-c", "exec -a 'norvalis --server' sleep 300"});
  const pid_t ours = spawn({"/proc/self/exe", "--server", "--gtest_filter=StrayServerStandIn.Waits"},
                           {"NV_STRAY_STAND_IN=1"});
  ASSERT_TRUE(testsupport::wait_until([&] {
    return testsupport::read_file("/proc/" + std::to_string(other) + "/cmdline").starts_with("norvalis --server") &&
           testsupport::read_file("/proc/" + std::to_string(ours) + "/cmdline").find("--server") != std::string::npos;
  }));
  sup::kill_stray_servers();
  EXPECT_TRUE(gone(ours));
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program still runs";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

// A host server is ended with SIGTERM, so that it can close its peers and
// put back what it changed; only one that is still there after the grace
// gets SIGKILL.
TEST(KillServer, SigtermFirstSigkillOnlyAfterTheGrace) {
  struct Case {
    const char* what;
    const char* script;  // $0: the note of SIGTERM, $1: written once ready
    bool ends_by_sigterm;
  } cases[] = {
      {"notes SIGTERM and exits", "trap 'echo TERM > \"$0\"; exit 0' TERM; : > \"$1\"; while :; do sleep 0.05; done", true},
      {"ignores SIGTERM", "trap '' TERM; : > \"$1\"; exec sleep 300", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("nv-kill-server");
    const fs::path note = dir.path() / "note", ready = dir.path() / "ready";
    sup::ServerSlot slot = sup::ServerChild{spawn({"/bin/bash", "-c", c.script, note.string(), ready.string()}),
                                            std::nullopt};
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(ready); }));
    testsupport::LogCapture log;
    const auto status = sup::kill_server(slot);
    EXPECT_FALSE(slot);
    ASSERT_TRUE(status);
    bool killing_logged = false;
    for (const auto& r : log.records()) killing_logged |= r.message.find("killing it") != std::string::npos;
    if (c.ends_by_sigterm) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_EQ(testsupport::read_file(note), "TERM\n");
      EXPECT_FALSE(killing_logged);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
      EXPECT_TRUE(killing_logged);
    }
  }
}

// A user's server is a sudo, started as build_server_command starts it:
// sudo passes the SIGTERM on to the server and ends with it.
TEST(KillServer, AUsersServerUnderSudoGetsTheSigterm) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs root and sudo";
  testsupport::TempDir home("nv-sudo-server");
  testsupport::write_file(home.path() / "stand-in-server", "");
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  sup::SESSION_TERM_CACHE().set(std::string("xterm-256color"));
  testsupport::ScopedEnv no_keep("NORVALIS_FORCED_DISPLAY_SERVER", std::nullopt);
  pl::Desktop d;
  d.uid = "0";
  d.username = "root";
  d.home = home.path().string();
  d.display_server = "x11";
  auto child = sup::build_server_command(d);
  ASSERT_TRUE(child) << child.error();
  sup::ServerSlot slot = *child;
  // sudo, then this whole test program started again as the server: on a
  // loaded machine that takes longer than the usual wait.
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(home.path() / "ready"); }, std::chrono::seconds(60)))
      << "the stand-in server under sudo never said it was ready";
  const auto status = sup::kill_server(slot);
  ASSERT_TRUE(status);
  EXPECT_TRUE(fs::exists(home.path() / "got-sigterm")) << "the server itself got SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "sudo ended with its server: " << *status;
  sup::kill_stray_servers();  // a stand-in that sudo left behind
  sup::SESSION_TERM_CACHE().set(std::nullopt);
}

TEST(ServerCommand, SudoCommandLines) {
  const std::vector<pl::EnvPair> env = {{"DISPLAY", ":1"}, {"BAD-KEY", "x"}, {"_a1", "y"}};
  auto plain = pl::sudo_arguments("/opt/nv/norvalis", {"--server"}, {"1000", "alice"}, env, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<std::string>{"-u", "alice", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
                                              "DISPLAY=:1", "_a1=y", "/opt/nv/norvalis", "--server"}));
  auto keep = pl::sudo_arguments("/opt/nv/norvalis", {"--cm"}, {"1000", "alice"}, env, true);
  ASSERT_TRUE(keep);
  EXPECT_EQ(*keep, (std::vector<std::string>{"-E", "XDG_RUNTIME_DIR=/run/user/1000", "-u", "alice",
                                             "/opt/nv/norvalis", "--cm"}));
  auto none = pl::sudo_arguments("/opt/nv/norvalis", {}, {"", "alice"}, {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No valid uid");
  for (const auto& [key, valid] : std::vector<std::pair<std::string, bool>>{
           {"_a1", true}, {"DISPLAY", true}, {"1A", false}, {"", false}, {"A-B", false}, {"Ä", false}})
    EXPECT_EQ(pl::is_valid_env_key(key), valid) << key;
}

TEST(ServerCommand, EnvironmentOfAServer) {
  testsupport::ScopedEnv pulse("PULSE_LATENCY_MSEC", "60");
  testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", std::nullopt);
  testsupport::ScopedEnv drm("NORVALIS_DRM_CAPTURE", "Y");
  sup::SESSION_TERM_CACHE().set(std::string("xterm-256color"));
  pl::Desktop d;
  d.display = ":1";
  d.xauth = "/home/a/.Xauthority";
  d.home = "/home/a";
  d.uid = "1000";
  d.username = "alice";
  d.display_server = "x11";
  EXPECT_EQ(sup::server_environment(d),
            (std::vector<pl::EnvPair>{{"DISPLAY", ":1"}, {"XAUTHORITY", "/home/a/.Xauthority"}, {"HOME", "/home/a"},
                                      {"PULSE_LATENCY_MSEC", "60"}, {"TERM", "xterm-256color"}}));
  pl::Desktop greeter;
  greeter.username = "gdm";
  greeter.uid = "120";
  greeter.display_server = "wayland";
  greeter.wayland_display = "wayland-0";
  EXPECT_EQ(sup::server_environment(greeter),
            (std::vector<pl::EnvPair>{{"WAYLAND_DISPLAY", "wayland-0"}, {"PULSE_LATENCY_MSEC", "60"},
                                      {"NORVALIS_DRM_CAPTURE", "Y"}, {"TERM", "xterm-256color"}}));
  sup::SESSION_TERM_CACHE().set(std::nullopt);
}

TEST(ServerCommand, TermChoice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the test account";
  TestUser user("nvterm");
  ASSERT_TRUE(user.ok());
  pl::Desktop d;
  d.uid = user.uid_text();
  testsupport::ScopedEnv own_term("TERM", "linux");
  testsupport::ScopedEnv tmux("TMUX", std::nullopt);
  testsupport::ScopedEnv sty("STY", std::nullopt);
  const auto max = sup::terminfo_max_colors("xterm-256color");
  const std::string no_candidate = max && *max > 255 ? "xterm-256color" : "xterm";
  struct Case {
    const char* what;
    std::vector<std::string> shell_terms;
    bool sty;
    std::string expected;
  } cases[] = {
      {"the first of the shells' values", {"screen", "rxvt"}, false, "screen"},
      {"dumb is no candidate; under screen", {"dumb"}, true, "screen-256color"},
      {"dumb is no candidate; the terminfo entry decides", {"dumb"}, false, no_candidate},
      {"xterm-256color wins among several", {"screen", "xterm-256color"}, false, "xterm-256color"},
  };
  for (const auto& c : cases) {
    sup::SESSION_TERM_CACHE().set(std::nullopt);
    std::vector<std::unique_ptr<UserProcess>> shells;
    for (const auto& t : c.shell_terms)
      shells.push_back(std::make_unique<UserProcess>(user.uid(), user.gid(), "/bin/bash",
                                                     std::vector<std::pair<std::string, std::string>>{{"TERM", t}}));
    std::optional<testsupport::ScopedEnv> under_screen;
    if (c.sty) under_screen.emplace("STY", "1234.pts-0");
    EXPECT_EQ(sup::choose_session_term(d), c.expected) << c.what;
  }
  // Found once, it is kept: the next server gets it without a search.
  EXPECT_EQ(sup::SESSION_TERM_CACHE().get(), std::optional<std::string>("xterm-256color"));
  EXPECT_EQ(sup::choose_session_term(d), "xterm-256color");
  sup::SESSION_TERM_CACHE().set(std::nullopt);
  // The service's own xterm-256color counts for a session user only.
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  EXPECT_EQ(sup::choose_session_term(pl::Desktop{}), no_candidate);
  EXPECT_EQ(sup::choose_session_term(d), "xterm-256color");
  sup::SESSION_TERM_CACHE().set(std::nullopt);
}

TEST(ServerCommand, TerminfoColours) {
  const auto colors = sup::terminfo_max_colors("xterm-256color");
  if (!colors) GTEST_SKIP() << "no xterm-256color terminfo entry on this machine";
  EXPECT_EQ(*colors, 256);
  EXPECT_FALSE(sup::terminfo_max_colors("no-such-terminal"));
}

class WatchServer : public ::testing::Test {
 protected:
  void TearDown() override {
    sup::set_terminal_session_count_for_tests({});
    if (slot_ && !slot_->exited()) {
      ::kill(slot_->pid, SIGKILL);
      ::waitpid(slot_->pid, nullptr, 0);
    }
  }
  sup::ServerSlot start() { return sup::ServerChild{spawn({"/bin/sleep", "300"}), std::nullopt}; }
  sup::ServerSlot slot_;
  sup::WatchState state_;
  pl::Desktop desk_;
};

TEST_F(WatchServer, RestartWhenTheServerIsGoneOrTheUserChanged) {
  EXPECT_TRUE(sup::watch_server(true, false, state_, desk_, slot_)) << "an empty slot";
  slot_ = start();
  EXPECT_FALSE(sup::watch_server(true, false, state_, desk_, slot_)) << "a running server";
  ::kill(slot_->pid, SIGKILL);
  ASSERT_TRUE(testsupport::wait_until([&] { return sup::watch_server(true, false, state_, desk_, slot_); }));
  EXPECT_FALSE(slot_);
  // A new session uid kills the running server; on Wayland the service's
  // own DISPLAY is left alone.
  slot_ = start();
  testsupport::ScopedEnv display("DISPLAY", ":42");
  desk_.uid = "1000";
  desk_.display = ":1";
  EXPECT_TRUE(sup::watch_server(false, false, state_, desk_, slot_));
  EXPECT_FALSE(slot_);
  EXPECT_EQ(state_.watched_uid, "1000");
  EXPECT_STREQ(std::getenv("DISPLAY"), ":42");
  slot_ = start();
  EXPECT_TRUE(sup::watch_server(true, true, state_, desk_, slot_)) << "DISPLAY or XAUTHORITY changed";
  EXPECT_STREQ(std::getenv("DISPLAY"), ":1");
}

// A server that ended because another host server answers for the session
// (status 1) is not started again at once: each next start waits longer. A
// server that ended otherwise is started again at once.
TEST_F(WatchServer, ServerThatFoundAnotherRunningIsStartedLater) {
  const auto ends_with = [&](const char* status) {
    slot_ = sup::ServerChild{spawn({"/bin/sh", "-c", std::string("exit ") + status}), std::nullopt};
    bool restart = false;
    EXPECT_TRUE(testsupport::wait_until([&] {
      restart = sup::watch_server(true, false, state_, desk_, slot_);
      return !slot_;
    }));
    return restart;
  };
  EXPECT_FALSE(ends_with("1"));
  ASSERT_TRUE(state_.next_start);
  const auto first_wait = *state_.next_start - std::chrono::steady_clock::now();
  EXPECT_FALSE(sup::watch_server(true, false, state_, desk_, slot_)) << "before its time";
  state_.next_start = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(sup::watch_server(true, false, state_, desk_, slot_)) << "once its time came";

  EXPECT_FALSE(ends_with("1"));
  ASSERT_TRUE(state_.next_start);
  EXPECT_GT(*state_.next_start - std::chrono::steady_clock::now(), first_wait);
  EXPECT_LE(*state_.next_start - std::chrono::steady_clock::now(), std::chrono::seconds(60));

  EXPECT_TRUE(ends_with("3"));
  EXPECT_FALSE(state_.next_start);
  EXPECT_EQ(state_.refused, 0);
}

TEST_F(WatchServer, IdleRestartOnlyWithoutTerminalSessions) {
  desk_.uid = "1000";
  state_.watched_uid = "1000";
  state_.cm_seen = true;  // a connection manager ran at the last watch
  state_.last_restart_check = std::chrono::steady_clock::now() - std::chrono::seconds(62);
  slot_ = start();
  std::uint64_t terminals = 2;
  sup::set_terminal_session_count_for_tests([&]() -> vexo_common::Result<std::uint64_t> { return terminals; });
  EXPECT_FALSE(sup::watch_server(true, false, state_, desk_, slot_));
  EXPECT_TRUE(slot_) << "a terminal session keeps the server";
  terminals = 0;
  EXPECT_TRUE(sup::watch_server(true, false, state_, desk_, slot_));
  EXPECT_FALSE(slot_);
  EXPECT_FALSE(state_.cm_seen);
  // Without a connection manager seen, an hour has to pass.
  slot_ = start();
  state_.last_restart_check = std::chrono::steady_clock::now() - std::chrono::seconds(120);
  EXPECT_FALSE(sup::watch_server(true, false, state_, desk_, slot_));
}

TEST(ServiceInstall, CopyFragmentAndElevationMode) {
  namespace inst = server::service_install;
  EXPECT_EQ(inst::copy_fragment("/root"), "");
  EXPECT_EQ(inst::copy_fragment(""), "");
  // Root's folder is made when missing, so the copies do not fail silently.
  EXPECT_EQ(inst::copy_fragment("/home/o'neil"),
            "mkdir -p -m 0700 '/root/.config/norvalis/'; "
            "cp -f '/home/o'\\''neil/.config/norvalis/NorValis.toml' '/root/.config/norvalis/'; "
            "cp -f '/home/o'\\''neil/.config/norvalis/NorValis2.toml' '/root/.config/norvalis/';");
  for (const auto& [args, mode] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"nv", "--uninstall-service"}, "cmd"},
           {{"nv", "--tray"}, "gui"},
           {{"nv", "--install"}, "gui"},  // the install window has no terminal
           {{"nv", "--no-server"}, "gui"},
           {{"nv"}, "gui"},
           {{"nv", "-"}, "gui"},
           {{"nv", "norvalis://x"}, "gui"}})
    EXPECT_EQ(inst::elevation_mode(args), mode) << (args.size() > 1 ? args[1] : "(none)");
}

// The copy fragment run by a real shell, with root's home on a tmpfs of its
// own mount namespace: a missing root folder is made with mode 0700 and both
// files land in it.
TEST(ServiceInstall, CopyFragmentMakesTheMissingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a private /root";
  testsupport::TempDir home("nv-install-home");
  fs::create_directories(home.path() / ".config/norvalis");
  testsupport::write_file(home.path() / ".config/norvalis/NorValis.toml", "id = '1'\n");
  testsupport::write_file(home.path() / ".config/norvalis/NorValis2.toml", "[options]\n");
  const std::string script = "mount -t tmpfs none /root && " +
                             server::service_install::copy_fragment(home.path().string()) +
                             " ls /root/.config/norvalis; stat -c %a /root/.config/norvalis";
  auto r = testsupport::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script});
  EXPECT_EQ(r.out, "NorValis.toml\nNorValis2.toml\n700\n") << r.err;
}

}  // namespace
}  // namespace servicetest

namespace servicetest {
namespace {

// The loop itself with no session at the screen: the stop request runs
// first, each round is a 300 ms pause in the branch plus 500 ms at its end,
// and SIGINT ends it at the next round.
class SupervisorLoop : public LogindTest {};

TEST_F(SupervisorLoop, NoSessionRoundsAndTheStopRequest) {
  SKIP_UNLESS_READY();
  testsupport::TempDir home("nv-loop-home");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  testsupport::ScopedEnv no_drm("NORVALIS_DRM_CAPTURE", std::nullopt);
  vexo_common::config::reset_for_tests();
  vexo_common::config::Config::set_option("stop-service", "Y");
  // A systemctl of the test's own that notes its calls.
  const fs::path bin = home.path() / "bin", calls = home.path() / "systemctl-calls";
  fs::create_directories(bin);
  testsupport::write_file(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> " + calls.string() + "\nexit 1\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  testsupport::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  logind_->set_sessions({});
  pl::ACTIVE_USER_CACHE().set(pl::UserPair{"1000", "stale"});

  std::string calls_at_first_pause;
  pl::set_sleep_for_tests([&](std::chrono::milliseconds d) {
    if (sleeps_.empty()) calls_at_first_pause = testsupport::read_file(calls);
    sleeps_.push_back(d);
    if (sleeps_.size() == 6) ::raise(SIGINT);
  });
  testsupport::LogCapture log;
  sup::run_service_supervisor();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  EXPECT_EQ(calls_at_first_pause, "disable norvalis\nstop norvalis\n") << "the stop request ran, and start-up went on";
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(sleeps_, (std::vector<ms>{ms(300), ms(500), ms(300), ms(500), ms(300), ms(500)}));
  EXPECT_EQ(pl::ACTIVE_USER_CACHE().get(), std::nullopt);
  bool exit_logged = false;
  for (const auto& r : log.records()) exit_logged |= r.message == "Exit";
  EXPECT_TRUE(exit_logged);
  vexo_common::config::reset_for_tests();
}

}  // namespace
}  // namespace servicetest

namespace servicetest {
namespace {

// At its stop the service gives its server the SIGTERM and waits for it to
// end, rather than killing it and leaving at once (systemd then kills
// whatever is left of the unit).
TEST_F(SupervisorLoop, StopEndsTheServerWithSigterm) {
  SKIP_UNLESS_READY();
  testsupport::TempDir home("nv-loop-server");
  testsupport::write_file(home.path() / "stand-in-server", "");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  testsupport::ScopedEnv no_drm("NORVALIS_DRM_CAPTURE", std::nullopt);
  testsupport::ScopedEnv display("DISPLAY", std::nullopt);
  testsupport::ScopedEnv xauth("XAUTHORITY", std::nullopt);
  vexo_common::config::reset_for_tests();
  // Root at the screen: the server runs as root, started directly.
  logind_->set_sessions({testsupport::FakeSession{"c1", 0, "root", "seat0", "active", "x11", "user", ":0", ""}});
  bool raised = false;
  pl::set_sleep_for_tests([&](std::chrono::milliseconds d) {
    sleeps_.push_back(d);
    if (!raised && (fs::exists(home.path() / "ready") || sleeps_.size() > 200)) {
      raised = true;
      ::raise(SIGINT);
    }
  });
  testsupport::LogCapture log;
  sup::run_service_supervisor();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  ASSERT_TRUE(fs::exists(home.path() / "ready")) << "the server was started";
  EXPECT_TRUE(fs::exists(home.path() / "got-sigterm"));
  bool exit_logged = false, killed = false;
  for (const auto& r : log.records()) {
    exit_logged |= r.message == "Exit";
    killed |= r.message.find("killing it") != std::string::npos;
  }
  EXPECT_TRUE(exit_logged);
  EXPECT_FALSE(killed);
  sup::kill_stray_servers();
  vexo_common::config::reset_for_tests();
}

}  // namespace
}  // namespace servicetest
