// Process-wide records of the host's peer connections: the authorized
// connections, the recent sessions a peer may reconnect to without a new
// password, the temporary-password failure count, the live connection ids
// and the per-connection control-permission overrides. Each is created empty
// on first use and sits behind its own lock; where two are held together,
// RECENT_SESSIONS comes before AUTHORIZED_CONNECTIONS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ipc/data.h"
#include "platform/wakelock.h"
#include "rendezvous.pb.h"
#include "server/connection/connection_policy.h"
#include "server/services/host_context.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace server::connection {

inline constexpr const char* RAII_LOG_TARGET = "libnorvalis::server::connection::raii";

using Instant = std::chrono::steady_clock::time_point;

// A peer session as its login names it.
struct SessionKey {
  std::string peer_id;
  std::string name;
  std::uint64_t session_id = 0;
  bool operator==(const SessionKey&) const = default;
  bool operator<(const SessionKey& o) const {
    return std::tie(peer_id, name, session_id) < std::tie(o.peer_id, o.name, o.session_id);
  }
};

using SharedInstant = vexo_common::Locked<Instant>;

struct RecentSession {
  std::shared_ptr<SharedInstant> last_activity;  // refreshed by the live connection
  std::string password;                          // the temporary password that was accepted
  bool second_factor_passed = false;
};

using RecentSessions = vexo_common::Locked<std::map<SessionKey, RecentSession>>;
RecentSessions& RECENT_SESSIONS();

struct TemporaryPasswordFailureCount {
  std::string tracked;  // the temporary password the count belongs to
  std::int32_t count = 0;
};
using TemporaryPasswordFailures = vexo_common::Locked<TemporaryPasswordFailureCount>;
TemporaryPasswordFailures& TEMPORARY_PASSWORD_FAILURES();

// Delivers a `Data` item to a connection's loop; false once the loop is gone.
using DataSender = std::function<bool(ipc::Data)>;

struct AuthorizedConnection {
  SessionKey session_key;
  DataSender tx;  // the connection acts on `Close` only
  std::int32_t conn_id = 0;
  ConnType conn_type = ConnType::Unknown;
  bool windows_remote_peer = false;
};

using AuthorizedConnections = vexo_common::Locked<std::vector<AuthorizedConnection>>;
AuthorizedConnections& AUTHORIZED_CONNECTIONS();

using ActiveConnIds = vexo_common::Locked<std::vector<std::int32_t>>;
ActiveConnIds& ACTIVE_CONN_IDS();

struct ControlPermissionOverride {
  std::int32_t conn_id = 0;
  jqb::ControlPermissions permissions;
};
using ControlPermissionOverrides = vexo_common::Locked<std::vector<ControlPermissionOverride>>;
ControlPermissionOverrides& CONTROL_PERMISSION_OVERRIDES();

// The id's place in ACTIVE_CONN_IDS; releasing removes every copy of the id.
class LiveConnectionGuard {
 public:
  explicit LiveConnectionGuard(std::int32_t id) : id_(id) {}
  LiveConnectionGuard(LiveConnectionGuard&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  LiveConnectionGuard& operator=(LiveConnectionGuard&&) = delete;
  ~LiveConnectionGuard() { release(); }
  void release();

 private:
  std::optional<std::int32_t> id_;
};
LiveConnectionGuard register_live_connection(std::int32_t id);

// The id's overrides in CONTROL_PERMISSION_OVERRIDES (absent when none were
// given); releasing removes every entry of the id.
class ControlPermissionsGuard {
 public:
  ControlPermissionsGuard() = default;
  ControlPermissionsGuard(std::int32_t id, jqb::ControlPermissions p) : id_(id), permissions_(std::move(p)) {}
  ControlPermissionsGuard(ControlPermissionsGuard&& o) noexcept
      : id_(std::exchange(o.id_, std::nullopt)), permissions_(std::move(o.permissions_)) {}
  ControlPermissionsGuard& operator=(ControlPermissionsGuard&&) = delete;
  ~ControlPermissionsGuard() { release(); }
  bool present() const { return id_.has_value(); }
  void release();

