// The installed copies the real-host fixture leaves when a test is killed on
// its timeout go with the next fixture; the copies of running processes and
// folders of other names stay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "real_host.h"
#include "test_support.h"

namespace fs = std::filesystem;

TEST(RealHostInstalls, OnlyCopiesOfEndedProcessesAreRemoved) {
  // A process id that no longer runs: a child that has ended and was reaped.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  testsupport::TempDir parent("nv-e2e-installs");
  const std::string prefix = e2etest::kInstallPrefix;
  const std::string mine = prefix + std::to_string(::getpid()) + "-aB3xYz";
  const std::string stale = prefix + std::to_string(ended) + "-Qw12er";
  // Folders of an older naming, without a process id, and of other programs.
  const std::vector<std::string> kept_names = {mine, prefix + "Qw12er", prefix + "12a456", prefix + "-12-x",
                                               "norvalis-other-" + std::to_string(ended) + "-x", "lib"};
  for (const auto& name : kept_names) fs::create_directories(parent / name / "lib");
  fs::create_directories(parent / stale / "lib");
  testsupport::write_file(parent / stale / "norvalis", "program");

  e2etest::remove_stale_installs(parent.path());

  EXPECT_FALSE(fs::exists(parent / stale));
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(parent / name)) << name;

  // Another fixture's copies, by their own prefix.
  const std::string other = "norvalis-svc-e2e-" + std::to_string(ended);
  fs::create_directories(parent / other);
  e2etest::remove_stale_installs(parent.path());
  EXPECT_TRUE(fs::exists(parent / other));
  e2etest::remove_stale_installs(parent.path(), "norvalis-svc-e2e-");
  EXPECT_FALSE(fs::exists(parent / other));
}
