// The install page's rules on real folders: which chosen folders warn (a
// link inside counts and is not followed, reinstalling in place does not),
// a folder the user cannot list is an error, and the option texts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "models/install_page.h"
#include "test_support.h"

namespace {

using namespace app::models;
namespace fs = std::filesystem;

TEST(InstallPageRules, WhichFoldersWarn) {
  testsupport::TempDir dir("nv-install-page");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "full");
  std::ofstream(dir / "full" / "file") << "x";
  fs::create_directories(dir / "only-link");
  // The target "nowhere" is never created, so a check that followed the link would find nothing
  // there. The folder has to count as full because of the link entry itself.
  fs::create_symlink(dir / "nowhere", dir / "only-link" / "dangling");
  fs::create_directories(dir / "link-to-empty");
  fs::create_directory_symlink(dir / "full", dir / "link-to-full");
  std::ofstream(dir / "plain-file") << "x";
  struct Case {
    std::string path;
    bool installed;
    std::string installPath;
    bool warns;
  };
  const std::string d = dir.path().string();
  // An empty or missing path and a plain file do not warn. The install path is compared by
  // meaning, not by spelling: "/./empty/../full/" reduces to "/full", so an install there may go
  // in place. The last row has the same folder on both sides but installed false, and it still
  // warns: a matching path counts only for an existing installation.
  const std::vector<Case> cases = {
      {"", false, "", false},
      {d + "/missing", false, "", false},
      {d + "/empty", false, "", false},
      {d + "/plain-file", false, "", false},
      {d + "/full", false, "", true},
      {d + "/only-link", false, "", true},
      {d + "/full", true, d + "/./empty/../full/", false},
      {d + "/full", true, d + "/empty", true},
      {d + "/full", false, d + "/full", true},
  };
  for (const auto& c : cases) {
    auto r = needsInstallDirectoryWarning(c.path, c.installed, c.installPath);
    // The value is read on the next line, so a failed result has to end the test here.
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(r.value(), c.warns) << c.path << " installed " << c.installed << " at " << c.installPath;
  }
}

TEST(InstallPageRules, AFolderTheUserCannotListIsAnError) {
  // Only root may switch to another user id, which the child below does.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempDir dir("nv-install-locked");
  // The outer folder gets mode 0755 so that the other user can pass through it. Otherwise the
  // check would already fail here and not at "locked".
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "locked");
  std::ofstream(dir / "locked" / "file") << "x";
  // The file is written first and the folder then closed to everybody but its owner, so the other
  // user can see that the folder exists but cannot list it.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  const std::string locked = (dir / "locked").string();
  // Giving up root cannot be undone within a process, so a child does it. The parent stays root
  // and can still remove the folders.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The group ids change before the user ids, because once root is gone the process may no longer
  // change its groups.
  if (pid == 0) {
    // The nobody user.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    auto r = needsInstallDirectoryWarning(locked, false, "");
    // _exit ends the child without running destructors, so the child's copy of the TempDir does
    // not delete the folders under the parent. The exit code carries the outcome, as the child's
    // own gtest state is lost to the parent.
    _exit(r.ok() ? 1 : (r.error().find(locked) != std::string::npos ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: the error does not name the folder, 3: no user change";
}

TEST(InstallPageRules, OptionsAndTheChangedPath) {
  struct Case {
    const char* json;
    bool startMenu, desktop, printer;
  };
  // Only the strings "0" and "1" change a choice. The number 0 leaves the start menu on and "yes"
  // leaves the printer off, each at its default, and text that is not JSON gives all three
  // defaults.
  const std::vector<Case> cases = {
      {"{}", true, true, false},
      {"not json", true, true, false},
      {R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"1","PRINTER":"1"})", false, true, true},
      {R"({"STARTMENUSHORTCUTS":0,"PRINTER":"yes"})", true, true, false},
  };
  for (const auto& c : cases) {
    const auto got = installChoicesFrom(c.json);
    EXPECT_EQ(got.startMenuShortcuts, c.startMenu) << c.json;
    EXPECT_EQ(got.desktopIcon, c.desktop) << c.json;
    EXPECT_EQ(got.installPrinter, c.printer) << c.json;
  }
  // Each option brings its own leading space, so no options give an empty text and not a lone
  // space.
  EXPECT_EQ(installOptionsText({true, true, true}), " startmenu desktopicon printer");
  EXPECT_EQ(installOptionsText({false, true, false}), " desktopicon");
  EXPECT_EQ(installOptionsText({false, false, false}), "");
  // The separator is added only when the chosen folder does not already end in one.
  EXPECT_EQ(installPathBelow("/opt", "NorValis"), "/opt/NorValis");
  EXPECT_EQ(installPathBelow("/opt/", "NorValis"), "/opt/NorValis");
}

}  // namespace
