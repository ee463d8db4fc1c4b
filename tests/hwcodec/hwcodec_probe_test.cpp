// The probe process's supervision and the once-per-process checks that get
// a process its hardware codec record: on stand-in executables and a manual
// clock, with no host server (the program runs in a /run of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ipc/client_requests.h"
#include "ipc/hwcodec_checks.h"
#include "log_capture.h"
#include "scrap/common/codec.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/hwcodec_probe.h"
#include "test_support.h"
#include "vexo_common/clock.h"

namespace {

namespace fs = std::filesystem;
namespace hw = scrap::hwcodec;
namespace checks = ipc::hwcodec_checks;
using namespace std::chrono_literals;
using testsupport::LogCapture;

class Options {
 public:
  explicit Options(std::string enable_hwcodec) {
    scrap::codec::HostProbe p;
    p.option = [v = std::move(enable_hwcodec)](const std::string& key) {
      return key == "enable-hwcodec" ? v : std::string();
    };
    scrap::codec::set_host_probe(p);
  }
  ~Options() { scrap::codec::set_host_probe({}); }
};

fs::path script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir.path() / name;
  testsupport::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::vector<std::chrono::nanoseconds> seconds(std::initializer_list<int> s) {
  std::vector<std::chrono::nanoseconds> v;
  for (int x : s) v.push_back(std::chrono::seconds(x));
  return v;
}

// The process-wide guard: "N" starts nothing and leaves the guard unused;
// then one probe starts, and never a second.
TEST(HwcodecProbe, StartsOncePerProcessUnlessSwitchedOff) {
  testsupport::TempDir dir;
  const fs::path log = dir.path() / "starts";
  const fs::path exe = script(dir, "probe", "echo \"$@\" >> '" + log.string() + "'");
  std::atomic<int> asked{0};
  hw::set_probe_process({[&]() -> std::optional<fs::path> {
                           asked++;
                           return exe;
                         },
                         nullptr});
  {
    Options off("N");
    hw::start_hwcodec_check();
    hw::start_hwcodec_check();
    EXPECT_EQ(asked, 0);
  }
  Options on("");
  hw::start_hwcodec_check();
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(log); }));
  hw::start_hwcodec_check();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(testsupport::read_file(log), "--check-hwcodec-config\n");
  hw::set_probe_process({});
}

TEST(HwcodecProbe, AHangingProbeIsKilledAfterThirtyPolls) {
  testsupport::TempDir dir;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  LogCapture log;
  const fs::path exe = script(dir, "hang", "exec sleep 600");
  hw::run_hwcodec_check_process({[&] { return std::optional<fs::path>(exe); }, clock});
  auto expected = std::vector<std::chrono::nanoseconds>(30, 1s);
  expected.push_back(30ms);
  EXPECT_EQ(clock->sleeps(), expected);
  // The kill has taken effect within the pause, or the supervisor waits it out.
  EXPECT_TRUE(log.contains("Check hwcodec config, exit with: signal: 9") ||
              (log.contains("Check hwcodec config, status not ready yet, let's really wait") &&
               log.contains("Check hwcodec config, wait result: signal: 9")));
}

TEST(HwcodecProbe, AnExitEndsThePollingAndIsReported) {
  testsupport::TempDir dir;
  LogCapture log;
  const fs::path exe = script(dir, "quick", "exit 3");
  hw::run_hwcodec_check_process({[&] { return std::optional<fs::path>(exe); }, nullptr});
  EXPECT_TRUE(log.contains("Check hwcodec config, exit with: exit status: 3"));
  // No executable, or one that does not start: nothing at all.
  log.clear();
  hw::run_hwcodec_check_process({[] { return std::optional<fs::path>(); }, nullptr});
  hw::run_hwcodec_check_process({[&] { return std::optional<fs::path>(dir.path() / "missing"); }, nullptr});
  EXPECT_EQ(log.count_containing("Check hwcodec config"), 0);
}

// The record this process's probe is sending is not asked of the host
// server meanwhile; once the probe has ended, it is.
TEST(HwcodecProbe, WhileThisProcessProbesTheHostServerIsNotAsked) {
  testsupport::TempDir dir;
  const fs::path go = dir.path() / "go";
  const fs::path exe = script(dir, "waits", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done");
  std::thread supervisor([&] { hw::run_hwcodec_check_process({[&] { return std::optional<fs::path>(exe); }, nullptr}); });
  ASSERT_TRUE(testsupport::wait_until([] { return hw::hwcodec_check_running(); }));
  EXPECT_TRUE(checks::fetch_hwcodec_config());
  EXPECT_FALSE(hw::hwcodec_config_is_set());
  testsupport::write_file(go, "");
  supervisor.join();
  EXPECT_FALSE(hw::hwcodec_check_running());
  EXPECT_FALSE(checks::fetch_hwcodec_config()) << "no host server runs here";
}

// Nobody serves the main channel here: five attempts a second apart, each
// logged, and nothing stored.
TEST(HwcodecProbe, AProbeWithoutListenerTriesFiveTimes) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  LogCapture log;
  ipc::report_hwcodec_config(R"({"signature":0,"ram_encode":[],"ram_decode":[]})", clock);
  EXPECT_EQ(log.count_starting("connect failed: "), 5);
  EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>(5, 1s));
  EXPECT_FALSE(log.contains("send ok"));
  EXPECT_FALSE(hw::hwcodec_config_is_set());
}

