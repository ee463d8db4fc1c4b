// Who is on the other end of a channel: a program replaced on disk while it
// runs (an upgrade in place) is still the program installed at its path, the
// host server that a root command reaches is chosen from the running ones,
// the errors naming what was found, and the active user as the protected
// channels' accept loops read it without waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>

#include "ipc/channel.h"
#include "ipc/ipc_auth.h"
#include "test_support.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"

namespace ipctest {
namespace {

namespace fs = std::filesystem;

// A copy of a small program in a folder of the test's own, run from there.
class RunningCopy {
 public:
  RunningCopy() : dir_("nv-exe"), path_(dir_ / "prog") {
    fs::copy_file("/bin/sleep", path_);
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{path_.string(), "60"});
    // The process has left the test's image once its link names the copy.
    ok_ = testsupport::wait_until([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(child_->pid()) + "/exe", ec) == fs::canonical(path_, ec);
    });
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return child_->pid(); }
  const fs::path& path() const { return path_; }
  // A new file takes the old one's place, as a package upgrade does.
  void replace() {
    fs::copy_file("/bin/sleep", dir_ / "prog.new");
    fs::rename(dir_ / "prog.new", path_);
  }
  void remove() { fs::remove(path_); }
  // Ends the process and reaps it, so that its /proc entry is gone.
  void stop() {
    child_->signal(SIGKILL);
    child_->wait();
  }

 private:
  testsupport::TempDir dir_;
  fs::path path_;
  std::unique_ptr<testsupport::Child> child_;
  bool ok_ = false;
};

TEST(PeerExecutable, AProgramReplacedWhileItRunsIsStillTheInstalledOne) {
  RunningCopy copy;
  ASSERT_TRUE(copy.ok());
  const fs::path installed = fs::canonical(copy.path());
  auto before = ipc::installed_exe_path(copy.pid());
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, installed);

  copy.replace();
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/" + std::to_string(copy.pid()) + "/exe", ec).string();
  ASSERT_TRUE(link.ends_with(" (deleted)")) << link;
  auto after = ipc::installed_exe_path(copy.pid());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, installed);
  // Still not this program: the check stays as strict.
  auto checked = ipc::check_peer_exe(copy.pid(), "_cm");
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("Peer executable path mismatch"), std::string::npos) << checked.error();

  // A program removed without a successor is nobody's installed program.
  copy.remove();
  auto gone = ipc::installed_exe_path(copy.pid());
  ASSERT_FALSE(gone);
  const std::string deleted = installed.string() + " (deleted)";
  EXPECT_EQ(gone.error().rfind("Failed to canonicalize peer executable path '" + deleted + "': ", 0), 0u)
      << gone.error();
  // A process that has ended has no link to read.
  const pid_t pid = copy.pid();
  copy.stop();
  auto ended = ipc::check_peer_exe(pid, "_cm");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().rfind("Failed to read peer executable link '/proc/" + std::to_string(pid) + "/exe': ", 0), 0u)
      << ended.error();
}

TEST(RootMainTarget, TheActiveUsersHostServerOrAnErrorSayingWhichRun) {
  struct Case {
    std::vector<uid_t> servers;
    std::optional<uid_t> active;
    bool login_screen;
    std::optional<uid_t> picked;
    std::string error;
  } cases[] = {
      {{1000}, 1001, false, 1000, ""},
      {{1000, 1000}, std::nullopt, false, 1000, ""},
      {{}, 1001, false, 1001, ""},
      {{0, 1000}, 1000, false, 1000, ""},
      {{0, 1000}, 1000, true, 0, ""},
      {{}, std::nullopt, false, std::nullopt,
       "no host server (\"norvalis --server\") runs for any user, and no desktop session is active"},
      {{1001, 0, 1000}, 1002, false, std::nullopt,
       "The host servers (\"norvalis --server\") of several users run (uids 0, 1000, 1001) and none of them is the "
       "active desktop session's user's (uid 1002): it is not clear whose settings to reach; end the ones not "
       "needed"},
      {{0, 1000}, std::nullopt, false, std::nullopt,
       "The host servers (\"norvalis --server\") of several users run (uids 0, 1000) and none of them is the "
       "active desktop session's user's (none found): it is not clear whose settings to reach; end the ones not "
       "needed"},
  };
  for (const auto& c : cases) {
    auto r = ipc::pick_main_target_uid(c.servers, c.active, c.login_screen);
    if (c.picked) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.picked);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // No "--server" and no login manager: the main window that serves the
  // channel itself is the host server; an active session or a "--server"
  // still comes first.
  EXPECT_EQ(ipc::pick_main_target_uid({}, std::nullopt, false, {0}).value_or(99), 0u);
  EXPECT_EQ(ipc::pick_main_target_uid({}, std::nullopt, false, {1000, 1000}).value_or(99), 1000u);
  EXPECT_EQ(ipc::pick_main_target_uid({}, 1001, false, {0}).value_or(99), 1001u);
  EXPECT_EQ(ipc::pick_main_target_uid({1002}, std::nullopt, false, {0}).value_or(99), 1002u);
  auto two = ipc::pick_main_target_uid({}, std::nullopt, false, {1000, 0});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("main windows of several users (uids 0, 1000)"), std::string::npos) << two.error();
}

// The accept loops' view of the active user: the slow lookup runs in the
// background, one at a time and not once per call; its answer serves until
// it is too old; the supervisor's cache, when set, is read at every call.
TEST(RecentActiveUid, LooksUpInTheBackgroundAndKeepsTheAnswerForAWhile) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  std::atomic<int> lookups{0};
  std::atomic<bool> hold{false};
  vexo_common::Channel<int> release;
  ipc::RecentActiveUid recent(
      [&]() -> std::optional<std::uint32_t> {
        if (hold) (void)release.receive_blocking();
        ++lookups;
        return 1000;
      },
      clock);
  struct Unhold {
    vexo_common::Channel<int>& release;
    ~Unhold() { release.close(); }
  } unhold{release};

  EXPECT_FALSE(recent.now()) << "no answer before the first lookup";
  ASSERT_TRUE(testsupport::wait_until([&] { return recent.now().has_value(); }));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(recent.now()->uid, 1000u);
  EXPECT_EQ(lookups.load(), 1);

  // Past the refresh age: the answer still serves, and one lookup runs.
  hold = true;
  clock->advance(ipc::RecentActiveUid::kRefreshAfter);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(recent.now()->uid, 1000u);
  // That lookup hangs: past the lifetime there is no answer, and no second
  // lookup starts beside it.
  clock->advance(ipc::RecentActiveUid::kLifetime);
  EXPECT_FALSE(recent.now());
  EXPECT_EQ(lookups.load(), 1);
  hold = false;
  (void)release.send(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return lookups.load() == 2; }));

  // The supervisor's cache wins, as it stands at each call.
  ipc::set_cached_active_username_source([] { return std::make_pair(std::string("4242"), std::string("someone")); });
  EXPECT_EQ(recent.now()->uid, 4242u);
  ipc::set_cached_active_username_source([] { return std::make_pair(std::string("4343"), std::string("other")); });
  EXPECT_EQ(recent.now()->uid, 4343u);
  ipc::set_cached_active_username_source({});
}

}  // namespace
}  // namespace ipctest
