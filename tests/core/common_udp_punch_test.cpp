// UDP punch confirmation between real sockets on loopback, and the STUN
// query of the public IPv6 discovery against the test server's responder
// on [::1].
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "common/public_ipv6.h"
#include "config_test_fixture.h"
#include "test_rendezvous_server.h"
#include "vexo_common/async_util.h"

namespace {

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using vexo_common::SocketAddr;

std::shared_ptr<udp::socket> bound(asio::io_context& io) {
  auto s = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s;
}

Bytes datagram(const char* tag, std::uint64_t token) {
  Bytes d(tag, tag + 4);
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(token >> (8 * i)));
  return d;
}

// Both sides of a punched path run the confirmation; the connecting side is
// confirmed by the acknowledgement, the accepting side by the first data,
// which it hands back.
TEST(CommonUdpPunch, BothSidesConfirm) {
  asio::io_context io;
  auto a = bound(io), b = bound(io);
  a->connect(b->local_endpoint());
  b->connect(a->local_endpoint());
  std::optional<vexo_common::Result<common::PunchConfirmed>> ra, rb;
  asio::co_spawn(io, [&]() -> vexo_common::Task<void> {
    ra = co_await common::confirm_udp_punch(a, false);
    // The stream that follows starts with data right away.
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    a->send(asio::buffer(hello));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> vexo_common::Task<void> { rb = co_await common::confirm_udp_punch(b, true); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(ra && *ra) << (ra ? ra->error() : "not run");
  EXPECT_FALSE((*ra)->peer_data);
  ASSERT_TRUE(rb && *rb) << (rb ? rb->error() : "not run");
  EXPECT_EQ((*rb)->peer_data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// What a peer sends decides the outcome: a scripted peer answers our first
// probe with one datagram (the token of our probe where it matters).
TEST(CommonUdpPunch, PeerDatagrams) {
  struct Case {
    const char* name;
    bool wait_for_peer_data;
    std::function<Bytes(std::uint64_t our_token)> reply;
    bool confirmed;
    std::optional<Bytes> data;
    const char* error_part;  // a part of the time-out text
  };
  const Bytes other_tag = datagram("QMVx", 7);
  const Case cases[] = {
      {"ack of our probe", false, [](std::uint64_t t) { return datagram("QMV!", t); }, true, std::nullopt, ""},
      {"ack with another token", false, [](std::uint64_t t) { return datagram("QMV!", t + 1); }, false,
       std::nullopt, "acked: false"},
      {"only acks while waiting for data", true, [](std::uint64_t t) { return datagram("QMV!", t); }, false,
       std::nullopt, "acked: true"},
      {"12 bytes with another tag", true, [&](std::uint64_t) { return other_tag; }, true, other_tag, ""},
      {"13 bytes", false, [](std::uint64_t) { return Bytes(13, 'x'); }, true, Bytes(13, 'x'), ""},
      {"empty datagram", false, [](std::uint64_t) { return Bytes{}; }, false, std::nullopt, "acked: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ours = bound(io), peer = bound(io);
    ours->connect(peer->local_endpoint());
    peer->connect(ours->local_endpoint());
    std::optional<vexo_common::Result<common::PunchConfirmed>> r;
    asio::co_spawn(io, [&]() -> vexo_common::Task<void> {
      r = co_await common::confirm_udp_punch(ours, c.wait_for_peer_data, 300);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> vexo_common::Task<void> {
      Bytes buf(64);
      std::size_t n = co_await peer->async_receive(asio::buffer(buf), au::use_awaitable);
      EXPECT_EQ(n, 12u);
      std::uint64_t token = 0;
      for (int i = 7; i >= 0; --i) token = (token << 8) | buf[4 + i];
      Bytes reply = c.reply(token);
      co_await peer->async_send(asio::buffer(reply), au::use_awaitable);
    }, asio::detached);
    io.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<bool>(*r), c.confirmed) << (*r ? "" : r->error());
    if (*r) {
      EXPECT_EQ((*r)->peer_data, c.data);
    } else {
      EXPECT_NE(r->error().find("UDP punch is timed out, "), std::string::npos) << r->error();
      EXPECT_NE(r->error().find(c.error_part), std::string::npos) << r->error();
    }
  }
}

// A peer's probes are answered with its own token.
TEST(CommonUdpPunch, AnswersPeerProbes) {
  asio::io_context io;
  auto ours = bound(io), peer = bound(io);
  ours->connect(peer->local_endpoint());
  peer->connect(ours->local_endpoint());
  Bytes ack;
  asio::co_spawn(io, [&]() -> vexo_common::Task<void> {
    (void)co_await common::confirm_udp_punch(ours, true, 300);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> vexo_common::Task<void> {
    Bytes probe = datagram("QMV?", 0x1122334455667788ull);
    co_await peer->async_send(asio::buffer(probe), au::use_awaitable);
    Bytes buf(64);
    for (;;) {
      std::size_t n = co_await peer->async_receive(asio::buffer(buf), au::use_awaitable);
      if (n == 12 && buf[3] == '!') {
        ack.assign(buf.begin(), buf.begin() + 12);
        break;
      }
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(ack, datagram("QMV!", 0x1122334455667788ull));
}

using CommonStun = cfgtest::ConfigTest;

TEST_F(CommonStun, QueryAndCache) {
  testsupport::TestRendezvousServer server;
  asio::io_context io;
  // The responder reports the sender: loopback, which is no public address,
  // but the query hands back what the server said.
  auto r = au::block_on(io, common::stun_query_ipv6(server.stun_address()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->first.is_loopback());
  EXPECT_EQ(r->second, server.stun_address());

  // A public address reported goes to the cache with port 0.
  auto pub = SocketAddr::parse("[2001:db8::7]:4444");
  ASSERT_TRUE(pub);
  server.script([&](auto& s) { s.stun_mapped = *pub; });
  au::block_on(io, common::stun_public_ipv6({server.stun_address()}));
  auto cached = common::PUBLIC_IPV6().with([](common::PublicIpv6& p) { return p.addr; });
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->to_string(), "[2001:db8::7]:0");

  // An IPv4 answer is refused; a name without an IPv6 address is not asked.
  server.script([](auto& s) { s.stun_mapped = *SocketAddr::parse("1.2.3.4:5"); });
  auto v4 = au::block_on(io, common::stun_query_ipv6(server.stun_address()));
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error(), "STUN server returned non-IPv6 address: 1.2.3.4:5");
  auto no6 = au::block_on(io, common::stun_query_ipv6("127.0.0.1:3478"));
  ASSERT_FALSE(no6);
  EXPECT_EQ(no6.error(), "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
}

TEST(CommonIpv6, PublicAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"[2001:db8::1]:0", true}, {"[3fff::1]:0", true},  {"[fd00::1]:0", false}, {"[fe80::1]:0", false},
      {"[::1]:0", false},        {"[::]:0", false},      {"[ff02::1]:0", false}, {"1.2.3.4:0", false},
  };
  for (const auto& [text, want] : cases) {
    auto a = SocketAddr::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(common::is_public_ipv6(*a), want) << text;
  }
}

}  // namespace
