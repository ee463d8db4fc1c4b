// What the root service's tests share: a private system bus with the fake
// logind that the real `loginctl` reaches (inside the test's own mount
// namespace), a test account made with useradd and removed afterwards, and
// processes started as that account with a chosen command line and
// environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbus_fixture.h"
#include "fake_logind.h"
#include "test_support.h"

namespace servicetest {

// An account of its own for one test: made with useradd (home under a
// private folder), removed with its home at the end.
class TestUser {
 public:
  explicit TestUser(const std::string& name, const std::string& shell = "/bin/sh");
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  bool ok() const { return uid_ != static_cast<uid_t>(-1); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::string uid_text() const { return std::to_string(uid_); }
  const std::string& home() const { return home_; }

 private:
  std::string name_, home_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// A process of `uid` whose command line is `argv0 args...` (a `sleep` under
// another name) and whose environment is exactly `env`; killed at the end.
class UserProcess {
 public:
  UserProcess(uid_t uid, gid_t gid, const std::string& argv0, const std::vector<std::pair<std::string, std::string>>& env);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A fake logind on a private system bus that `loginctl` in this process
// (and its children) reaches. Needs root for /run/systemd.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Leaves the tests early when the machine cannot host the fake.
  bool ready() const { return ready_; }

  std::unique_ptr<dbustest::PrivateBus> bus_;
  std::unique_ptr<testsupport::FakeLogind> logind_;
  std::unique_ptr<testsupport::ScopedEnv> env_bus_;
  std::vector<std::chrono::milliseconds> sleeps_;  // the pauses asked for
  bool ready_ = false;
};

#define SKIP_UNLESS_READY()                                                                  \
  do {                                                                                       \
    if (!ready()) GTEST_SKIP() << "needs root (a mount namespace of its own) for the fake logind"; \
  } while (0)

}  // namespace servicetest
