// Connecting by ID: the lookup through a rendezvous server (answers,
// failures, silence, what goes out secured), the punched TCP path and the
// relay paths, the relay request, the health check and the peers online
// query, against the shared test rendezvous server or a server end whose
// frames the test writes, all on loopback.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "base/stream_messages.h"
#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client/legs/health_check.h"
#include "client/core/login.h"
#include "client/legs/peer_online.h"
#include "client/legs/relay.h"
#include "client/legs/rendezvous.h"
#include "client_fixture.h"
#include "log_capture.h"
#include "rendezvous_fixture.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
using client::Bytes;
using client::ConnectOutcome;
using client::Session;
using clienttest::ScriptedServer;
using testsupport::TestRendezvousServer;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;
using namespace std::chrono_literals;
using R = jqb::RendezvousMessage;

namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Task<void> send(Stream& s, const R& m) { (void)co_await vexo_common::stream::send_rendezvous(s, m); }

class RendezvousTest : public clienttest::ClientTest {
 protected:
  asio::io_context io;
  std::string old_app_;

  // An application name of this test alone: no host server of this machine
  // answers the questions about rendezvous servers and the NAT type.
  void SetUp() override {
    ClientTest::SetUp();
    static std::atomic<int> counter{0};
    auto& a = cfg::APP_NAME();
    std::unique_lock lk(a.lock);
    old_app_ = a.value;
    a.value = "NvRvT" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  }
  void TearDown() override {
    {
      auto& a = cfg::APP_NAME();
      std::unique_lock lk(a.lock);
      a.value = old_app_;
    }
    ClientTest::TearDown();
  }

  void use_server(const std::string& address, const std::string& key) {
    cfg::Config::set_option("custom-rendezvous-server", address);
    cfg::Config::set_option("key", key);
  }

  Result<ConnectOutcome> connect(const std::string& id, const std::string& key, const std::string& token = "",
                                 bool force_relay = false, client::ConnectTimings t = {}) {
    Session s = Session::add(client::make_client_context(), {id, client::DEFAULT_CONN, "", force_relay, {}, {}, ""});
    return au::block_on(io, client::connect_peer(id, key, token, s, client::DEFAULT_CONN, t));
  }

  // Runs the connect on a thread of its own (for tests that move a manual
  // clock meanwhile).
  std::future<Result<ConnectOutcome>> connect_async(const std::string& id, const std::string& key,
                                                    client::ConnectTimings t) {
    return std::async(std::launch::async, [=, this] { return connect(id, key, "", false, t); });
  }
};

// ---- answers of the lookup ----------------------------------------------------------------

