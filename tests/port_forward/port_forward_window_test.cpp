// The credit accounting of a port-forward channel.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "port_forward_mux/port_forward_mux.h"

namespace pfm = port_forward_mux;
namespace asio = boost::asio;

TEST(PortForwardWindow, ChargeHasAFloorAndSaturates) {
  struct Case {
    std::uint64_t len;
    std::uint32_t charge;
  };
  for (const auto& c : {Case{0, 64}, Case{1, 64}, Case{64, 64}, Case{65, 65}, Case{65536, 65536},
                        Case{4294967296ull, 4294967295u}}) {
    EXPECT_EQ(pfm::charge(c.len), c.charge) << c.len;
  }
  EXPECT_EQ(pfm::saturating_add(4294967290u, 10), 4294967295u);
}

TEST(PortForwardWindow, CreditIsTakenInChunksAndCappedOnGrant) {
  pfm::SendWindow w(65536);
  EXPECT_EQ(w.try_take(), 65536u);
  EXPECT_FALSE(w.try_take());
  w.grant(63);
  EXPECT_FALSE(w.try_take()) << "a reader waits for at least 64 bytes of credit";
  w.grant(1);
  EXPECT_EQ(w.try_take(), 64u);
  w.grant(1000000);
  EXPECT_EQ(w.credit(), pfm::MAX_WINDOW);
  // A grant between the reader's look at the credit and its wait still
  // wakes it.
  asio::io_context io;
  auto waiter = w.watch(io.get_executor());
  w.grant(0);
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> vexo_common::Task<void> {
        co_await waiter.wait();
        woke = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

TEST(PortForwardWindow, ReceiverRefusesOverrunAndBatchesUpdates) {
  pfm::RecvWindow r(pfm::INITIAL_WINDOW);
  // 1024 one-byte chunks use the whole first window.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(r.take(1)) << i;
  EXPECT_FALSE(r.take(1));
  EXPECT_EQ(r.allowance, 0u);

  pfm::RecvWindow big(pfm::MAX_WINDOW);
  ASSERT_TRUE(big.take(65536));
  ASSERT_TRUE(big.take(65536));
  EXPECT_FALSE(big.consume(65536));
  EXPECT_EQ(big.consume(65536), 131072u) << "the update follows the second chunk";
  EXPECT_EQ(big.consumed, 0u);
  EXPECT_EQ(big.allowance, pfm::MAX_WINDOW);
}

TEST(PortForwardWindow, DataForAChannelFollowsItsAllowance) {
  pfm::ChannelTable table;
  auto events = std::make_shared<pfm::EventQueue>();
  table.emplace(3, pfm::ChannelEntry{pfm::EventSender(events), std::make_shared<pfm::SendWindow>(65536),
                                     std::make_shared<pfm::RecvWindow>(100), false, nullptr});
  jqb::PortForwardData d;
  d.set_channel_id(3);
  d.set_data("x");
  pfm::receive_data(table, d, pfm::LOG_TARGET);
  auto first = events->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, pfm::ChannelEvent::Kind::Data);
  EXPECT_EQ(*first->bytes, "x");
  // 36 left: the next chunk overruns, the channel goes and is told so.
  d.set_data("x");
  pfm::receive_data(table, d, pfm::LOG_TARGET);
  EXPECT_TRUE(table.empty());
  auto second = events->try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, pfm::ChannelEvent::Kind::Violation);
  EXPECT_TRUE(events->closed());
  // Unknown channels are dropped.
  d.set_channel_id(9);
  pfm::receive_data(table, d, pfm::LOG_TARGET);
}
