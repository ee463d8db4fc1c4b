// Peer admission and the signed key exchange, over real TCP sockets on
// loopback: the host side is accept_peer_connection as the listeners run it,
// the peer side a test client that follows (or breaks) the exchange.
#include <boost/asio/ip/tcp.hpp>

#include "server/connection/handoff.h"
#include "server/connection/handshake.h"
#include "server/services/registry.h"
#include "server_test_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vexo_common::SocketAddr;
using server::accept_peer_connection;
using server::admit_unauthenticated;
using server::UNAUTHENTICATED_CONNS;
using server::UnauthenticatedGuard;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 5000) {
  return SocketAddr::v4({a, b, c, d}, port);
}

class HandshakeTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    {
      std::lock_guard lk(UNAUTHENTICATED_CONNS().lock);
      UNAUTHENTICATED_CONNS().value.clear();
    }
    host_pk_ = cfg::Config::get_key_pair().public_key;
    registry_ = server::Server::create_empty(1000);
    // What the connection gets: the stream as the exchange left it. It sends
    // one message, sealed when keyed, so the client proves the keys match.
    server::set_connection_starter_for_tests(
        [this](Stream stream, SocketAddr addr, server::WeakServer, std::int32_t id,
               std::optional<jqb::ControlPermissions>, std::optional<std::string>,
               std::optional<UnauthenticatedGuard> guard) -> Task<void> {
          handed_over_ = true;
          handed_secured_ = stream.is_secured();
          handed_addr_ = addr;
          handed_id_ = id;
          handed_guard_ = guard.has_value() && guard->signal() != nullptr;
          jqb::Message m;
          m.mutable_misc()->set_stop_service(true);
          (void)co_await vexo_common::stream::send(stream, m);
          (void)co_await stream.next();
        });
  }
  void TearDown() override {
    server::set_connection_starter_for_tests({});
    ServerEnvTest::TearDown();
  }

  // One exchange over loopback: the host's result and the client's.
  struct Outcome {
    Status host = vexo_common::Ok();
    Result<ClientResult> client = Err("not run");
    std::optional<jqb::Message> after;  // what the client read after its exchange
  };
  Outcome exchange(ClientPlan plan, bool secure = true) {
    Outcome out;
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acc.local_endpoint().port();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto s = co_await vexo_common::tcp::accept(acc);
      if (!s) co_return;
      auto peer = s->peer_addr();
      out.host = co_await accept_peer_connection(registry_, std::move(*s), *peer, secure, std::nullopt, std::nullopt);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 3000);
      if (!s) {
        out.client = s.err();
        co_return;
      }
      out.client = co_await client_exchange(*s, plan);
      if (out.client && out.client->keyed) {
        auto frame = co_await s->next();
        if (frame && *frame) {
          auto m = base::protos::decode_message(std::string((*frame)->begin(), (*frame)->end()));
          if (m) out.after = *m;
        }
        s->close();
      }
    }, asio::detached);
    io.run();
    return out;
  }

  std::vector<std::uint8_t> host_pk_;
  server::ServerPtr registry_;
  bool handed_over_ = false, handed_secured_ = false, handed_guard_ = false;
  SocketAddr handed_addr_;
  std::int32_t handed_id_ = 0;
};

TEST_F(HandshakeTest, SignedExchangeKeysTheStreamForEitherVersionOnTcp) {
  for (std::uint32_t version : {1u, 0u}) {
    SCOPED_TRACE(version);
    handed_over_ = false;
    ClientPlan plan;
    plan.version = version;
    plan.host_public_key = host_pk_;
    Outcome o = exchange(plan);
    ASSERT_TRUE(o.host.ok()) << o.host.error();
    ASSERT_TRUE(o.client.ok()) << o.client.error();
    EXPECT_EQ(o.client->signed_fields.id, cfg::Config::get_id());
    EXPECT_EQ(o.client->signed_fields.version, 1u);  // offered on TCP
    EXPECT_TRUE(o.client->signed_fields.fingerprint.empty());
    // The record names the key it is signed with, for clients without a voucher.
    EXPECT_EQ(o.client->signed_fields.sign_public_key, std::string(host_pk_.begin(), host_pk_.end()));
    EXPECT_TRUE(handed_over_);
    EXPECT_TRUE(handed_secured_);
    EXPECT_TRUE(handed_guard_);
    EXPECT_EQ(handed_addr_.ip_string(), "127.0.0.1");
    // The sealed message from the host opened with the client's keys.
    ASSERT_TRUE(o.after.has_value());
    EXPECT_TRUE(o.after->misc().stop_service());
  }
  // Each admitted stream took the next id.
  EXPECT_EQ(handed_id_, 1002);
}

