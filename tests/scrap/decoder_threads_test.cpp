// How many threads a viewer's decoder takes: the free cores of the ones the
// process may run on, from two looks at the kernel's per-core counters.
#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>

#include "scrap/common/codec.h"
#include "scrap/common/free_cores.h"
#include "test_support.h"

namespace scrap::codec {
namespace {

// cpuN user nice system idle iowait irq softirq steal
const char* kBefore =
    "cpu  400 0 100 1500 0 0 0 0 0 0\n"
    "cpu0 100 0 0 900 0 0 0 0 0 0\n"
    "cpu1 100 0 0 900 0 0 0 0 0 0\n"
    "cpu2 100 0 100 700 100 0 0 0 0 0\n"
    "intr 12345\n";

TEST(DecoderThreads, FreeCoresBetweenTwoLooks) {
  // cpu0 idle all 100 ticks, cpu1 busy all, cpu2 half idle (iowait counts as idle).
  const char* after =
      "cpu  0 0 0 0 0 0 0 0 0 0\n"
      "cpu0 100 0 0 1000 0 0 0 0 0 0\n"
      "cpu1 200 0 0 900 0 0 0 0 0 0\n"
      "cpu2 125 0 125 725 125 0 0 0 0 0\n";
  EXPECT_DOUBLE_EQ(free_cores_between(kBefore, after, {0}).value(), 1.0);
  EXPECT_DOUBLE_EQ(free_cores_between(kBefore, after, {1}).value(), 0.0);
  EXPECT_DOUBLE_EQ(free_cores_between(kBefore, after, {0, 1, 2}).value(), 1.5);
  // A core missing from a look, no time passed, a counter going back, a
  // damaged text, no cores: nothing to tell.
  EXPECT_FALSE(free_cores_between(kBefore, after, {3}));
  EXPECT_FALSE(free_cores_between(kBefore, kBefore, {0}));
  EXPECT_FALSE(free_cores_between(after, kBefore, {0}));
  EXPECT_FALSE(free_cores_between(kBefore, "cpu0 x y z\ncpu1\n", {0}));
  EXPECT_FALSE(free_cores_between(kBefore, after, {}));
}

TEST(DecoderThreads, RuleByFreeCores) {
  struct Case {
    uint32_t cpus;
    double free;
    uint32_t limit, expect;
  } cases[] = {
      {6, 5.6, 64, 6}, {6, 3.4, 64, 3}, {6, 0.2, 64, 1},  // at least one
      {2, 2.0, 64, 2}, {6, 9.0, 64, 6},                    // never more than the cores
      {16, 16, 4, 4},                                      // the caller's limit
      {4, -1, 64, 1},  {4, std::numeric_limits<double>::quiet_NaN(), 64, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoder_thread_num_for(c.cpus, c.free, c.limit), c.expect) << c.cpus << " cpus, " << c.free << " free";
}

// A VP9 decoder takes every usable core (at most kVp9Threads), whatever was
// free when the viewer started; VP8's takes the free-core count.
TEST(DecoderThreads, Vp9TakesEveryUsableCore) {
  struct Case {
    bool vp9;
    uint32_t cpus, by_free_cores, expect;
  } cases[] = {
      {true, 6, 3, 6}, {true, 2, 1, 2}, {true, 15, 4, 8}, {true, 0, 1, 1},
      {false, 6, 3, 3}, {false, 6, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vpx_decoder_threads_for(c.vp9, c.cpus, c.by_free_cores), c.expect)
        << (c.vp9 ? "VP9 " : "VP8 ") << c.cpus << " cpus";
}

TEST(DecoderThreads, ALookAheadCountsTheCoresFreeUntilTheDecoderIsMade) {
  testsupport::TempDir dir("nv-decoder-threads");
  HostProbe probe;
  probe.stat = dir.path() / "stat";
  probe.loadavg = dir.path() / "loadavg";
  auto clock = std::make_shared<vexo_common::ManualClock>();
  probe.clock = clock;
  std::ofstream(probe.loadavg) << "0.00 0.00 0.00 1/100 1\n";
  // Every core of the machine, all idle between the two looks.
  auto write_stat = [&](uint64_t idle) {
    std::ofstream f(probe.stat);
    for (int c = 0; c < 1024; ++c) f << "cpu" << c << " 10 0 10 " << idle << " 0 0 0 0 0 0\n";
  };
  set_host_probe(probe);
  write_stat(100);
  note_free_cores();
  // Past the look's shortest interval.
  clock->advance(std::chrono::milliseconds(25));
  write_stat(200);
  // Every core this process may use was free: a thread for each (a cgroup
  // quota may allow fewer).
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const uint32_t usable = static_cast<uint32_t>(CPU_COUNT(&set));
  const uint32_t all = decoder_thread_num(64);
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::min(usable, 64u));
  // Busy cores between this look and the next: one thread. The parts of a
  // decoder made right after ask again and get the same answer.
  EXPECT_EQ(decoder_thread_num(4), std::min(all, 4u));
  clock->advance(std::chrono::milliseconds(25));
  {
    std::ofstream f(probe.stat);
    for (int c = 0; c < 1024; ++c) f << "cpu" << c << " 110 0 10 200 0 0 0 0 0 0\n";
  }
  EXPECT_EQ(decoder_thread_num(64), 1u);
  // A look older than ten seconds averages over what no longer runs: the
  // idle load stands in for the busy cores since then.
  clock->advance(std::chrono::seconds(11));
  {
    std::ofstream f(probe.stat);
    for (int c = 0; c < 1024; ++c) f << "cpu" << c << " 1210 0 10 200 0 0 0 0 0 0\n";
  }
  EXPECT_EQ(decoder_thread_num(64), all);
  EXPECT_FALSE(free_cores().by_idle_time) << "the answer just given, again";
  set_host_probe(HostProbe{});
}

}  // namespace
}  // namespace scrap::codec
