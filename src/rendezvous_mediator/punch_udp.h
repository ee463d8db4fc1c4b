// The UDP way of a punch-hole request: this machine's public UDP endpoint is
// told to the rendezvous server with a datagram, and the client reaches the
// KCP listener on that socket.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rendezvous.pb.h"
#include "rendezvous_mediator/mediator_state.h"
#include "server/connection/handshake.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace rendezvous_mediator {

// `sent`: the PunchHoleSent answer; `peer`: the client's address with its
// UDP port. Ends when the session on the KCP stream has ended.
vexo_common::Task<vexo_common::Status> udp_way(const RendezvousMediator& m, jqb::RendezvousMessage sent,
                                                vexo_common::SocketAddr peer, server::ServerPtr server,
                                                std::optional<jqb::ControlPermissions> permissions,
                                                std::optional<jqb::ControlledContext> context);

// The IPv6 punch: a UDP socket on this machine's public IPv6 address, with a
// KCP listener for `peer6` in a task of its own that holds one UDP punch slot
// while it runs. The socket's address in the rendezvous wire form, or empty
// when no slot is free or this machine has no public IPv6 address.
vexo_common::Task<std::vector<std::uint8_t>> punch_ipv6(vexo_common::SocketAddr peer6, server::ServerPtr server,
                                                        std::optional<jqb::ControlPermissions> permissions,
                                                        std::optional<jqb::ControlledContext> context);

}  // namespace rendezvous_mediator
