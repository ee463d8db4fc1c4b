// A connection to a host: through the SOCKS proxy of the settings when one
// is set, else straight to each of the host's addresses. Above both the TCP
// sockets and the proxy client, which it chooses between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

namespace vexo_common::tcp {

// Connects to each address of `target` ("host:port", an IP literal with port,
// or a socket address) in turn, as connect_each does; a name without address
// fails as resolve does. With a SOCKS proxy in the settings the proxy makes
// the connection instead.
Task<Result<stream::Stream>> connect_direct(std::string target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms);
Task<Result<stream::Stream>> connect_direct(SocketAddr target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms);

}  // namespace vexo_common::tcp
