// The local end of a plain port-forward tunnel, shared by the login that
// opens it and the relay that carries it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server/connection.h"

namespace server::connection {

struct Connection::PortForwardSocket {
  explicit PortForwardSocket(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
};

}  // namespace server::connection
