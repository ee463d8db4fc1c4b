#include "server/startup/api_sync_host.h"

#include "platform/linux/session.h"
#include "server/connection/connection_registry.h"
#include "server/account/heartbeat_strategy.h"
#include "server/startup/mediator_cycles.h"

namespace server {

server_api::sync::ConnIds HostSyncSide::live_conn_ids() { return connection::ACTIVE_CONN_IDS().get(); }

vexo_common::Task<void> HostSyncSide::apply_strategy(const nlohmann::json& value) {
  co_await heartbeat_strategy::apply_strategy(value);
}

std::string HostSyncSide::active_username() { return platform::linux::get_active_username(); }

void start_api_sync() {
  // An outgoing-only host has no sessions of its own to report.
  if (is_outgoing_only()) return;
  server_api::sync::start_api_sync(std::make_shared<HostSyncSide>());
}

}  // namespace server