TEST_F(RendezvousTest, PunchFailuresGiveTheirTexts) {
  TestRendezvousServer server;
  use_server(server.address(), server.key());
  struct Case {
    std::optional<int> failure;
    std::string other;
    std::string text;
  } cases[] = {
      {std::nullopt, "", "ID does not exist"},  // an ID nobody registered
      {0, "", "ID does not exist"},
      {2, "", "Remote desktop is offline"},
      {3, "", "Key mismatch"},
      {4, "", "Key overuse"},
      {1, "", "other punch hole failure"},
      {3, "Licence expired", "Licence expired"},
  };
  for (const auto& c : cases) {
    server.script([&](TestRendezvousServer::Script& s) {
      s.punch_failure = c.failure;
      s.other_failure = c.other;
    });
    auto r = connect("987654321", server.key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

// A server that floods the lookup with messages it has no use for is said
// once, with their count, not once each.
TEST_F(RendezvousTest, UnexpectedAnswersAreLoggedOnceAMinute) {
  ScriptedServer server([](Stream& s) -> Task<void> {
    for (;;) {
      auto req = co_await clienttest::read_message(s);
      if (!req) co_return;
      if (req->has_punch_hole_request()) break;
    }
    R other;
    other.mutable_register_peer_response()->set_request_pk(true);
    for (int i = 0; i < 50; ++i) co_await send(s, other);
    R answer;
    answer.mutable_punch_hole_response()->set_failure(jqb::PunchHoleResponse::OFFLINE);
    co_await send(s, answer);
  });
  use_server(server.address(), server.key());
  testsupport::LogCapture log;
  auto r = connect("987654321", server.key(), "tok-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Remote desktop is offline");
  EXPECT_EQ(log.count_starting("Unexpected protobuf msg received"), 1);
}

// A text that is no address is an ID, also one meant as a host ("localhost",
// a host name without its port): when its rendezvous server cannot be
// reached, the error says what was typed and which server was asked, after
// the reason (whose "Failed to connect to ..." the window reads).
TEST_F(RendezvousTest, AnIdWhoseServerCannotBeReachedNamesTheTextAndTheServer) {
  // A port that refuses: bound, never listening.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  use_server(server, "");
  for (const char* typed : {"localhost", "hostb.example.invalid", "123456789"}) {
    auto r = connect(typed, "");
    ASSERT_FALSE(r) << typed;
    EXPECT_TRUE(r.error().starts_with("Failed to connect to " + server + ": ")) << r.error();
    EXPECT_NE(r.error().find("\"" + std::string(typed) + "\" was taken as an ID"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("rendezvous server " + server), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("an IP address, or a host name followed by :PORT"), std::string::npos) << r.error();
  }
  ::close(closed);
}

// A lookup that ends before it asks for a punch still stops the NAT test
// beside it, which would otherwise keep sending for the whole session.
TEST_F(RendezvousTest, ALookupThatCannotReachItsServerStopsTheNatTest) {
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len), 0);
  client::LookupRequest req;
  req.peer_id = "123456789";
  req.servers = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), {}, true};
  req.nat_test_stop = std::make_shared<vexo_common::Channel<int>>();
  auto stop = req.nat_test_stop;
  Session s = Session::add(client::make_client_context(), {req.peer_id, client::DEFAULT_CONN, "", false, {}, {}, ""});
  auto r = au::block_on(io, client::connect_via_rendezvous(std::move(req), s, {}));
  ::close(closed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(stop->closed());
}

TEST_F(RendezvousTest, SilentServerIsAskedThreeTimesThenTheLookupFails) {
  TestRendezvousServer server;
  use_server(server.address(), server.key());
  server.script([](TestRendezvousServer::Script& s) { s.silent = true; });
  auto clock = std::make_shared<vexo_common::ManualClock>();
  client::ConnectTimings t;
  t.rendezvous.clock = clock;
  auto done = connect_async("987654321", server.key(), t);
  // The attempts wait 3, 6 and 9 seconds.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(server.wait_for_count(R::kPunchHoleRequest, n));
    EXPECT_EQ(server.seen(R::kPunchHoleRequest).size(), static_cast<std::size_t>(n));
    clock->advance(std::chrono::milliseconds(3000 * n - 1));
    EXPECT_EQ(server.seen(R::kPunchHoleRequest).size(), static_cast<std::size_t>(n));
    clock->advance(2ms);
  }
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to connect via rendezvous server: Please try later");
  EXPECT_EQ(server.seen(R::kPunchHoleRequest).size(), 3u);
}

// A token identifies the user: it never goes to a server that has not proved
// its key, also when no key is configured (the built-in key is then the one
// to prove).
TEST_F(RendezvousTest, TokenGoesOutOnlyOnASecuredLink) {
  struct Case {
    TestRendezvousServer::FirstFrame first;
    bool configure_key;
    bool sent;
  } cases[] = {
      {TestRendezvousServer::FirstFrame::KeyExchange, true, true},
      {TestRendezvousServer::FirstFrame::KeyExchange, false, false},  // built-in key: the test key does not match
      {TestRendezvousServer::FirstFrame::BadSignature, true, false},
      {TestRendezvousServer::FirstFrame::Plain, true, false},
      {TestRendezvousServer::FirstFrame::Garbage, true, false},
  };
  for (const auto& c : cases) {
    TestRendezvousServer server({c.first});
    const std::string key = c.configure_key ? server.key() : "";
    use_server(server.address(), key);
    server.script([](TestRendezvousServer::Script& s) { s.punch_failure = 2; });
    auto r = connect("987654321", key, "account-token");
    ASSERT_FALSE(r);
    const auto requests = server.seen(R::kPunchHoleRequest);
    if (c.sent) {
      EXPECT_EQ(r.error(), "Remote desktop is offline");
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(requests[0].secured);
      EXPECT_EQ(requests[0].msg.punch_hole_request().token(), "account-token");
    } else {
      EXPECT_EQ(r.error().rfind("Failed to secure tcp: ", 0), 0u) << r.error();
      EXPECT_TRUE(requests.empty());
    }
  }
}

