// The desktop-audio channel "_pa": a server in the desktop user's UI process
// records one PulseAudio source and streams it, block by block, to one client
// at a time (the audio service that encodes it for the peers). The client
// names the source it wants by its description in a first `Config` message;
// without one, or when no source has that description, the monitor of the
// default sink is recorded.
#pragma once

#include <optional>
#include <string>

#include "vexo_common/async_fwd.h"

namespace ipc {

// Serves "_pa" for ever; returns only when its listener cannot be created
// (another server of this user already listens). Blocks its thread while it
// records, so it wants a runtime of its own.
vexo_common::Task<void> start_pa_server();

// A thread body for start_pa_server: a single-threaded runtime of its own.
void run_pa_server_thread();

// Starts start_pa_server on a loop and thread of this process's own unless
// this process already serves "_pa" (a server of another process of the user
// makes the new one end after its log line). Stopped and joined at the
// process's exit.
void spawn_pa_server();

// The source to record for the requested description (empty: the default
// sink's monitor). Absent when there is none.
std::optional<std::string> resolve_pa_device(const std::string& requested);

}  // namespace ipc
