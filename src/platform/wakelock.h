// Keeping this machine awake while incoming sessions are connected.
//
// The host server keeps one process-wide thread, `wakelock_thread`, that
// receives the number of incoming sessions over a channel: a non-zero count
// takes a `WakeLock`, a zero count releases it, and the option
// "keep-awake-during-incoming-sessions" set to "N" keeps nothing. A
// `WakeLock` is built in layers:
//   1. logind's inhibitor lock (org.freedesktop.login1.Manager.Inhibit on the
//      system bus), which keeps the session from idling and the machine from
//      sleeping while its file descriptor is open; logind has no lock that
//      keeps a display lit, so asking it for one fails and the lock is taken
//      for idle only;
//   2. when the display must stay on, the desktop session manager's idle
//      inhibitor over a private session-bus connection (GNOME's session
//      manager first, then the freedesktop power-management service), which
//      stops the compositor from blanking the screen.
// Every D-Bus call waits at most 3000 ms for its reply; all of it runs on the
// wakelock thread, so connections never wait for D-Bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "vexo_common/channel.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace platform::wakelock {

inline constexpr const char* LOG_TARGET = "libnorvalis::platform::linux";
inline constexpr const char* kReason = "incoming session";
inline constexpr int kCallTimeoutMs = 3000;
// The GNOME session manager's flag "do not mark the session idle".
inline constexpr std::uint32_t kGnomeInhibitIdle = 8;

// ---- keep-awake facility (logind) ---------------------------------------------

// What an inhibit of the keep-awake facility covers.
struct InhibitFlags {
  bool display = false;
  bool idle = false;
  bool sleep = false;
};

// An inhibitor lock of logind: held while the descriptor logind returned is
// open; closing it (on destruction) releases the lock.
class KeepAwakeHandle {
 public:
  explicit KeepAwakeHandle(int fd) : fd_(fd) {}
  KeepAwakeHandle(KeepAwakeHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  KeepAwakeHandle& operator=(KeepAwakeHandle&&) = delete;
  ~KeepAwakeHandle();

 private:
  int fd_;
};

// Takes a logind inhibitor lock ("idle" and/or "sleep", mode "block") for
// this application with the reason "incoming session", over a private
// connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket). An error when the display flag is set (logind cannot keep a
// display on), when no flag is set, or when the bus or logind fails.
vexo_common::Result<KeepAwakeHandle> keep_awake(InhibitFlags flags);

// ---- session idle inhibitors ---------------------------------------------------

// One desktop service that can stop the session from going idle.
struct SessionIdleInhibitor {
  const char* bus_name;
  const char* interface;
  const char* path;
  const char* take;
  const char* release;
  bool gnome_arguments;  // (app id, window id 0, reason, flags 8) instead of (app name, reason)
};

// The entries tried in order: "org.gnome.SessionManager", then
// "org.freedesktop.PowerManagement".
std::span<const SessionIdleInhibitor> session_idle_inhibitors();

// The session bus to open a private connection to: DBUS_SESSION_BUS_ADDRESS,
// else the "bus" socket of XDG_RUNTIME_DIR. A bus is never started on demand
// (no autolaunch), so a process without a session has none.
vexo_common::Result<std::string> session_bus_address();

// ---- the lock ------------------------------------------------------------------

class WakeLock {
 public:
  // Takes what the layers give; never fails (the lock may hold nothing).
  // Logs every failure at info level with the target LOG_TARGET.
  static WakeLock create(bool require_display);

  WakeLock(WakeLock&&) noexcept;
  WakeLock& operator=(WakeLock&&) = delete;
  // Releases the logind lock, then the idle inhibit (with the cookie, on the
  // same connection) and closes that connection.
  ~WakeLock();

  bool holds_keep_awake() const { return keep_awake_.has_value(); }
  // Bus name of the session idle inhibitor that is held, if any.
  std::optional<std::string> idle_inhibitor() const;

  struct IdleInhibit;

 private:
  WakeLock() = default;
  std::optional<KeepAwakeHandle> keep_awake_;
  std::unique_ptr<IdleInhibit> idle_;
};

// ---- the thread ----------------------------------------------------------------

// The value of "keep-awake-during-incoming-sessions" that the wakelock thread
// read last (true unless it is exactly "N"); unset until the thread handled
// its first count. The connection code compares it with the option.
vexo_common::Locked<std::optional<bool>>& KEEP_AWAKE_CACHE();

// What the wakelock thread keeps between counts.
class WakelockKeeper {
 public:
  // One received count: reads the option, stores it in KEEP_AWAKE_CACHE, and
  // takes a lock (non-zero count, keep-awake on, none held) or releases the
  // held one (zero count or keep-awake off).
  void on_count(std::size_t count);
  // The channel closed: logs the receive error and releases any held lock.
  void on_closed(std::string_view error);
  bool holding() const { return lock_.has_value(); }

 private:
  std::optional<WakeLock> lock_;
};

// Handles every count received until the channel is closed and drained.
void wakelock_thread(vexo_common::Channel<std::size_t>& counts);

// The sending end of a wakelock thread: creating it creates the channel and
// starts the thread; destroying it closes the channel and waits for the
// thread to release its lock and end. The configuration store it reads is
// set up first, so that as a process-wide static the sender is destroyed
// (and its thread ended) before the store is.
class WakelockSender {
 public:
  WakelockSender();
  ~WakelockSender();
  WakelockSender(const WakelockSender&) = delete;
  WakelockSender& operator=(const WakelockSender&) = delete;
  // Never blocks on the thread's work.
  vexo_common::SendResult send(std::size_t count) { return counts_.send(count); }

 private:
  vexo_common::Channel<std::size_t> counts_;
  std::thread thread_;
};

}  // namespace platform::wakelock
