// Moves packets between a UDP socket and a KcpEndpoint: every datagram from
// `peer` of at least a header's length goes into the endpoint, every packet
// the endpoint puts out leaves as one datagram to `peer`. Runs until the
// socket fails or is closed, or the endpoint's output queue closes.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>

#include "kcp/endpoint.h"

namespace kcp {

// `output` is the endpoint's take_output_receiver(). Returns once both
// directions have stopped.
vexo_common::Task<void> run_socket_loop(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                        boost::asio::ip::udp::endpoint peer,
                                        std::shared_ptr<vexo_common::Channel<KcpPacket>> input,
                                        std::shared_ptr<vexo_common::Channel<KcpPacket>> output);

}  // namespace kcp
