// The one door of every raw peer stream on the host side: admission under
// the limits on connections that have not logged in yet, the connection id,
// the message cap before login, the signed key exchange that proves this
// host's identity and installs the session key, then the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rendezvous.pb.h"
#include "server/connection/admission.h"
#include "server/services/registry.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

namespace server {

// The bytes that the host signs: device id, ephemeral box public key, the
// stream's local DTLS fingerprint, the offered version and the public half
// of the long-term pair that signs them, as a protobuf message (fields 1 to
// 5, empty or zero fields left out; readers that know only 1 to 4 skip 5).
std::string encode_id_and_key(const std::string& id, const std::vector<std::uint8_t>& box_public_key,
                              const std::string& fingerprint, std::uint32_t version,
                              const std::vector<std::uint8_t>& sign_public_key);

// The host side of the signed key exchange on `stream`. `step_timeout_ms`
// bounds the send and the receive each. With `secure` false nothing is sent
// and the stream stays unsealed. Refuses a signing key pair that is not a
// 64-byte secret with a 32-byte public key.
vexo_common::Task<vexo_common::Status> signed_key_exchange(vexo_common::stream::Stream& stream, bool secure,
                                                           std::uint64_t step_timeout_ms = HANDSHAKE_STEP_TIMEOUT_MS);

// Admission, id, cap, key exchange (abandoned on eviction), then the
// connection, awaited to its end. Errors before the connection starts are
// returned for the caller to log; nothing is logged here.
vexo_common::Task<vexo_common::Status> accept_peer_connection(
    ServerPtr server, vexo_common::stream::Stream stream, vexo_common::SocketAddr addr, bool secure,
    std::optional<jqb::ControlPermissions> control_permissions,
    std::optional<jqb::ControlledContext> controlled_context);

}  // namespace server
