// The host server's side of the sync loop with the API server: the live
// connections' ids, the strategy step, the active session's user.
#pragma once

#include <memory>

#include "server_api/sync.h"

namespace server {

class HostSyncSide final : public server_api::sync::SyncHost {
 public:
  server_api::sync::ConnIds live_conn_ids() override;
  vexo_common::Task<void> apply_strategy(const nlohmann::json& value) override;
  std::string active_username() override;
  server_api::sync::SysinfoSources sysinfo_sources() override { return {}; }
};

// Starts the sync loop unless the build is outgoing-only; the caller owns it.
vexo_common::LoopThread start_api_sync();

}  // namespace server