// ---- the punched path and the relay paths ---------------------------------------------------

struct PeerHost {
  clienttest::HostOptions options;
  PeerHost() { options.device_id = "555000111"; }
};

TEST_F(RendezvousTest, PunchedAnswerGivesASecuredDirectTcpStream) {
  PeerHost peer;
  clienttest::TestHost host(peer.options);
  const auto host_addr = *vexo_common::SocketAddr::parse(host.address());
  ScriptedServer* self = nullptr;
  ScriptedServer server(
      [&](Stream& s) -> Task<void> {
        auto req = co_await clienttest::read_message(s);
        if (!req || !req->has_punch_hole_request()) co_return;
        R answer;
        auto* ph = answer.mutable_punch_hole_response();
        ph->set_socket_addr(str(vexo_common::encode_socket_addr(host_addr)));
        ph->set_pk(str(self->vouch(peer.options.device_id, peer.options.keys.pk)));
        ph->set_nat_type(jqb::ASYMMETRIC);
        ph->set_feedback(1);
        co_await send(s, answer);
      });
  self = &server;
  use_server(server.address(), server.key());
  auto r = connect(peer.options.device_id, server.key(), "tok-1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stream.is_secured());
  EXPECT_TRUE(r->direct);
  EXPECT_STREQ(r->stream_kind, "TCP");
  EXPECT_EQ(r->secure.verified_peer_key, peer.options.keys.pk);
  EXPECT_EQ(r->keepalive_enabled, 1u);
  EXPECT_EQ(r->keepalive_target, server.address());
}

// Answers every UDP `TestNatRequest` on 127.0.0.1:`port` with port 5000, so
// that the lookup beside the NAT test asks with that port and the plain one
// with none.
class NatResponder {
 public:
  explicit NatResponder(std::uint16_t port)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~NatResponder() {
    asio::post(io_, [this] { socket_.close(); });
    thread_.join();
  }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      R m;
      if (m.ParseFromArray(buf_.data(), static_cast<int>(n)) && m.has_test_nat_request()) {
        R r;
        r.mutable_test_nat_response()->set_port(5000);
        const std::string out = r.SerializeAsString();
        boost::system::error_code ignored;
        socket_.send_to(asio::buffer(out), from_, 0, ignored);
      }
      receive();
    });
  }
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint from_;
  std::array<char, 1500> buf_{};
  std::thread thread_;
};

