// The handshake, keep-alive and reaper of the endpoint, driven one step at a
// time on a manual clock (no tasks run; nothing waits for real time).
#include "kcp/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "vexo_common/async_util.h"

namespace kcp {
namespace {

using namespace std::chrono_literals;
using namespace flags;

std::vector<std::uint8_t> flags_of(const std::vector<KcpPacket>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) out.push_back(p.flag());
  return out;
}

KcpPacket packet(ConnId key, std::uint8_t flag, std::vector<std::uint8_t> payload = {}) {
  KcpPacket p = KcpPacket::make(payload);
  p.set_key(key);
  p.set_flag(flag);
  return p;
}

vexo_common::Task<void> store(vexo_common::Task<ConnectResult> op, std::optional<ConnectResult>& out) {
  out = co_await std::move(op);
}

std::vector<KcpPacket> drain(const std::shared_ptr<vexo_common::Channel<KcpPacket>>& q) {
  std::vector<KcpPacket> out;
  while (auto p = q->try_receive()) out.push_back(std::move(*p));
  return out;
}

TEST(KcpPacketFormat, HeaderBytesAndFlagText) {
  KcpPacket p = KcpPacket::make({});
  EXPECT_EQ(p.bytes(), std::vector<std::uint8_t>(14, 0));
  EXPECT_TRUE(p.payload().empty());
  p.set_key({5, 0, 0});
  p.set_flag(ACK | DATA);
  EXPECT_EQ(p.bytes(), (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0}));

  KcpPacket q = KcpPacket::make(std::vector<std::uint8_t>{9, 8});
  q.set_key({0x01020304, 0xA0B0C0D0, 7});
  EXPECT_EQ(q.bytes(), (std::vector<std::uint8_t>{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 7, 0, 0, 0, 0, 0, 9, 8}));
  EXPECT_EQ(q.key(), (ConnId{0x01020304, 0xA0B0C0D0, 7}));

  // The reserved byte is never read.
  std::vector<std::uint8_t> raw{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0xFF};
  auto r = KcpPacket::from_datagram(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flag(), PING);
  EXPECT_FALSE(KcpPacket::from_datagram(std::span(raw).first(13)));

  struct Row {
    std::uint8_t flag;
    const char* text;
  };
  for (auto row : {Row{0, "0x0"}, Row{SYN, "SYN"}, Row{SYN | ACK, "SYN | ACK"}, Row{ACK | DATA, "ACK | DATA"},
                   Row{PING | PONG, "PING | PONG"}, Row{0x90, "RST | 0x80"}, Row{0xFF, "SYN | ACK | FIN | DATA | RST | PING | PONG | 0x80"}})
    EXPECT_EQ(flag_text(row.flag), row.text) << int(row.flag);

  EXPECT_EQ(to_string(ConnId{5, 1, 2}), "ConnId { conv: 5, src_session_id: 1, dst_session_id: 2 }");
  EXPECT_EQ((KcpError{KcpErrorKind::ConnectTimeout, {}}.text()), "Connect timeout");
  EXPECT_EQ((KcpError{KcpErrorKind::Shutdown, {}}.text()), "Shutdown");
}

