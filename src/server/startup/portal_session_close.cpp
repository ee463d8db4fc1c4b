#include "server/startup/portal_session_close.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "scrap/wayland/positions.h"
#include "scrap/wayland/session_info.h"
#include "server/connection/connection_registry.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server {

namespace cfg = vexo_common::config;
using features::ConnType;

namespace {

// Whether the last "portal-session-close" thread still runs: at most one does.
std::atomic<bool>& PORTAL_CLOSE_THREAD() {
  static std::atomic<bool> running{false};
  return running;
}

cfg::LogThrottle& PORTAL_CLOSE_SPAWN_LOG() {
  static cfg::LogThrottle t(std::chrono::seconds(60));
  return t;
}

// A portal session is held, or its record is busy (then one may be).
bool portal_session_may_be_held() {
  auto& slot = scrap::wayland::RDP_SESSION_INFO();
  std::unique_lock lock(slot.mu, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return slot.info && slot.info->session;
}

}  // namespace

void close_portal_session() {
  {
    auto& authed = connection::AUTHORIZED_CONNECTIONS();
    std::lock_guard lk(authed.lock);
    if (std::any_of(authed.value.begin(), authed.value.end(),
                    [](const connection::AuthorizedConnection& c) { return c.conn_type == ConnType::Remote; })) {
      return;
    }
  }
  scrap::wayland::close_restorable_portal_session();
}

void close_portal_session_after_release(ConnType released_kind) {
  if (released_kind != ConnType::Remote && released_kind != ConnType::ViewCamera) return;
  if (!portal_session_may_be_held()) return;
  if (PORTAL_CLOSE_THREAD().exchange(true)) return;
  try {
    vexo_common::run_in_background("portal-session-close", [] {
      close_portal_session();
      PORTAL_CLOSE_THREAD().store(false);
    });
  } catch (const std::system_error& e) {
    PORTAL_CLOSE_THREAD().store(false);
    if (auto [emit, n] = PORTAL_CLOSE_SPAWN_LOG().tick(); emit) {
      NV_ERROR(PORTAL_LOG_TARGET, "{}",
               cfg::with_repeat_count(std::string("Failed to spawn the portal session close: ") + e.what(), n));
    }
  }
}

void watch_for_last_remote_session() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { connection::add_last_remote_session_hook(close_portal_session_after_release); });
}

}  // namespace server