// With the UDP NAT test on, two lookups race: the one beside the test (it
// asks with the learned port) and a plain one. Whichever succeeds is used,
// whatever the other answered or whether it answers at all; when both fail,
// the error of the later failure is the outcome.
TEST_F(RendezvousTest, RacingLookupsUseTheAnswerThatWorks) {
  PeerHost peer;
  clienttest::TestHost host(peer.options);
  const auto host_addr = *vexo_common::SocketAddr::parse(host.address());
  enum class Answer { Host, KeyMismatch, KeyOveruse, Silent };
  struct Case {
    const char* name;
    Answer nat_leg, plain_leg;
    bool nat_leg_first;  // the other leg answers only after it
    std::string error;   // empty: the host is reached
  } cases[] = {
      {"NAT-test lookup fails, plain one reaches the host", Answer::KeyMismatch, Answer::Host, true, ""},
      {"plain lookup fails, NAT-test one reaches the host", Answer::Host, Answer::KeyMismatch, false, ""},
      {"both fail, the plain one last", Answer::KeyMismatch, Answer::KeyOveruse, true, "Key overuse"},
      {"both fail, the NAT-test one last", Answer::KeyMismatch, Answer::KeyOveruse, false, "Key mismatch"},
      {"NAT-test lookup reaches the host, plain one silent", Answer::Host, Answer::Silent, true, ""},
  };
  cfg::LocalConfig::set_option("enable-udp-punch", "Y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0: the lookup beside the NAT test, 1: the plain one.
    std::array<std::atomic<bool>, 2> answered{}, ended{};
    std::array<std::atomic<int>, 2> requests{};
    ScriptedServer* self = nullptr;
    ScriptedServer server([&](Stream& s) -> Task<void> {
      auto req = co_await clienttest::read_message(s);
      if (!req || !req->has_punch_hole_request()) co_return;
      const int leg = req->punch_hole_request().udp_port() == 5000 ? 0 : 1;
      ++requests[leg];
      // Both lookups are asked before either is answered: an answer that
      // ends the race could otherwise cancel the other before it is sent.
      for (int i = 0; i < 2500 && requests[0] + requests[1] < 2; ++i) co_await au::sleep_ms(2);
      const Answer a = leg == 0 ? c.nat_leg : c.plain_leg;
      const bool first = (leg == 0) == c.nat_leg_first;
      while (!first && !answered[1 - leg]) co_await au::sleep_ms(2);
      R answer;
      auto* ph = answer.mutable_punch_hole_response();
      if (a == Answer::Host) {
        ph->set_socket_addr(str(vexo_common::encode_socket_addr(host_addr)));
        ph->set_pk(str(self->vouch(peer.options.device_id, peer.options.keys.pk)));
        ph->set_nat_type(jqb::ASYMMETRIC);
      } else {
        ph->set_failure(a == Answer::KeyMismatch ? jqb::PunchHoleResponse::LICENSE_MISMATCH
                                                 : jqb::PunchHoleResponse::LICENSE_OVERUSE);
      }
      if (a != Answer::Silent) co_await send(s, answer);
      answered[leg] = true;
      while (co_await clienttest::read_message(s)) {
      }
      ended[leg] = true;
    }, false);
    self = &server;
    NatResponder nat(server.port());
    use_server(server.address(), server.key());
    auto r = connect(peer.options.device_id, server.key());
    EXPECT_EQ(requests[0].load(), 1);
    EXPECT_EQ(requests[1].load(), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->direct);
      EXPECT_STREQ(r->stream_kind, "TCP");
      EXPECT_EQ(r->secure.verified_peer_key, peer.options.keys.pk);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // The lookup that was not used let go of its server connection.
    EXPECT_TRUE(testsupport::wait_until([&] { return ended[0] && ended[1]; }, 60s));
  }
}

