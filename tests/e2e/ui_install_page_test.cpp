// The install window of the real norvalis program ("--install"), read
// through the accessibility bus: 800 x 600 without a title bar; "Accept and
// Install" comes back unlocked and says that installing is not offered
// here; "Run without install" starts the program again with "--noinstall"
// and the first one ends with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

// The processes with `arg` among their arguments whose HOME is `home`.
std::vector<pid_t> programs_with(const std::string& arg, const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testsupport::read_file(e.path() / "cmdline");
    const std::string environ = testsupport::read_file(e.path() / "environ");
    if (cmdline.find(std::string(1, '\0') + arg) == std::string::npos) continue;
    if (environ.find("HOME=" + home.string() + std::string(1, '\0')) == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class UiInstallPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto st = ui_.start_program({"--install"}, bus_.program_env());
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown("push button", "Accept and install").has_value(); }, 60s,
                                        200ms))
        << context();
  }
  void TearDown() override {
    // The program started again by the test's click is the test's to end.
    for (pid_t p : programs_with("--noinstall", ui_.home())) ::kill(p, SIGKILL);
  }

  std::optional<AccessibleNode> shown(const std::string& role, const std::string& name) const {
    for (const auto& n : bus_.tree())
      if ((role.empty() || n.role == role) && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  void click(const std::string& role, const std::string& name) {
    std::optional<AccessibleNode> n;
    testsupport::wait_until([&] { return (n = shown(role, name)) && n->sensitive; }, 30s, 100ms);
    ASSERT_TRUE(n) << name << " not shown\n" << context();
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", std::to_string(n->centre_x()),
                                        std::to_string(n->centre_y()), "click", "1"});
  }
  std::string context() const { return e2etest::describe(bus_.tree()) + ui_.logs(); }

  e2etest::AtspiBus bus_;
  e2etest::UserHost ui_{"1280x800x24"};
};

TEST_F(UiInstallPage, AcceptUnlocksAgainAndRunWithoutInstallRestartsTheProgram) {
  std::optional<AccessibleNode> frame;
  for (const auto& n : bus_.tree())
    if (n.role == "frame" && n.showing) frame = n;
  ASSERT_TRUE(frame) << context();
  EXPECT_EQ(frame->width, 800);
  EXPECT_EQ(frame->height, 600);
  EXPECT_TRUE(shown("check box", "Create start menu shortcuts"));
  EXPECT_TRUE(shown("push button", "Run without install"));

  // The empty path needs no warning; the core's answer unlocks the page.
  click("push button", "Accept and install");
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return shown("label", "Installing from this page is not offered here; run the program without install.")
            .has_value();
      },
      30s, 100ms))
      << context();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto b = shown("push button", "Accept and install");
        return b && b->sensitive;
      },
      30s, 100ms));

  click("push button", "Run without install");
  const auto ended = ui_.wait(60s);
  EXPECT_FALSE(ended.timed_out) << context();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(testsupport::wait_until([&] { return !programs_with("--noinstall", ui_.home()).empty(); }, 30s, 100ms));
}

}  // namespace
