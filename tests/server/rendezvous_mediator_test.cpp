// The mediators against the test rendezvous and relay server on loopback:
// registration in UDP and TCP mode, the restart on an option change, the ID
// change on UUID_MISMATCH, datagrams from strangers, bad server frames, and
// the punch-hole and relay answers up to the host's signed key exchange.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/udp.hpp>

#include <future>
#include <thread>

#include "proxy_test_server.h"
#include "common/secure_tcp.h"
#include "ipc/server.h"
#include "rendezvous_mediator/change_id.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/intranet.h"
#include "rendezvous_mediator/mediator.h"
#include "server/startup/mediator_cycles.h"
#include "server/services/registry.h"
#include "server_test_util.h"
#include "test_rendezvous_server.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"
#include "vexo_common/version.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
namespace rm = rendezvous_mediator;
namespace au = vexo_common::async_util;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;
using namespace std::chrono_literals;

// Hang guard of the waits below (no statement about speed).
constexpr auto kLimit = std::chrono::seconds(60);

template <class F>
bool eventually(F ready) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MediatorTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    rm::reset_repeat_filter_for_tests();
    rm::reset_decline_throttles_for_tests();
    rm::reset_offered_relay_servers_for_tests();
    rm::PK_MISMATCH_HOST().set({});
    rm::SERVER_REQUIRES_DEPLOYMENT().store(false);
    server::MEDIATOR_EXIT().store(false);
    registry_ = server::Server::create_empty(1000);
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    server::MEDIATOR_EXIT().store(true);
    rm::set_mediator_clock_for_tests(nullptr);
    for (auto& f : running_) f.wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    ServerEnvTest::TearDown();
  }
  void use_server(const Srv& srv, bool tcp) {
    cfg::Config::set_option("custom-rendezvous-server", srv.address());
    cfg::Config::set_option("key", srv.key());
    cfg::Config::set_option("disable-udp", tcp ? "Y" : "");
  }
  // Runs a mediator body on the test's runtime, on a strand of its own as
  // the host's cycles run it: its deadlines race an operation against a
  // timer, which two threads of the loop must not complete at once.
  std::shared_future<Status> run(Task<Status> body) {
    auto p = std::make_shared<std::promise<Status>>();
    std::shared_future<Status> f = p->get_future().share();
    asio::co_spawn(asio::make_strand(io_), std::move(body), [p](std::exception_ptr e, Status st) {
      p->set_value(e ? Status(vexo_common::Err("exception")) : std::move(st));
    });
    running_.push_back(f);
    return f;
  }
  template <class T>
  T block(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(
        asio::make_strand(io_), [](Task<T> t, std::promise<T>& p) -> Task<void> { p.set_value(co_await std::move(t)); }(std::move(t), p),
        asio::detached);
    return f.get();
  }
  // The host's side of the key exchange as a client sees it.
  Result<ClientResult> exchange(vexo_common::stream::Stream& s) {
    ClientPlan plan;
    plan.host_public_key = cfg::Config::get_key_pair().public_key;
    return block(au::run_with_timeout(20000, client_exchange(s, plan)));
  }
  static std::string my_pk() {
    auto pk = cfg::Config::get_key_pair().public_key;
    return std::string(pk.begin(), pk.end());
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_future<Status>> running_;
  server::ServerPtr registry_;
};

// ---- registration -----------------------------------------------------------------

TEST_F(MediatorTest, RegistersInUdpAndTcpModeAndAnOptionChangeRestartsTheCycle) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Srv srv;
    srv.script([](Srv::Script& s) { s.keep_alive = 30; });
    use_server(srv, tcp);
    cfg::Config::set_key_confirmed(false);
    const std::string id = cfg::Config::get_id();
    // Only the pause leaves the runtime: the cycle's end holds a waiter of it.
    auto cycle = std::async(std::launch::async, [&] {
      asio::io_context io;
      return au::block_on(io, server::run_mediator_cycle(registry_, rm::start, std::make_shared<vexo_common::log::ChangeNote>())).pause;
    });
    ASSERT_TRUE(eventually([&] { return srv.registration(id).has_value(); }));
    const auto reg = *srv.registration(id);
    EXPECT_EQ(reg.udp, !tcp);
    EXPECT_EQ(std::string(reg.pk.begin(), reg.pk.end()), my_pk());
    EXPECT_FALSE(reg.uuid.empty());
    ASSERT_TRUE(eventually([] { return cfg::Config::get_key_confirmed(); }));
    EXPECT_TRUE(wait_logged("keep_alive: 30000ms"));
    if (tcp) {
      for (const auto& seen : srv.seen(RM::kRegisterPk)) EXPECT_TRUE(seen.secured);
    }

    // The change is the event; the mediators end at their next tick.
    const auto before = ipc::ServerOptionsSnapshot::capture();
    cfg::Config::set_option("disable-udp", tcp ? "" : "Y");
    server::apply_server_options_change(before);
    EXPECT_EQ(cycle.get().kind, server::CyclePause::Kind::Restart);
  }
}