// The peer answers with a relay: the client joins the named relay session;
// a relay session identifier that is not a plain token is refused before any
// relay server sees it.
TEST_F(RendezvousTest, RelayAnswerJoinsTheNamedSession) {
  PeerHost peer;
  std::promise<std::string> joined;
  ScriptedServer relay(
      [&](Stream& s) -> Task<void> {
        auto req = co_await clienttest::read_message(s);
        if (!req || !req->has_request_relay()) co_return;
        joined.set_value(req->request_relay().uuid());
        (void)co_await clienttest::host_key_exchange(s, peer.options);
        co_await s.next();
      },
      false);
  std::string uuid;
  ScriptedServer* self = nullptr;
  ScriptedServer server(
      [&](Stream& s) -> Task<void> {
        auto req = co_await clienttest::read_message(s);
        if (!req || !req->has_punch_hole_request()) co_return;
        R answer;
        auto* rr = answer.mutable_relay_response();
        rr->set_uuid(uuid);
        rr->set_relay_server(relay.address());
        rr->set_pk(str(self->vouch(peer.options.device_id, peer.options.keys.pk)));
        co_await send(s, answer);
        co_await s.next();
      },
      false);
  self = &server;
  use_server(server.address(), server.key());

  for (const std::string& bad : {std::string("../etc"), std::string(129, 'a'), std::string()}) {
    uuid = bad;
    auto r = connect(peer.options.device_id, server.key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid relay uuid (length " + std::to_string(bad.size()) + ")");
  }
  EXPECT_EQ(relay.connections(), 0);

  uuid = "a-b_C9";
  auto r = connect(peer.options.device_id, server.key());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(joined.get_future().get(), "a-b_C9");
  EXPECT_TRUE(r->stream.is_secured());
  EXPECT_FALSE(r->direct);
  EXPECT_STREQ(r->stream_kind, "Relay");
  EXPECT_FALSE(r->record_direct_failures);
}

// ---- the relay request ----------------------------------------------------------------------

TEST_F(RendezvousTest, RelayRequestRetriesWithFreshIdentifiersAndStopsOnARefusal) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> announced;
  ScriptedServer relay(
      [&](Stream& s) -> Task<void> {
        auto req = co_await clienttest::read_message(s);
        std::lock_guard lk(mu);
        if (req && req->has_request_relay()) announced.push_back(req->request_relay().uuid());
      },
      false);
  // First attempt: an unrelated answer; second: granted; a refusal when the
  // peer ID says so; a server that closes at once never grants.
  ScriptedServer server(
      [&](Stream& s) -> Task<void> {
        auto req = co_await clienttest::read_message(s);
        if (!req || !req->has_request_relay()) co_return;
        std::size_t n;
        {
          std::lock_guard lk(mu);
          asked.push_back(req->request_relay().uuid());
          n = asked.size();
        }
        R answer;
        if (req->request_relay().id() == "refused") {
          answer.mutable_relay_response()->set_refuse_reason("Peer is busy");
        } else if (req->request_relay().id() == "never") {
          co_return;
        } else if (n == 1) {
          answer.mutable_register_peer_response();
        } else {
          answer.mutable_relay_response()->set_uuid(req->request_relay().uuid());
        }
        co_await send(s, answer);
        co_await s.next();
      },
      false);
  auto request = [&](const std::string& id) {
    client::RelayRequest rr{server.address(), id, "", "", "", relay.address(), true, client::DEFAULT_CONN};
    return au::block_on(io, client::request_relay(rr));
  };

  auto granted = request("555000111");
  ASSERT_TRUE(granted) << granted.error();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0], asked[1]);
    EXPECT_EQ(asked[1].size(), 36u);
  }
  // The relay server hears the granting attempt's identifier.
  granted->close();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return !announced.empty();
      },
      60s, 1ms));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(announced, std::vector<std::string>{asked[1]});
    asked.clear();
  }

  auto refused = request("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Peer is busy");
  auto never = request("never");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "Timeout");
  std::lock_guard lk(mu);
  EXPECT_EQ(asked.size(), 4u);  // one refused, three unanswered
}

// ---- the health check -------------------------------------------------------------------------

// The keep-alive period the server names sets how long silence is allowed
// (1.5 times it); any 32-bit number of seconds is taken without overflow.
TEST_F(RendezvousTest, HealthCheckFollowsTheServersKeepAlive) {
  struct Case {
    std::int32_t keep_alive;  // seconds, as the server sends it
    std::chrono::seconds silence;
    bool alive;
  } cases[] = {
      {20, 29s, true},
      {20, 31s, false},
      {0, 89s, true},  // 0 and below leave the default 60 s
      {-5, 91s, false},
      {2147483647, 100000s, true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<vexo_common::ManualClock>();
    std::promise<void> period_read;
    std::string token;
    ScriptedServer server([&](Stream& s) -> Task<void> {
      auto hc = co_await clienttest::read_message(s);
      if (!hc || !hc->has_hc()) co_return;
      token = hc->hc().token();
      R r;
      r.mutable_register_pk_response()->set_keep_alive(c.keep_alive);
      co_await send(s, r);
      // A heartbeat and its echo: the client has read the period.
      (void)co_await s.send_raw({});
      auto echo = co_await s.next();
      if (echo && *echo) period_read.set_value();
      co_await s.next();  // open until the client ends
    });
    use_server(server.address(), server.key());
    std::mutex mu;
    std::condition_variable cv;
    vexo_common::Instant last_check{};
    client::RendezvousTimings t;
    t.clock = clock;
    t.on_health_check = [&](vexo_common::Instant now) {
      std::lock_guard lk(mu);
      last_check = now;
      cv.notify_all();
    };
    auto session = std::make_shared<vexo_common::Channel<int>>();
    std::future<vexo_common::Status> done = std::async(std::launch::async, [&] {
      asio::io_context hio;
      return au::block_on(hio, client::keep_rendezvous_connection("127.0.0.1:" + std::to_string(server.port()),
                                                                  session, "hc-token", t));
    });
    period_read.get_future().get();
    clock->advance(c.silence);
    const auto silent_until = clock->now();
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return last_check >= silent_until; }));
    }
    session->close();
    auto r = done.get();
    EXPECT_EQ(token, "hc-token");
    if (c.alive) {
      EXPECT_TRUE(r) << c.keep_alive << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), "HC connection is timeout") << c.keep_alive;
    }
  }
}