 private:
  std::optional<std::int32_t> id_;
  jqb::ControlPermissions permissions_;
};
ControlPermissionsGuard register_control_permissions(std::int32_t id,
                                                     const std::optional<jqb::ControlPermissions>& permissions);

// The remote-modify field (bits 22-23) over all overrides: false when any
// sets it off, else true when any sets it on, else none.
std::optional<bool> control_permissions_remote_modify();

// Asks every remote-desktop connection of AUTHORIZED_CONNECTIONS but `keep`
// to close (privacy mode's owner shuts the others out). The caller may hold
// the privacy-mode lock, which comes before the list's own.
void close_other_remote_connections(std::int32_t keep);

// Forgets the recent session `key` unless it belongs to a remote-desktop
// connection other than `conn_id` that is still authorized (a file-transfer,
// camera or terminal connection does not take its desktop peer's record).
void remove_recent_session(std::int32_t conn_id, const SessionKey& key);

// A connection's entry in AUTHORIZED_CONNECTIONS; releasing it removes the
// entry, updates the wake-lock count and, after the last remote-desktop
// session, stops the host's pointer poller, puts the wallpaper back and runs
// the hooks that put the rest of the desktop back.
class AuthorizedConnGuard {
 public:
  AuthorizedConnGuard() = default;
  AuthorizedConnGuard(std::int32_t conn_id, ConnType kind, std::shared_ptr<HostContext> host)
      : conn_id_(conn_id), kind_(kind), host_(std::move(host)) {}
  AuthorizedConnGuard(AuthorizedConnGuard&& o) noexcept
      : conn_id_(o.conn_id_), kind_(std::exchange(o.kind_, ConnType::Unknown)), host_(std::move(o.host_)) {}
  AuthorizedConnGuard& operator=(AuthorizedConnGuard&& o) noexcept;
  ~AuthorizedConnGuard() { release(); }
  std::int32_t conn_id() const { return conn_id_; }
  ConnType kind() const { return kind_; }
  void release();

 private:
  std::int32_t conn_id_ = 0;
  ConnType kind_ = ConnType::Unknown;
  std::shared_ptr<HostContext> host_;
};

// A connection's entries in the process-wide records, from its admission to
// its end: its live id and its control-permission overrides (given up last,
// after the connection's record), its authorized entry, and the recent
// session its traffic keeps active.
class ConnectionRecords {
 public:
  explicit ConnectionRecords(std::int32_t id) : id_(id) {}
  // Admission: the id is live, and its overrides (when given) count.
  void admit(const std::optional<jqb::ControlPermissions>& control_permissions);
  // The grant: `entry` joins AUTHORIZED_CONNECTIONS (its release stops what
  // the host's context runs for remote sessions), the wake lock hears of it,
  // and the peer's recent session, when it has one, is kept active.
  void authorize(AuthorizedConnection entry, std::shared_ptr<HostContext> host);
  // The kind of the authorized session (Unknown before the grant and after
  // the end).
  ConnType kind() const { return authorized_.kind(); }
  // The peer's traffic at `at` keeps its recent session active.
  void touch(Instant at);
  // The session ended: its authorized entry goes.
  void release_authorized() { authorized_.release(); }

  // The id's registrations, for the connection's owner to give up after the
  // record with everything it owns.
  struct IdRegistrations {
    // Given up in the reverse order: the overrides, then the id.
    std::optional<LiveConnectionGuard> live;
    std::optional<ControlPermissionsGuard> control;
  };
  IdRegistrations take_id_registrations() { return IdRegistrations{std::move(live_), std::move(control_)}; }

 private:
  const std::int32_t id_;
  std::optional<LiveConnectionGuard> live_;
  std::optional<ControlPermissionsGuard> control_;
  AuthorizedConnGuard authorized_;
  std::shared_ptr<SharedInstant> recent_session_;
};

// Hooks run when the last remote-desktop session has been released (the
// display-service layer registers the restoration of wallpaper, changed
// resolutions and the screen-cast portal here).
void add_last_remote_session_hook(std::function<void(ConnType released_kind)> hook);

// ---- wake lock --------------------------------------------------------------

// The sending end of the process's wakelock thread (platform/wakelock.h): its
// first use creates the channel and starts the thread, which takes or drops
// the keep-awake inhibits and keeps KEEP_AWAKE_CACHE. `counts` is the
// (authorized connections, remote-desktop connections) pair last reported
// (none before the first report); the thread is sent the first of the two.
struct WakeLockState {
  std::mutex lock;
  std::optional<std::pair<std::size_t, std::size_t>> counts;
  platform::wakelock::WakelockSender sender;
};
WakeLockState& WAKE_LOCK_SENDER();

// Reports the current counts of AUTHORIZED_CONNECTIONS to the wake lock.
void update_wake_lock_count();

// Test-only: empties every registry of this header.
void clear_registries_for_tests();

}  // namespace server::connection