TEST(HwcodecFetch, ScheduleOfTheBackgroundFetch) {
  struct Case {
    int delay;
    int succeed_at;  // 0: never
    int calls;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {3, 0, 5, seconds({1, 3, 3, 3, 6, 9})},
      {0, 0, 5, seconds({1, 3, 3, 6, 9})},
      {3, 2, 2, seconds({1, 3, 3})},
      {0, 1, 1, seconds({1})},
  };
  for (const Case& c : cases) {
    vexo_common::ManualClock clock;
    int calls = 0;
    checks::run_fetch_schedule(c.delay, clock, [&]() -> vexo_common::Status {
      ++calls;
      if (calls == c.succeed_at) return {};
      return vexo_common::Err("hwcodec config is none");
    });
    EXPECT_EQ(calls, c.calls) << c.delay << " " << c.succeed_at;
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.delay << " " << c.succeed_at;
  }
}

// The three once-flags share this process, so one test runs them in order.
TEST(HwcodecFetch, OnceFlagsOfTheDecoderAndTheUiCheck) {
  std::atomic<int> fetches{0}, sent{0}, local{0};
  std::atomic<bool> release{false};
  checks::Seams s;
  s.clock = std::make_shared<vexo_common::ManualClock>();
  s.fetch = [&]() -> vexo_common::Status {
    fetches++;
    while (!release) std::this_thread::yield();
    return vexo_common::Err("hwcodec config is none");
  };
  s.is_installed = [] { return false; };
  s.send_check = [&] { sent++; };
  s.start_local_probe = [&] { local++; };
  checks::set_seams(s);

  // Two decoder threads: one fetch, and the second waits for it.
  std::atomic<int> done{0};
  std::thread a([&] { checks::decoder_hwcodec_config_once(); done++; });
  ASSERT_TRUE(testsupport::wait_until([&] { return fetches == 1; }));
  std::thread b([&] { checks::decoder_hwcodec_config_once(); done++; });
  std::this_thread::sleep_for(50ms);  // b has had time to pass the flag, were it not waiting
  EXPECT_EQ(done, 0);
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(fetches, 1);

  // An uninstalled UI only starts its own probe: no message to a host
  // server, no fetch.
  checks::check_hwcodec_once();
  checks::check_hwcodec_once();
  EXPECT_EQ(local, 1);
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(checks::hwcodec_config_fetch_started());
  checks::set_seams({});
}

// The stand-in driver libraries on the library path of a child process.
TEST(HwcodecDriverProbes, FakeLibrariesInAChild) {
  const fs::path child = fs::path(NORVALIS_BINARY_DIR) / "tests/hwcodec/hwcodec_probe_child";
  const fs::path drivers = NORVALIS_FAKE_DRIVERS;
  struct Case {
    std::string set;
    std::string answer;
    std::vector<std::string> lines;
    std::string err;
  };
  // libmfxhw64.so.1 comes with this machine's FFmpeg: the Intel probe
  // answers 0 in every case.
  const std::vector<Case> cases = {
      {"all", "nv=0 amf=0 intel=0", {}, ""},
      // What the loader misses is logged, not written on standard error: a
      // machine without the driver is no fault.
      {"no_cuvid", "nv=-1 amf=-1 intel=0",
       {"log: [*] Cannot load libnvcuvid.so.1\n", "log: [*] cuvid_load_functions failed", "log: [*] nvidia driver not support"},
       ""},
      {"none", "nv=-1 amf=-1 intel=0", {"log: [*] Cannot load libcuda.so.1\n", "log: [*] cuda_load_functions failed"}, ""},
  };
  for (const Case& c : cases) {
    testsupport::ProcessOptions opts;
    opts.env["LD_LIBRARY_PATH"] = (drivers / c.set).string();
    const auto r = testsupport::run_process({child.string()}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << c.set << ": " << r.out;
    for (const auto& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << c.set << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << c.set;
  }
}

}  // namespace
