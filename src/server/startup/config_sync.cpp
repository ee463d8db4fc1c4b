#include "server/startup/config_sync.h"

#include "ipc/channel.h"
#include "ipc/data.h"
#include "server/startup/mediator_cycles.h"
#include "server/services/registry.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"
#include "ipc/server.h"  // ipc::ServerOptionsSnapshot, config pair conversions
#include "server/startup/trusted_device_upkeep.h"
#include "trusted_devices/config.h"

namespace server {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;

ConfigSyncSignal::ConfigSyncSignal() : state_(std::make_shared<State>()) {}

void ConfigSyncSignal::send() {
  if (!state_->sent.exchange(true)) state_->notify.notify_waiters();
}

bool ConfigSyncSignal::sent() const { return state_->sent.load(); }

vexo_common::Notify& ConfigSyncSignal::notify() { return state_->notify; }

std::uint32_t config_sync_tries(bool is_server_process) { return is_server_process ? 30 : 3; }

cfg::LogThrottle& CONFIG_SYNC_REJECT_THROTTLE() {
  static cfg::LogThrottle v(std::chrono::seconds(30));
  return v;
}

namespace {

void log_rejected(const std::string& text) {
  auto [emit, n] = CONFIG_SYNC_REJECT_THROTTLE().tick();
  if (!emit) return;
  NV_ERROR(CONFIG_SYNC_LOG_TARGET, "{}", cfg::with_repeat_count("Configuration sync rejected: " + text, n));
}

bool config_is_empty(const cfg::Config& c) {
  return (c.id.empty() && c.enc_id.empty()) || c.key_pair.secret_key.empty();
}

using Pair = std::pair<cfg::Config, cfg::Config2>;

// Our records as the root gets them: the grant fields as the file holds them
// (they are written there, memory may lag); the in-memory record when the
// file cannot be read.
Pair own_pair() {
  auto c2 = trusted_devices::load_trusted_device_config();
  return {cfg::Config::get(), c2 ? std::move(*c2) : cfg::Config2::get()};
}

// Off the runtime's thread (the file read takes the trusted-device lock); a
// read that failed there gives the in-memory records.
Task<Pair> own_pair_off_thread() {
  auto read = vexo_common::in_background("config-read", [] { return own_pair(); });
  std::optional<Pair> pair = co_await read.get();
  if (!pair) pair = Pair{cfg::Config::get(), cfg::Config2::get()};
  co_return std::move(*pair);
}

ipc::Data sync_request(const std::optional<Pair>& pair) {
  ipc::data::SyncConfig m;
  if (pair) m.value = ipc::Boxed<ipc::ConfigPair>(ipc::config_pair_from_store(pair->first, pair->second));
  return m;
}

// Off the runtime's thread: the apply writes files under their locks.
Task<Status> run_blocking_apply(const Pair& root) {
  auto applied = vexo_common::in_background("config-apply", [root] { return apply_root_config(root.first, root.second); });
  std::optional<Status> status = co_await applied.get();
  if (!status) co_return Err("the configuration could not be applied");
  co_return std::move(*status);
}

}  // namespace

Status apply_root_config(const cfg::Config& config, const cfg::Config2& config2) {
  const TrustedDeviceStorage storage = trusted_device_storage();
  std::shared_ptr<void> token;
  if (storage.installed()) {
    auto locked = storage.lock();
    if (!locked) return locked.err();
    token = std::move(*locked);
  }
  cfg::Config::set(config);
  cfg::Config2::set(config2);
  if (storage.installed()) {
    if (auto settings = storage.read_settings(); !settings) return settings.err();
  }
  // A root that holds no grant fields at all (one that never kept what hosts
  // pushed) has nothing to hand back: our remembered devices stay.
  if (config2.trusted_devices.empty() && !config2.trusted_devices_v2) return Ok();
  return cfg::Config2::set_trusted_devices(config2);
}

Status apply_synced_config(const ipc::ConfigPair& pair) {
  auto [c, c2] = ipc::config_pair_to_store(pair);
  return apply_root_config(c, c2);
}

Task<void> sync_config_from_root(std::optional<ConfigSyncSignal> signal, std::uint32_t tries,
                                 ConfigSyncTiming timing) {
  Pair synced_pair = co_await own_pair_off_thread();
  bool synced = false;
  bool root_config_empty = false;
  std::optional<ipc::IpcConnection> conn;
  auto send_signal = [&] {
    if (signal) signal->send();
  };
  NV_DEBUG(LOG_TARGET, "#tries of ipc service connection: {}", tries);

  for (std::uint32_t i = 1; i <= tries && !synced; ++i) {
    co_await vexo_common::sleep(timing.clock, std::chrono::milliseconds(i * timing.try_step_ms));
    auto connected = co_await ipc::connect_service_root(timing.io_timeout_ms);
    if (!connected) {
      NV_INFO(LOG_TARGET, "#{} try: failed to connect to ipc_service", i);
      continue;
    }
    conn.emplace(std::move(*connected));

    std::optional<Pair> root;
    if (auto st = co_await conn->send(sync_request(std::nullopt)); st) {
      auto answer = co_await conn->next_timeout(timing.io_timeout_ms);
      if (answer && *answer) {
        if (auto* sc = std::get_if<ipc::data::SyncConfig>(&**answer); sc && sc->value) {
          root = ipc::config_pair_to_store(**sc->value);
        }
      }
    }
    if (!root) {
      NV_WARN(LOG_TARGET, "initial config sync from root failed, reconnecting to ipc_service");
      conn.reset();
      continue;
    }

    const auto snapshot = ipc::ServerOptionsSnapshot::capture();
    if (config_is_empty(root->first)) {
      root_config_empty = true;
    } else {
      Status applied = co_await run_blocking_apply(*root);
      if (!applied) {
        log_rejected(applied.error());
        apply_server_options_change(snapshot);
        conn.reset();
        continue;
      }
      synced_pair = *root;
      NV_INFO(LOG_TARGET, "sync config from root");
    }
    synced = true;
    send_signal();
    apply_server_options_change(snapshot);
  }

  if (!synced) {
    send_signal();
    NV_WARN(LOG_TARGET, "skipped config sync");
    co_return;
  }

  // Watch: push every local change until the root confirms it.
  for (;;) {
    co_await vexo_common::sleep(timing.clock, std::chrono::milliseconds(timing.watch_ms));
    Pair mine = co_await own_pair_off_thread();
    if (mine == synced_pair && !(root_config_empty && !config_is_empty(mine.first))) continue;
    if (root_config_empty) {
      NV_INFO(LOG_TARGET, "root config is empty, sync our config to root");
    } else {
      NV_INFO(LOG_TARGET, "config updated, sync to root");
    }
    // (No co_await inside ?: here: g++ 12 mis-destroys its temporaries.)
    Status sent = Err("not connected");
    if (conn) sent = co_await conn->send(sync_request(mine));
    if (!sent) {
      NV_ERROR(LOG_TARGET, "sync config to root failed: {}", sent.error());
      if (auto again = co_await ipc::connect_service_root(timing.io_timeout_ms); again) {
        conn.emplace(std::move(*again));
        NV_INFO(LOG_TARGET, "reconnected to ipc_service");
      }
      continue;
    }
    auto answer = co_await conn->next_timeout(timing.io_timeout_ms);
    if (!answer || !*answer) continue;
    const ipc::Data& d = **answer;
    if (auto* sc = std::get_if<ipc::data::SyncConfig>(&d); sc && !sc->value) {
      synced_pair = std::move(mine);
      root_config_empty = false;
    } else if (auto* refused = std::get_if<ipc::data::SecurityConfigError>(&d)) {
      log_rejected(refused->value);
    } else {
      log_rejected("Host did not confirm configuration sync");
    }
  }
}

}  // namespace server
