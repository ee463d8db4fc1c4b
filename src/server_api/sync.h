// The host's heartbeat and device sync with an API server of its own: one
// loop on a thread of its own that uploads the device record when the server
// lacks the current one, sends a heartbeat every 3 s (every 15 s while no
// session is live) and applies the answer: a new upload, connections to
// close, a strategy of options, a new strategy timestamp.
//
// Connections to close reach the host connections through SYNC_BROADCASTER,
// a broadcast of 16 slots: each connection subscribes when it starts and
// looks for its own id in every list.
//
//   auto sync = server_api::sync::start_api_sync(std::make_shared<HostSyncSide>());   // once, at start-up
//   auto rx = server_api::sync::subscribe_sync_events([inbox] { inbox->send(...); });
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_api/replies.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server_api::sync {

inline constexpr const char* LOG_TARGET = "libnorvalis::server_api::sync";
using replies::ConnIds;

// ---- the broadcast -----------------------------------------------------------

inline constexpr std::size_t kSyncBroadcastCapacity = 16;

class SyncBroadcast;

// A subscriber's end: lists in the order sent, from the first one sent after
// it subscribed.
class SyncReceiver {
 public:
  // The receiver fell behind and lost this many of the oldest lists; the
  // next receive goes on with the oldest list still held.
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Empty {};
  using Item = std::variant<ConnIds, Lagged, Empty>;

  ~SyncReceiver();
  SyncReceiver(const SyncReceiver&) = delete;
  SyncReceiver& operator=(const SyncReceiver&) = delete;
  Item try_recv();

 private:
  friend class SyncBroadcast;
  SyncReceiver(SyncBroadcast& owner, std::uint64_t next) : owner_(owner), next_(next) {}
  SyncBroadcast& owner_;
  std::uint64_t next_;
};

class SyncBroadcast {
 public:
  // `wake` is called after each send (under the broadcast's lock: it only
  // posts); the receiver is dropped to unsubscribe.
  std::unique_ptr<SyncReceiver> subscribe(std::function<void()> wake);
  // Dropped when nobody subscribed.
  void send(ConnIds ids);
  std::size_t receivers() const;

 private:
  friend class SyncReceiver;
  struct State {
    std::deque<ConnIds> items;
    std::uint64_t first = 0;  // sequence number of items.front()
    std::map<const SyncReceiver*, std::function<void()>> wakes;
  };
  mutable vexo_common::Locked<State> state_;
};

SyncBroadcast& SYNC_BROADCASTER();
std::unique_ptr<SyncReceiver> subscribe_sync_events(std::function<void()> wake);

// Whether the API server has accepted this device's current record.
vexo_common::Locked<bool>& SYSINFO_ACCEPTED();
bool sysinfo_acknowledged();

// ---- the device record ---------------------------------------------------------

// Where the record's facts are read; the machine's own by default.
struct SysinfoSources {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path lsb_release = "/etc/lsb-release";
  std::filesystem::path cgroup_cpu_max = "/sys/fs/cgroup/cpu.max";
  // None: the scheduler's affinity mask, else the online processors.
  std::optional<unsigned> affinity_cpus;
  // None: the system's host name.
  std::optional<std::string> hostname;
};

// {"cpu", "memory", "os", "hostname"[, "username"]}, all texts.
nlohmann::json get_sysinfo(const SysinfoSources& sources, const std::string& username);
// The shortest decimal text of `x` rounded to two decimals, halves away
// from zero ("2.5", "3", "15.54").
std::string two_decimals(double x);

// ---- the loop ----------------------------------------------------------------------

// What the loop needs of the host server.
class SyncHost {
 public:
  virtual ~SyncHost();
  // A copy of the live connections' ids, in their order.
  virtual ConnIds live_conn_ids() = 0;
  // Applies a heartbeat answer's "strategy"; the next tick waits for it.
  virtual vexo_common::Task<void> apply_strategy(const nlohmann::json& value) = 0;
  // The active desktop session's user name, or empty.
  virtual std::string active_username() = 0;
  virtual SysinfoSources sysinfo_sources() = 0;
};

// "<api server>/api/heartbeat", or empty when there is no API server of the
// host's own (none, or the public one).
std::string heartbeat_url();

vexo_common::config::LogThrottle& HEARTBEAT_FAILURE_LOG();

inline constexpr std::chrono::milliseconds kTickPeriod{3000};
inline constexpr std::chrono::seconds kUploadRetry{120};
inline constexpr std::chrono::seconds kIdleHeartbeatPeriod{15};

// The loop's state and one tick's work; `api_sync_loop` runs a tick on every
// accepted tick of the 3 s timer.
class ApiSync {
 public:
  ApiSync(std::shared_ptr<SyncHost> host, std::shared_ptr<vexo_common::Clock> clock);
  vexo_common::Task<void> tick();

 private:
  vexo_common::Task<void> handle_answer(replies::HeartbeatAnswer answer, std::int64_t sent_modified_at);

  std::shared_ptr<SyncHost> host_;
  std::shared_ptr<vexo_common::Clock> clock_;
  bool uploaded_ = false;
  std::string uploaded_url_, uploaded_id_;
  std::optional<std::string> uploaded_username_;
  std::optional<vexo_common::Instant> last_upload_attempt_, last_heartbeat_;
};

// Never returns.
vexo_common::Task<void> api_sync_loop(std::shared_ptr<SyncHost> host, std::shared_ptr<vexo_common::Clock> clock);

// Starts the sync loop on a thread of its own, once per process (later calls
// start nothing and return an empty loop). The caller owns it: dropping it
// stops the loop and joins the thread.
vexo_common::LoopThread start_api_sync(std::shared_ptr<SyncHost> host,
                                       std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());

}  // namespace server_api::sync
