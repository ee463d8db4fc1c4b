// The answer to a rendezvous server's punch-hole request: a relay, a TCP
// punch with a listener on the punched port, or the answer alone.
#pragma once

#include "base/protos/messages.h"
#include "rendezvous_mediator/mediator_state.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace rendezvous_mediator {

inline constexpr std::chrono::seconds PUNCH_LISTEN_TIME{18};

vexo_common::Task<vexo_common::Status> handle_punch_hole(RendezvousMediator m, jqb::PunchHole req,
                                                         server::ServerPtr server);

// The pause before repeated TCP punch number `n` (0-based): 0.15 s, growing
// by half each time, at most 2 s.
std::chrono::milliseconds punch_pause(int n);

// The NAT type this machine reports (from the stored value 0, 1, 2).
jqb::NatType own_nat_type();

}  // namespace rendezvous_mediator
