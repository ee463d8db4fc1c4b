// The direct-access listener on real loopback sockets; each test takes a free
// port of its own and polls the options every 20 ms instead of every second.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <thread>

#include "server/startup/direct_server.h"
#include "server/services/host_context.h"
#include "server/connection/handoff.h"
#include "server/connection/handshake.h"
#include "server_test_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vexo_common::SocketAddr;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v6(), 0));
  return a.local_endpoint().port();
}

class DirectServerTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    {
      std::lock_guard lk(server::UNAUTHENTICATED_CONNS().lock);
      server::UNAUTHENTICATED_CONNS().value.clear();
    }
    host_pk_ = cfg::Config::get_key_pair().public_key;
    port_ = free_port();
    cfg::Config::set_option("direct-server", "Y");
    cfg::Config::set_option("direct-access-port", std::to_string(port_));
    server::set_connection_starter_for_tests(
        [this](Stream stream, SocketAddr addr, server::WeakServer, std::int32_t,
               std::optional<jqb::ControlPermissions>, std::optional<std::string>,
               std::optional<server::UnauthenticatedGuard>) -> Task<void> {
          {
            std::lock_guard lk(mu_);
            handed_.push_back({stream.is_secured(), addr});
          }
          stream.close();
          co_return;
        });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    server::set_connection_starter_for_tests({});
    ServerEnvTest::TearDown();
  }
  // The listener on a strand of a runtime with `threads` threads, as the
  // host server runs it.
  void start_listener(std::uint64_t poll_ms = 20, int threads = 1) {
    auto registry = server::Server::create_empty(1000, host_);
    asio::co_spawn(asio::make_strand(io_), server::run_direct_server(registry, poll_ms), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  std::string listening_on(std::uint16_t port) { return "Direct server listening on: [::]:" + std::to_string(port); }

  // A client session by address: connect, run the client exchange.
  Result<ClientResult> connect_and_exchange(const std::string& target) {
    asio::io_context io;
    Result<ClientResult> out = Err("not run");
    vexo_common::async_util::block_on(io, [&]() -> Task<void> {
      auto s = co_await vexo_common::tcp::connect_direct(target, std::nullopt, 3000);
      if (!s) {
        out = s.err();
        co_return;
      }
      ClientPlan plan;
      plan.host_public_key = host_pk_;
      out = co_await client_exchange(*s, plan);
    }());
    return out;
  }

  struct Handed {
    bool secured;
    SocketAddr addr;
  };
  // What the listener last did, as the main channel reads it.
  std::optional<ipc::DirectServerState> state() { return host_->direct_server.get(); }

  std::shared_ptr<server::HostContext> host_ = std::make_shared<server::HostContext>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> host_pk_;
  std::mutex mu_;
  std::vector<Handed> handed_;
};

TEST_F(DirectServerTest, SessionByAddressRunsTheSignedExchangeOnIpv4AndIpv6) {
  start_listener();
  ASSERT_TRUE(wait_logged(listening_on(port_)));
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto r = connect_and_exchange(host + ":" + std::to_string(port_));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->keyed);
  }
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lk(mu_);
    return handed_.size() == 2;
  }));
  std::lock_guard lk(mu_);
  EXPECT_TRUE(handed_[0].secured);
  EXPECT_TRUE(handed_[1].secured);
  // The dual-stack listener saw ::ffff:127.0.0.1; the connection gets 127.0.0.1.
  EXPECT_EQ(handed_[0].addr.ip_string(), "127.0.0.1");
  EXPECT_EQ(handed_[1].addr.ip_string(), "::1");
  EXPECT_TRUE(logged("direct access from [::ffff:127.0.0.1]:"));
}

TEST_F(DirectServerTest, FollowsPortAndServiceOptions) {
  start_listener();
  ASSERT_TRUE(wait_logged(listening_on(port_)));
  const std::uint16_t other = free_port();
  cfg::Config::set_option("direct-access-port", "+" + std::to_string(other));
  ASSERT_TRUE(wait_logged("Exit direct access listen"));
  ASSERT_TRUE(wait_logged(listening_on(other)));
  EXPECT_TRUE(connect_and_exchange("127.0.0.1:" + std::to_string(other)).ok());

  cfg::Config::set_option("stop-service", "Y");
  ASSERT_TRUE(testsupport::wait_until([&] { return count_logged("Exit direct access listen") == 2; }));
  EXPECT_FALSE(connect_and_exchange("127.0.0.1:" + std::to_string(other)).ok());
  cfg::Config::set_option("stop-service", "");
  ASSERT_TRUE(testsupport::wait_until([&] { return count_logged(listening_on(other)) == 2; }));
}

