#include "scrap/common/free_cores.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "scrap/common/host_probe.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace scrap::codec {

namespace {

using namespace std::chrono_literals;

std::vector<int> affinity_cpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// Idle and total ticks of each "cpuN" line.
std::map<int, std::pair<uint64_t, uint64_t>> cpu_ticks(const std::string& stat) {
  std::map<int, std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(stat);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream f(line.substr(3));
    int cpu = -1;
    if (!(f >> cpu) || cpu < 0) continue;
    // user nice system idle iowait irq softirq steal (guest time is in user).
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && f >> v[n]) ++n;
    if (n < 5) continue;
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) total += v[i];
    out[cpu] = {v[3] + v[4], total};
  }
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

vexo_common::Instant probe_now(const HostProbe& probe) {
  return (probe.clock ? probe.clock : vexo_common::system_clock())->now();
}

struct FreeCoreLook {
  std::string stat;
  vexo_common::Instant at{};
  std::optional<FreeCores> last;  // the last answer, and when
  vexo_common::Instant last_at{};
};

vexo_common::Locked<FreeCoreLook>& FREE_CORE_LOOK() {
  static auto* v = new vexo_common::Locked<FreeCoreLook>();
  return *v;
}

}  // namespace

double one_minute_load() {
  std::ifstream f(host_probe().loadavg);
  double one = 0;
  if (f >> one) return one;
  return 0;
}

double free_cores_by_load(uint32_t cpus, uint32_t online, double load) {
  if (!(load > 0)) return double(cpus);
  const double share = online > cpus ? load * double(cpus) / double(online) : load;
  return std::max(0.0, double(cpus) - share);
}

std::optional<double> free_cores_between(const std::string& before, const std::string& after,
                                         const std::vector<int>& cpus) {
  const auto a = cpu_ticks(before), b = cpu_ticks(after);
  double free = 0;
  for (int c : cpus) {
    auto x = a.find(c), y = b.find(c);
    if (x == a.end() || y == b.end()) return std::nullopt;
    if (y->second.second <= x->second.second || y->second.first < x->second.first) return std::nullopt;
    const double idle = double(y->second.first - x->second.first);
    free += std::min(1.0, idle / double(y->second.second - x->second.second));
  }
  return cpus.empty() ? std::nullopt : std::optional<double>(free);
}

void note_free_cores() {
  const HostProbe probe = host_probe();
  std::string stat = read_text(probe.stat);
  auto& look = FREE_CORE_LOOK();
  std::lock_guard g(look.lock);
  look.value.stat = std::move(stat);
  look.value.at = probe_now(probe);
}

FreeCores free_cores() {
  const HostProbe probe = host_probe();
  const uint32_t cpus = usable_cores();
  std::string now_stat = read_text(probe.stat);
  const auto now = probe_now(probe);
  auto& look = FREE_CORE_LOOK();
  std::lock_guard g(look.lock);
  FreeCoreLook& l = look.value;
  std::optional<FreeCores> out;
  // A look taken on another clock (the probe's changed) is no look.
  const bool ordered = now >= l.at && now >= l.last_at;
  if (ordered && !l.stat.empty() && now - l.at >= 20ms && now - l.at <= 10s) {
    const std::vector<int> mine = affinity_cpus();
    if (auto idle = free_cores_between(l.stat, now_stat, mine)) {
      // A cgroup quota below the affinity set caps what is free.
      out = FreeCores{mine.size() > cpus ? std::min(*idle, double(cpus)) : *idle, true};
    }
  } else if (ordered && l.last && now - l.last_at < 2s) {
    return *l.last;
  }
  if (!out) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    out = FreeCores{free_cores_by_load(cpus, online > 0 ? uint32_t(online) : cpus, one_minute_load()),
                    false};
  }
  l.stat = std::move(now_stat);
  l.at = now;
  l.last = out;
  l.last_at = now;
  return *out;
}

}  // namespace scrap::codec
