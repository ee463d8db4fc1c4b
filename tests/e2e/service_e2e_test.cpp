// The root service end to end: `norvalis --service` of an installed copy, in
// the foreground, on a machine whose login manager is the fake logind (the
// real `loginctl` reaches it on a private system bus, in this test's own
// mount namespace). The session user is an account made for the test, with
// its runtime folder and an Xvfb cookie in ~/.Xauthority. The service must
// start that user's host server on the Xvfb display through sudo, a client
// in this process logs in to it over loopback, and the service follows the
// session through a killed server, a login screen, no session and SIGINT.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client/core/session.h"
#include "dbus_fixture.h"
#include "fake_logind.h"
#include "machine_apart.h"
#include "session_window.h"
#include "real_host.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;

namespace {

std::string run(const std::vector<std::string>& argv) { return testsupport::run_process(argv).out; }

struct Server {
  pid_t pid;
  uid_t uid;
  std::string display;  // its DISPLAY
};

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root service needs root (test account, sudo, mounts)";
    if (!testsupport::prepare_private_systemd_run_dir())
      GTEST_SKIP() << "cannot make a mount namespace of its own for the fake logind";
    if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sudo is not installed (scripts/install-deps installs it)";
    bus_ = std::make_unique<dbustest::PrivateBus>();
    ASSERT_TRUE(bus_->ok());
    logind_ = std::make_unique<testsupport::FakeLogind>(bus_->address());
    ASSERT_TRUE(logind_->ok());
    env_bus_ = std::make_unique<testsupport::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());

    // The session user.
    user_home_ = testsupport::account_home(kUser);
    testsupport::run_process({"/usr/sbin/userdel", "-r", "-f", kUser});
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return testsupport::run_process({"/usr/sbin/useradd", "-m", "-d", user_home_, "-s", "/bin/sh", kUser})
                     .exit_code == 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)));
    passwd* pw = ::getpwnam(kUser.c_str());
    ASSERT_TRUE(pw);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    fs::create_directories("/run/user/" + std::to_string(uid_));
    ASSERT_EQ(::chown(("/run/user/" + std::to_string(uid_)).c_str(), uid_, gid_), 0);
    ::chmod(("/run/user/" + std::to_string(uid_)).c_str(), 0700);

    // The X server, which admits only the cookie in the user's ~/.Xauthority.
    const std::string cookie = "0123456789abcdef0123456789abcdef";
    xauth_ = user_home_ + "/.Xauthority";
    run({"/usr/bin/xauth", "-f", xauth_, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie});
    xvfb_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/bin/sh", "-c",
        "exec /usr/bin/Xvfb -displayfd 1 -auth " + xauth_ + " -nolisten tcp -noreset -screen 0 640x480x24"});
    ASSERT_TRUE(testsupport::wait_until([&] { return xvfb_->stdout_so_far().find('\n') != std::string::npos; },
                                        std::chrono::seconds(20)));
    display_ = ":" + xvfb_->stdout_so_far().substr(0, xvfb_->stdout_so_far().find('\n'));
    run({"/usr/bin/xauth", "-f", xauth_, "add", display_, "MIT-MAGIC-COOKIE-1", cookie});
    ASSERT_EQ(::chown(xauth_.c_str(), uid_, gid_), 0);

    // An installed copy every user can run, in this program's own view of
    // /usr/local (machine_apart.h), which it leaves with it.
    if (const auto& why = testsupport::machine_apart_failure(); !why.empty()) GTEST_SKIP() << why;
    installed_ = "/usr/local/lib/norvalis-svc-e2e-" + std::to_string(::getpid());
    fs::create_directories(installed_ / "lib");
    fs::copy_file(testsupport::build_path("runner/norvalis"), installed_ / "norvalis");
    fs::copy_file(testsupport::build_path("runner/lib/libnorvalis.so"), installed_ / "lib/libnorvalis.so");
    for (const auto& lib : testsupport::runner_libraries())
      fs::copy_file(testsupport::build_path("runner/" + lib), installed_ / lib);
    for (const auto& d : {installed_, installed_ / "lib"})
      fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);

    session_.id = "3";
    session_.uid = uid_;
    session_.user = kUser;
    session_.display = display_;
    logind_->set_sessions({session_});
  }

  void TearDown() override {
    if (service_) {
      service_->signal(SIGKILL);
      service_->wait(std::chrono::seconds(5));
    }
    for (const auto& s : servers()) ::kill(s.pid, SIGKILL);
    service_.reset();
    xvfb_.reset();
    std::error_code ec;
    if (!installed_.empty()) fs::remove_all(installed_, ec);
    if (uid_ != 0) testsupport::run_process({"/usr/sbin/userdel", "-r", "-f", kUser});
    cfg::reset_for_tests();
  }

  void start_service() {
    testsupport::ProcessOptions o;
    o.env["HOME"] = service_home_.path().string();
    for (const char* unset : {"XDG_CONFIG_HOME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                              "XDG_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER",
                              "NORVALIS_DRM_CAPTURE", "LD_LIBRARY_PATH", "APPDIR"})
      o.env[unset] = std::nullopt;
    o.timeout = std::chrono::minutes(10);
    service_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{(installed_ / "norvalis").string(), "--service"}, o);
  }

  // The host servers of the installed copy that run now.
  std::vector<Server> servers() const {
    std::vector<Server> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code lec;
      if (fs::read_symlink(it->path() / "exe", lec) != installed_ / "norvalis") continue;
      const std::string cmd = testsupport::read_file(it->path() / "cmdline");
      if (cmd.find(std::string("\0--server\0", 10)) == std::string::npos) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      Server s{static_cast<pid_t>(std::stol(name)), st.st_uid, ""};
      const std::string env = testsupport::read_file(it->path() / "environ");
      for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        const std::string entry = env.substr(at, end - at);
        if (entry.starts_with("DISPLAY=")) s.display = entry.substr(8);
        at = end + 1;
      }
      out.push_back(s);
    }
    return out;
  }

  // Waits until exactly one server runs, as `uid`; its pid.
  std::optional<Server> wait_for_one_server(uid_t uid, std::set<pid_t> not_these = {}) const {
    std::optional<Server> found;
    testsupport::wait_until(
        [&] {
          auto all = servers();
          if (all.size() == 1 && all[0].uid == uid && !not_these.count(all[0].pid)) found = all[0];
          return found.has_value();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
    return found;
  }

  testsupport::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = {}) const {
    std::vector<std::string> argv{(installed_ / "norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessOptions o;
    o.env["HOME"] = service_home_.path().string();
    o.stdin_data = input;
    o.timeout = std::chrono::seconds(20);
    return testsupport::run_process(argv, o);
  }

  std::string service_logs() const {
    std::string all = service_ ? service_->stdout_so_far() + service_->stderr_so_far() : "";
    // The service's own log, then the session user's server's.
    for (const fs::path& home : {service_home_.path(), fs::path(user_home_)}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(home / ".local/share/logs", ec))
        if (e.is_regular_file()) all += testsupport::read_file(e.path());
    }
    return all;
  }

  inline static const std::string kUser = "nvsvcuser";
  std::unique_ptr<dbustest::PrivateBus> bus_;
  std::unique_ptr<testsupport::FakeLogind> logind_;
  std::unique_ptr<testsupport::ScopedEnv> env_bus_;
  std::unique_ptr<testsupport::Child> xvfb_, service_;
  testsupport::TempDir service_home_{"nv-svc-home"};
  testsupport::FakeSession session_;
  std::string user_home_, xauth_, display_;
  fs::path installed_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(ServiceE2E, KeepsOneHostServerForTheSessionAtTheScreen) {
  start_service();
  // The user's session: a server as that user, on the session's display.
  auto server = wait_for_one_server(uid_);
  ASSERT_TRUE(server) << service_logs();
  EXPECT_EQ(server->display, display_);

  // A client logs in to it over loopback. The root's settings commands of
  // an installed build reach the session user's server.
  const std::uint16_t port = testsupport::free_tcp_port();
  const std::string password = "Service-Pass-9";
  testsupport::ProcessResult set_password;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        set_password = cli({"--password", "-"}, password + "\n");
        return set_password.out == "Done!\n";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(300)))
      << set_password.out << set_password.err << service_logs();
  EXPECT_EQ(cli({"--option", "direct-server", "Y"}).out, "");
  EXPECT_EQ(cli({"--option", "direct-access-port", std::to_string(port)}).out, "");
  {
    testsupport::TempDir client_home("nv-svc-client");
    testsupport::ScopedEnv home("HOME", client_home.path().string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    e2etest::SessionWindow w;
    bool logged_in = false;
    for (int attempt = 0; attempt < 20 && !logged_in; ++attempt) {
      client::Session s =
          client::Session::add(client::make_client_context(), {"127.0.0.1:" + std::to_string(port), client::DEFAULT_CONN, password, false, {}, {}, ""});
      s.ui_handler().add_window({1}, w.handler());
      s.start();
      logged_in = w.wait([](const e2etest::SessionWindow& w) { return w.has("peer_info"); }, std::chrono::seconds(3));
      s.close_and_join();
    }
    EXPECT_TRUE(logged_in) << w.dump() << service_logs();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  // A killed server is started again.
  ASSERT_EQ(::kill(server->pid, SIGKILL), 0);
  auto again = wait_for_one_server(uid_, {server->pid});
  ASSERT_TRUE(again) << service_logs();

  // A Wayland login screen: a root server in its place.
  testsupport::FakeSession greeter;
  greeter.id = "c1";
  greeter.uid = 120;
  greeter.user = "gdm";
  greeter.type = "wayland";
  greeter.session_class = "greeter";
  logind_->set_sessions({greeter});
  ASSERT_TRUE(wait_for_one_server(0)) << service_logs();

  // No session: no server.
  logind_->set_sessions({});
  EXPECT_TRUE(testsupport::wait_until([&] { return servers().empty(); }, std::chrono::seconds(30)))
      << service_logs();

  // The user comes back.
  logind_->set_sessions({session_});
  ASSERT_TRUE(wait_for_one_server(uid_)) << service_logs();

  // DRM capture switched by root at the login screen: the root's setting
  // goes to the root server there, which hands the change to the service
  // over its "_service" channel, and the server is replaced at once. While
  // it is allowed, the login screen's server is tried as the login-screen
  // user first; "gdm" has no account here, so sudo ends at once and a root
  // server takes its place.
  if (!::getpwnam("gdm")) {
    auto logged = [&](const std::string& line) {
      return testsupport::wait_until([&] { return service_logs().find(line) != std::string::npos; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(200));
    };
    logind_->set_sessions({greeter});
    auto root_server = wait_for_one_server(0);
    ASSERT_TRUE(root_server) << service_logs();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          cli({"--option", "allow-drm-capture", "Y"});
          return service_logs().find("drm capture switched on; restarting --server") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500)))
        << service_logs();
    EXPECT_TRUE(logged("greeter --server did not stay up; falling back to a root --server")) << service_logs();
    EXPECT_TRUE(wait_for_one_server(0, {root_server->pid})) << service_logs();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          cli({"--option", "allow-drm-capture", "N"});
          return service_logs().find("drm capture switched off; restarting --server") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500)))
        << service_logs();
    logind_->set_sessions({session_});
    EXPECT_TRUE(wait_for_one_server(uid_)) << service_logs();
  }

  // SIGINT ends the service at the next round, and its server with it.
  service_->signal(SIGINT);
  auto ended = service_->wait(std::chrono::seconds(30));
  EXPECT_EQ(ended.exit_code, 0) << service_logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return servers().empty(); }, std::chrono::seconds(10)));
  EXPECT_NE(service_logs().find("Exit"), std::string::npos);
}

}  // namespace