TEST_F(MediatorTest, OnlyTheRendezvousServerMayChangeTheIdInUdpMode) {
  Srv srv;
  use_server(srv, false);
  const std::string old_id = cfg::Config::get_id();
  run(rm::start(registry_, srv.address()));
  ASSERT_TRUE(eventually([&] { return srv.registration(old_id).has_value(); }));
  const auto host_addr = srv.registration(old_id)->addr;

  // A stranger's datagram to the mediator's port: a UUID_MISMATCH that would
  // replace the ID, and a punch-hole request.
  asio::io_context io;
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RM mismatch;
  mismatch.mutable_register_pk_response()->set_result(jqb::RegisterPkResponse::UUID_MISMATCH);
  RM punch;
  punch.mutable_punch_hole()->set_socket_addr("\x01\x02\x03");
  for (const RM& m : {mismatch, punch}) {
    const std::string bytes = m.SerializeAsString();
    stranger.send_to(asio::buffer(bytes), vexo_common::endpoint_of<asio::ip::udp::endpoint>(host_addr));
  }
  ASSERT_TRUE(eventually([&] { return count_logged("Ignored a datagram from") >= 2; }));
  EXPECT_EQ(cfg::Config::get_id(), old_id);
  EXPECT_FALSE(logged("Punch tcp hole"));

  // The same answer from the server replaces the ID once and registers it.
  ASSERT_TRUE(srv.send_to_host(old_id, mismatch));
  ASSERT_TRUE(eventually([&] { return cfg::Config::get_id() != old_id; }));
  const std::string new_id = cfg::Config::get_id();
  EXPECT_TRUE(wait_logged("id updated from " + old_id + " to " + new_id));
  EXPECT_EQ(new_id.size(), 10u);
  ASSERT_TRUE(eventually([&] { return srv.registration(new_id).has_value(); }));
}

TEST_F(MediatorTest, UuidMismatchFromTwoServersChangesTheIdOnce) {
  // Each mediator's channel: a UDP socket towards a receiver of the test.
  asio::io_context io;
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = vexo_common::address_of(rx.local_endpoint());
  auto sock = block(vexo_common::udp::FramedSocket::bind(std::string("127.0.0.1:0")));
  ASSERT_TRUE(sock);
  rm::Sink sink(*sock, to);
  rm::RendezvousMediator a{"", "a.example:21116", "a", 60000}, b{"", "b.example:21116", "b", 60000};
  const std::string old_id = cfg::Config::get_id();
  ASSERT_TRUE(block(rm::handle_uuid_mismatch(a, sink)));
  const std::string new_id = cfg::Config::get_id();
  EXPECT_NE(new_id, old_id);
  ASSERT_TRUE(block(rm::handle_uuid_mismatch(b, sink)));
  EXPECT_EQ(cfg::Config::get_id(), new_id);
  EXPECT_EQ(count_logged("id updated from"), 1);
  EXPECT_EQ(count_logged("UUID_MISMATCH received from b.example"), 0);
  // The first server may send it again: it owns the change.
  ASSERT_TRUE(block(rm::handle_uuid_mismatch(a, sink)));
  EXPECT_EQ(count_logged("id updated from"), 2);
  // Every change registered the new ID; the refused one sent nothing.
  std::array<char, 2048> buf{};
  for (int i = 0; i < 2; ++i) {
    const std::size_t n = rx.receive(asio::buffer(buf));
    RM m;
    ASSERT_TRUE(m.ParseFromArray(buf.data(), static_cast<int>(n)));
    EXPECT_TRUE(m.has_register_pk());
  }
  EXPECT_EQ(rx.available(), 0u);
}