TEST(KcpHandshake, EveryTransitionRow) {
  struct Row {
    KcpFsm old;
    std::uint8_t received;
    KcpFsm next;
    std::optional<std::uint8_t> reply;
  };
  using F = KcpFsm;
  const Row rows[] = {
      {F::Closed, FIN, F::Closed, RST},
      {F::Closed, FIN | RST, F::Closed, std::nullopt},
      {F::Closed, SYN, F::Closed, std::nullopt},
      {F::Listen, SYN, F::SynReceived, SYN | ACK},
      {F::Listen, SYN | ACK, F::Listen, std::nullopt},
      {F::SynReceived, SYN, F::SynReceived, SYN | ACK},
      {F::SynReceived, ACK | DATA, F::Established, std::nullopt},
      {F::SynReceived, RST | FIN, F::Closed, std::nullopt},
      {F::SynReceived, FIN | ACK, F::Closed, RST},
      {F::SynReceived, ACK, F::SynReceived, std::nullopt},
      {F::SynSent, SYN | ACK, F::Established, ACK | DATA},
      {F::SynSent, RST, F::Closed, std::nullopt},
      {F::SynSent, FIN, F::Closed, RST},
      {F::SynSent, SYN, F::SynSent, std::nullopt},
      {F::Established, SYN | ACK, F::Established, ACK | DATA},
      {F::Established, ACK | DATA, F::Established, std::nullopt},
      {F::Established, RST | DATA, F::Closed, std::nullopt},
      {F::Established, FIN, F::PeerClosed, std::nullopt},
      {F::Established, SYN, F::Established, std::nullopt},
      {F::LocalClosed, FIN, F::Closed, std::nullopt},
      {F::LocalClosed, RST, F::Closed, std::nullopt},
      {F::LocalClosed, ACK | DATA, F::LocalClosed, std::nullopt},
      {F::PeerClosed, RST, F::Closed, std::nullopt},
      {F::PeerClosed, FIN, F::PeerClosed, std::nullopt},
      // Bits above the low five never change the outcome.
      {F::SynSent, SYN | ACK | 0x80, F::Established, ACK | DATA},
  };
  for (const auto& r : rows) {
    auto t = transition(r.old, r.received);
    EXPECT_EQ(t.next, r.next) << fsm_name(r.old) << " + " << flag_text(r.received);
    EXPECT_EQ(t.reply, r.reply) << fsm_name(r.old) << " + " << flag_text(r.received);
  }
}

struct EndpointFixture : ::testing::Test {
  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  KcpEndpoint ep{clock};
  std::shared_ptr<vexo_common::Channel<KcpPacket>> out = ep.take_output_receiver();

  // Drives a fresh key to SynReceived.
  void open(ConnId k, std::vector<std::uint8_t> data = {}) {
    auto r = ep.handle_packet(packet(k, SYN, std::move(data)));
    ASSERT_EQ(flags_of(r), std::vector<std::uint8_t>{SYN | ACK});
  }
};

TEST_F(EndpointFixture, PacketsForUnknownKeysAndPingAnswers) {
  const ConnId k{7, 0, 0};
  struct Row {
    std::uint8_t flag;
    std::vector<std::uint8_t> replies;
  };
  // No record: SYN|ACK gets RST and creates nothing; an RST gets nothing; a
  // PING gets RST (PING cleared); a PING|PONG answer is ignored.
  for (const auto& row : {Row{SYN | ACK, {RST}}, Row{RST, {}}, Row{FIN, {RST}}, Row{ACK | DATA, {RST}},
                          Row{PING, {RST}}, Row{PING | PONG, {}}}) {
    EXPECT_EQ(flags_of(ep.handle_packet(packet(k, row.flag))), row.replies) << flag_text(row.flag);
    EXPECT_FALSE(ep.state_of(k)) << flag_text(row.flag);
  }

  open(k, {1, 2, 3});
  EXPECT_EQ(ep.state_of(k), KcpFsm::SynReceived);
  // A duplicate SYN gets another SYN|ACK.
  EXPECT_EQ(flags_of(ep.handle_packet(packet(k, SYN))), std::vector<std::uint8_t>{SYN | ACK});
  EXPECT_TRUE(flags_of(ep.handle_packet(packet(k, ACK | DATA))).empty());
  EXPECT_EQ(ep.state_of(k), KcpFsm::Established);
  EXPECT_EQ(ep.accept_backlog(), 1u);

  // A PING for a live key comes back whole with PONG added.
  auto pong = ep.handle_packet(packet(k, PING, {42, 43}));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].flag(), PING | PONG);
  EXPECT_EQ(pong[0].key(), k);
  EXPECT_EQ(std::vector<std::uint8_t>(pong[0].payload().begin(), pong[0].payload().end()),
            (std::vector<std::uint8_t>{42, 43}));

  // RST closes it; then a FIN gets RST, a FIN|RST nothing, a PING gets RST.
  EXPECT_TRUE(ep.handle_packet(packet(k, RST)).empty());
  EXPECT_EQ(ep.state_of(k), KcpFsm::Closed);
  EXPECT_EQ(flags_of(ep.handle_packet(packet(k, FIN))), std::vector<std::uint8_t>{RST});
  EXPECT_TRUE(ep.handle_packet(packet(k, FIN | RST)).empty());
  EXPECT_EQ(flags_of(ep.handle_packet(packet(k, PING))), std::vector<std::uint8_t>{RST});
}

