// The UDP way of a punch: a client whose request names a UDP port meets the
// host's KCP listener on the socket the host told the rendezvous server
// about, and the host's signed key exchange arrives over KCP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <thread>

#include "common/secure_tcp.h"
#include "kcp_stream/kcp_stream.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/mediator.h"
#include "server/startup/mediator_cycles.h"
#include "server/services/registry.h"
#include "server_test_util.h"
#include "test_rendezvous_server.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
namespace rm = rendezvous_mediator;
namespace au = vexo_common::async_util;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;
using asio::ip::udp;
using namespace std::chrono_literals;

class UdpPunchTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    rm::reset_repeat_filter_for_tests();
    rm::reset_decline_throttles_for_tests();
    server::MEDIATOR_EXIT().store(false);
    registry_ = server::Server::create_empty(1000);
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    cfg::Config::set_option("custom-rendezvous-server", srv_.address());
    cfg::Config::set_option("key", srv_.key());
    cfg::Config::set_option("disable-udp", "Y");
    id_ = cfg::Config::get_id();
    run(rm::start(registry_, srv_.address()));
    const auto end = std::chrono::steady_clock::now() + 60s;  // hang guard only
    while (!srv_.registration(id_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(srv_.registration(id_));
  }
  void TearDown() override {
    server::MEDIATOR_EXIT().store(true);
    for (auto& f : running_) f.wait_for(30s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    ServerEnvTest::TearDown();
  }
  void run(Task<Status> body) {
    auto p = std::make_shared<std::promise<Status>>();
    running_.push_back(p->get_future().share());
    asio::co_spawn(io_, std::move(body), [p](std::exception_ptr e, Status st) {
      p->set_value(e ? Status(vexo_common::Err("exception")) : std::move(st));
    });
  }
  template <class T>
  T block(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    // The client's side takes turns on one strand, as a session's tasks do.
    asio::co_spawn(
        client_, [](Task<T> t, std::promise<T>& p) -> Task<void> { p.set_value(co_await std::move(t)); }(std::move(t), p),
        asio::detached);
    return f.get();
  }

  Srv srv_;
  std::string id_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> client_ = asio::make_strand(io_);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_future<Status>> running_;
  server::ServerPtr registry_;
};

Task<Result<vexo_common::stream::Stream>> request_udp_punch(std::string server, std::string key, std::string id,
                                                            std::uint16_t udp_port) {
  auto s = co_await vexo_common::tcp::connect_direct(server, std::nullopt, 5000);
  if (!s) co_return s.err();
  auto secured = co_await common::secure_tcp_required(*s, key);
  if (!secured) co_return secured.err();
  RM req;
  auto* p = req.mutable_punch_hole_request();
  p->set_id(id);
  p->set_nat_type(jqb::ASYMMETRIC);
  p->set_udp_port(udp_port);
  p->set_licence_key(key);
  std::string bytes = req.SerializeAsString();
  if (auto st = co_await s->send_bytes({bytes.begin(), bytes.end()}); !st) co_return st.err();
  co_return std::move(*s);
}

TEST_F(UdpPunchTest, TheClientMeetsTheHostsKcpListenerAndGetsTheSignedKeyExchange) {
  auto client_udp = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto lookup = block(request_udp_punch(srv_.address(), srv_.key(), id_, client_udp->local_endpoint().port()));
  ASSERT_TRUE(lookup) << lookup.error();
  auto answer = block(common::next_non_key_exchange_msg(*lookup, 20000));
  ASSERT_TRUE(answer && answer->has_punch_hole_response());
  const auto& r = answer->punch_hole_response();
  EXPECT_TRUE(r.is_udp());
  const auto host = vexo_common::decode_socket_addr({r.socket_addr().begin(), r.socket_addr().end()});
  ASSERT_NE(host.port(), 0);
  // The PunchHoleSent went to the server as datagrams (three in all).
  const auto end = std::chrono::steady_clock::now() + 60s;  // hang guard only
  while (srv_.seen(RM::kPunchHoleSent).size() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv_.seen(RM::kPunchHoleSent).size(), 3u);

  client_udp->connect(vexo_common::endpoint_of<udp::endpoint>(host));
  auto leg = block(kcp_stream::connect_kcp_leg("UDP", client_udp, 18000));
  ASSERT_TRUE(leg) << leg.error();
  EXPECT_EQ(leg->label, "UDP");
  ClientPlan plan;
  plan.host_public_key = cfg::Config::get_key_pair().public_key;
  auto ex = block(au::run_with_timeout(20000, client_exchange(leg->leg.stream, plan)));
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->signed_fields.id, id_);
  // The client closes (the end goes out once everything was acknowledged);
  // its io loop stays until the host has read the end and left its
  // connection loop, so no part of the session outlives the test.
  block([](kcp_stream::LabelledLeg& l) -> Task<int> {
    l.leg.stream.close();
    co_return 0;
  }(*leg));
  EXPECT_TRUE(wait_logged("connection loop exited", 60s));  // hang guard only
  // The stream and its io loop end on the runtime that runs them.
  block([](kcp_stream::LabelledLeg) -> Task<int> { co_return 0; }(std::move(*leg)));
}

}  // namespace
}  // namespace servertest
