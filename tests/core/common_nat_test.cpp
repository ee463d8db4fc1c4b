// The NAT-type test against the in-process rendezvous server: the two ports
// it asks, the type it stores for the ports the server reports, the short
// cut without direct TCP, and the back-off between attempts (on a manual
// clock, so nothing waits for real time).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "common/nat_test.h"
#include "config_test_fixture.h"
#include "proxy_test_server.h"
#include "test_rendezvous_server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/thread.h"

namespace {

namespace cfg = vexo_common::config;
using testsupport::TestRendezvousServer;
using R = jqb::RendezvousMessage;
using namespace std::chrono_literals;

class CommonNatTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfg::Config::set_option("custom-rendezvous-server", server_.address());
  }
  vexo_common::Result<bool> once() {
    boost::asio::io_context io;
    return vexo_common::async_util::block_on(io, common::test_nat_type_once());
  }
  static common::NatTestDeps deps(std::shared_ptr<vexo_common::Clock> clock) {
    return {std::move(clock), [] {}};  // no host server to ask here
  }
  TestRendezvousServer server_;
};

TEST_F(CommonNatTest, TypeFromTheReportedPorts) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> main, test;  // reported ports (unset: the one seen)
    bool stored;
    std::int32_t type;
  };
  const Case cases[] = {
      {"loopback, no NAT", std::nullopt, std::nullopt, true, jqb::ASYMMETRIC},
      {"equal ports", 5000, 5000, true, jqb::ASYMMETRIC},
      {"different ports", 5000, 5001, true, jqb::SYMMETRIC},
      {"second answer missing", std::nullopt, 0, false, 0},
      {"first answer missing", 0, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Config::set_nat_type(0);
    server_.script([&](auto& s) {
      s.nat_port_main = c.main;
      s.nat_port_test = c.test;
    });
    auto r = once();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.stored);
    EXPECT_EQ(cfg::Config::get_nat_type(), c.type);
  }
  // Both requests of an attempt leave one local address and port, for the
  // server's port and the one below it.
  auto asks = server_.seen(R::kTestNatRequest);
  ASSERT_GE(asks.size(), 2u);
  EXPECT_EQ(asks[0].via, TestRendezvousServer::Via::Tcp);
  EXPECT_EQ(asks[1].via, TestRendezvousServer::Via::NatPort);
  EXPECT_EQ(asks[0].from, asks[1].from);
  EXPECT_EQ(cfg::Config::get_option("local-ip-addr"), "127.0.0.1");
}

TEST_F(CommonNatTest, NoDirectTcpMeansSymmetricWithoutTraffic) {
  cfg::Config::set_option("allow-websocket", "Y");
  common::test_nat_type(deps(std::make_shared<vexo_common::ManualClock>()));
  EXPECT_EQ(cfg::Config::get_nat_type(), jqb::SYMMETRIC);
  EXPECT_TRUE(server_.seen().empty());

  // Only exactly "Y" counts.
  cfg::Config::set_nat_type(0);
  cfg::Config::set_option("allow-websocket", "y");
  common::test_nat_type(deps(std::make_shared<vexo_common::ManualClock>()));
  EXPECT_EQ(cfg::Config::get_nat_type(), jqb::ASYMMETRIC);
}

TEST_F(CommonNatTest, RetriesWithGrowingPausesUntilAnswered) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  server_.script([](auto& s) { s.nat_port_test = 0; });
  std::thread run([&] { common::test_nat_type(deps(clock)); });
  // Four attempts without a second answer, then the server answers.
  ASSERT_TRUE(server_.wait_for_count(R::kTestNatRequest, 8));
  server_.script([](auto& s) { s.nat_port_test.reset(); });
  run.join();
  EXPECT_EQ(cfg::Config::get_nat_type(), jqb::ASYMMETRIC);
  const auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 1s);
  EXPECT_EQ(sleeps[1], 3s);
  EXPECT_EQ(sleeps[2], 7s);
  EXPECT_FALSE(common::NAT_TEST_RUNNING().load());

  // A type known from before ends the loop after one failed attempt.
  auto clock2 = std::make_shared<vexo_common::ManualClock>();
  server_.script([](auto& s) { s.nat_port_test = 0; });
  common::test_nat_type(deps(clock2));
  EXPECT_TRUE(clock2->sleeps().empty());
  EXPECT_EQ(cfg::Config::get_nat_type(), jqb::ASYMMETRIC);
}

// The run as the process's background job makes it: a stop request (the
// process exiting) ends it between attempts or within one, so that a
// short-lived process never waits for a server that keeps failing.
TEST_F(CommonNatTest, AStopRequestEndsTheRetries) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  server_.script([](auto& s) { s.nat_port_test = 0; });
  std::atomic<bool> ended{false};
  {
    vexo_common::Thread run("nat-test", [&](const vexo_common::StopToken& stop) {
      auto d = deps(clock);
      d.stop = &stop;
      common::test_nat_type(std::move(d));
      ended = true;
    });
    ASSERT_TRUE(server_.wait_for_count(R::kTestNatRequest, 4));
  }  // asks the stop and joins
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(cfg::Config::get_nat_type(), 0);
  EXPECT_FALSE(common::NAT_TEST_RUNNING().load());
}

// A rendezvous server is measured the way the mediator reaches it: over
// WebSocket when that is allowed, where a plain TCP connection may not get
// through at all. The WebSocket listener here is a stand-in that takes the
// upgrade request and refuses it.
TEST_F(CommonNatTest, LatencyIsMeasuredOverWebSocketWhenAllowed) {
  testsupport::ScriptedProxy ws_listener("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false);
  cfg::Config::set_option("allow-websocket", "Y");
  // An IP address with port P is reached over WebSocket at P + 2.
  const std::string host = "127.0.0.1:" + std::to_string(ws_listener.port() - 2);
  boost::asio::io_context io;
  vexo_common::async_util::block_on(io, common::probe_rendezvous_latency(host));
  const auto requests = ws_listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("Upgrade: websocket"), std::string::npos) << requests[0];
  EXPECT_EQ(cfg::SERVER_LATENCIES().with([&](auto& l) { return l.at(host); }), -1);
}

}  // namespace