TEST_F(RendezvousTest, HealthCheckEndsWithAClearErrorOnBadFrames) {
  const Bytes junk{0xff, 0x13, 0x00, 0x37};
  for (const bool garbage : {true, false}) {
    ScriptedServer server([&](Stream& s) -> Task<void> {
      (void)co_await clienttest::read_message(s);
      if (garbage) {
        (void)co_await s.send_bytes(junk);
        co_await s.next();
      } else {
        s.close();
      }
    });
    use_server(server.address(), server.key());
    auto r = au::block_on(io, client::keep_rendezvous_connection(server.address(),
                                                                 std::make_shared<vexo_common::Channel<int>>(), "t"));
    ASSERT_FALSE(r);
    if (garbage) {
      EXPECT_FALSE(r.error().empty());
    } else {
      EXPECT_EQ(r.error(), "Rendezvous connection is reset by the peer");
    }
  }
}

// ---- peers online -------------------------------------------------------------------------

TEST(PeersOnline, BitsSplitTheListInOrder) {
  using client::IdList;
  const IdList three{"a", "b", "c"};
  auto r = client::split_online_states(three, std::string(1, '\xA0'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->onlines, (IdList{"a", "c"}));
  EXPECT_EQ(r->offlines, (IdList{"b"}));
  const IdList nine{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  auto nine_r = client::split_online_states(nine, std::string("\x01\x80", 2));
  ASSERT_TRUE(nine_r);
  EXPECT_EQ(nine_r->onlines, (IdList{"8", "9"}));
  auto short_r = client::split_online_states(nine, std::string(1, '\xff'));
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error(), "Invalid online response: expected at least 2 state bytes, got 1");
  auto none = client::split_online_states({}, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->onlines.empty() && none->offlines.empty());
}

TEST_F(RendezvousTest, OnlineQueriesAreAnsweredInOrderOnePerList) {
  TestRendezvousServer server;
  use_server(server.address(), server.key());
  server.script([](TestRendezvousServer::Script& s) { s.online = {"11", "33", "99"}; });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  auto recorder = std::make_shared<clienttest::EventRecorder>([&](const std::string& app, const std::string& json) {
    std::lock_guard lk(mu);
    if (app == "main") events.push_back(nlohmann::json::parse(json));
    cv.notify_all();
  });
  EXPECT_FALSE(client::query_onlines({"11"}));  // no worker yet
  std::thread worker([&] { au::block_on(io, client::query_online_states(recorder)); });
  ASSERT_TRUE(testsupport::wait_until([] { return client::ONLINE_QUERY_SENDER().get() != nullptr; }, 60s, 1ms));
  ASSERT_TRUE(client::query_onlines({"11", "22", "33", "44", "55", "66", "77", "88", "99"}));
  // The second list is queued once the worker has taken the first.
  ASSERT_TRUE(server.wait_for_count(R::kOnlineRequest, 1));
  ASSERT_TRUE(client::query_onlines({"22", "11"}));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return events.size() == 2; }));
  }
  client::ONLINE_QUERY_SENDER().exchange(nullptr)->close();
  worker.join();
  EXPECT_EQ(events[0]["name"], "callback_query_onlines");
  EXPECT_EQ(events[0]["onlines"], "11,33,99");
  EXPECT_EQ(events[0]["offlines"], "22,44,55,66,77,88");
  EXPECT_EQ(events[1]["onlines"], "11");
  EXPECT_EQ(events[1]["offlines"], "22");
  // The query went to the port below the rendezvous port, in the clear.
  for (const auto& seen : server.seen(R::kOnlineRequest)) EXPECT_EQ(seen.via, TestRendezvousServer::Via::NatPort);
}

