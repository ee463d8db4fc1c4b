// The health-check connection a controlling session keeps to the rendezvous
// server while it runs: it announces the session's token, echoes the
// server's heartbeats and learns the keep-alive period; it ends when the
// session lets go of it, the server goes away or stays silent for 1.5 times
// the keep-alive period.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/legs/rendezvous_link.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace client {

// The keep-alive period before the server names one.
inline constexpr std::int64_t DEFAULT_KEEP_ALIVE_MS = 60000;

// Runs until `session` is closed (success) or the connection ends (the
// error). `server` gets port 21116 when it has none.
vexo_common::Task<vexo_common::Status> keep_rendezvous_connection(std::string server,
                                                                  std::shared_ptr<vexo_common::Channel<int>> session,
                                                                  std::string token, RendezvousTimings timings = {});

// The same as a detached task: the outcome goes to the log.
vexo_common::Task<void> run_health_check(std::string server, std::shared_ptr<vexo_common::Channel<int>> session,
                                         std::string token, RendezvousTimings timings = {});

}  // namespace client
