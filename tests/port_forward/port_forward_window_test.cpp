// The credit accounting of a port-forward channel.
#include <gtest/gtest.h>

#include "port_forward_mux/port_forward_mux.h"

namespace pfm = port_forward_mux;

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
  // Every grant leaves a wake-up, but only one is kept.
  w.grant(0);
  EXPECT_TRUE(w.wake().try_receive());
  EXPECT_FALSE(w.wake().try_receive());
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
                                     std::make_shared<pfm::RecvWindow>(100), false});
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
