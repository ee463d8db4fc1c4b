// Keeps the host server's configuration records in step with the root
// service over its "_service" channel: first takes over the root's records,
// then pushes every local change (checked every 0.3 s) for the root to
// confirm or refuse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "ipc/config_records.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/notify.h"
#include "vexo_common/result.h"

namespace vexo_common::config {
struct Config;
struct Config2;
class LogThrottle;
}  // namespace vexo_common::config

namespace server {

inline constexpr const char* CONFIG_SYNC_LOG_TARGET = "libnorvalis::trusted_devices::config";

// Sent once: after the first completed sync, or when the task gives up.
class ConfigSyncSignal {
 public:
  ConfigSyncSignal();
  void send();
  bool sent() const;
  // Registration for the receiving side: take it before testing sent().
  vexo_common::Notify& notify();

 private:
  struct State {
    std::atomic<bool> sent{false};
    vexo_common::Notify notify;
  };
  std::shared_ptr<State> state_;
};

// Timings of the sync (the host server's; tests pass shorter ones) and the
// clock its pauses are measured on.
struct ConfigSyncTiming {
  std::uint64_t try_step_ms = 300;  // pause before try i is i * this
  std::uint64_t watch_ms = 300;
  std::uint64_t io_timeout_ms = 1000;
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
};

// 30 tries in the "--server" process, else 3.
std::uint32_t config_sync_tries(bool is_server_process);

// The shared throttle of "Configuration sync rejected: " records (30 s).
vexo_common::config::LogThrottle& CONFIG_SYNC_REJECT_THROTTLE();

// Applies the root's records (blocking: takes the trusted-device storage
// lock and writes files).
vexo_common::Status apply_root_config(const vexo_common::config::Config& config,
                                      const vexo_common::config::Config2& config2);

// The configuration pair the root service sent over the main channel,
// applied as the sync applies the root's (apply_root_config).
vexo_common::Status apply_synced_config(const ipc::ConfigPair& pair);

// The sync task. Ends only after giving up on the initial sync.
vexo_common::Task<void> sync_config_from_root(std::optional<ConfigSyncSignal> signal, std::uint32_t tries,
                                              ConfigSyncTiming timing = {});

}  // namespace server
