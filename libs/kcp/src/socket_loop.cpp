#include "kcp/socket_loop.h"

#include <boost/asio/redirect_error.hpp>

#include "vexo_common/async_util.h"

namespace kcp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

vexo_common::Task<void> receive_loop(std::shared_ptr<udp::socket> socket, udp::endpoint peer,
                                     std::shared_ptr<vexo_common::Channel<KcpPacket>> input) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::connection_refused) continue;  // an ICMP answer to an earlier send
      break;
    }
    bool open = true;
    // Take what else is waiting without another round through the loop.
    for (int more = 0; open && more < 256; ++more) {
      // Only the punched peer speaks on this path; short datagrams are no packets.
      if (from == peer) {
        if (auto packet = KcpPacket::from_datagram(std::span(buf.data(), n))) {
          const bool queued = co_await input->send_async(std::move(*packet)) == vexo_common::SendResult::Sent;
          open = queued;
        }
      }
      n = socket->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
    }
    if (!open) break;
  }
  input->close();
}

}  // namespace

vexo_common::Task<void> run_socket_loop(std::shared_ptr<udp::socket> socket, udp::endpoint peer,
                                        std::shared_ptr<vexo_common::Channel<KcpPacket>> input,
                                        std::shared_ptr<vexo_common::Channel<KcpPacket>> output) {
  using namespace vexo_common::async_util::operators;
  boost::system::error_code ec;
  socket->non_blocking(true, ec);
  auto sender = [](std::shared_ptr<udp::socket> socket, udp::endpoint peer,
                   std::shared_ptr<vexo_common::Channel<KcpPacket>> output) -> vexo_common::Task<void> {
    for (;;) {
      auto packet = co_await output->receive();
      if (!packet) break;
      // A refused or failed send is a lost datagram: KCP sends it again.
      for (int more = 0; packet && more < 256; ++more) {
        boost::system::error_code ec;
        socket->send_to(asio::buffer(packet->bytes()), peer, 0, ec);
        if (ec == asio::error::would_block) {
          co_await socket->async_send_to(asio::buffer(packet->bytes()), peer,
                                         asio::redirect_error(asio::use_awaitable, ec));
        }
        packet = output->try_receive();
      }
    }
  };
  co_await (receive_loop(socket, peer, input) || sender(socket, peer, output));
}

}  // namespace kcp