TEST_F(MediatorTest, AnIdChangeLeftOpenByAnEarlierCycleDoesNotKeepAnotherServerWaiting) {
  // A server of an earlier cycle took the ID change and its mediator ended
  // before that server confirmed the new key; the list now names another.
  rm::PK_MISMATCH_HOST().set("gone.example:21116");
  Srv srv;
  use_server(srv, false);
  cfg::Config::set_key_confirmed(false);
  const std::string id = cfg::Config::get_id();
  auto cycle = std::async(std::launch::async, [&] {
    asio::io_context io;
    return au::block_on(io, server::run_mediator_cycle(registry_, rm::start, std::make_shared<vexo_common::log::ChangeNote>())).pause;
  });
  const bool registered = eventually([&] { return srv.registration(id).has_value(); });
  server::restart_mediators();
  cycle.get();
  EXPECT_TRUE(registered);
}

TEST_F(MediatorTest, BadServerFramesEndTheMediatorWithAClearError) {
  struct Row {
    Srv::FirstFrame first;
    std::string error;
  };
  const std::vector<Row> rows = {
      {Srv::FirstFrame::BadSignature, "Signature mismatch in key exchange"},
      {Srv::FirstFrame::Garbage, common::kKeyExchangeNotCompleted},
      {Srv::FirstFrame::Plain, common::kKeyExchangeNotCompleted},
  };
  for (const auto& r : rows) {
    Srv::Options o;
    o.first_frame = r.first;
    Srv srv(o);
    use_server(srv, true);
    Status st = run(rm::start(registry_, srv.address())).get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), r.error);
    EXPECT_TRUE(srv.seen(RM::kRegisterPk).empty());
  }
  // A closed connection after registration.
  Srv srv;
  use_server(srv, true);
  auto f = run(rm::start(registry_, srv.address()));
  ASSERT_TRUE(srv.wait_for_count(RM::kRegisterPk, 1));
  srv.drop_connections();
  EXPECT_EQ(f.get().error(), "Rendezvous connection is reset by the peer");
}

// ---- punch hole and relay ------------------------------------------------------------

// The client's side of a lookup: a secured connection to the server and a
// punch-hole request for the host.
struct Lookup {
  vexo_common::stream::Stream stream;
};

Task<Result<vexo_common::stream::Stream>> lookup(std::string server, std::string key, std::string id,
                                                 bool force_relay) {
  auto s = co_await vexo_common::tcp::connect_direct(server, std::nullopt, 5000);
  if (!s) co_return s.err();
  auto secured = co_await common::secure_tcp_required(*s, key);
  if (!secured) co_return secured.err();
  RM req;
  auto* p = req.mutable_punch_hole_request();
  p->set_id(id);
  p->set_nat_type(jqb::ASYMMETRIC);
  p->set_force_relay(force_relay);
  p->set_licence_key(key);
  std::string bytes = req.SerializeAsString();
  if (auto st = co_await s->send_bytes({bytes.begin(), bytes.end()}); !st) co_return st.err();
  co_return std::move(*s);
}

class PunchTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    use_server(srv_, true);
    id_ = cfg::Config::get_id();
    run(rm::start(registry_, srv_.address()));
    ASSERT_TRUE(eventually([&] { return srv_.registration(id_).has_value(); }));
  }
  Srv srv_;
  std::string id_;
};

TEST_F(PunchTest, TcpPunchListensOnThePunchedPortAndHandsTheConnectionOver) {
  srv_.script([](Srv::Script& s) { s.hold_punch_hole_responses = true; });
  auto client = block(lookup(srv_.address(), srv_.key(), id_, false));
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_logged("Server listening on: ", kLimit));
  srv_.release_punch_hole_responses();
  auto answer = block(common::next_non_key_exchange_msg(*client, 20000));
  ASSERT_TRUE(answer && answer->has_punch_hole_response());
  const auto& r = answer->punch_hole_response();
  const auto host = vexo_common::decode_socket_addr({r.socket_addr().begin(), r.socket_addr().end()});
  ASSERT_NE(host.port(), 0);
  // The listener is on the port the host told the server about.
  const auto sent = srv_.seen(RM::kPunchHoleSent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from.port(), host.port());
  EXPECT_FALSE(sent[0].secured);
  EXPECT_EQ(sent[0].msg.punch_hole_sent().id(), id_);

  auto s = block(vexo_common::tcp::connect_direct(host, std::nullopt, 5000));
  ASSERT_TRUE(s) << s.error();
  auto ex = exchange(*s);
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->signed_fields.id, id_);
}

