// The steps of the core entry that are plain functions, and the process
// helpers against real processes: this test binary starts copies of itself
// with a role switch, which makes them processes of "this program".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/process.h"
#include "core_main.h"
#include "test_support.h"

using core_main::build_launch_link;
using core_main::get_arg_value;
using core_main::log_name;
using core_main::prescan;
using testsupport::Child;
using testsupport::wait_until;

namespace {

// Arguments that make this binary a stand-in process that just waits.
bool is_helper_role(const char* arg) {
  for (const char* role : {"--tray", "--server", "--whiteboard", "ui-link"}) {
    if (std::strcmp(arg, role) == 0) return true;
  }
  return false;
}

std::string self_exe() { return common::current_exe()->string(); }

TEST(PreScan, DropsIgnoredSwitchesAndNotesLaunchAndNoServer) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> args;
    bool client_launch, no_server;
  } cases[] = {
      {{"/p"}, {}, false, false},
      {{"/p", "--no-server"}, {}, false, true},
      {{"/p", "--elevate", "--server"}, {"--server"}, false, false},
      {{"/p", "--server", "--run-as-system", "--quick_support", "x"}, {"--server", "x"}, false, false},
      {{"/p", "--password", "pw", "--connect", "12"}, {"--password", "pw", "--connect", "12"}, true, false},
      {{"/p", "--terminal-admin"}, {"--terminal-admin"}, true, false},
  };
  for (const auto& c : cases) {
    auto s = prescan(c.argv);
    EXPECT_EQ(s.args, c.args) << c.argv.size();
    EXPECT_EQ(s.client_launch, c.client_launch);
    EXPECT_EQ(s.no_server, c.no_server);
  }
}

