#include "vexo_common/udp.h"

#include <gtest/gtest.h>

#include <string>

#include "coro_assert.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

using namespace vexo_common;
using udp::Bytes;
using udp::FramedSocket;

namespace {

class Udp : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    async_util::block_on(io_, body());
  }
  asio::io_context io_;
};

Bytes udp_pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

}  // namespace

TEST_F(Udp, OneMessagePerDatagramBothWays) {
  run([&]() -> Task<void> {
    auto a = co_await FramedSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    auto b = co_await FramedSocket::bind(std::string("127.0.0.1:0"));
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    auto a_addr = a->local_addr();
    auto b_addr = b->local_addr();
    CO_ASSERT_OK(a_addr);
    CO_ASSERT_OK(b_addr);

    // Sizes around the interesting points: empty, a typical MTU-sized
    // message, and the largest an IPv4 datagram carries. Each arrives whole
    // and unchanged, nothing added.
    const std::vector<std::size_t> sizes = {0, 1500, 65507};
    for (std::size_t n : sizes) {
      CO_ASSERT_OK(co_await a->send(udp_pattern(n), *b_addr));
      auto got = co_await b->next();
      CO_ASSERT_OK(got);
      EXPECT_EQ(got->first, udp_pattern(n)) << n;
      EXPECT_EQ(got->second, *a_addr);
    }
    const Bytes pong = {'p', 'o', 'n', 'g'};
    CO_ASSERT_OK(co_await b->send(pong, *a_addr));
    auto back = co_await a->next();
    CO_ASSERT_OK(back);
    EXPECT_EQ(back->first, pong);

    // One byte over what a datagram can hold is refused, and the socket
    // stays usable.
    auto too_big = co_await a->send(udp_pattern(65508), *b_addr);
    CO_ASSERT(!too_big.ok());
    EXPECT_EQ(too_big.error(), "Message too long");
    CO_ASSERT_OK(co_await a->send(udp_pattern(10), *b_addr));
    auto after = co_await b->next();
    CO_ASSERT_OK(after);
    EXPECT_EQ(after->first, udp_pattern(10));
  });
}

TEST_F(Udp, DualStackWildcardAcceptsIpv4Senders) {
  run([&]() -> Task<void> {
    // Find a free port, then bind [::]:port; a non-zero port turns
    // IPV6_V6ONLY off so IPv4 traffic arrives as mapped addresses.
    std::uint16_t port;
    {
      auto probe = co_await FramedSocket::bind(SocketAddr::v6({}, 0));
      CO_ASSERT_OK(probe);
      port = probe->local_addr()->port();
    }
    auto v6 = co_await FramedSocket::bind(SocketAddr::v6({}, port));
    CO_ASSERT_OK(v6);
    auto v4 = co_await FramedSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
    CO_ASSERT_OK(v4);
    const Bytes msg = {1, 2, 3};
    const auto to = SocketAddr::v4({127, 0, 0, 1}, port);
    CO_ASSERT_OK(co_await v4->send(msg, to));
    auto got = co_await v6->next();
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->first, msg);
    EXPECT_TRUE(got->second.is_ipv6());
    EXPECT_EQ(got->second.port(), v4->local_addr()->port());
  });
}

TEST_F(Udp, BindFailuresAreReported) {
  run([&]() -> Task<void> {
    auto bad = co_await FramedSocket::bind(std::string("not an address"));
    CO_ASSERT(!bad.ok());
    EXPECT_EQ(bad.error(), "could not resolve to any address");
    auto foreign = co_await FramedSocket::bind(SocketAddr::v4({192, 0, 2, 1}, 0));
    CO_ASSERT(!foreign.ok());
    EXPECT_EQ(foreign.error(), "Cannot assign requested address");
  });
}
