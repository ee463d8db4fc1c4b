// What the viewer benches read from the programs they run: the stamps of
// the core's log lines, the logs under a home, a host server settled after
// its start, and the pinning of the bench to some CPUs.
#pragma once

#include <sched.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "real_host.h"
#include "test_support.h"

namespace benchlogs {

// Steady-clock microseconds of a log line's wall-clock stamp
// ("[2026-12-27 14:40:58.393168 +00:00] ..."), or -1.
inline std::int64_t log_line_steady_us(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d +00:00]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::int64_t wall_us = static_cast<std::int64_t>(timegm(&tm)) * 1000000 + micros;
  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::int64_t offset = (static_cast<std::int64_t>(real.tv_sec) - mono.tv_sec) * 1000000 +
                              (static_cast<std::int64_t>(real.tv_nsec) - mono.tv_nsec) / 1000;
  return wall_us - offset;
}

// When a log first had a line holding `what`; -1 when it did not.
inline std::int64_t first_line_us(const std::string& log, std::string_view what) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) return log_line_steady_us(line);
  return -1;
}

// Everything the programs run with `home` logged.
inline std::string read_logs(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home / ".local/share/logs", ec))
    if (e.is_regular_file()) all += testsupport::read_file(e.path());
  return all;
}

// A host server is up long before its viewers: its encode speed test (a
// second or two of every codec, made when it starts) and the spare
// encoders it builds after it (one of VP9, one of VP8) are done by then,
// and do not share the cores with the first picture.
inline bool wait_host_settled(const e2etest::RealHost& host) {
  using namespace std::chrono_literals;
  return testsupport::wait_until(
      [&] {
        const std::string logs = host.logs();
        auto at = logs.find("encode speed of AV1 at");
        if (at == std::string::npos) at = logs.find("kept from an earlier start");
        for (int spares = 0; spares < 2 && at != std::string::npos; ++spares)
          at = logs.find("Encoder built ahead for display 0", at + 1);
        return at != std::string::npos;
      },
      60s, 100ms);
}

// Pins this process (and so all it starts) to the CPUs of `list`, as
// `taskset -c` takes them ("2-7", "0,1").
inline bool pin_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int a = std::atoi(part.c_str()), b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// What a viewer bench needs of its process before it starts anything:
// root (the host's settings commands act only in an installed copy run by
// root) and, with a CPU list, being pinned to it. False after saying why.
inline bool ready_to_run(const std::string& cpus) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: the host's settings commands need an installed copy\n");
    return false;
  }
  if (!cpus.empty() && !pin_cpus(cpus)) {
    std::fprintf(stderr, "cannot pin to CPUs %s\n", cpus.c_str());
    return false;
  }
  return true;
}

inline std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace benchlogs
