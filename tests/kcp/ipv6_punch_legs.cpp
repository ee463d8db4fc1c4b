// The host's IPv6 punch on its own: the wire address it answers with, the UDP
// punch slot its listener holds for as long as it runs, and the empty answer
// when no slot is free or this machine has no public IPv6 address. The
// "public" address is ::1 here (cached by hand, so no discovery runs): the
// socket and the listener are real, on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "common/public_ipv6.h"
#include "config_test_fixture.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/punch_udp.h"
#include "test_support.h"
#include "vexo_common/common_helpers.h"

namespace {

namespace asio = boost::asio;
namespace rm = rendezvous_mediator;
using vexo_common::SocketAddr;
using namespace std::chrono_literals;

class Ipv6Punch : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    cfgtest::ConfigTest::SetUp();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
    cache(std::nullopt);
    cfgtest::ConfigTest::TearDown();
  }

  // The address discovery would have found, found just now.
  static void cache(std::optional<SocketAddr> addr) {
    common::PUBLIC_IPV6().with([&](common::PublicIpv6& p) {
      p.addr = addr;
      p.last_attempt = std::chrono::steady_clock::now();
    });
  }

  // A client that never answers: its address, on a socket kept open.
  SocketAddr punch_peer() {
    peer_ = std::make_unique<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
    return vexo_common::address_of(peer_->local_endpoint());
  }

  SocketAddr punch() {
    auto bytes = asio::co_spawn(io_, rm::punch_ipv6(punch_peer(), nullptr, std::nullopt, std::nullopt),
                                asio::use_future)
                     .get();
    return vexo_common::decode_socket_addr(bytes);
  }

  static std::size_t slots() { return rm::UDP_PUNCH_SLOTS().count.load(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<asio::ip::udp::socket> peer_;
};

TEST_F(Ipv6Punch, TheListenerHoldsASlotUntilItsPeerFailsToConfirm) {
  cache(vexo_common::address_of(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0)));
  ASSERT_EQ(slots(), 0u);
  const SocketAddr answered = punch();
  EXPECT_TRUE(answered.is_ipv6() && answered.is_loopback()) << answered.to_string();
  EXPECT_NE(answered.port(), 0);
  EXPECT_EQ(slots(), 1u) << "the listener's slot";
  // The client never confirms the punch: the listener ends and gives the
  // slot back.
  EXPECT_TRUE(testsupport::wait_until([] { return slots() == 0; }, 60s));
}

TEST_F(Ipv6Punch, NoFreeSlotOrNoPublicAddressAnswersNothing) {
  struct Row {
    const char* name;
    bool address;
    bool slots_full;
  };
  for (const Row row : {Row{"no public address", false, false}, Row{"every slot taken", true, true}}) {
    SCOPED_TRACE(row.name);
    if (row.address) cache(vexo_common::address_of(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0)));
    else cache(std::nullopt);
    std::vector<rm::PunchSlot> taken;
    if (row.slots_full)
      while (auto s = rm::try_take_slot(rm::UDP_PUNCH_SLOTS())) taken.push_back(std::move(*s));
    const std::size_t before = slots();
    const SocketAddr answered = punch();
    EXPECT_EQ(answered.port(), 0) << answered.to_string();
    EXPECT_EQ(slots(), before) << "no slot kept";
  }
  EXPECT_EQ(slots(), 0u);
}

}  // namespace