TEST_F(PunchTest, The33rdTcpPunchIsDeclinedAfterItsAnswer) {
  std::vector<rm::PunchSlot> held;
  while (auto slot = rm::try_take_slot(rm::TCP_PUNCH_SLOTS())) held.push_back(std::move(*slot));
  auto client = block(lookup(srv_.address(), srv_.key(), id_, false));
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_logged("declined a TCP punch: 32 TCP punches already in flight", kLimit));
  // The answer may reach the server after the line is logged.
  ASSERT_TRUE(srv_.wait_for_count(RM::kPunchHoleSent, 1));
  EXPECT_EQ(srv_.seen(RM::kPunchHoleSent).size(), 1u);
  EXPECT_FALSE(logged("Server listening on"));
}

TEST_F(PunchTest, ForcedRelayJoinsTheClientThroughTheRelayServer) {
  srv_.script([](Srv::Script& s) { s.force_relay = true; });
  auto client = block(lookup(srv_.address(), srv_.key(), id_, true));
  ASSERT_TRUE(client);
  auto answer = block(common::next_non_key_exchange_msg(*client, 20000));
  ASSERT_TRUE(answer && answer->has_relay_response());
  const std::string uuid = answer->relay_response().uuid();
  EXPECT_TRUE(rm::check_relay_uuid(uuid));
  auto relay = block(vexo_common::tcp::connect_direct(srv_.relay_address(), std::nullopt, 5000));
  ASSERT_TRUE(relay);
  RM rr;
  rr.mutable_request_relay()->set_uuid(uuid);
  const std::string bytes = rr.SerializeAsString();
  ASSERT_TRUE(block(relay->send_bytes({bytes.begin(), bytes.end()})));
  auto ex = exchange(*relay);
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->signed_fields.id, id_);
  EXPECT_EQ(srv_.relays_joined(), 1);
}

// With WebSocket the relay is the only way, and its answer to the server
// takes WebSocket too: where only WebSocket gets through (a web proxy in
// front of the server), an answer sent over plain TCP would never arrive.
TEST_F(MediatorTest, OverWebSocketTheRelayAnswerGoesOverWebSocket) {
  Srv srv;
  use_server(srv, true);
  cfg::Config::set_option("allow-websocket", "Y");
  const std::string id = cfg::Config::get_id();
  run(rm::start(registry_, srv.address()));
  ASSERT_TRUE(eventually([&] { return srv.registration(id).has_value(); }));
  auto client = block(lookup(srv.address(), srv.key(), id, false));
  ASSERT_TRUE(client);
  ASSERT_TRUE(srv.wait_for_count(RM::kRelayResponse, 1));
  for (const auto& seen : srv.seen(RM::kRelayResponse)) EXPECT_EQ(seen.via, Srv::Via::WebSocket);
  cfg::Config::set_option("allow-websocket", "");
}

TEST_F(PunchTest, RelayRequestsAreCheckedAndAlwaysKeyed) {
  auto request = [&](const std::string& uuid, const std::string& relay, bool secure) {
    RM m;
    auto* r = m.mutable_request_relay();
    r->set_uuid(uuid);
    r->set_relay_server(relay);
    r->set_secure(secure);
    const auto addr = vexo_common::encode_socket_addr(vexo_common::SocketAddr::v4({127, 0, 0, 1}, 40000));
    r->set_socket_addr(std::string(addr.begin(), addr.end()));
    ASSERT_TRUE(srv_.send_to_host(id_, m));
  };
  request("bad.uuid", srv_.relay_address(), true);
  ASSERT_TRUE(wait_logged("Ignored relay request: invalid relay uuid (length 8)", kLimit));
  rm::reset_decline_throttles_for_tests();  // the refusals share one throttled line
  request("good-uuid", "10.9.9.9:21117", true);
  ASSERT_TRUE(wait_logged("Ignored relay request: relay server 10.9.9.9:21117 was not offered by this peer", kLimit));
  EXPECT_TRUE(srv_.seen(RM::kRelayResponse).empty());

  // The host's own relay server, and a request that asks for no key
  // exchange: the host runs it anyway.
  request("plain_one", srv_.relay_address(), false);
  ASSERT_TRUE(srv_.wait_for_count(RM::kRelayResponse, 1));
  auto relay = block(vexo_common::tcp::connect_direct(srv_.relay_address(), std::nullopt, 5000));
  ASSERT_TRUE(relay);
  RM rr;
  rr.mutable_request_relay()->set_uuid("plain_one");
  const std::string bytes = rr.SerializeAsString();
  ASSERT_TRUE(block(relay->send_bytes({bytes.begin(), bytes.end()})));
  auto ex = exchange(*relay);
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->signed_fields.id, id_);
}

