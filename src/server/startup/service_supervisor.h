// The root service ("--service"): keeps exactly one host server ("--server")
// running for the active graphical session of seat0 and follows that session
// as users log in, log out and switch. An ordinary user session gets a server
// started as that user through sudo, inside the user's display, bus and
// terminal environment; a login screen (or root's own session) gets a root
// server, or, while DRM capture is allowed, one as the login-screen user with
// a root server as fallback. Beside the loop it serves the root-only channels
// ("_uinput_*", "_service", and "_drm" once DRM capture is allowed).
//
// The loop is synchronous: one thread, blocking calls and fixed pauses (the
// pauses go through platform::linux::sleep_for).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/desktop.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/locked.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/result.h"
#include "vexo_common/clock.h"

namespace server::service_supervisor {

using platform::linux::Desktop;
using platform::linux::EnvPair;

inline constexpr const char* LOG_TARGET = "libnorvalis::platform::linux";

// ---- host server processes ---------------------------------------------------------

// The status a "--server" process ends with when another host server of the
// user answers on the main channel: that one goes on, this one never started.
inline constexpr int kServerAlreadyRunningExit = 1;

// A started server: its process id and, once known, its raw wait status. Its
// standard streams are inherited, so it holds no descriptors of its own.
struct ServerChild {
  pid_t pid = 0;
  std::optional<int> status;
  bool exited() const { return status.has_value(); }
};
using ServerSlot = std::optional<ServerChild>;

// "xterm-256color" once found for a session user (or in the service's own
// environment); every later start uses it without a search.
vexo_common::Locked<std::optional<std::string>>& SESSION_TERM_CACHE();

// The TERM a server of `desk` gets (see the .cpp for the order of rules).
std::string choose_session_term(const Desktop& desk);
// The "max_colors" of the terminfo entry `name` by the standard search; none
// when the entry cannot be loaded.
std::optional<int> terminfo_max_colors(const std::string& name);

// The environment a server of `desk` starts with, in order, empty values left
// out; TERM always last.
std::vector<EnvPair> server_environment(const Desktop& desk);

// Starts a server: without a record as root ("--server"), with one as the
// session user through sudo. Never waits for it.
vexo_common::Result<ServerChild> build_server_command(const std::optional<Desktop>& desk);
// Starts a server into `slot` (a previous child is only dropped); on failure
// logs "Failed to start server: ..." and leaves the slot as it was.
void launch_server_process(const std::optional<Desktop>& desk, ServerSlot& slot);
// How long a host server is given to end after SIGTERM before it gets
// SIGKILL: it closes its peers' sessions and lets go of the keys they hold,
// turns privacy mode off and puts the wallpaper back, none of which SIGKILL
// lets it do. Twice this (the slots, then strays) stays well inside the
// unit's TimeoutStopSec.
inline constexpr std::chrono::milliseconds kServerStopGrace{5000};

// Empties the slot; a child that had not exited gets SIGTERM, SIGKILL when
// it still runs after kServerStopGrace, and is reaped. Gives the child's
// wait status when the slot held one whose status is known.
std::optional<int> kill_server(ServerSlot& slot);
// Ends every running "--server" process of this program's own executable
// (other programs whose command line merely names it are left alone) as
// kill_server does, all within one grace.
void kill_stray_servers();

// The loop's memory for `watch_server`.
struct WatchState {
  std::string watched_uid;
  bool cm_seen = false;
  std::chrono::steady_clock::time_point last_restart_check = vexo_common::system_clock()->now();
  // Servers in a row that ended because another host server of the session
  // answers on its channel (a main window that runs one inside itself), and
  // when the next may start: each waits twice as long, up to a minute.
  int refused = 0;
  std::optional<std::chrono::steady_clock::time_point> next_start;
};
// Whether the loop must start a new server in `slot`: its process is gone,
// the session's DISPLAY/XAUTHORITY (`changed`) or uid changed, or the idle
// restart check fired after the connection manager had gone. After a server
// that found another one serving the session, the next start waits.
bool watch_server(bool is_x11, bool changed, WatchState& state, const Desktop& desk, ServerSlot& slot);
// Test seam: the terminal-session count the idle check asks the host server
// for (default: over IPC).
void set_terminal_session_count_for_tests(std::function<vexo_common::Result<std::uint64_t>()> fn);

// ---- DRM capture permission -------------------------------------------------------------

// Hands a changed "allow-drm-capture" (root processes only) to the root
// service over "_service" as the whole configuration; the outcome is only
// logged.
vexo_common::Task<void> sync_allow_drm_capture_to_service(bool previous);

// ---- the loop ---------------------------------------------------------------------------

// The root-only channel servers that run beside the loop; the input-device
// and DRM sides install them. Missing ones are not started.
struct RootChannels {
  // Starts the "_uinput_control", "_uinput_keyboard" and "_uinput_mouse"
  // servers on loops of their own and returns them: the loop owns them and
  // stops them at its end.
  std::function<std::vector<vexo_common::LoopThread>()> start_uinput_servers;
  // The "_drm" server; the loop runs it on a loop of its own, "drm-producer",
  // once DRM capture is allowed, and stops it at its end.
  std::function<vexo_common::Task<void>()> drm_producer;
};

// The whole of the "--service" role, with the channel servers it is given
// (none by default); returns after SIGINT or SIGTERM, once both servers have
// been killed and the channel servers beside the loop stopped and joined.
void run_service_supervisor(RootChannels channels = {});

}  // namespace server::service_supervisor
