#include "server/connection/connection_registry.h"

#include <algorithm>

#include "scrap/common/codec.h"
#include "server/connection/connection_policy.h"
#include "server/connection/switch_sides.h"
#include "server/services/cursor_service.h"
#include "server/services/input_service.h"
#include "server/services/privacy_mode.h"
#include "server/services/video_qos.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::connection {

RecentSessions& RECENT_SESSIONS() {
  static RecentSessions v;
  return v;
}

TemporaryPasswordFailures& TEMPORARY_PASSWORD_FAILURES() {
  static TemporaryPasswordFailures v;
  return v;
}

AuthorizedConnections& AUTHORIZED_CONNECTIONS() {
  static AuthorizedConnections v;
  return v;
}

ActiveConnIds& ACTIVE_CONN_IDS() {
  static ActiveConnIds v;
  return v;
}

ControlPermissionOverrides& CONTROL_PERMISSION_OVERRIDES() {
  static ControlPermissionOverrides v;
  return v;
}

WakeLockState& WAKE_LOCK_SENDER() {
  static WakeLockState v;
  return v;
}

namespace {
using LastRemoteHooks = vexo_common::Locked<std::vector<std::function<void(ConnType)>>>;
LastRemoteHooks& last_remote_hooks() {
  static LastRemoteHooks v;
  return v;
}

std::size_t count_remote(const AuthorizedConnections& authed) {
  return static_cast<std::size_t>(std::count_if(authed.value.begin(), authed.value.end(),
                                                [](const AuthorizedConnection& c) { return c.conn_type == ConnType::Remote; }));
}
}  // namespace

void LiveConnectionGuard::release() {
  if (!id_) return;
  auto& ids = ACTIVE_CONN_IDS();
  std::lock_guard lk(ids.lock);
  std::erase(ids.value, *id_);
  id_.reset();
}

LiveConnectionGuard register_live_connection(std::int32_t id) {
  auto& ids = ACTIVE_CONN_IDS();
  std::lock_guard lk(ids.lock);
  ids.value.push_back(id);
  return LiveConnectionGuard(id);
}

void ControlPermissionsGuard::release() {
  if (!id_) return;
  auto& list = CONTROL_PERMISSION_OVERRIDES();
  std::lock_guard lk(list.lock);
  std::erase_if(list.value, [&](const ControlPermissionOverride& e) { return e.conn_id == *id_; });
  id_.reset();
}

ControlPermissionsGuard register_control_permissions(std::int32_t id,
                                                     const std::optional<jqb::ControlPermissions>& permissions) {
  if (!permissions) return {};
  auto& list = CONTROL_PERMISSION_OVERRIDES();
  std::lock_guard lk(list.lock);
  list.value.push_back({id, *permissions});
  return ControlPermissionsGuard(id, *permissions);
}

std::optional<bool> control_permissions_remote_modify() {
  auto& list = CONTROL_PERMISSION_OVERRIDES();
  std::lock_guard lk(list.lock);
  bool on = false;
  for (const auto& e : list.value) {
    const auto field = (e.permissions.permissions() >> 22) & 3u;
    if (field == 1) return false;
    if (field == 2) on = true;
  }
  if (on) return true;
  return std::nullopt;
}

void remove_recent_session(std::int32_t conn_id, const SessionKey& key) {
  auto& recent = RECENT_SESSIONS();
  std::lock_guard lk(recent.lock);
  auto it = recent.value.find(key);
  if (it == recent.value.end()) return;
  auto& authed = AUTHORIZED_CONNECTIONS();
  bool self_live = false;
  bool other_live = false;
  {
    std::lock_guard lk2(authed.lock);
    self_live = std::any_of(authed.value.begin(), authed.value.end(),
                            [&](const AuthorizedConnection& c) { return c.conn_id == conn_id && c.conn_type == ConnType::Remote; });
  }
  {
    std::lock_guard lk2(authed.lock);
    other_live = std::any_of(authed.value.begin(), authed.value.end(), [&](const AuthorizedConnection& c) {
      return c.conn_id != conn_id && c.session_key == key && c.conn_type == ConnType::Remote;
    });
  }
  if (self_live || !other_live) {
    recent.value.erase(it);
    NV_INFO(RAII_LOG_TARGET, "remove session");
  } else {
    NV_INFO(RAII_LOG_TARGET, "skip remove session");
  }
}

AuthorizedConnGuard& AuthorizedConnGuard::operator=(AuthorizedConnGuard&& o) noexcept {
  if (this != &o) {
    release();
    conn_id_ = o.conn_id_;
    kind_ = std::exchange(o.kind_, ConnType::Unknown);
    host_ = std::move(o.host_);
  }
  return *this;
}

