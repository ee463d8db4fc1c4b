// The rendezvous key exchange over WebSocket links: a plain ws:// link
// carries requests (bearer tokens included) only after the exchange, as TCP
// does; only a wss:// link, protected by TLS end to end, goes without it.
// Against the Beast server on loopback, which opens with a signed key
// exchange made here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "../proxy/proxy_programs.h"
#include "../vexo_common/coro_assert.h"
#include "base/stream_messages.h"
#include "common/secure_tcp.h"
#include "config_test_fixture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tls.h"
#include "vexo_common/websocket.h"
#include "ws_test_server.h"

namespace {

using namespace vexo_common;
using stream::Bytes;
namespace cfg = vexo_common::config;

// A server's first word: its box key signed with its signing key; `key()` is
// the option text a client checks it with.
struct SignedKeyExchange {
  SignedKeyExchange() {
    std::uint8_t box_pk[crypto_box_PUBLICKEYBYTES], box_sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(box_pk, box_sk);
    std::vector<std::uint8_t> sign_sk(crypto_sign_SECRETKEYBYTES);
    sign_pk.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
    std::string signed_pk(crypto_sign_BYTES + sizeof box_pk, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<std::uint8_t*>(signed_pk.data()), &len, box_pk, sizeof box_pk, sign_sk.data());
    jqb::RendezvousMessage m;
    m.mutable_key_exchange()->add_keys(signed_pk);
    m.mutable_key_exchange()->set_version(1);
    frame = m.SerializeAsString();
  }
  std::string key() const { return password_security::base64_encode(sign_pk); }
  Bytes sign_pk;
  std::string frame;
};

class WsKeyExchange : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_FALSE(ca_.error) << *ca_.error;
    tls::reset_tls_cache();
    cert_file_.emplace("SSL_CERT_FILE", ca_.ca);
    cert_dir_.emplace("SSL_CERT_DIR", certs_.path().string() + "/none");
    cfg::Config::set_option("allow-websocket", "Y");
  }
  void TearDown() override {
    tls::reset_tls_cache();
    ConfigTest::TearDown();
  }

  testsupport::TempDir certs_{"nv-ws-kx"};
  proxytest::TestCa ca_{certs_.path()};
  std::optional<testsupport::ScopedEnv> cert_file_, cert_dir_;
  asio::io_context io_;
};

TEST_F(WsKeyExchange, OnlyWssGoesWithoutTheExchange) {
  SignedKeyExchange kx;
  struct Case {
    const char* name;
    bool tls;
    bool greets;         // the server opens with its key exchange
    const char* error;   // nullptr: secured as the row says
    bool secured;
  };
  const std::vector<Case> cases = {
      {"ws:// with a key exchange", false, true, nullptr, true},
      // Before, this link went on unexchanged and sent its requests readable.
      {"ws:// without one", false, false, common::kKeyExchangeNotCompleted, false},
      {"wss://", true, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wstest::WsServer::Options opts;
    if (c.tls) {
      opts.cert = ca_.cert;
      opts.key = ca_.key;
    }
    if (c.greets) opts.greeting = {kx.frame};
    wstest::WsServer server(io_, opts);
    auto body = [&]() -> Task<void> {
      auto s = co_await websocket::connect(server.url(), std::nullopt, 5000);
      CO_ASSERT_OK(s);
      EXPECT_EQ(websocket::is_wss_stream(*s), c.tls);
      // A server that does not exchange: its first frame is the echo of a
      // plain word, which is no key exchange.
      if (!c.greets) {
        auto sent = co_await s->send_raw(Bytes(2, 'h'));
        CO_ASSERT_OK(sent);
      }
      auto st = co_await common::secure_tcp_unless_websocket(*s, kx.key(), 5000);
      if (c.error) {
        CO_ASSERT(!st);
        EXPECT_EQ(st.error(), c.error);
      } else {
        CO_ASSERT_OK(st);
      }
      EXPECT_EQ(s->is_secured(), c.secured);
      if (c.secured) {
        // The server got the client's answer: its box key and the sealed
        // session key.
        CO_ASSERT(!server.received().empty());
        jqb::RendezvousMessage answer;
        CO_ASSERT(answer.ParseFromString(server.received().front()));
        EXPECT_EQ(answer.key_exchange().keys_size(), 2);
      }
      if (c.tls) {
        // Untouched: the server's first word is still there to read.
        auto first = co_await s->next_timeout(5000);
        CO_ASSERT(first && first->has_value());
        EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), kx.frame);
      }
      s->close();
      server.stop();
    };
    async_util::block_on(io_, body());
  }
}

}  // namespace
