#include "server_api/sync.h"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/api_request.h"
#include "common/server_address.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/version.h"

namespace server_api::sync {

namespace cfg = vexo_common::config;
using vexo_common::Task;

// ---- the broadcast -----------------------------------------------------------

SyncReceiver::~SyncReceiver() {
  std::lock_guard lk(owner_.state_.lock);
  owner_.state_.value.wakes.erase(this);
}

SyncReceiver::Item SyncReceiver::try_recv() {
  std::lock_guard lk(owner_.state_.lock);
  auto& s = owner_.state_.value;
  if (next_ < s.first) {
    const std::uint64_t missed = s.first - next_;
    next_ = s.first;
    return Lagged{missed};
  }
  const std::uint64_t end = s.first + s.items.size();
  if (next_ >= end) return Empty{};
  return s.items[static_cast<std::size_t>(next_++ - s.first)];
}

std::unique_ptr<SyncReceiver> SyncBroadcast::subscribe(std::function<void()> wake) {
  std::lock_guard lk(state_.lock);
  auto& s = state_.value;
  std::unique_ptr<SyncReceiver> rx(new SyncReceiver(*this, s.first + s.items.size()));
  s.wakes.emplace(rx.get(), std::move(wake));
  return rx;
}

void SyncBroadcast::send(ConnIds ids) {
  std::lock_guard lk(state_.lock);
  auto& s = state_.value;
  if (s.wakes.empty()) return;
  s.items.push_back(std::move(ids));
  if (s.items.size() > kSyncBroadcastCapacity) {
    s.items.pop_front();
    ++s.first;
  }
  for (auto& [rx, wake] : s.wakes)
    if (wake) wake();
}

std::size_t SyncBroadcast::receivers() const {
  std::lock_guard lk(state_.lock);
  return state_.value.wakes.size();
}

SyncBroadcast& SYNC_BROADCASTER() {
  static SyncBroadcast b;
  return b;
}

std::unique_ptr<SyncReceiver> subscribe_sync_events(std::function<void()> wake) {
  return SYNC_BROADCASTER().subscribe(std::move(wake));
}

vexo_common::Locked<bool>& SYSINFO_ACCEPTED() {
  static vexo_common::Locked<bool> v(false);
  return v;
}

bool sysinfo_acknowledged() { return SYSINFO_ACCEPTED().get(); }

// ---- the device record ---------------------------------------------------------

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  // The files read here are small; a runaway one is cut.
  while (out.size() < 100000 && std::getline(in, line)) out.push_back(line);
  return out;
}

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// "KEY=value" of an os-release style file, without surrounding quotes.
std::optional<std::string> release_value(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& l : lines) {
    if (l.rfind(key + "=", 0) != 0) continue;
    std::string v = l.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// "name : value" of /proc/cpuinfo, split into processors.
std::vector<std::map<std::string, std::string>> cpu_entries(const std::vector<std::string>& lines) {
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  for (const auto& l : lines) {
    const auto colon = l.find(':');
    if (colon == std::string::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur[trimmed(l.substr(0, colon))] = trimmed(l.substr(colon + 1));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

unsigned available_cpus(const SysinfoSources& src) {
  // The control group's quota: "max PERIOD" or "QUOTA PERIOD".
  std::ifstream cg(src.cgroup_cpu_max);
  std::string quota;
  std::uint64_t period = 0;
  if (cg >> quota >> period && quota != "max" && period > 0) {
    std::uint64_t q = 0;
    if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ec == std::errc() && q > 0)
      return static_cast<unsigned>(std::max<std::uint64_t>(1, (q + period - 1) / period));
  }
  if (src.affinity_cpus) return std::max(1u, *src.affinity_cpus);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::string host_name(const SysinfoSources& src) {
  std::string name;
  if (src.hostname) {
    name = *src.hostname;
  } else {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    name = buf;
  }
  try {
    (void)nlohmann::json(name).dump();
  } catch (const nlohmann::json::exception&) {
    return "localhost";  // not UTF-8
  }
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

std::string two_decimals(double x) {
  const double r = std::round(x * 100.0) / 100.0;
  return fmt::format("{}", r);
}

nlohmann::json get_sysinfo(const SysinfoSources& src, const std::string& username) {
  const auto cpus = cpu_entries(lines_of(src.cpuinfo));
  std::string brand;
  double mhz = 0;
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& e : cpus) {
    auto get = [&](const char* k) {
      auto it = e.find(k);
      return it == e.end() ? std::string() : it->second;
    };
    if (get("physical id").empty() && get("core id").empty()) continue;
    cores.emplace(get("physical id"), get("core id"));
  }
  if (!cpus.empty()) {
    const auto& first = cpus.front();
    if (auto it = first.find("model name"); it != first.end()) brand = it->second;
    if (auto it = first.find("cpu MHz"); it != first.end()) {
      try {
        mhz = std::stod(it->second);
      } catch (...) {
        mhz = 0;
      }
    }
  }
  std::size_t physical = cores.size();
  if (physical == 0) {
    for (const auto& e : cpus) physical += e.count("processor");
    if (physical == 0) physical = 1;
  }
  const bool has_ghz = std::round(mhz / 1000.0 * 100.0) > 0;
  const std::string prefix = has_ghz ? fmt::format("{}, {}GHz, ", brand, two_decimals(mhz / 1000.0)) : "";

  double mem_bytes = 0;
  for (const auto& l : lines_of(src.meminfo)) {
    if (l.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream in(l.substr(9));
    double kb = 0;
    if (in >> kb) mem_bytes = kb * 1024.0;
    break;
  }
  const auto os = lines_of(src.os_release);
  const auto lsb = lines_of(src.lsb_release);
  const std::string id = release_value(os, "ID").value_or("linux");
  const std::string version = release_value(os, "VERSION_ID").value_or(release_value(lsb, "DISTRIB_RELEASE").value_or(""));
  const std::string name = release_value(os, "NAME").value_or(release_value(lsb, "DISTRIB_ID").value_or(""));

  nlohmann::json out = nlohmann::json::object();
  out["cpu"] = fmt::format("{}{}/{} cores", prefix, available_cpus(src), physical);
  out["memory"] = two_decimals(mem_bytes / (1024.0 * 1024.0 * 1024.0)) + "GB";
  out["os"] = fmt::format("{} / Linux {} {}", id, version, name);
  out["hostname"] = host_name(src);
  if (!username.empty()) out["username"] = username;
  return out;
}

// ---- the loop ----------------------------------------------------------------------

SyncHost::~SyncHost() = default;

std::string heartbeat_url() {
  const std::string api =
      common::get_api_server(cfg::Config::get_option("api-server"), cfg::Config::get_option("custom-rendezvous-server"));
  if (api.empty() || common::is_public_server_url(api)) return {};
  return api + "/api/heartbeat";
}

cfg::LogThrottle& HEARTBEAT_FAILURE_LOG() {
  static cfg::LogThrottle t(std::chrono::seconds(600));
  return t;
}

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::int64_t stored_strategy_timestamp() {
  std::string t = cfg::LocalConfig::get_option("strategy_timestamp");
  std::string_view v(t);
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return 0;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

bool within(const vexo_common::Clock& clock, const std::optional<vexo_common::Instant>& since,
            std::chrono::nanoseconds d) {
  if (!since) return false;
  const auto now = clock.now();
  return now < *since || now - *since < d;
}

}  // namespace

ApiSync::ApiSync(std::shared_ptr<SyncHost> host, std::shared_ptr<vexo_common::Clock> clock)
    : host_(std::move(host)), clock_(std::move(clock)) {}

Task<void> ApiSync::tick() {
  const std::string url = heartbeat_url();
  const std::string id = cfg::Config::get_id();
  if (url.empty()) {
    SYSINFO_ACCEPTED().set(false);
    co_return;
  }
  if (cfg::Config::get_option("stop-service") == "Y") co_return;
  const ConnIds conns = host_->live_conn_ids();
  if (uploaded_ && (url != uploaded_url_ || id != uploaded_id_)) {
    uploaded_ = false;
    SYSINFO_ACCEPTED().set(false);
  }
  nlohmann::json record = get_sysinfo(host_->sysinfo_sources(), host_->active_username());
  const std::string username = record.contains("username") ? record["username"].get<std::string>() : std::string();
  const std::string uuid = vexo_common::password_security::base64_encode(vexo_common::password_security::get_machine_uid());
  const bool upload = !(uploaded_ && uploaded_username_ == username) &&
                      !within(*clock_, last_upload_attempt_, kUploadRetry);
  if (upload) {
    record["version"] = vexo_common::VERSION;
    record["id"] = id;
    record["uuid"] = uuid;
    auto preset = [&](const char* key, const std::string& value) {
      if (!value.empty()) record[key] = value;
    };
    for (const char* k : {"preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
                          "preset-address-book-note"})
      preset(k, cfg::Config::get_option(k));
    for (const char* k : {"preset-user-name", "preset-strategy-name", "preset-device-group-name"})
      preset(k, cfg::get_buildin_option(k));
    preset("username", cfg::Config::get_option("preset-device-username"));
    preset("hostname", cfg::Config::get_option("preset-device-name"));
    preset("preset-note", cfg::Config::get_option("preset-note"));
    auto answer = co_await common::post_request(replace_all(url, "heartbeat", "sysinfo"), record.dump(), "");
    if (answer && *answer == "SYSINFO_UPDATED") {
      uploaded_ = true;
      uploaded_url_ = url;
      uploaded_id_ = id;
      uploaded_username_ = username;
      last_upload_attempt_.reset();
      NV_INFO(LOG_TARGET, "sysinfo updated");
      SYSINFO_ACCEPTED().set(true);
    } else if (answer && *answer == "ID_NOT_FOUND") {
      last_upload_attempt_.reset();
    } else {
      last_upload_attempt_ = clock_->now();
    }
  }
  if (conns.empty() && within(*clock_, last_heartbeat_, kIdleHeartbeatPeriod)) co_return;
  last_heartbeat_ = clock_->now();
  const std::int64_t modified_at = stored_strategy_timestamp();
  nlohmann::json beat = {{"id", id}, {"uuid", uuid}, {"ver", vexo_common::version_to_number(vexo_common::VERSION)},
                         {"modified_at", modified_at}};
  if (!conns.empty()) beat["conns"] = conns;
  auto answer = co_await common::post_request(url, beat.dump(), "");
  if (!answer) {
    const auto [emit, n] = HEARTBEAT_FAILURE_LOG().tick();
    if (emit) NV_WARN(LOG_TARGET, "{}", cfg::with_repeat_count("Heartbeat failed: " + answer.err().text, n));
    co_return;
  }
  auto parsed = replies::read_heartbeat_answer(*answer);
  if (!parsed) co_return;
  co_await handle_answer(std::move(*parsed), modified_at);
}

Task<void> ApiSync::handle_answer(replies::HeartbeatAnswer answer, std::int64_t sent_modified_at) {
  if (answer.sysinfo) {
    uploaded_ = false;
    cfg::Status::set("sysinfo_hash", "");
    NV_INFO(LOG_TARGET, "sysinfo required to forcely update");
  }
  if (answer.disconnect) SYNC_BROADCASTER().send(std::move(*answer.disconnect));
  if (answer.strategy) co_await host_->apply_strategy(*answer.strategy);
  if (answer.modified_at && *answer.modified_at != sent_modified_at)
    cfg::LocalConfig::set_option("strategy_timestamp", std::to_string(*answer.modified_at));
}

Task<void> api_sync_loop(std::shared_ptr<SyncHost> host, std::shared_ptr<vexo_common::Clock> clock) {
  ApiSync sync(host, clock);
  auto interval = vexo_common::Interval::delayed(clock->now(), kTickPeriod);
  while (true) {
    co_await vexo_common::sleep_until(clock, interval.next());
    interval.tick(clock->now());
    co_await sync.tick();
  }
}

vexo_common::LoopThread start_api_sync(std::shared_ptr<SyncHost> host, std::shared_ptr<vexo_common::Clock> clock) {
  static std::once_flag once;
  vexo_common::LoopThread loop;
  std::call_once(once, [&] {
    (void)SYNC_BROADCASTER();
    loop = vexo_common::LoopThread("api-sync", [host = std::move(host), clock = std::move(clock)] {
      return api_sync_loop(host, clock);
    });
  });
  return loop;
}

}  // namespace server_api::sync
