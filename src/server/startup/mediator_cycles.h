// The last step of the host server's start-up: the background services
// (child-process reaper, service registry, direct-access listener) and then,
// forever, cycles of rendezvous mediators: one task per configured rendezvous
// server, started together and ended together, then a pause whose length
// depends on how long the cycle lasted and whether a restart was asked for.
// While "stop-service" is "Y" no mediator runs and every connected peer is
// told that the service stops.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/backends/host_facts.h"
#include "server/services/child_processes.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/locked.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/notify.h"
#include "vexo_common/thread.h"
#include "vexo_common/result.h"

namespace ipc {
struct ServerOptionsSnapshot;
}

namespace server {

inline constexpr const char* MEDIATOR_LOG_TARGET = "libnorvalis::rendezvous_mediator";
inline constexpr std::uint64_t MEDIATOR_TIMEOUT_MS = 18000;
inline constexpr std::uint64_t MEDIATOR_SHORT_TIMEOUT_MS = 3000;
inline constexpr std::uint64_t MEDIATOR_RESTART_PAUSE_MS = 33;

// Set when any mediator of the cycle ends and by every restart request; each
// mediator stops when it sees it.
std::atomic<bool>& MEDIATOR_EXIT();
// Set by a restart request; cuts the pause after the cycle to 33 ms.
std::atomic<bool>& MEDIATOR_RESTART();
// Woken by every restart request; ends a running pause at once.
vexo_common::Notify& MEDIATOR_RESTART_NOTIFY();

// Logs "server restart", sets MEDIATOR_EXIT and MEDIATOR_RESTART and wakes
// the pause.
void restart_mediators();
// Compares the server options with `before`: a change of "stop-service",
// the rendezvous server list, "allow-websocket", "disable-udp", "api-server"
// or "allow-insecure-tls-fallback" restarts the mediators (the last one also
// clears the TLS caches); a change of "audio-input" asks the audio service
// to restart its capture; a change of "voice-call-input" goes to the voice
// call's input device.
void apply_server_options_change(const ipc::ServerOptionsSnapshot& before);

// Raised when the audio service is to restart its capture; the capture
// clears it (the capture's own flag).
std::atomic<bool>& AUDIO_RESTART_FLAG();

// The not-deployed mark: set when a rendezvous server asks for this device
// to be deployed first, cleared by a successful registration and by the
// deployment itself.
std::atomic<bool>& SERVER_REQUIRES_DEPLOYMENT();

// Whether a service installation is in progress (the mediators stay stopped).
vexo_common::Locked<bool>& INSTALLING_SERVICE();
// The server whose UUID_MISMATCH is being resolved; empty when none. Cleared
// at the start of every cycle: a mediator that took it and ended before its
// server confirmed the new key would otherwise keep every other server's
// mediator from registering for as long as the process runs.
vexo_common::Locked<std::string>& PK_MISMATCH_HOST();

// The time-out of one cycle in milliseconds (MEDIATOR_TIMEOUT_MS unless a
// mediator shortens it): decides the pause after it.
using MediatorTimeout = vexo_common::RwLocked<std::uint64_t>;

// What a mediator does for one rendezvous server until it ends (an error
// ends the cycle early).
using MediatorBody = std::function<vexo_common::Task<vexo_common::Status>(ServerPtr, std::string host)>;

// A mediator that only waits for MEDIATOR_EXIT (a restart request): what the
// cycles run until the rendezvous mediator installs its body.
vexo_common::Task<vexo_common::Status> wait_for_mediator_exit(ServerPtr server, std::string host);

// The body the host server's cycles run for each rendezvous server.
void set_mediator_body(MediatorBody body);
MediatorBody mediator_body();

// The operating-system error codes of a reset connection and of an unknown
// host as the rendezvous link reports them; either shortens the cycle.
inline constexpr int MEDIATOR_CONNECTION_RESET_ERROR = 10054;
inline constexpr int MEDIATOR_HOST_NOT_FOUND_ERROR = 11001;

// Runs `body` for `host`; an error is logged ("rendezvous mediator error: ")
// and one with the OS error code of a reset connection or an unknown host
// shortens the cycle's time-out to 3 s. A server not reached is a warning
// written when `unreachable` finds it new for the host (the cycles keep one
// note for all their runs). Sets MEDIATOR_EXIT when it ends.
vexo_common::Task<void> run_mediator_task(ServerPtr server, std::shared_ptr<MediatorTimeout> timeout,
                                          std::string host, MediatorBody body,
                                          std::shared_ptr<vexo_common::log::ChangeNote> unreachable);

// The pause after a cycle.
struct CyclePause {
  enum class Kind { Restart, Immediate, Wait };
  Kind kind = Kind::Immediate;
  std::chrono::seconds wait{0};  // for Wait: the longest wait (a restart request ends it)
  bool operator==(const CyclePause&) const = default;
};
// 33 ms after a restart request; else none when the cycle lasted its whole
// time-out; else the rest of the time-out, rounded down to whole seconds.
CyclePause pause_after_cycle(bool restart_requested, std::uint64_t elapsed_ms, std::uint64_t timeout_ms);

// One cycle without its pause: clears the restart flags, runs the mediators
// (or, while the service is stopped or being installed, queues the stop
// message on every connection), resets the measured latencies, and returns
// the pause that follows together with the notifier registration for it.
struct CycleEnd {
  CyclePause pause;
  std::optional<vexo_common::Notify::Waiter> waiter;
};
vexo_common::Task<CycleEnd> run_mediator_cycle(ServerPtr server, MediatorBody body,
                                               std::shared_ptr<vexo_common::log::ChangeNote> unreachable);

// Waits out a cycle's pause (a restart request ends a Wait early).
vexo_common::Task<void> wait_cycle_pause(CycleEnd end);

// Starts the background services and returns the registry: the child-process
// reaper thread, `Server::create` on the host's context, the direct-access
// listener (spawned on `executor`'s context) and the LAN discovery listener,
// whose thread the caller owns.
struct BackgroundServices {
  ServerPtr server;
  vexo_common::Thread lan_listener;
};
BackgroundServices start_background_services(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<HostContext> host);

// The host server's last start-up step; never returns.
vexo_common::Task<void> run_mediator_cycles(std::shared_ptr<HostContext> host);

}  // namespace server