TEST(LaunchLink, BuildsTheSchemeLinkFromTheSwitches) {
  using V = std::vector<std::string>;
  struct Case {
    V argv;
    std::optional<std::string> link;
  } cases[] = {
      {{"/p", "--connect", "123456789", "--password", "s e&c", "--relay"},
       "norvalis://connect/123456789?password=s%20e%26c&relay=true"},
      // A peer on another server: its key joins the query, encoded like the
      // password, so neither runs into the other.
      {{"/p", "--connect", "123456789@10.0.0.1:21116?key=a+b/c=", "--password", "p+w?x%"},
       "norvalis://connect/123456789@10.0.0.1:21116?key=a%2Bb%2Fc%3D&password=p%2Bw%3Fx%25"},
      {{"/p", "--relay", "--connect", "123456789"}, "norvalis://connect/123456789?relay=true"},
      {{"/p", "--file-transfer", "12", "--switch_uuid", "u", "--request-approval"},
       "norvalis://file-transfer/12?switch_uuid=u&request-approval=true"},
      {{"/p", "--connect", "123456789.norvalis"}, "norvalis://connect/123456789"},
      {{"/p", "--connect", "1", "--view-camera", "2"}, "norvalis://view-camera/2"},
      {{"/p", "--connect", "5", "--password"}, "norvalis://connect/5"},
      {{"/p", "--connect"}, std::nullopt},
      {{"/p", "--connect", "5", "--connect"}, std::nullopt},
      {{"/p", "--relay"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_launch_link(c.argv), c.link) << c.argv[1];
}

TEST(LogName, ComesFromTheRoleSwitch) {
  using V = std::vector<std::string>;
  EXPECT_EQ(log_name(V{"--server"}), "server");
  EXPECT_EQ(log_name(V{"--check-hwcodec-config"}), "check-hwcodec-config");
  EXPECT_EQ(log_name(V{}), "");
  EXPECT_EQ(log_name(V{"-gtk-sudo", "a"}), "");
  EXPECT_EQ(log_name(V{"norvalis://connect/1"}), "");
  EXPECT_EQ(log_name(V{"--x--y"}), "xy");
  // A name that would lead out of the log folder is none.
  EXPECT_EQ(log_name(V{"--x/../../elsewhere"}), "");
  EXPECT_EQ(log_name(V{"--.."}), "");
  EXPECT_EQ(log_name(V{"--."}), "");
  EXPECT_EQ(log_name(V{"--cm", "--portable-service-shmem-name=abc"}), "portable-service");
  // Too short to be the shared-memory switch with a value.
  EXPECT_EQ(log_name(V{"--cm", "--portable-service-shmem-name"}), "cm");
}

TEST(ArgValue, TakesTheElementAfterTheFirstOccurrence) {
  std::vector<std::string> args = {"--deploy", "--token", "--id", "--id", "x"};
  EXPECT_EQ(get_arg_value(args, "--token", args.size() - 1), "--id");
  EXPECT_EQ(get_arg_value(args, "--id", args.size() - 1), "--id");
  EXPECT_EQ(get_arg_value(args, "--note", args.size() - 1), std::nullopt);
  std::vector<std::string> last = {"--deploy", "--token"};
  EXPECT_EQ(get_arg_value(last, "--token", last.size() - 1), std::nullopt);
}

TEST(DeviceId, AcceptsALetterThenFiveToFifteenWordCharacters) {
  for (const char* ok : {"abcdef", "A1_-zz", "a123456789012345"}) EXPECT_TRUE(core_main::is_valid_id(ok)) << ok;
  for (const char* bad : {"", "abcde", "1abcdef", "_abcdef", "a1234567890123456", "abc def", "abcdé1", "abc.def"}) {
    EXPECT_FALSE(core_main::is_valid_id(bad)) << bad;
  }
}

TEST(AssignBody, SendsOnlyGivenOptionsAndAddressBookDetailsWithABook) {
  using V = std::vector<std::string>;
  auto body = [](const V& args) { return nlohmann::json::parse(core_main::assign_body(args, "123", "dWlk")); };

  auto b = body({"--assign", "--token", "t", "--address_book_tag", "tag", "--note", "n"});
  EXPECT_EQ(b, nlohmann::json({{"id", "123"}, {"note", "n"}, {"uuid", "dWlk"}}));

  b = body({"--assign", "--token", "t", "--address_book_name", "", "--address_book_tag", "tag"});
  EXPECT_EQ(b, nlohmann::json({{"id", "123"}, {"uuid", "dWlk"}, {"address_book_name", ""}, {"address_book_tag", "tag"}}));
  b = body({"--assign", "--token", "t", "--address_book_alias", "al", "--address_book_name", "ab",
            "--address_book_password", "pw", "--address_book_note", "an", "--device_name", "d"});
  EXPECT_EQ(b, nlohmann::json({{"id", "123"},
                               {"uuid", "dWlk"},
                               {"address_book_name", "ab"},
                               {"address_book_alias", "al"},
                               {"address_book_password", "pw"},
                               {"address_book_note", "an"},
                               {"device_name", "d"}}));
  // Compact, keys in sorted order.
  EXPECT_EQ(core_main::assign_body({"--assign", "--user_name", "u"}, "1", "x"),
            R"({"id":"1","user_name":"u","uuid":"x"})");
}

TEST(AssignAnswer, ASuccessStatusWithoutAnErrorTextIsDone) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool done;
  } cases[] = {
      {200, "", true},
      {204, "", true},
      {200, "assigned", true},
      {200, R"({"result":"ok"})", true},
      {200, R"({"error":""})", true},
      {200, R"({"error":"no such user"})", false},
      {200, "[1,2]", true},
      {199, "", false},
      {302, "", false},
      {401, "", false},
      {403, "Invalid token", false},
      {500, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core_main::assign_accepted(c.status, c.body), c.done) << c.status << " " << c.body;
}

TEST(Utf8, ArgumentsAreTakenAsLossyText) {
  auto args = common::split_cmdline(std::string("/p\0--server\0a\xff\0", 14));
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "--server");
  EXPECT_EQ(args[2], "a\xEF\xBF\xBD");
  EXPECT_EQ(common::to_lower_utf8("NorValis ÄÖ"), "norvalis äö");
  // An empty view without storage (what trimming blank text gives).
  EXPECT_EQ(common::to_lower_utf8(std::string_view{}), "");
  EXPECT_EQ(common::get_uri_prefix(), "norvalis://");
}