TEST_F(HandshakeTest, EveryWrongAnswerIsRefusedWithItsOwnText) {
  using R = ClientPlan::Reply;
  struct Row {
    R reply;
    std::uint32_t version;
    std::string error;
  };
  const std::vector<Row> rows = {
      {R::Close, 1, "Failed to receive public key"},
      {R::Garbage, 1, "Handshake failed: invalid message format"},
      {R::WrongType, 1, "Handshake failed: invalid message type"},
      {R::ShortKey, 1, "Handshake failed: invalid public sign key length from peer"},
      {R::BadBox, 1, "Handshake failed: box decryption failure"},
      {R::TinyBox, 1, "Handshake failed: box decryption failure"},
      {R::EmptyPlaintext, 1, "Handshake failed: invalid secret key length from peer"},
      {R::Normal, 2, "Handshake failed: key exchange version 2 not offered, 1 was"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    handed_over_ = false;
    ClientPlan plan;
    plan.reply = row.reply;
    plan.version = row.version;
    if (row.version == 2) plan.reply = R::Normal;
    Outcome o = exchange(plan);
    EXPECT_EQ(o.host.error(), row.error);
    EXPECT_FALSE(handed_over_);
    std::lock_guard lk(UNAUTHENTICATED_CONNS().lock);
    EXPECT_TRUE(UNAUTHENTICATED_CONNS().value.empty()) << "a refused stream leaves the pending list";
  }
}

TEST_F(HandshakeTest, PeerRejectingOurSignatureClearsKeyConfirmation) {
  cfg::Config::set_key_confirmed(true);
  ClientPlan plan;
  plan.reply = ClientPlan::Reply::EmptyKey;
  Outcome o = exchange(plan);
  EXPECT_EQ(o.host.error(), "Handshake failed: peer did not accept our signed key, refusing unencrypted session");
  EXPECT_FALSE(cfg::Config::get_key_confirmed());
}

TEST_F(HandshakeTest, MalformedSigningKeyRefusesInsteadOfRunningUnencrypted) {
  {
    auto& kp = cfg::KEY_PAIR();
    std::lock_guard lk(kp.lock);
    kp.value = cfg::KeyPair{std::vector<std::uint8_t>(10, 7), std::vector<std::uint8_t>(32, 7)};
  }
  ClientPlan plan;
  Outcome o = exchange(plan);
  EXPECT_EQ(o.host.error(), "Handshake failed: invalid signing key pair, refusing unencrypted session");
  EXPECT_FALSE(handed_over_);
}

TEST_F(HandshakeTest, WithoutSecureTheStreamGoesOnUnkeyedAndNothingIsSent) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  Status host = Err("not run");
  std::optional<jqb::Message> first;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await vexo_common::tcp::accept(acc);
    auto peer = s->peer_addr();
    host = co_await accept_peer_connection(registry_, std::move(*s), *peer, false, std::nullopt, std::nullopt);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 3000);
    auto frame = co_await s->next();
    if (frame && *frame) {
      auto m = base::protos::decode_message(std::string((*frame)->begin(), (*frame)->end()));
      if (m) first = *m;
    }
    s->close();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_FALSE(handed_secured_);
  // The first thing the client sees is the connection's own message, no SignedId.
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_misc());
}

TEST_F(HandshakeTest, SilentPeerTimesOutAndMessagesOverTheCapAreRefused) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  Status silent = Err("not run");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await vexo_common::tcp::accept(acc);
    silent = co_await server::signed_key_exchange(*s, true, 100);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 3000);
    ClientPlan plan;
    plan.reply = ClientPlan::Reply::Silent;
    (void)co_await client_exchange(*s, plan);
  }, asio::detached);
  io.run();
  EXPECT_EQ(silent.error(), "deadline has elapsed");

  // Before login a frame of 131073 bytes ends the exchange with the
  // transport's own error; 131072 is still read (and then is no Message).
  for (std::size_t size : {server::MAX_UNAUTHENTICATED_MESSAGE + 1, server::MAX_UNAUTHENTICATED_MESSAGE}) {
    SCOPED_TRACE(size);
    asio::io_context io2;
    tcp::acceptor acc2(io2, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port2 = acc2.local_endpoint().port();
    Status host = Err("not run");
    asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
      auto s = co_await vexo_common::tcp::accept(acc2);
      auto peer = s->peer_addr();
      host = co_await accept_peer_connection(registry_, std::move(*s), *peer, true, std::nullopt, std::nullopt);
    }, asio::detached);
    asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
      auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port2), std::nullopt, 3000);
      (void)co_await s->next();  // SignedId
      s->set_max_frame_size(vexo_common::stream::kUnlimitedFrameSize);
      (void)co_await s->send_bytes(std::vector<std::uint8_t>(size, 0xFF));
      (void)co_await s->next();
    }, asio::detached);
    io2.run();
    ASSERT_FALSE(host.ok());
    if (size > server::MAX_UNAUTHENTICATED_MESSAGE) {
      EXPECT_NE(host.error(), "Handshake failed: invalid message format");
    } else {
      EXPECT_EQ(host.error(), "Handshake failed: invalid message format");
    }
  }
}

