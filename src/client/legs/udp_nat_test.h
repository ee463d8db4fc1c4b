// The UDP NAT test of a lookup by ID: which public port the NAT in front of
// this machine gives to a UDP socket, as the rendezvous server sees it. The
// lookup reads the port from the shared slot when it asks for a punch, and
// stops the test once it no longer needs it.
#pragma once

#include <cstdint>
#include <memory>

#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/udp.h"

namespace client {

// The public UDP port the NAT test learned (0 while unknown).
using UdpPortSlot = vexo_common::Locked<std::uint16_t>;

// Sends `TestNatRequest`s from `socket` to `target` (two at once, then again
// after 20 ms, growing by half up to 200 ms) until a `TestNatResponse` puts
// its port into `slot`, or `stop` is closed.
vexo_common::Task<vexo_common::Status> udp_nat_test(std::shared_ptr<vexo_common::udp::FramedSocket> socket,
                                                    vexo_common::SocketAddr target, std::shared_ptr<UdpPortSlot> slot,
                                                    std::shared_ptr<vexo_common::Channel<int>> stop,
                                                    std::shared_ptr<vexo_common::Clock> clock);

// The interval that follows `ms` between two retries.
std::uint64_t next_nat_test_interval(std::uint64_t ms);

}  // namespace client
