// The test rendezvous server's WebSocket listeners where check_ws sends a
// client: the rendezvous service on P+2 (after the server's key exchange,
// plain requests are answered) and the relay on P+3 and on wss://, which
// joins a WebSocket side to a TCP side or to another WebSocket side message
// by message, bytes that came behind a TCP side's request included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxy/proxy_programs.h"
#include "../vexo_common/coro_assert.h"
#include "base/stream_messages.h"
#include "config_test_fixture.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"
#include "vexo_common/tls.h"
#include "vexo_common/websocket.h"

namespace {

using namespace vexo_common;
using stream::Bytes;
using stream::Stream;
namespace cfg = vexo_common::config;
using Srv = testsupport::TestRendezvousServer;

// The bare serialized message, with no length prefix: framing is left to the stream that sends it,
// so the same bytes serve TCP and WebSocket sides.
Bytes encode(const jqb::RendezvousMessage& m) {
  const std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes relay_request(const std::string& uuid) {
  jqb::RendezvousMessage m;
  m.mutable_request_relay()->set_uuid(uuid);
  return encode(m);
}

// Member order matters: certs_ must exist before ca_ writes into it, and srv_ reads ca_.cert and
// ca_.key while it is constructed, which is before SetUp runs.
class WsRendezvous : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_FALSE(ca_.error) << *ca_.error;
    tls::reset_tls_cache();
    cert_file_.emplace("SSL_CERT_FILE", ca_.ca);
    cert_dir_.emplace("SSL_CERT_DIR", certs_.path().string() + "/none");
    cfg::Config::set_option("allow-websocket", "Y");
    // check_ws derives its ports from this server's port P: P and P-1 map to P+2, P+1 to P+3. With
    // P = 21116, port 21117 gives 21119.
    cfg::Config::set_option("custom-rendezvous-server", srv_->address());
  }
  void TearDown() override {
    tls::reset_tls_cache();
    ConfigTest::TearDown();
  }

  testsupport::TempDir certs_{"nv-ws-rendezvous"};
  proxytest::TestCa ca_{certs_.path()};
  std::optional<Srv> srv_{std::in_place, [&] {
                            Srv::Options o;
                            o.wss_cert = ca_.cert;
                            o.wss_key = ca_.key;
                            return o;
                          }()};
  std::optional<testsupport::ScopedEnv> cert_file_, cert_dir_;
  asio::io_context io_;
};

TEST_F(WsRendezvous, TheRendezvousServiceAnswersOverWebSocket) {
  const std::string url = websocket::check_ws(srv_->address());
  EXPECT_EQ(url, "ws://127.0.0.1:" + std::to_string(srv_->ws_port()));
  EXPECT_EQ(websocket::check_ws(srv_->nat_test_address()), url);
  auto body = [&]() -> Task<void> {
    auto s = co_await websocket::connect(url, std::nullopt, 5000);
    CO_ASSERT_OK(s);
    // The server speaks first. Its key exchange has to be read here, or it would be taken for the
    // answer to the request below.
    auto first = co_await s->next_timeout(5000);
    CO_ASSERT(first && first->has_value());
    auto kx = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>((*first)->data()), (*first)->size()));
    CO_ASSERT(kx);
    EXPECT_TRUE(kx->has_key_exchange());
    // No key is set on the stream, so this request goes out unencrypted and must still be
    // answered.
    jqb::RendezvousMessage ask;
    ask.mutable_online_request()->add_peers("someone");
    CO_ASSERT_OK(co_await s->send_bytes(encode(ask)));
    auto answer = co_await s->next_timeout(5000);
    CO_ASSERT(answer && answer->has_value());
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>((*answer)->data()), (*answer)->size()));
    CO_ASSERT(msg);
    EXPECT_TRUE(msg->has_online_response());
    s->close();
  };
  async_util::block_on(io_, body());
  auto seen = srv_->seen(jqb::RendezvousMessage::kOnlineRequest);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].via, Srv::Via::WebSocket);
}

TEST_F(WsRendezvous, TheRelayJoinsWebSocketAndTcpSidesMessageByMessage) {
  // A message above the limit before login: the relay passes it whole.
  const Bytes big(100 * 1024, 0x5A);
  const std::string ws_url = websocket::check_ws(srv_->relay_address());
  EXPECT_EQ(ws_url, "ws://127.0.0.1:" + std::to_string(srv_->ws_relay_port()));
  const std::string wss_url = "wss://localhost:" + std::to_string(srv_->wss_port()) + "/ws/relay";
  struct Case {
    const char* name;
    std::string first, second;  // WebSocket URLs; empty: TCP
  };
  const std::vector<Case> cases = {
      {"WebSocket, then TCP", ws_url, ""},
      {"TCP, then WebSocket", "", ws_url},
      {"two WebSocket sides", ws_url, ws_url},
      {"wss:// and TCP", wss_url, ""},
  };
  // Serves twice: it makes each row's uuid distinct, and it is the running count the server must
  // report, since one server handles all rows.
  int joined = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = std::string("uuid-") + std::to_string(joined);
    // (Made outside the coroutine: g++ 12 cannot keep a braced list's array
    // in a coroutine frame.)
    const Bytes hi_bytes{'h', 'i'};
    const std::vector<Bytes> second_words{relay_request(uuid), hi_bytes};
    // Both transports come back as the same Stream type, so one body can run every pairing.
    auto open = [&](const std::string& url) -> Task<Result<Stream>> {
      if (url.empty()) co_return co_await tcp::connect_direct(srv_->relay_address(), std::nullopt, 5000);
      co_return co_await websocket::connect(url, std::nullopt, 5000);
    };
    auto body = [&]() -> Task<void> {
      auto a = co_await open(c.first);
      CO_ASSERT_OK(a);
      CO_ASSERT_OK(co_await a->send_raw(relay_request(uuid)));
      auto b = co_await open(c.second);
      CO_ASSERT_OK(b);
      // Both ends need this: a stream still under the pre-login limit would end on the 102400-byte
      // message instead of delivering it.
      a->reset_message_limits();
      b->reset_message_limits();
      // The second side's request and its first message leave together.
      CO_ASSERT_OK(co_await b->send_many(second_words));
      // Getting this also shows that the two sides are joined before the large message is sent.
      auto hi = co_await a->next_timeout(10000);
      CO_ASSERT(hi && hi->has_value());
      EXPECT_EQ(**hi, hi_bytes);
      CO_ASSERT_OK(co_await a->send_raw(big));
      // An empty message must arrive as a message of its own: a present value of size zero, unlike
      // the missing value that marks the end of the stream.
      CO_ASSERT_OK(co_await a->send_raw(Bytes()));
      auto got = co_await b->next_timeout(10000);
      CO_ASSERT(got && got->has_value());
      EXPECT_EQ(**got, big);
      auto empty = co_await b->next_timeout(10000);
      CO_ASSERT(empty && empty->has_value());
      EXPECT_TRUE((*empty)->empty());
      // One side going ends the other.
      a->close();
      // The end must be orderly: a successful result without a value, not an error.
      auto end = co_await b->next_timeout(10000);
      CO_ASSERT(end);
      EXPECT_FALSE(end->has_value());
      b->close();
    };
    async_util::block_on(io_, body());
    EXPECT_EQ(srv_->relays_joined(), ++joined);
  }
  std::size_t over_ws = 0;
  for (const auto& s : srv_->seen(jqb::RendezvousMessage::kRequestRelay)) over_ws += s.via == Srv::Via::WebSocketRelay;
  EXPECT_EQ(over_ws, 5u);
}

}  // namespace