// While the worker waits for an answer, one list waits behind it; further
// lists join it, so every peer asked about is answered by one question.
TEST_F(RendezvousTest, OnlineListsThatComeWhileOneWaitsJoinIt) {
  TestRendezvousServer server;
  use_server(server.address(), server.key());
  server.script([](TestRendezvousServer::Script& s) { s.silent = true; });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  auto recorder = std::make_shared<clienttest::EventRecorder>([&](const std::string& app, const std::string& json) {
    std::lock_guard lk(mu);
    if (app == "main") events.push_back(nlohmann::json::parse(json));
    cv.notify_all();
  });
  std::thread worker([&] { au::block_on(io, client::query_online_states(recorder)); });
  ASSERT_TRUE(testsupport::wait_until([] { return client::ONLINE_QUERY_SENDER().get() != nullptr; }, 60s, 1ms));
  auto answers = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return events.size() == n; });
  };

  ASSERT_TRUE(client::query_onlines({"11"}));
  ASSERT_TRUE(server.wait_for_count(R::kOnlineRequest, 1));  // the worker waits for the silent server
  EXPECT_TRUE(client::query_onlines({"22"}));
  EXPECT_TRUE(client::query_onlines({"33", "22"}));
  EXPECT_TRUE(client::query_onlines({"55"}));
  // The first question's link goes down unanswered; the waiting list is
  // asked next and answered.
  server.script([](TestRendezvousServer::Script& s) { s.silent = false; });
  server.drop_connections();
  ASSERT_TRUE(answers(1));
  ASSERT_TRUE(client::query_onlines({"44"}));
  ASSERT_TRUE(answers(2));
  client::ONLINE_QUERY_SENDER().exchange(nullptr)->close();
  worker.join();
  EXPECT_EQ(events[0]["offlines"], "22,33,55");
  EXPECT_EQ(events[1]["offlines"], "44");
  std::vector<std::string> asked;
  for (const auto& seen : server.seen(R::kOnlineRequest)) {
    std::string peers;
    for (const auto& id : seen.msg.online_request().peers()) peers += (peers.empty() ? "" : ",") + id;
    asked.push_back(peers);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"11", "22,33,55", "44"}));
}

// ---- small rules ----------------------------------------------------------------------------

TEST(RendezvousRules, DirectTimeoutAndPunchKind) {
  using client::DirectTimeoutInput;
  struct Case {
    DirectTimeoutInput in;
    std::uint64_t ms;
  } cases[] = {
      {{true, 1, 1, true, 0, 5000}, 1000},     // same network
      {{false, 2, 1, true, 0, 5000}, 1000},    // peer symmetric
      {{false, 1, 1, false, 0, 5000}, 18000},  // no relay to fall back to
      {{false, 1, 1, true, 0, 120}, 18000},
      {{false, 1, 1, true, 2, 120}, 1000},  // 720 raised to 1000
      {{false, 1, 2, true, 0, 120}, 1000},
      {{false, 0, 0, true, 0, 400}, 2400},
      {{false, 0, 0, true, 1, 400}, 1200},
  };
  for (const auto& c : cases) EXPECT_EQ(client::direct_connect_timeout(c.in), c.ms);
  EXPECT_EQ(client::punch_kind(5000, true, false, false), "UDP+TCP");
  EXPECT_EQ(client::punch_kind(5000, false, false, true), "UDP+WebRTC");
  EXPECT_EQ(client::punch_kind(0, false, false, false), "Relay");
  EXPECT_TRUE(client::valid_relay_uuid("a-b_C9"));
  EXPECT_FALSE(client::valid_relay_uuid("a.b"));
}

}  // namespace