// ---- admission -----------------------------------------------------------------

TEST_F(HandshakeTest, PerIpLimitRefusesTheSeventeenthWithoutEvicting) {
  std::vector<UnauthenticatedGuard> held;
  for (int i = 0; i < 16; ++i) {
    auto g = admit_unauthenticated(i, v4(10, 0, 0, 5, static_cast<std::uint16_t>(6000 + i)));
    ASSERT_TRUE(g.ok()) << i;
    held.push_back(std::move(*g));
  }
  // The IPv4-mapped form is the same address.
  const SocketAddr mapped =
      SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 5}, 7000);
  auto refused = admit_unauthenticated(99, mapped);
  EXPECT_EQ(refused.error(), "too many unauthenticated connections from 10.0.0.5");
  for (const auto& g : held) EXPECT_FALSE(g.evicted());
  // Other addresses are still admitted; ::1 is not 127.0.0.1.
  EXPECT_TRUE(admit_unauthenticated(100, v4(10, 0, 0, 6)).ok());
  for (int i = 0; i < 16; ++i) held.push_back(std::move(*admit_unauthenticated(200 + i, v4(127, 0, 0, 1))));
  auto loopback6 = SocketAddr::from_ip("::1", 1);
  EXPECT_TRUE(admit_unauthenticated(300, *loopback6).ok());
  // Releasing one makes room for that address again.
  held.front().release();
  EXPECT_TRUE(admit_unauthenticated(400, mapped).ok());
}

TEST_F(HandshakeTest, TotalLimitEvictsTheOldestPendingExchangeForTheNewcomer) {
  // The oldest entry is a real pending exchange whose peer never answers.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  Status host = Err("not run");
  std::vector<UnauthenticatedGuard> fillers;
  Result<UnauthenticatedGuard> newcomer = Err("not run"), second = Err("not run");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await vexo_common::tcp::accept(acc);
    auto peer = s->peer_addr();
    host = co_await accept_peer_connection(registry_, std::move(*s), *peer, true, std::nullopt, std::nullopt);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 3000);
    (void)co_await s->next();  // SignedId: the host now waits for the answer
    for (int i = 0; i < 63; ++i) {
      auto g = admit_unauthenticated(5000 + i, v4(10, 1, static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i)));
      if (g) fillers.push_back(std::move(*g));
    }
    newcomer = admit_unauthenticated(6000, v4(192, 0, 2, 1));
    second = admit_unauthenticated(6001, v4(192, 0, 2, 2));
    (void)co_await s->next();  // the host closes once evicted
  }, asio::detached);
  io.run();
  EXPECT_EQ(fillers.size(), 63u);
  // Each newcomer takes the room of the oldest entry: first the pending
  // exchange, then the oldest filler. The list never grows past its limit.
  EXPECT_TRUE(newcomer.ok()) << newcomer.error();
  EXPECT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(host.error(), "evicted to make room for a newer unauthenticated connection");
  ASSERT_EQ(fillers.size(), 63u);
  EXPECT_TRUE(fillers.front().evicted());
  for (std::size_t i = 1; i < fillers.size(); ++i) EXPECT_FALSE(fillers[i].evicted()) << i;
  EXPECT_FALSE(newcomer->evicted());
  {
    std::lock_guard lk(UNAUTHENTICATED_CONNS().lock);
    EXPECT_EQ(UNAUTHENTICATED_CONNS().value.size(), server::MAX_UNAUTHENTICATED_TOTAL);
  }
  // Releasing an evicted guard later takes nobody else's entry.
  fillers.front().release();
  {
    std::lock_guard lk(UNAUTHENTICATED_CONNS().lock);
    EXPECT_EQ(UNAUTHENTICATED_CONNS().value.size(), server::MAX_UNAUTHENTICATED_TOTAL);
  }
  // A full address is still refused.
  for (int i = 0; i < 16; ++i) fillers.push_back(std::move(*admit_unauthenticated(7000 + i, v4(198, 51, 100, 1))));
  EXPECT_EQ(admit_unauthenticated(7100, v4(198, 51, 100, 1)).error(),
            "too many unauthenticated connections from 198.51.100.1");
}

TEST_F(HandshakeTest, AddressNormalisation) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"[::ffff:10.0.0.5]:80", "10.0.0.5:80"},
      {"[::10.0.0.5]:80", "10.0.0.5:80"},
      {"[::1]:80", "[::1]:80"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      {"[::1:ffff:10.0.0.5]:80", "[::1:ffff:a00:5]:80"},
      {"127.0.0.1:80", "127.0.0.1:80"},
  };
  for (const auto& r : rows) {
    auto a = SocketAddr::parse(r.in);
    ASSERT_TRUE(a.ok()) << r.in;
    EXPECT_EQ(server::normalize_peer_addr(*a).to_string(), r.out) << r.in;
  }
}

}  // namespace
}  // namespace servertest