void close_other_remote_connections(std::int32_t keep) {
  auto& conns = AUTHORIZED_CONNECTIONS();
  std::lock_guard lk(conns.lock);
  for (const auto& c : conns.value) {
    if (c.conn_id == keep || c.conn_type != ConnType::Remote || !c.tx) continue;
    if (!c.tx(ipc::data::Close{})) {
      NV_DEBUG(privacy_mode::LOG_TARGET, "Failed to close connection {} for privacy mode: {}", c.conn_id,
               "its loop has ended");
    }
  }
}

void add_last_remote_session_hook(std::function<void(ConnType)> hook) {
  last_remote_hooks().with([&](auto& hooks) { hooks.push_back(std::move(hook)); });
}

void AuthorizedConnGuard::release() {
  const ConnType kind = std::exchange(kind_, ConnType::Unknown);
  if (kind == ConnType::Unknown) return;
  if (kind == ConnType::Remote || kind == ConnType::ViewCamera) {
    // A viewer leaves the codec negotiation and the quality control.
    scrap::codec::Encoder::update(scrap::codec::EncodingUpdate::remove(conn_id_));
    auto& qos = video_qos::VIDEO_QOS();
    std::lock_guard lk(qos.lock);
    qos.value.on_connection_close(conn_id_);
  }
  // A later session on this connection id starts with absolute moves.
  input_service::set_relative_mouse_mode(conn_id_, false);
  auto& authed = AUTHORIZED_CONNECTIONS();
  std::size_t remote_left = 0;
  {
    std::lock_guard lk(authed.lock);
    std::erase_if(authed.value, [&](const AuthorizedConnection& c) { return c.conn_id == conn_id_; });
  }
  {
    std::lock_guard lk(authed.lock);
    remote_left = count_remote(authed);
  }
  update_wake_lock_count();
  if (remote_left == 0) {
    // The local pointer poller serves the remote sessions only.
    if (host_) cursor_service::stop_pointer_poll(host_->pointer);
    reset_wallpaper_remover();
    for (auto& hook : last_remote_hooks().get()) hook(kind);
  }
}

void ConnectionRecords::admit(const std::optional<jqb::ControlPermissions>& control_permissions) {
  live_.emplace(register_live_connection(id_));
  control_.emplace(register_control_permissions(id_, control_permissions));
}

void ConnectionRecords::authorize(AuthorizedConnection entry, std::shared_ptr<HostContext> host) {
  const SessionKey key = entry.session_key;
  const ConnType kind = entry.conn_type;
  AUTHORIZED_CONNECTIONS().with([&](auto& authed) { authed.push_back(std::move(entry)); });
  update_wake_lock_count();
  authorized_ = AuthorizedConnGuard(id_, kind, std::move(host));
  auto& recent = RECENT_SESSIONS();
  std::lock_guard lk(recent.lock);
  auto it = recent.value.find(key);
  recent_session_ = it == recent.value.end() ? nullptr : it->second.last_activity;
}

void ConnectionRecords::touch(Instant at) {
  if (recent_session_) recent_session_->set(at);
}

void update_wake_lock_count() {
  auto& authed = AUTHORIZED_CONNECTIONS();
  std::size_t total = 0;
  std::size_t remote = 0;
  {
    std::lock_guard lk(authed.lock);
    total = authed.value.size();
  }
  {
    std::lock_guard lk(authed.lock);
    remote = count_remote(authed);
  }
  auto& w = WAKE_LOCK_SENDER();
  std::lock_guard lk(w.lock);
  w.counts = std::make_pair(total, remote);
  if (w.sender.send(total) == vexo_common::SendResult::Closed) {
    log_ignored("send failed because receiver is gone", RAII_LOG_TARGET);
  }
}

void clear_registries_for_tests() {
  RECENT_SESSIONS().set({});
  TEMPORARY_PASSWORD_FAILURES().set({});
  AUTHORIZED_CONNECTIONS().set({});
  ACTIVE_CONN_IDS().set({});
  SWITCH_SIDES_UUIDS().set({});
  SWITCH_SIDES_REQUESTS().set({});
  CONTROL_PERMISSION_OVERRIDES().set({});
  auto& w = WAKE_LOCK_SENDER();
  std::lock_guard lk(w.lock);
  w.counts.reset();
  platform::wakelock::KEEP_AWAKE_CACHE().set(std::nullopt);
}

}  // namespace server::connection
