// The real host server registered with the test rendezvous server under its
// device ID: in UDP and TCP mode, answering a client's lookup by a TCP punch
// and over the relay with its signed key exchange, "--set-id" moving it to
// a new ID only when the server accepts, and option changes that restart
// its mediators leaving it running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "common/secure_tcp.h"
#include "real_host.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace {

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;

class IdHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    auto st = host_.start("Pass-word-1");
    ASSERT_TRUE(st) << st.error();
  }
  void set(const std::string& key, const std::string& value) {
    auto r = host_.command({"--option", key, value});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The host's registration as the server saw it; its ID.
  std::string registered(Srv& srv, bool udp) {
    std::string id;
    const bool ok = testsupport::wait_until(
        [&] {
          for (const auto& s : srv.seen(RM::kRegisterPk)) {
            auto reg = srv.registration(s.msg.register_pk().id());
            if (reg && reg->udp == udp) {
              id = reg->id;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ok) << host_.logs();
    return id;
  }
  void use(Srv& srv, bool tcp) {
    set("key", srv.key());
    set("disable-udp", tcp ? "Y" : "N");
    set("custom-rendezvous-server", srv.address());
  }
  // The first message of the host on a peer stream is its signed identity.
  static Task<Result<bool>> signed_id_first(Stream& s) {
    auto frame = co_await s.next_timeout(20000);
    if (!frame) co_return frame.err();
    if (!*frame) co_return vexo_common::Err("nothing from the host");
    jqb::Message m;
    co_return m.ParseFromArray((*frame)->data(), static_cast<int>((*frame)->size())) && m.has_signed_id();
  }
  static Task<Result<Stream>> lookup(std::string server, std::string key, std::string id, bool force_relay) {
    auto s = co_await vexo_common::tcp::connect_direct(server, std::nullopt, 5000);
    if (!s) co_return s.err();
    if (auto st = co_await common::secure_tcp_required(*s, key); !st) co_return st.err();
    RM req;
    req.mutable_punch_hole_request()->set_id(id);
    req.mutable_punch_hole_request()->set_nat_type(jqb::ASYMMETRIC);
    req.mutable_punch_hole_request()->set_force_relay(force_relay);
    const std::string b = req.SerializeAsString();
    if (auto st = co_await s->send_bytes({b.begin(), b.end()}); !st) co_return st.err();
    co_return std::move(*s);
  }

  e2etest::RealHost host_{"320x240x24"};
};

TEST_F(IdHost, RegistersInBothModesAndAnswersByTcpPunchAndRelay) {
  auto listening = [&] {
    std::size_t n = 0;
    const std::string logs = host_.logs();
    for (auto p = logs.find("Server listening on: "); p != std::string::npos; p = logs.find("Server listening on: ", p + 1))
      ++n;
    return n;
  };
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    const std::size_t listened_before = listening();
    Srv srv;
    srv.script([](Srv::Script& s) { s.hold_punch_hole_responses = true; });
    use(srv, tcp);
    const std::string id = registered(srv, !tcp);
    ASSERT_FALSE(id.empty());
    auto reg = srv.registration(id);
    EXPECT_EQ(reg->pk, host_.signing_public_key().value_or(std::vector<std::uint8_t>{}));

    asio::io_context io;
    // TCP punch: the client dials the punched port once the host listens.
    auto client = au::block_on(io, lookup(srv.address(), srv.key(), id, false));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return listening() > listened_before; }, std::chrono::seconds(60)))
        << host_.logs();
    srv.release_punch_hole_responses();
    auto answer = au::block_on(io, common::next_non_key_exchange_msg(*client, 20000));
    ASSERT_TRUE(answer && answer->has_punch_hole_response());
    const auto& pa = answer->punch_hole_response().socket_addr();
    const auto punched = vexo_common::decode_socket_addr({pa.begin(), pa.end()});
    auto s = au::block_on(io, vexo_common::tcp::connect_direct(punched, std::nullopt, 5000));
    ASSERT_TRUE(s) << s.error();
    auto first = au::block_on(io, signed_id_first(*s));
    ASSERT_TRUE(first && *first) << host_.logs();

    // Relay, forced by the client.
    srv.script([](Srv::Script& sc) { sc.force_relay = true; });
    auto relayed = au::block_on(io, lookup(srv.address(), srv.key(), id, true));
    ASSERT_TRUE(relayed) << relayed.error();
    auto rr = au::block_on(io, common::next_non_key_exchange_msg(*relayed, 20000));
    ASSERT_TRUE(rr && rr->has_relay_response()) << host_.logs();
    auto t = au::block_on(io, vexo_common::tcp::connect_direct(srv.relay_address(), std::nullopt, 5000));
    ASSERT_TRUE(t);
    RM intro;
    intro.mutable_request_relay()->set_uuid(rr->relay_response().uuid());
    const std::string b = intro.SerializeAsString();
    ASSERT_TRUE(au::block_on(io, t->send_bytes({b.begin(), b.end()})));
    auto via_relay = au::block_on(io, signed_id_first(*t));
    ASSERT_TRUE(via_relay && *via_relay) << host_.logs();
  }
}

