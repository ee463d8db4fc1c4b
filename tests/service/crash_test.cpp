// The crash handler in a child process of this test: a fault inside a frame
// named like a graphics-driver or codec call changes the stored options for
// the next start, and the process ends with 128 + the signal.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/linux/crash.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace cfg = vexo_common::config;
namespace pl = platform::linux;

// Named as the functions the handler looks for; exported (the test program
// is linked with its symbols visible) so the stack walk can name them.
// Under the sanitizers a null read is reported and ends the process before
// any signal: the fault is raised from inside the frame instead.
#if defined(__SANITIZE_ADDRESS__)
#define NV_FAULT(p) (::raise(SIGSEGV), *(p))
#else
#define NV_FAULT(p) (*(p))
#endif
extern "C" __attribute__((noinline, visibility("default"))) int glGetString(volatile int* p) { return NV_FAULT(p) + 1; }
extern "C" __attribute__((noinline, visibility("default"))) int amf_encode_frame(volatile int* p) {
  return NV_FAULT(p) + 2;
}

namespace {

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override { cfg::reset_for_tests(); }
  void TearDown() override { cfg::reset_for_tests(); }

  // Runs `crash` in a child with the handler installed; its wait status.
  int crash_in_child(int (*crash)(volatile int*), std::function<void()> exit_hook = {}, unsigned deadline = 5,
                     std::function<void()> release_hook = {}, std::function<void()> in_child = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      pl::install_crash_handler(std::move(release_hook), std::move(exit_hook), deadline);
      if (in_child) in_child();
      volatile int* null = nullptr;
      ::_exit(crash(null) == 0 ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    cfg::reset_for_tests();  // the child wrote the option file: read it afresh
    return status;
  }

  testsupport::TempDir home_{"nv-crash"};
  testsupport::ScopedEnv env_home_{"HOME", home_.path().string()};
  testsupport::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  testsupport::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  testsupport::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(CrashHandler, GraphicsDriverFrameTurnsOnSoftwareRendering) {
  const int status = crash_in_child(glGetString);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
  EXPECT_EQ(cfg::Config::get_option("allow-always-software-render"), "Y");
  EXPECT_EQ(cfg::Config::get_option("enable-hwcodec"), "");
}

TEST_F(CrashHandler, CodecFrameTurnsOffHardwareCodecs) {
  bool hook_ran = false;
  const int status = crash_in_child(amf_encode_frame, [&] { hook_ran = true; ::_exit(77); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 77) << "the exit hook runs last";
  EXPECT_EQ(cfg::Config::get_option("enable-hwcodec"), "N");
  EXPECT_EQ(cfg::Config::get_option("allow-always-software-render"), "");
}

// A handler that waits forever (on a lock the crashing thread held, say)
// still ends the process, with the crash's status.
TEST_F(CrashHandler, AHangingHandlerIsCutShort) {
  const int status = crash_in_child(amf_encode_frame, [] { for (;;) ::pause(); }, 1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
}

// The keys a peer holds are let go before the stack walk and the log, which
// may hang on a lock the interrupted thread holds: here the log never returns.
TEST_F(CrashHandler, HeldKeysAreLetGoBeforeAHangingLog) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int status = crash_in_child(
      amf_encode_frame, [] {}, 1, [w = fds[1]] { (void)!::write(w, "r", 1); },
      [] {
        vexo_common::log::set_capture_hook([](vexo_common::log::Level, std::string_view, std::string_view) {
          for (;;) ::pause();
        });
      });
  ::close(fds[1]);
  char got = 0;
  EXPECT_EQ(::read(fds[0], &got, 1), 1) << "the release never ran";
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
}

// Every end of a process with the end reporter installed leaves a line in
// its log saying why, and ends as it would have without it.
TEST_F(CrashHandler, EveryEndLeavesALineInTheLogSayingWhy) {
  // Runs `end` on a thread named `thread`.
  auto on_thread = [](const char* thread, void (*end)()) {
    std::thread t([thread, end] {
      pthread_setname_np(pthread_self(), thread);
      end();
    });
    t.join();
  };
  struct Case {
    const char* name;
    std::function<void()> end;
    std::vector<std::string> lines;
    bool signalled;
    int code;  // the exit status, or the signal
  };
  const Case cases[] = {
      {"exit on a thread", [&] { on_thread("nv-exiter", [] { std::exit(3); }); },
       {"ERROR [src/platform/linux/crash.cpp:", "] The test role ends with status 3: exit on thread \"nv-exiter\", called from:"},
       false, 3},
      {"exception nothing caught", [&] { on_thread("nv-thrower", [] { throw std::runtime_error("out of luck"); }); },
       {"The test role ends: std::terminate on thread \"nv-thrower\" (out of luck)",
        "The test role ends: signal 6 (SIGABRT) on thread \"nv-thrower\""},
       true, SIGABRT},
      {"hang-up", [] { ::kill(::getpid(), SIGHUP); }, {"The test role ends: signal 1 (SIGHUP) on thread"}, true, SIGHUP},
      {"quick_exit", [] { std::quick_exit(5); }, {"The test role ends: quick_exit on thread"}, false, 5},
      {"the end of main", [] { std::exit(0); }, {"INFO [", "The test role ends with status 0: exit on thread"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() / ".local");
    const pid_t pid = ::fork();
    if (pid == 0) {
      (void)vexo_common::init_log(false, "ends");
      pl::install_end_reporter("The test role");
      c.end();
      ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    std::string log;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path() / ".local/share/logs"))
      if (e.is_regular_file()) log += testsupport::read_file(e.path());
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(CrashVerdict, FrameNames) {
  struct Case {
    std::vector<std::string> frames;
    bool software, hwcodec;
    std::string tip;
  } cases[] = {
      {{"main", "glGetString"}, true, false, "Always use software rendering will be set."},
      {{"NVIDIA_encode"}, true, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"x", "libMFX_Init"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"nouveau_pushbuf_kick"}, true, false, "Always use software rendering will be set."},
      {{"main", "start"}, false, false, ""},
  };
  for (const auto& c : cases) {
    const auto v = pl::judge_crash_frames(c.frames);
    EXPECT_EQ(v.software_render, c.software) << c.frames.back();
    EXPECT_EQ(v.disable_hwcodec, c.hwcodec) << c.frames.back();
    EXPECT_EQ(v.tip, c.tip) << c.frames.back();
  }
  EXPECT_EQ(pl::crash_message(11, "Tip."), "Got signal 11 and exit.Tip.");
}

}  // namespace
