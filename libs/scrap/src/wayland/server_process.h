// Whether this program's host server runs, which the portal (what session to
// ask for), the PipeWire stream and the display placement each ask: kept
// below all of them, so that none has to reach into another for it.
#pragma once

#include <atomic>
#include <cstdint>

namespace scrap::wayland {

// Whether a host server process ("--server") of this program runs; probed
// once with "ps aux | grep" and cached (0 not yet, 1 yes, 2 no).
bool is_server_process_running();
std::atomic<uint8_t>& SERVER_PROCESS_PROBE();

}  // namespace scrap::wayland
