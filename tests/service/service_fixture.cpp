#include "service_fixture.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "machine_apart.h"
#include "platform/linux/session.h"
#include "vexo_common/config.h"

namespace servicetest {

TestUser::TestUser(const std::string& name, const std::string& shell) : name_(name) {
  if (::geteuid() != 0) return;
  home_ = testsupport::account_home(name);
  testsupport::run_process({"/usr/sbin/userdel", "-r", "-f", name});
  const std::string id = std::to_string(testsupport::own_account_uid());
  // Tests running side by side take the passwd lock in turn.
  const bool made = testsupport::wait_until(
      [&] {
        return testsupport::run_process({"/usr/sbin/useradd", "-m", "-d", home_, "-s", shell, "-u", id, "-U", name})
                   .exit_code == 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  if (!made) return;
  if (passwd* pw = ::getpwnam(name.c_str())) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
}

TestUser::~TestUser() {
  if (!ok()) return;
  testsupport::wait_until(
      [&] { return testsupport::run_process({"/usr/sbin/userdel", "-r", "-f", name_}).exit_code == 0; },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
}

UserProcess::UserProcess(uid_t uid, gid_t gid, const std::string& argv0,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setgroups(0, nullptr);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = argv0, secs = "300";
    char* argv[] = {a0.data(), secs.data(), nullptr};
    ::execve("/bin/sleep", argv, envp.data());
    ::_exit(127);
  }
  // The child has taken its identity once /proc shows it under that owner.
  testsupport::wait_until([&] {
    std::string cmd = testsupport::read_file("/proc/" + std::to_string(pid_) + "/cmdline");
    return cmd.rfind(argv0, 0) == 0;
  });
}

UserProcess::~UserProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void LogindTest::SetUp() {
  if (::geteuid() != 0 || !testsupport::prepare_private_systemd_run_dir()) return;
  bus_ = std::make_unique<dbustest::PrivateBus>();
  if (!bus_->ok()) return;
  logind_ = std::make_unique<testsupport::FakeLogind>(bus_->address());
  if (!logind_->ok()) return;
  env_bus_ = std::make_unique<testsupport::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
  platform::linux::set_sleep_for_tests([this](std::chrono::milliseconds d) { sleeps_.push_back(d); });
  platform::linux::ACTIVE_USER_CACHE().set(std::nullopt);
  ready_ = true;
}

void LogindTest::TearDown() {
  platform::linux::set_sleep_for_tests({});
  platform::linux::ACTIVE_USER_CACHE().set(std::nullopt);
  logind_.reset();
  bus_.reset();
  env_bus_.reset();
}

}  // namespace servicetest
