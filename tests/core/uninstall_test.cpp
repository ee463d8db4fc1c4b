// scripts/uninstall on installs it cannot wholly remove: it names what it
// left and ends with status 1, and says nothing is removed that is still
// there. Each install is laid out by hand in this program's own /usr/local
// (machine_apart.h), on a /run of its own, so no systemd is reached.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine_apart.h"
#include "private_run.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the install is under /usr/local, which needs root";
    if (const auto& why = testsupport::machine_apart_failure(); !why.empty()) GTEST_SKIP() << why;
    if (const auto& why = testsupport::private_run_failure(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(fs::exists(fs::symlink_status("/usr/local/lib/norvalis"))) << "this program's /usr/local has an install";
    // The program and its link, as the install puts them down.
    testsupport::write_file(kProgram, "#!/bin/sh\n");
    fs::create_directories("/usr/local/bin");
    fs::create_symlink("../lib/norvalis/norvalis", kLink);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all("/usr/local/lib/norvalis", ec);
    fs::remove(kLink, ec);
  }

  testsupport::ProcessResult uninstall(const fs::path& build_dir) {
    testsupport::ProcessOptions o;
    o.env["BUILD_DIR"] = build_dir.string();
    o.cwd = NORVALIS_SOURCE_DIR;
    o.timeout = std::chrono::seconds(60);
    return testsupport::run_process({"/bin/bash", "scripts/uninstall"}, o);
  }

  static constexpr const char* kProgram = "/usr/local/lib/norvalis/norvalis";
  static constexpr const char* kLink = "/usr/local/bin/norvalis";
  static constexpr const char* kList = "/usr/local/lib/norvalis/installed-files";
  testsupport::TempDir build_{"nv-uninstall-tree"};
};

// An install from before the install kept its own list, whose build tree
// was then installed elsewhere: the tree's list names only that other place.
TEST_F(Uninstall, TheProgramLeftByAListOfAnotherPlaceIsNamedAndTheStatusIsOne) {
  const std::string elsewhere = (build_.path() / "stage/usr/local").string();
  testsupport::write_file(build_.path() / "install_manifest.txt",
                          elsewhere + "/lib/norvalis/norvalis\n" + elsewhere + "/bin/norvalis");
  auto r = uninstall(build_.path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("not removed: " + elsewhere + "/bin/norvalis, which is not under /usr/local"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("NorValis is not removed from /usr/local; still there:\n  /usr/local/bin/norvalis\n"
                       "  /usr/local/lib/norvalis/norvalis\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("is removed from"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(kProgram));
}

// A listed file that cannot go (here a mount point): the rest goes, the
// file is named, and the install's list stays, so that once the file can
// go the same command finishes the uninstall.
TEST_F(Uninstall, AFileThatCannotBeRemovedIsNamedAndTheListKeptForTheNextRun) {
  const std::string library = "/usr/local/lib/norvalis/lib/libnorvalis.so";
  testsupport::write_file(library, "library\n");
  testsupport::write_file(kList, std::string(kLink) + "\n" + kProgram + "\n" + library + "\n" + kList + "\n");
  testsupport::write_file(build_.path() / "cover", "held\n");
  ASSERT_EQ(::mount((build_.path() / "cover").c_str(), library.c_str(), nullptr, MS_BIND, nullptr), 0);
  auto r = uninstall(build_.path());
  ::umount2(library.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("not removed: " + library + " (Device or resource busy)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("NorValis is not removed from /usr/local; still there:\n  " + library + "\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(kLink)));
  EXPECT_FALSE(fs::exists(kProgram));
  ASSERT_TRUE(fs::exists(kList)) << "the list went before what it names";

  auto again = uninstall(build_.path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("NorValis is removed from /usr/local\n"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists("/usr/local/lib/norvalis")) << "the program's folder is left";
}

// The launcher under its former name, left by an install the upgrade did
// not reach, goes with the rest; another program's file of that name stays.
TEST_F(Uninstall, TheLauncherUnderItsFormerNameGoesToo) {
  const fs::path launcher = "/usr/local/share/applications/com.norvalis.app.desktop";
  const fs::path former = "/usr/local/share/applications/norvalis.desktop";
  const std::string entry = "[Desktop Entry]\nExec=norvalis %u\nMimeType=x-scheme-handler/norvalis;\n";
  testsupport::write_file(launcher, entry);
  testsupport::write_file(former, entry);
  testsupport::write_file(kList, std::string(kLink) + "\n" + kProgram + "\n" + launcher.string() + "\n" + kList + "\n");
  auto r = uninstall(build_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("NorValis is removed from /usr/local\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(former));

  SetUp();
  testsupport::write_file(former, "[Desktop Entry]\nExec=someone-else\n");
  testsupport::write_file(kList, std::string(kLink) + "\n" + kProgram + "\n" + kList + "\n");
  r = uninstall(build_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(former)) << "another program's launcher";
  std::error_code ec;
  fs::remove(former, ec);
}

}  // namespace
