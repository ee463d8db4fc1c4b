// The secure channel with rendezvous servers, against the in-process test
// server on loopback: the signed key exchange, the versions it settles on,
// and the refusals (bad key, bad signature, a server that speaks first with
// anything but a key exchange).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/stream_messages.h"
#include "common/secure_tcp.h"
#include "config_test_fixture.h"
#include "test_rendezvous_server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace {

namespace cfg = vexo_common::config;
namespace au = vexo_common::async_util;
using testsupport::TestRendezvousServer;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;
using FirstFrame = TestRendezvousServer::FirstFrame;
using R = jqb::RendezvousMessage;

struct Outcome {
  vexo_common::Status status = vexo_common::Ok();
  bool secured = false;
  std::optional<R> answer;  // to an online query sent after the exchange
};

// Connects, secures, then asks who is online and reads the answer.
Task<Outcome> secure_and_query(std::string address, std::string key) {
  Outcome out;
  auto stream = co_await vexo_common::tcp::connect_direct(address, std::nullopt, 5000);
  if (!stream) {
    out.status = stream.err();
    co_return out;
  }
  out.status = co_await common::secure_tcp_unless_websocket(*stream, key);
  out.secured = stream->is_secured();
  if (!out.status) co_return out;
  R query;
  query.mutable_online_request()->add_peers("123456789");
  if (auto st = co_await vexo_common::stream::send_rendezvous(*stream, query); !st) {
    out.status = st;
    co_return out;
  }
  out.answer = co_await common::next_non_key_exchange_msg(*stream, 5000);
  co_return out;
}

class CommonSecureTcp : public cfgtest::ConfigTest {
 protected:
  Outcome run(TestRendezvousServer& server, std::optional<std::string> key = std::nullopt) {
    boost::asio::io_context io;
    return au::block_on(io, secure_and_query(server.address(), key.value_or(server.key())));
  }
};

TEST_F(CommonSecureTcp, KeyExchangeSecuresBothDirections) {
  struct Case {
    const char* name;
    TestRendezvousServer::Options options;
    std::uint32_t chosen;  // the version the answer carries
  };
  const Case cases[] = {
      {"version 1", {FirstFrame::KeyExchange, 1, false, false}, 1},
      {"version 0", {FirstFrame::KeyExchange, 0, false, false}, 0},
      {"signed version 5", {FirstFrame::KeyExchange, 5, true, false}, 1},
      {"parameters required", {FirstFrame::KeyExchange, 1, true, true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRendezvousServer server(c.options);
    Outcome out = run(server);
    ASSERT_TRUE(out.status) << out.status.error();
    EXPECT_TRUE(out.secured);
    // The query went out sealed and its answer came back sealed.
    ASSERT_TRUE(out.answer && out.answer->has_online_response());
    auto kx = server.seen(R::kKeyExchange);
    ASSERT_EQ(kx.size(), 1u);
    EXPECT_EQ(kx[0].msg.key_exchange().version(), c.chosen);
    EXPECT_EQ(kx[0].msg.key_exchange().keys_size(), 2);
    auto queries = server.seen(R::kOnlineRequest);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_TRUE(queries[0].secured);
  }
}

// A server that is not the one the key names, or that does not take part in
// the exchange, is refused: nothing is sent to it in the clear.
TEST_F(CommonSecureTcp, RefusedServers) {
  struct Case {
    const char* name;
    FirstFrame first;
    std::optional<std::string> key;  // the server's own key when unset
    const char* error;
  };
  const Case cases[] = {
      {"bad signature", FirstFrame::BadSignature, std::nullopt, common::kKeyExchangeSignatureMismatch},
      {"another server's key", FirstFrame::KeyExchange, "xLQYVRXeJIcEtTLZF80iLrWWvjt2R+aNeKV/Fc7Ueu8=",
       common::kKeyExchangeSignatureMismatch},
      // An empty option means the built-in key, which is not the test server's.
      {"empty key", FirstFrame::KeyExchange, "", common::kKeyExchangeSignatureMismatch},
      {"plain first frame", FirstFrame::Plain, std::nullopt, common::kKeyExchangeNotCompleted},
      {"garbage first frame", FirstFrame::Garbage, std::nullopt, common::kKeyExchangeNotCompleted},
      {"43 characters", FirstFrame::KeyExchange, "xLQYVRXeJIcEtTLZF80iLrWWvjt2R+aNeKV/Fc7Ueu8",
       common::kInvalidServerKey},
      {"31 bytes", FirstFrame::KeyExchange, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", common::kInvalidServerKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRendezvousServer server({c.first, 1, false, false});
    Outcome out = run(server, c.key);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error(), c.error);
    EXPECT_FALSE(out.secured);
    EXPECT_TRUE(server.seen().empty()) << "the server got " << server.seen().front().msg.ShortDebugString();
  }
}

// An offer whose signed parameters are missing where the box key requires
// them, or name another version than the offer (a downgrade on the way), is
// refused before anything is answered.
TEST_F(CommonSecureTcp, TamperedParametersAreRefused) {
  struct Case {
    const char* name;
    TestRendezvousServer::Options options;
    const char* error;
  };
  auto tampered = [](std::uint32_t version, bool marker, bool omit, std::optional<std::uint32_t> signed_version) {
    TestRendezvousServer::Options o{FirstFrame::KeyExchange, version, true, marker};
    o.omit_params = omit;
    o.params_version = signed_version;
    return o;
  };
  const Case cases[] = {
      {"required but left out", tampered(1, true, true, std::nullopt), common::kInvalidSignedParams},
      {"signed for version 0, offered 1", tampered(1, false, false, 0), common::kSignedParamsMismatch},
      {"signed for version 1, offered 0", tampered(0, true, false, 1), common::kSignedParamsMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRendezvousServer server(c.options);
    Outcome out = run(server);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error(), c.error);
    EXPECT_FALSE(out.secured);
    EXPECT_TRUE(server.seen().empty());
  }
}

// Allowing WebSocket does not drop the exchange on a link that is not wss://
// (here plain TCP): only TLS end to end stands in for it (the WebSocket links
// themselves are tested with the WebSocket stream).
TEST_F(CommonSecureTcp, AllowingWebSocketKeepsTheExchangeOnOtherLinks) {
  cfg::Config::set_option("allow-websocket", "Y");
  TestRendezvousServer server;
  Outcome out = run(server);
  ASSERT_TRUE(out.status) << out.status.error();
  EXPECT_TRUE(out.secured);
  ASSERT_TRUE(out.answer && out.answer->has_online_response());
  EXPECT_EQ(server.seen(R::kKeyExchange).size(), 1u);
}

}  // namespace
