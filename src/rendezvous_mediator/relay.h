// Sessions through a relay server: the answer to a rendezvous server's relay
// request, and the relay connection that the punch-hole answer chooses.
#pragma once

#include <optional>
#include <string>

#include "base/protos/messages.h"
#include "rendezvous_mediator/mediator_state.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace rendezvous_mediator {

// One rendezvous message as the bytes of a frame.
vexo_common::stream::Bytes encode_rendezvous(const jqb::RendezvousMessage& msg);

// Refuses (throttled warning "Ignored relay request: ...") a bad uuid or a
// relay server this machine neither offered in the last 600 s nor uses
// itself; drops a repeat within 100 ms; else runs create_relay.
vexo_common::Task<vexo_common::Status> handle_request_relay(RendezvousMediator m, jqb::RequestRelay req,
                                                            server::ServerPtr server);

struct RelayParams {
  std::string socket_addr;  // the client's address, wire form
  std::string relay_server;
  std::string uuid;
  bool initiated = false;  // chosen by this machine (punch-hole request)
  bool secure = true;      // as the request asked (the handshake runs in any case)
  std::string webrtc_answer;
  std::string socket_addr_v6;
  std::optional<jqb::ControlPermissions> control_permissions;
  std::optional<jqb::ControlledContext> controlled_context;
};

// Tells the rendezvous server that this machine takes part (RelayResponse),
// connects to the relay server, introduces itself with the uuid and hands
// the relay stream to the server handshake, which always runs the signed
// key exchange. Failures of the relay leg are logged, not returned.
vexo_common::Task<vexo_common::Status> create_relay(const RendezvousMediator& m, RelayParams params,
                                                    server::ServerPtr server);

}  // namespace rendezvous_mediator