// ---- the local-network answer -----------------------------------------------------------

TEST_F(MediatorTest, IntranetAnswerTellsTheLocalAddressAndAcceptsTheClientThereInBothModes) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Srv srv;
    srv.script([](Srv::Script& s) { s.intranet = true; });
    use_server(srv, tcp);
    const std::string id = cfg::Config::get_id();
    run(rm::start(registry_, srv.address()));
    ASSERT_TRUE(eventually([&] { return srv.registration(id).has_value(); }));
    ASSERT_EQ(srv.registration(id)->udp, !tcp);

    auto client = block(lookup(srv.address(), srv.key(), id, false));
    ASSERT_TRUE(client);
    auto answer = block(common::next_non_key_exchange_msg(*client, 20000));
    ASSERT_TRUE(answer && answer->has_punch_hole_response());
    const auto& r = answer->punch_hole_response();
    EXPECT_TRUE(r.is_local());
    const auto host = vexo_common::decode_socket_addr({r.socket_addr().begin(), r.socket_addr().end()});
    ASSERT_NE(host.port(), 0);
    const auto sent = srv.seen(RM::kLocalAddr);
    ASSERT_EQ(sent.size(), 1u);
    const auto& la = sent[0].msg.local_addr();
    EXPECT_EQ(sent[0].from, host) << "the local address is the one the host wrote from";
    EXPECT_FALSE(sent[0].secured);
    EXPECT_EQ(la.id(), id);
    EXPECT_EQ(la.version(), vexo_common::VERSION);
    EXPECT_EQ(la.relay_server(), srv.relay_address());
    EXPECT_EQ(vexo_common::decode_socket_addr({la.socket_addr().begin(), la.socket_addr().end()}),
              *client->local_addr());


    // Dialled the moment the answer is in, from the address the client used
    // towards the server (as a client does): the listener is already there.
    const auto from = *client->local_addr();
    client->close();
    auto s = block(vexo_common::tcp::connect_direct(host, from, 5000));
    ASSERT_TRUE(s) << s.error();
    auto ex = exchange(*s);
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_EQ(ex->signed_fields.id, id);

    // A client that drops the connection before the key exchange: logged,
    // and no relay follows.
    auto client2 = block(lookup(srv.address(), srv.key(), id, false));
    ASSERT_TRUE(client2);
    auto answer2 = block(common::next_non_key_exchange_msg(*client2, 20000));
    ASSERT_TRUE(answer2 && answer2->has_punch_hole_response());
    const auto& r2 = answer2->punch_hole_response();
    auto dropped = block(vexo_common::tcp::connect_direct(
        vexo_common::decode_socket_addr({r2.socket_addr().begin(), r2.socket_addr().end()}), std::nullopt, 5000));
    ASSERT_TRUE(dropped) << dropped.error();
    dropped->close();
    ASSERT_TRUE(wait_logged("Failed to accept connection from", kLimit));
    EXPECT_FALSE(logged("create_relay requested from"));
    s->close();
  }
}

// Direct runs of the handler against the test server, with the mediators'
// time on a manual clock.
class IntranetTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    rm::set_mediator_clock_for_tests(clock_);
  }
  rm::RendezvousMediator mediator(bool relay_only = false) const {
    rm::RendezvousMediator m;
    m.host = srv_.address();
    m.host_prefix = rm::get_host_prefix(m.host);
    m.intranet_relay_only = relay_only;
    return m;
  }
  // A request from the client at 127.0.0.1:`port`; its relay server refuses
  // at once, so a relay answer ends the handler quickly.
  static jqb::FetchLocalAddr request(std::uint16_t port) {
    jqb::FetchLocalAddr f;
    const auto a = vexo_common::encode_socket_addr(vexo_common::SocketAddr::v4({127, 0, 0, 1}, port));
    f.set_socket_addr(std::string(a.begin(), a.end()));
    f.set_relay_server("127.0.0.1:1");
    return f;
  }
  // Relays asked for and listens opened, as the handler logs them before it
  // returns.
  int relays() { return count_logged("create_relay requested from"); }
  int listens() { return count_logged("Server listening on: "); }

  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
  Srv srv_;
};