TEST_F(IdHost, SetIdStoresTheIdOnlyWhenTheServerAccepts) {
  Srv srv;
  use(srv, true);
  const std::string id = registered(srv, false);
  ASSERT_FALSE(id.empty());

  srv.script([](Srv::Script& s) { s.register_pk_results = {jqb::RegisterPkResponse::ID_EXISTS}; });
  auto refused = host_.command({"--set-id", "taken-id"});
  EXPECT_EQ(refused.err, "Not available\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(host_.command({"--set-id", "1bad"}).err, "Invalid format\n");
  EXPECT_EQ(host_.command({"--set-id", "a", "b"}).exit_code, 1);

  auto done = host_.command({"--set-id", "moved-id"});
  EXPECT_EQ(done.out, "Done!\n") << done.err;
  // The host server stores it and registers under it.
  EXPECT_TRUE(testsupport::wait_until([&] { return srv.registration("moved-id").has_value(); }, std::chrono::seconds(60)))
      << host_.logs();
  EXPECT_FALSE(srv.registration("taken-id").has_value());
}

// Options that restart the mediators ("disable-udp" between UDP and TCP,
// "custom-rendezvous-server" between none, an unreachable one and two that
// answer), changed again and again while the mediators register: the host
// server keeps running, registers with the last server named and answers
// on its direct port.
TEST_F(IdHost, OptionsThatRestartTheMediatorsLeaveTheHostRunningAndAnswering) {
  const auto alive = [&] {
    return host_.running() && host_.error_output().find("invalid pointer") == std::string::npos &&
           host_.error_output().find("Sanitizer") == std::string::npos;
  };
  for (int round = 0; round < 8; ++round) {
    set("disable-udp", round % 2 ? "Y" : "N");
    ASSERT_TRUE(alive()) << host_.error_output() << host_.logs();
  }
  set("custom-rendezvous-server", "127.0.0.1:1");
  set("disable-udp", "Y");
  set("custom-rendezvous-server", "");
  set("disable-udp", "N");
  Srv first, second;
  set("key", first.key());
  set("custom-rendezvous-server", first.address());
  ASSERT_FALSE(registered(first, true).empty());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    set("disable-udp", round % 2 ? "Y" : "N");
    set("custom-rendezvous-server", round % 2 ? first.address() : second.address());
    ASSERT_TRUE(alive()) << host_.error_output() << host_.logs();
  }
  // The last change takes effect: the host registers by TCP again with the
  // first server.
  ASSERT_FALSE(registered(first, false).empty());
  asio::io_context io;
  auto s = au::block_on(io, vexo_common::tcp::connect_direct(host_.address(), std::nullopt, 5000));
  ASSERT_TRUE(s) << s.error();
  auto first_msg = au::block_on(io, signed_id_first(*s));
  ASSERT_TRUE(first_msg && *first_msg) << host_.logs();
  EXPECT_TRUE(alive()) << host_.error_output();
}

}  // namespace
