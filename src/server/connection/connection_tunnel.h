// The local end of a plain port-forward tunnel, shared by the login that
// opens it and the relay that carries it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace server::connection {

struct PortForwardSocket {
  explicit PortForwardSocket(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
};

// The stream's next frame, wrapped so that it can be one result of a
// parallel group or of a spawned task (both need a result with an empty
// state).
vexo_common::Task<std::optional<vexo_common::Result<std::optional<vexo_common::stream::Bytes>>>> next_frame(
    vexo_common::stream::Stream& stream);

}  // namespace server::connection
