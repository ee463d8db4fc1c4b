// The UDP legs: punch confirmation, then KCP, then the framed stream, on
// loopback sockets connected to each other (IPv4 and IPv6).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config_test_fixture.h"
#include "common/public_ipv6.h"
#include "kcp_stream/kcp_stream.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

std::pair<std::shared_ptr<udp::socket>, std::shared_ptr<udp::socket>> connected_pair(asio::io_context& io,
                                                                                      asio::ip::address addr) {
  auto a = std::make_shared<udp::socket>(io, udp::endpoint(addr, 0));
  auto b = std::make_shared<udp::socket>(io, udp::endpoint(addr, 0));
  a->connect(b->local_endpoint());
  b->connect(a->local_endpoint());
  return {a, b};
}

template <class T>
vexo_common::Task<void> store(vexo_common::Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

vexo_common::Task<vexo_common::Result<kcp_stream::KcpLeg>> host_side(std::shared_ptr<udp::socket> s) {
  auto confirmed = co_await common::confirm_udp_punch(s, true);
  if (!confirmed) co_return confirmed.err();
  co_return co_await kcp_stream::accept(s, std::move(confirmed->peer_data), 5s);
}

class KcpLegs : public cfgtest::ConfigTest {};

TEST_F(KcpLegs, ClientAndHostMeetOverThePunchedPathAndExchangeFrames) {
  for (auto addr : {asio::ip::address(asio::ip::address_v4::loopback()),
                    asio::ip::address(asio::ip::address_v6::loopback())}) {
    asio::io_context io;
    auto [client_socket, host_socket] = connected_pair(io, addr);
    std::optional<vexo_common::Result<kcp_stream::LabelledLeg>> client;
    std::optional<vexo_common::Result<kcp_stream::KcpLeg>> host;
    asio::co_spawn(io, store(kcp_stream::connect_kcp_leg("UDP", client_socket, 5000), client), asio::detached);
    asio::co_spawn(io, store(host_side(host_socket), host), asio::detached);
    while (!(client && host) && io.run_one_for(10s) > 0) {
    }
    ASSERT_TRUE(client && *client) << addr << ": " << (client ? client->error() : "no result");
    ASSERT_TRUE(host && *host) << addr << ": " << (host ? host->error() : "no result");
    EXPECT_EQ((*client)->label, "UDP");
    auto& cs = (*client)->leg.stream;
    auto& hs = (*host)->stream;
    EXPECT_EQ(cs.local_addr().value().to_string(),
              vexo_common::address_of(client_socket->local_endpoint()).to_string());

    std::optional<vexo_common::Result<std::optional<vexo_common::stream::Bytes>>> at_host, at_client;
    auto exchange = [](vexo_common::stream::Stream& from, vexo_common::stream::Stream& to, std::uint8_t tag,
                       std::optional<vexo_common::Result<std::optional<vexo_common::stream::Bytes>>>& out)
        -> vexo_common::Task<void> {
      auto st = co_await from.send_bytes(vexo_common::stream::Bytes(5000, tag));
      if (!st) co_return;
      out.emplace(co_await to.next());
    };
    asio::co_spawn(io, exchange(cs, hs, 1, at_host), asio::detached);
    asio::co_spawn(io, exchange(hs, cs, 2, at_client), asio::detached);
    while (!(at_host && at_client) && io.run_one_for(10s) > 0) {
    }
    ASSERT_TRUE(at_host && *at_host && **at_host);
    ASSERT_TRUE(at_client && *at_client && **at_client);
    EXPECT_EQ(***at_host, vexo_common::stream::Bytes(5000, 1));
    EXPECT_EQ(***at_client, vexo_common::stream::Bytes(5000, 2));
  }
}

TEST_F(KcpLegs, OnlyAFirstDatagramOfAWholeHeaderReachesTheEndpoint) {
  for (std::size_t len : {13u, 14u}) {
    asio::io_context io;
    auto [peer, host_socket] = connected_pair(io, asio::ip::address_v4::loopback());
    kcp::KcpPacket syn = kcp::KcpPacket::control({77, 0, 0}, kcp::flags::SYN);
    std::vector<std::uint8_t> first(syn.bytes().begin(), syn.bytes().begin() + static_cast<long>(len));
    std::optional<vexo_common::Result<kcp_stream::KcpLeg>> host;
    asio::co_spawn(io, store(kcp_stream::accept(host_socket, first, 300ms), host), asio::detached);
    while (!host && io.run_one_for(5s) > 0) {
    }
    ASSERT_TRUE(host);
    EXPECT_FALSE(*host);
    EXPECT_EQ(host->error(), "deadline has elapsed");
    // A fed SYN was answered with SYN|ACK on the socket.
    std::vector<std::uint8_t> buf(1500);
    boost::system::error_code ec;
    peer->non_blocking(true);
    std::size_t n = peer->receive(asio::buffer(buf), 0, ec);
    if (len == 14) {
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(n, 14u);
      EXPECT_EQ(buf[12], kcp::flags::SYN | kcp::flags::ACK);
    } else {
      EXPECT_EQ(ec, asio::error::would_block);
    }
  }
}

TEST_F(KcpLegs, AListenerWhosePeerNeverHandshakesStopsWithTheElapsedTime) {
  asio::io_context io;
  auto [peer, host_socket] = connected_pair(io, asio::ip::address_v4::loopback());
  host_socket = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  peer->connect(host_socket->local_endpoint());
  std::optional<vexo_common::Status> listener;
  asio::co_spawn(io,
                 store(kcp_stream::run_kcp_listener(nullptr, host_socket, vexo_common::address_of(peer->local_endpoint()),
                                                    300ms),
                       listener),
                 asio::detached);
  // The peer confirms the punch, sends one packet that opens nothing, and
  // says nothing more.
  asio::co_spawn(
      io,
      [](std::shared_ptr<udp::socket> s) -> vexo_common::Task<void> {
        auto confirmed = co_await common::confirm_udp_punch(s, false);
        if (!confirmed) co_return;
        auto p = kcp::KcpPacket::control({5, 0, 0}, kcp::flags::ACK | kcp::flags::DATA);
        boost::system::error_code ec;
        s->send(asio::buffer(p.bytes()), 0, ec);
      }(peer),
      asio::detached);
  while (!listener && io.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(listener);
  ASSERT_FALSE(*listener);
  const std::string want = "Stop listening on " + vexo_common::address_of(host_socket->local_endpoint()).to_string() +
                           " for remote " + vexo_common::address_of(peer->local_endpoint()).to_string() + " with KCP, ";
  EXPECT_EQ(listener->error().rfind(want, 0), 0u) << listener->error();
  EXPECT_NE(listener->error().find("s elapsed: deadline has elapsed"), std::string::npos) << listener->error();
}

TEST_F(KcpLegs, OnlyAnExactYTurnsTheCongestionWindowOn) {
  struct Row {
    const char* value;
    bool on;
  };
  for (auto row : {Row{"Y", true}, Row{"y", false}, Row{"Yes", false}, Row{"", false}, Row{"N", false}}) {
    vexo_common::config::Config::set_option("allow-kcp-congestion-control", row.value);
    EXPECT_EQ(kcp_stream::congestion_control_allowed(), row.on) << row.value;
    EXPECT_EQ(kcp_stream::profile_factory(kcp_stream::congestion_control_allowed())(1).nc, row.on ? 0 : 1) << row.value;
  }
}

}  // namespace