TEST_F(EndpointFixture, BacklogOf64ThenReset) {
  for (std::uint32_t i = 0; i < 65; ++i) {
    const ConnId k{100 + i, 1, 2};
    open(k);
    auto replies = ep.handle_packet(packet(k, ACK | DATA));
    if (i < 64) {
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(ep.state_of(k), KcpFsm::Established);
    } else {
      // The 65th: its record goes and its peer gets RST.
      EXPECT_EQ(flags_of(replies), std::vector<std::uint8_t>{RST});
      EXPECT_FALSE(ep.state_of(k));
    }
  }
  EXPECT_EQ(ep.accept_backlog(), 64u);
}

TEST_F(EndpointFixture, SynFloodKeepsAtMost64PendingRecords) {
  for (std::uint32_t i = 0; i < 10000; ++i) {
    auto replies = ep.handle_packet(packet({i, 0, 0}, SYN, std::vector<std::uint8_t>(1000, 1)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].flag(), i < 64 ? (SYN | ACK) : RST) << i;
  }
  EXPECT_EQ(ep.state_count(), 64u);
  // A finished handshake frees its place for the next newcomer.
  EXPECT_TRUE(ep.handle_packet(packet({0, 0, 0}, ACK | DATA)).empty());
  EXPECT_EQ(flags_of(ep.handle_packet(packet({20000, 0, 0}, SYN))), std::vector<std::uint8_t>{SYN | ACK});
  EXPECT_EQ(flags_of(ep.handle_packet(packet({20001, 0, 0}, SYN))), std::vector<std::uint8_t>{RST});
}

TEST_F(EndpointFixture, KeepAliveResendsSynAckTenTimesAndPingsByParity) {
  const ConnId pending{8, 0, 0}, even{10, 0, 0}, odd{11, 0, 0}, closing{12, 0, 0};
  open(pending);
  for (auto k : {even, odd, closing}) {
    open(k);
    ep.handle_packet(packet(k, ACK | DATA));
  }
  // (LocalClosed is reached only by a local close; a peer FIN gives PeerClosed.)
  ep.handle_packet(packet(closing, FIN));
  ASSERT_EQ(ep.state_of(closing), KcpFsm::PeerClosed);

  std::vector<std::vector<KcpPacket>> passes;
  for (int i = 0; i < 14; ++i) {
    ep.keepalive_pass();
    passes.push_back(drain(out));
    clock->advance(1s);
  }
  int synacks = 0;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    std::vector<ConnId> pings;
    for (const auto& p : passes[i]) {
      if (p.flag() == (SYN | ACK)) {
        EXPECT_EQ(p.key(), pending);
        ++synacks;
      } else {
        EXPECT_EQ(p.flag(), PING);
        pings.push_back(p.key());
      }
    }
    // Parity 0 first: even convs, then odd ones (map order is not fixed).
    std::sort(pings.begin(), pings.end());
    if (i % 2 == 0)
      EXPECT_EQ(pings, (std::vector<ConnId>{even, closing})) << i;
    else
      EXPECT_EQ(pings, (std::vector<ConnId>{odd})) << i;
  }
  EXPECT_EQ(synacks, 10);
  EXPECT_EQ(ep.resends_of(pending), 10u);
}

