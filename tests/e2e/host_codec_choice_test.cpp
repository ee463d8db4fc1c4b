// The host's default codec across its starts: the encode speeds at its
// display's size are timed at the first start and taken back at every later
// one, so that whichever start a viewer meets, it is given the same codec.
// On a large screen the timing costs no more memory than a session there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "peak_memory.h"
#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"

using namespace std::chrono_literals;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HostCodecChoice, TheSpeedsOfTheFirstStartServeEveryLaterOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
  e2etest::RealHost host("640x360x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Host-Codec-Choice-1");
  ASSERT_TRUE(st) << st.error();
  const std::string timed = "encode speed of VP9 at 640x360", stored = "encode speeds at 640x360 on ",
                    stored_end = "kept for later starts", taken_back = "kept from an earlier start";
  ASSERT_TRUE(testsupport::wait_until([&] { return count(host.logs(), stored_end) == 1; }, 120s, 100ms))
      << host.logs();
  for (std::size_t start = 2; start <= 4; ++start) {
    SCOPED_TRACE(start);
    host.stop(SIGTERM);
    st = host.restart();
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return count(host.logs(), taken_back) == start - 1; }, 120s, 100ms))
        << host.logs();
    const std::string logs = host.logs();
    EXPECT_EQ(count(logs, timed), 1u) << "timed again at a later start";
    EXPECT_EQ(count(logs, stored), start) << logs;
  }
}

// A host on a 3840x2160 screen times its encoders one after the other on a
// picture of a quarter of its pixels: through the timing at its first
// start it holds less than a 3840x2160 session's host holds steadily
// (366-444 MB in the video bench). Timed at the screen's size with the
// three encoders at once, it came to 1.3-1.5 GB. The resident size is
// read until the host says the timing is over (the spares for its first
// viewers, built after it, are not the timing's).
TEST(HostCodecChoice, ALargeScreensSpeedTestStaysWithinASessionsMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
  constexpr std::size_t kSessionMib = 350;
  e2etest::RealHost host("3840x2160x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Host-Codec-Choice-2");
  ASSERT_TRUE(st) << st.error();
  std::size_t peak = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (count(host.logs(), "kept for later starts") == 1) return true;
        peak = std::max(peak, testsupport::rss_mib(host.pid()));
        return false;
      },
      300s, 20ms))
      << host.logs();
  const std::string logs = host.logs();
  EXPECT_EQ(count(logs, "encode speeds at 3840x2160 timed on a picture of 1920x1080"), 1u) << logs;
  EXPECT_EQ(count(logs, "encode speed of AV1 at 3840x2160: key"), 1u) << "every codec was timed" << logs;
  EXPECT_LE(peak, testsupport::with_sanitizer_heap(kSessionMib));
}

// A host whose first viewer comes during its start-up speed test, then
// leaves, so that the test goes on and the spares for the next viewers are
// built: through all of it the host's peak (VmHWM, which no sample misses)
// stays within what a busy session there may hold at its peak: 200 MB at
// 1920x1080, and at 3840x2160 no more than 100 MB above a session's 350.
// Each VP9 encoder's creation and first frames wrote zeros over libvpx's
// worst-case buffers, resident until given back: some 230 MB at 1080p, where
// the speed test's, the session's and the spare's each took the host 100 MB
// above its steady memory for a moment (past 200 MB in some starts), and
// 430 MB at the creation alone at 4K (a spare took a host there to 702 MB).
TEST(HostCodecChoice, AStartASessionAndTheSparesStayWithinABusySessionsPeak) {
  if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
  const struct {
    const char* screen;
    std::size_t peak_mib;
  } rows[] = {{"1920x1080x24", 200}, {"3840x2160x24", 450}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.screen);
    constexpr const char* kPassword = "Host-Codec-Choice-3";
    e2etest::RealHost host(row.screen);
    ASSERT_TRUE(host.x_ok());
    auto st = host.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    testsupport::Xvfb local({"2000x1200x24"});
    ASSERT_TRUE(local.ok());
    testsupport::TempDir home("nv-codec-choice-viewer");
    auto viewer = std::make_unique<testsupport::Child>(
        std::vector<std::string>{host.program().string(), "--connect", host.address(), "--password", kPassword},
        e2etest::ui_process_options(home.path(), local.display()));
    ASSERT_TRUE(testsupport::wait_until([&] { return count(host.logs(), "monitor0: first frame sent") == 1; }, 120s,
                                        100ms))
        << "the viewer does not watch\n" << viewer->stderr_so_far() << host.logs();
    viewer.reset();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const std::string logs = host.logs();
          return count(logs, "kept for later starts") == 1 && count(logs, "Encoder built ahead for display 0") >= 2;
        },
        300s, 100ms))
        << host.logs();
    const std::size_t peak = testsupport::memory_mib("VmHWM", std::to_string(host.pid()));
    std::printf("%s host's peak through its start, a session and the spares: %zu MB\n", row.screen, peak);
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, testsupport::with_sanitizer_heap(row.peak_mib)) << host.logs();
  }
}

}  // namespace
