#include "scrap/common/host_probe.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vexo_common/config.h"
#include "vexo_common/locked.h"

namespace scrap::codec {

namespace {

// Never destroyed: the encode speed tests run on detached threads, which may
// still read it while the process exits.
vexo_common::HookSlot<HostProbe>& HOST_PROBE() {
  static auto* v = new vexo_common::HookSlot<HostProbe>();
  return *v;
}

uint32_t cgroup_cpu_quota() {
  auto read_pair = [](const std::filesystem::path& p, double& quota, double& period) {
    std::ifstream f(p);
    std::string q;
    if (!(f >> q >> period) || q == "max") return false;
    quota = std::atof(q.c_str());
    return quota > 0 && period > 0;
  };
  double quota = 0, period = 0;
  std::string rel;
  {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("0::", 0) == 0) rel = line.substr(3);
    }
  }
  bool found = (!rel.empty() && read_pair(std::filesystem::path("/sys/fs/cgroup") / rel.substr(1) / "cpu.max",
                                          quota, period)) ||
               read_pair("/sys/fs/cgroup/cpu.max", quota, period);
  if (!found) {
    std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    long long qv = -1, pv = 0;
    if (q >> qv && p >> pv && qv > 0 && pv > 0) {
      quota = double(qv);
      period = double(pv);
      found = true;
    }
  }
  if (!found) return 0;
  return std::max<uint32_t>(1, uint32_t(std::ceil(quota / period)));
}

uint32_t cpu_count() {
  uint32_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = uint32_t(CPU_COUNT(&set));
  if (n == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? uint32_t(online) : 1;
  }
  uint32_t quota = cgroup_cpu_quota();
  if (quota > 0 && quota < n) n = quota;
  return std::max<uint32_t>(1, n);
}

}  // namespace

uint32_t usable_cores() { return cpu_count(); }

std::optional<uint64_t> read_meminfo(const std::filesystem::path& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  const std::string prefix = key + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream in(line.substr(prefix.size()));
    uint64_t kb = 0;
    if (in >> kb) return kb * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string host_option(const std::string& key) {
  auto probe = host_probe();
  return probe.option ? probe.option(key) : vexo_common::config::Config::get_option(key);
}

void set_host_option(const std::string& key, const std::string& value) {
  auto probe = host_probe();
  if (probe.store) probe.store(key, value);
  else vexo_common::config::Config::set_option(key, value);
}

void set_host_probe(HostProbe probe) { HOST_PROBE().set(std::move(probe)); }

HostProbe host_probe() { return HOST_PROBE().get(); }

}  // namespace scrap::codec