TEST_F(EndpointFixture, ReaperDropsRecordsSilentForMoreThanSixtySeconds) {
  const ConnId quiet{1, 0, 0}, talking{2, 0, 0}, closed{3, 0, 0};
  open(quiet);
  open(talking);
  open(closed);
  ep.handle_packet(packet(closed, RST));
  ep.reaper_pass();
  EXPECT_FALSE(ep.state_of(closed));  // Closed goes at the next pass
  clock->advance(30s);
  ep.handle_packet(packet(talking, SYN));
  clock->advance(30s);
  ep.reaper_pass();
  EXPECT_TRUE(ep.state_of(quiet)) << "exactly 60 s stays";
  clock->advance(1ms);
  ep.reaper_pass();
  EXPECT_FALSE(ep.state_of(quiet));
  EXPECT_TRUE(ep.state_of(talking));
  clock->advance(30s);
  ep.reaper_pass();
  EXPECT_FALSE(ep.state_of(talking));
  EXPECT_EQ(ep.state_count(), 0u);
}

// The time a session's owner reads to notice a silent peer: data and the
// answers to this side's keep-alives move it (a bare probe from the peer is
// only answered); it reads none for a connection the endpoint does not know,
// and once the endpoint is gone.
TEST(KcpLastPacket, DataAndKeepAliveAnswersMoveItAndItReadsNoneOnceTheEndpointIsGone) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto ep = std::make_unique<KcpEndpoint>(clock);
  const ConnId k{7, 0, 0};
  auto reader = ep->last_packet_reader(k);
  EXPECT_FALSE(reader()) << "no record yet";
  ep->handle_packet(packet(k, SYN));
  auto heard = clock->now();
  EXPECT_EQ(reader(), heard);
  const struct {
    ConnId key;
    std::uint8_t flag;
    bool moves;
  } rows[] = {
      {k, ACK | DATA, true},
      {k, PING | PONG, true},
      {k, PING, false},
      {{8, 0, 0}, SYN, false},  // another connection
  };
  for (const auto& row : rows) {
    clock->advance(3s);
    ep->handle_packet(packet(row.key, row.flag));
    if (row.moves) heard = clock->now();
    EXPECT_EQ(reader(), heard) << flag_text(row.flag);
  }
  ep.reset();
  EXPECT_FALSE(reader());
}

TEST_F(EndpointFixture, ConnectTimesOutOrFailsOnReset) {
  boost::asio::io_context io;
  ep.set_next_conv(0xFFFFFFFFu);
  // Timeout 0: no SYN at all.
  auto r0 = vexo_common::async_util::block_on(io, ep.connect(0ms, {}));
  EXPECT_FALSE(r0);
  EXPECT_EQ(r0.error.kind, KcpErrorKind::ConnectTimeout);
  EXPECT_TRUE(drain(out).empty());
  EXPECT_EQ(ep.state_count(), 0u);

  // The counter wrapped: the next conv is 0. An RST answer fails at once.
  std::optional<ConnectResult> r1;
  boost::asio::co_spawn(io, store(ep.connect(5000ms, Bytes{1}), r1), boost::asio::detached);
  io.restart();
  io.poll();
  auto sent = drain(out);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key(), (ConnId{0, 0, 0}));
  EXPECT_EQ(sent[0].flag(), SYN);
  EXPECT_EQ(sent[0].payload().size(), 1u);
  ep.handle_packet(packet({0, 0, 0}, RST));
  io.run_for(2s);
  ASSERT_TRUE(r1);
  EXPECT_FALSE(*r1);
  EXPECT_EQ(r1->error.kind, KcpErrorKind::Other);
  EXPECT_EQ(r1->error.message, "connect failed");
  EXPECT_EQ(ep.state_count(), 0u);

  // Nobody answers: SYNs at 0, 250, 625, 1187 ms, then timeout at 1.2 s.
  std::optional<ConnectResult> r2;
  boost::asio::co_spawn(io, store(ep.connect(1200ms, {}), r2), boost::asio::detached);
  io.restart();
  io.poll();
  std::vector<int> at;
  for (int ms = 0; ms <= 1300 && !r2; ms += 1) {
    for (auto& p : drain(out)) {
      EXPECT_EQ(p.key(), (ConnId{1, 0, 0}));
      at.push_back(ms);
    }
    clock->advance(1ms);
    io.poll();
  }
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->error.kind, KcpErrorKind::ConnectTimeout);
  EXPECT_EQ(at, (std::vector<int>{0, 250, 625, 1187}));
  EXPECT_EQ(ep.state_count(), 0u);
}

}  // namespace
}  // namespace kcp