TEST_F(IntranetTest, ARepeatWithinTheWindowIsDropped) {
  struct Row {
    const char* name;
    std::chrono::milliseconds gap;
    std::uint16_t second_port;
    int handled;
  } rows[] = {
      {"same client 50 ms later", 50ms, 40001, 1},
      {"same client 150 ms later", 150ms, 40001, 2},
      {"another port at once", 0ms, 40002, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rm::reset_repeat_filter_for_tests();
    const int before = relays();
    ASSERT_TRUE(block(rm::handle_intranet(mediator(true), request(40001), registry_)));
    clock_->advance(r.gap);
    ASSERT_TRUE(block(rm::handle_intranet(mediator(true), request(r.second_port), registry_)));
    EXPECT_EQ(relays() - before, r.handled);
    clock_->advance(1s);
  }
  EXPECT_EQ(listens(), 0);
}

TEST_F(IntranetTest, RelayInPlaceOfTheListenWhereTheDirectWayCannotWork) {
  // With a proxy set, connections to the servers go through it: a working one.
  testsupport::ScriptedProxy px("HTTP/1.1 200 Connection established\r\n\r\n", true);
  struct Row {
    const char* name;
    std::function<void()> set;
    bool relay_only_mediator;
  } rows[] = {
      {"WebSocket allowed", [] { cfg::Config::set_option("allow-websocket", "Y"); }, false},
      {"proxy set", [&] { cfg::Config::set_socks(cfg::Socks5Server{"http://127.0.0.1:" + std::to_string(px.port()), "", ""}); }, false},
      {"TCP listening disabled",
       [] {
         auto& h = cfg::HARD_OPTIONS();
         std::unique_lock lk(h.lock);
         h.value["disable-tcp-listen"] = "Y";
       },
       false},
      {"mediator relays intranet requests", [] {}, true},
  };
  std::uint16_t port = 41000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.set();
    const int before = relays();
    ASSERT_TRUE(block(rm::handle_intranet(mediator(r.relay_only_mediator), request(++port), registry_)));
    ASSERT_EQ(relays() - before, 1);
    ASSERT_TRUE(srv_.wait_for_count(RM::kRelayResponse, static_cast<std::size_t>(before + 1)));
    const auto rr = srv_.seen(RM::kRelayResponse).back().msg.relay_response();
    EXPECT_TRUE(rm::check_relay_uuid(rr.uuid()));
    EXPECT_EQ(rr.relay_server(), "127.0.0.1:1");
    EXPECT_EQ(rr.id(), cfg::Config::get_id());
    EXPECT_EQ(listens(), 0);
    cfg::Config::set_option("allow-websocket", "");
    cfg::Config::set_socks(std::nullopt);
    auto& h = cfg::HARD_OPTIONS();
    std::unique_lock lk(h.lock);
    h.value.erase("disable-tcp-listen");
  }
}

TEST_F(IntranetTest, The33rdListenIsDeclinedWithAThrottledLineAndRelayed) {
  std::vector<rm::PunchSlot> held;
  while (auto slot = rm::try_take_slot(rm::TCP_PUNCH_SLOTS())) held.push_back(std::move(*slot));
  const std::string line = "declined a LAN listen: 32 TCP punches already in flight";
  for (std::uint16_t port : {42001, 42002}) ASSERT_TRUE(block(rm::handle_intranet(mediator(), request(port), registry_)));
  EXPECT_EQ(count_logged(line), 1);
  EXPECT_FALSE(logged(line + " (x"));
  clock_->advance(60s);
  ASSERT_TRUE(block(rm::handle_intranet(mediator(), request(42003), registry_)));
  EXPECT_EQ(count_logged(line), 2);
  EXPECT_TRUE(logged(line + " (x2)"));
  EXPECT_EQ(relays(), 3);
  EXPECT_EQ(listens(), 0);
  EXPECT_TRUE(logged("Failed to handle intranet: no place among the punches in flight, will try relay"));
  // Nothing of the declined listens is held.
  EXPECT_EQ(rm::TCP_PUNCH_SLOTS().count.load(), 32u);
}