// A port another program holds is tried again every poll: it is logged
// once, its failure is kept for the window and the command, and the host
// listens there as soon as the port is free, with no option changed. Turning
// direct access off and on again tries it at once.
TEST_F(DirectServerTest, TakenPortIsTriedAgainUntilItIsFree) {
  asio::io_context io;
  tcp::acceptor squatter(io);
  squatter.open(tcp::v6());
  squatter.set_option(asio::ip::v6_only(false));
  squatter.bind(tcp::endpoint(tcp::v6(), port_));
  squatter.listen();
  start_listener();
  const std::string failed = "Failed to start direct server on port: " + std::to_string(port_) + ", error: ";
  const auto failing = [&] {
    auto s = state();
    return s && s->port == port_ && !s->error.empty();
  };
  ASSERT_TRUE(testsupport::wait_until(failing));
  EXPECT_EQ(count_logged(failed), 1);
  EXPECT_NE(ipc::direct_server_failure_text(*state()).find("port " + std::to_string(port_)), std::string::npos);

  cfg::Config::set_option("direct-server", "N");
  ASSERT_TRUE(testsupport::wait_until([&] { return !state(); }));
  cfg::Config::set_option("direct-server", "Y");
  ASSERT_TRUE(testsupport::wait_until(failing));

  squatter.close();
  ASSERT_TRUE(wait_logged(listening_on(port_)));
  EXPECT_TRUE(testsupport::wait_until([&] { return state() == ipc::DirectServerState{port_, ""}; }));
  // Once per time it was turned on, not once per try.
  EXPECT_EQ(count_logged(failed), 2);
  EXPECT_TRUE(connect_and_exchange("127.0.0.1:" + std::to_string(port_)).ok());
}

// The listener checks its options on every poll. A connection accepted just as
// a poll comes due must still be served: with a poll every millisecond many
// connections land on one, and each must get the host's first key-exchange
// message rather than a closed socket.
// A client's next connection waits while the host still counts so many of
// the earlier ones as pending that the four clients together could pass the
// per-address limit: on a loaded machine the host may see a client's close
// after its next connect, and that refusal is the limit's, not the poll's.
TEST_F(DirectServerTest, ConnectionsArrivingAsThePollComesDueAllReachTheKeyExchange) {
  start_listener(0, 3);
  ASSERT_TRUE(wait_logged(listening_on(port_)));
  constexpr int kClients = 4;
  constexpr int kConnectionsEach = 150;
  std::atomic<int> reached{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < kConnectionsEach; ++i) {
        auto first = vexo_common::async_util::block_on(io, [&]() -> Task<Result<std::size_t>> {
          auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port_), std::nullopt,
                                                             3000);
          if (!s) co_return s.err();
          auto frame = co_await vexo_common::async_util::run_with_timeout(5000, s->next());
          if (!frame) co_return frame.err();
          if (!*frame) co_return Err("closed before the key exchange");
          co_return (*frame)->size();
        }());
        if (first && *first > 0) {
          ++reached;
        } else {
          std::lock_guard lk(failures_mu);
          failures.push_back(first ? "empty first frame" : first.error());
        }
        testsupport::wait_until([] {
          std::lock_guard lk(server::UNAUTHENTICATED_CONNS().lock);
          return server::UNAUTHENTICATED_CONNS().value.size() + kClients <= server::MAX_UNAUTHENTICATED_PER_IP;
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(reached.load(), kClients * kConnectionsEach)
      << failures.size() << " connections lost, first: " << (failures.empty() ? "" : failures.front());
}

TEST(DirectAccessPort, OptionTexts) {
  struct Row {
    std::string text;
    std::int32_t port;
  };
  const std::vector<Row> rows = {
      {"", 21118},     {"abc", 21118},  {"0", 21118},      {"-5", 21118},        {"21120", 21120},
      {"+21120", 21120}, {"2112x", 21118}, {"+-5", 21118}, {"99999999999", 21118}, {" 21120", 21118},
      {"70000", 70000},
  };
  for (const auto& r : rows) EXPECT_EQ(server::direct_access_port_from(r.text), r.port) << r.text;
}

}  // namespace
}  // namespace servertest