// The helpers see only other processes of the same executable, by role
// switch and user, and never the calling process.
TEST(Processes, FindsAndEndsOnlyThisProgramsRoleProcesses) {
  const std::string self = self_exe();
  EXPECT_FALSE(common::check_process("--tray", false));

  Child tray({self, "--tray"});
  Child server({self, "--server"});
  Child other({"/bin/sleep", "30"});
  ASSERT_TRUE(wait_until([] { return common::check_process("--tray", true); }));
  EXPECT_TRUE(common::check_process("--server", false));
  EXPECT_FALSE(common::check_process("--cm", false));
  // No process of this program runs without a switch yet.
  EXPECT_FALSE(common::check_process("", false));
  {
    Child ui({self, "ui-link"});
    EXPECT_TRUE(wait_until([] { return common::check_process("", false); }));
  }

  EXPECT_EQ(common::end_own_role_processes("--tray"), 1);
  auto ended = tray.wait(std::chrono::seconds(10));
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(common::check_process("--tray", false));
}

TEST(Processes, AnotherUsersProcessIsNotEndedEvenByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  constexpr uid_t kNobody = 65534;
  // The other user runs this very binary, so it must reach it. Where the build
  // tree is out of its reach (a checkout under a 0700 folder), a copy of this
  // binary that it can reach runs this test in its place.
  testsupport::ProgramForUser program(self_exe(), kNobody);
  ASSERT_TRUE(program.ok()) << program.error();
  if (program.copied()) {
    testsupport::ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = testsupport::run_process(
        {program.path().string(), "--gtest_filter=Processes.AnotherUsersProcessIsNotEndedEvenByRoot"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  const std::string self = self_exe();
  // Runs this binary as "--whiteboard" under the user nobody.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    execl(self.c_str(), self.c_str(), "--whiteboard", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(wait_until([] { return common::check_process("--whiteboard", false); }));
  EXPECT_FALSE(common::check_process("--whiteboard", true));
  EXPECT_EQ(common::end_own_role_processes("--whiteboard"), 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still running
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A process counts as this program's when its executable (compared without
// case) is this program's, it is not the caller, the user fits and its first
// argument is the role switch (or, for the empty switch, none or no "--"
// switch). An executable that cannot be read never counts, not even when the
// caller's own cannot be read either.
TEST(Processes, MatchByExecutableCallerUserAndSwitch) {
  using platform::linux::ProcessInfo;
  const std::string key = "/opt/nv/norvalis";
  const pid_t own_pid = 1;
  const std::optional<uid_t> own_uid = 1000;
  auto proc = [](pid_t pid, std::string exe, std::vector<std::string> cmd, std::optional<uid_t> uid) {
    return ProcessInfo{pid, std::move(exe), std::move(cmd), uid};
  };
  struct Case {
    ProcessInfo p;
    std::string own_key;
    std::string arg;
    bool same_user;
    bool want;
  };
  const std::vector<Case> cases = {
      {proc(2, "/opt/NV/NorValis", {"nv", "--tray"}, 1000), key, "--tray", true, true},
      {proc(2, "/opt/nv/norvalis", {"nv", "--tray"}, 1001), key, "--tray", true, false},
      {proc(2, "/opt/nv/norvalis", {"nv", "--tray"}, 1001), key, "--tray", false, true},
      {proc(2, "/opt/nv/norvalis", {"nv", "--tray"}, std::nullopt), key, "--tray", true, false},
      {proc(1, "/opt/nv/norvalis", {"nv", "--tray"}, 1000), key, "--tray", false, false},
      {proc(2, "/usr/bin/sleep", {"sleep", "--tray"}, 1000), key, "--tray", false, false},
      {proc(2, "/opt/nv/norvalis", {"nv"}, 1000), key, "", false, true},
      {proc(2, "/opt/nv/norvalis", {"nv", "norvalis://abc"}, 1000), key, "", false, true},
      {proc(2, "/opt/nv/norvalis", {"nv", "-"}, 1000), key, "", false, true},
      {proc(2, "/opt/nv/norvalis", {"nv", "--server"}, 1000), key, "", false, false},
      {proc(2, "/opt/nv/norvalis", {"nv"}, 1000), key, "--server", false, false},
      {proc(2, "", {}, 1000), key, "", false, false},
      {proc(2, "", {}, 1000), "", "", false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(platform::linux::process_matches(c.p, c.own_key, own_pid, own_uid, c.arg, c.same_user), c.want)
        << "case " << i;
  }
}

TEST(Processes, UsernameAndInstallation) {
  EXPECT_EQ(common::current_username() == "root", geteuid() == 0);
  // The test binary lives in the build tree, not under /usr.
  EXPECT_FALSE(common::is_installed());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && is_helper_role(argv[1])) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