TEST_F(IntranetTest, NoClientWithinTheListenTimeDropsTheListenerAndRelays) {
  const std::size_t slots = rm::TCP_PUNCH_SLOTS().count.load();
  auto handled = run(rm::handle_intranet(mediator(), request(43001), registry_));
  // The listen's time counts from before this line.
  ASSERT_TRUE(wait_logged("Server listening on: ", kLimit));
  ASSERT_TRUE(srv_.wait_for_count(RM::kLocalAddr, 1));
  const auto la = srv_.seen(RM::kLocalAddr)[0].msg.local_addr();
  const auto local = vexo_common::decode_socket_addr({la.local_addr().begin(), la.local_addr().end()});
  EXPECT_EQ(rm::TCP_PUNCH_SLOTS().count.load(), slots + 1);
  clock_->advance(rm::INTRANET_ACCEPT_TIME);
  ASSERT_TRUE(handled.get());
  EXPECT_EQ(relays(), 1);
  EXPECT_TRUE(logged("Failed to handle intranet: deadline has elapsed, will try relay"));
  EXPECT_EQ(rm::TCP_PUNCH_SLOTS().count.load(), slots);
  EXPECT_FALSE(block(vexo_common::tcp::connect_direct(local, std::nullopt, 5000)));
}

// ---- change of the ID -------------------------------------------------------------------

TEST_F(MediatorTest, ChangeIdAsksTheServerAndReportsAFailedHandOver) {
  Srv srv;
  use_server(srv, true);
  struct Row {
    std::string new_id;
    std::optional<int> answer;  // RegisterPkResponse result; none: no request expected
    std::string want;
  };
  const std::string no_host = rm::kHandOverFailed;
  const std::vector<Row> rows = {
      {"abcde", std::nullopt, "Invalid format"},
      {"abcdefghijklmnopq", std::nullopt, "Invalid format"},
      {"1abcdef", std::nullopt, "Invalid format"},
      {"abc def", std::nullopt, "Invalid format"},
      {"abcdef\n", std::nullopt, "Invalid format"},
      {"\xEF\xBB\xBF" "abcdef", std::nullopt, "Invalid format"},
      {"abcd\xC3\xA9" "f", jqb::RegisterPkResponse::ID_EXISTS, "Not available"},
      {"abcdef", jqb::RegisterPkResponse::TOO_FREQUENT, "Too frequent"},
      {"abcdef", jqb::RegisterPkResponse::INVALID_ID_FORMAT, "Invalid format"},
      {"abcdef", jqb::RegisterPkResponse::NOT_SUPPORT, "server_not_support"},
      {"abcdef", jqb::RegisterPkResponse::SERVER_ERROR, "Server error"},
      {"abcdef", jqb::RegisterPkResponse::UUID_MISMATCH, "Unknown error"},
      {"a123456789012345", jqb::RegisterPkResponse::OK, no_host},
  };
  const std::string old_id = cfg::Config::get_id();
  std::size_t requests = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.new_id);
    if (r.answer) srv.script([&](Srv::Script& s) { s.register_pk_results = {*r.answer}; });
    const std::string got = rm::change_id_shared(r.new_id, old_id);
    EXPECT_EQ(got.rfind(r.want, 0), 0u) << got;
    EXPECT_EQ(rm::ASYNC_JOB_STATUS().get(), got);
    if (r.answer) ++requests;
    const auto seen = srv.seen(RM::kRegisterPk);
    ASSERT_EQ(seen.size(), requests);
    if (r.answer) {
      EXPECT_EQ(seen.back().msg.register_pk().id(), r.new_id);
      EXPECT_EQ(seen.back().msg.register_pk().old_id(), old_id);
      EXPECT_TRUE(seen.back().msg.register_pk().pk().empty());
    }
  }
  EXPECT_EQ(cfg::Config::get_id(), old_id);

  // An unreachable server.
  cfg::Config::set_option("custom-rendezvous-server", "127.0.0.1:1");
  EXPECT_EQ(rm::change_id_shared("abcdef", old_id), "Failed to connect to rendezvous server");
}

}  // namespace
}  // namespace servertest
