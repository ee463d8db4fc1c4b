#include "server/startup/api_sync_host.h"

#include "platform/linux/session.h"
#include "server/connection/connection_registry.h"
#include "server/account/heartbeat_strategy.h"
#include "server/startup/mediator_cycles.h"
#include "server/startup/service_supervisor.h"
#include "trusted_devices/management.h"

namespace server {

namespace {
// The host server's own: the options store's neighbours and the root
// service's link, which the start-up owns.
heartbeat_strategy::StrategyHooks host_strategy_hooks() {
  heartbeat_strategy::StrategyHooks h;
  h.allow_drm_capture = [] { return platform::linux::allow_drm_capture(); };
  h.sync_allow_drm_capture_to_service = service_supervisor::sync_allow_drm_capture_to_service;
  h.trusted_device_settings_changed = trusted_devices::trusted_device_settings_changed;
  h.refresh_trusted_device_policy = trusted_devices::refresh_trusted_device_policy_blocking;
  return h;
}
}  // namespace

server_api::sync::ConnIds HostSyncSide::live_conn_ids() { return connection::ACTIVE_CONN_IDS().get(); }

vexo_common::Task<void> HostSyncSide::apply_strategy(const nlohmann::json& value) {
  co_await heartbeat_strategy::apply_strategy(value, host_strategy_hooks());
}

std::string HostSyncSide::active_username() { return platform::linux::get_active_username(); }

vexo_common::LoopThread start_api_sync() {
  // An outgoing-only host has no sessions of its own to report.
  if (is_outgoing_only()) return {};
  return server_api::sync::start_api_sync(std::make_shared<HostSyncSide>());
}

}  // namespace server
