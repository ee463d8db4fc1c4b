// WebSocket connections to servers: the mapping of server addresses to
// WebSocket URLs, and WebSocket streams to a Beast server on loopback
// (ws:// and wss:// with a throw-away CA made with the openssl program),
// directly and through tinyproxy, microsocks and a TLS CONNECT proxy, with
// the TLS attempts remembered per server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxy/proxy_programs.h"
#include "../vexo_common/coro_assert.h"
#include "config_test_fixture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/tls.h"
#include "vexo_common/websocket.h"
#include "ws_test_server.h"

namespace {

using namespace vexo_common;
using stream::Bytes;
using stream::Stream;
using tls::TlsType;
namespace cfg = vexo_common::config;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CheckWs : public cfgtest::ConfigTest {};

TEST_F(CheckWs, MapsServerAddressesToWebSocketUrls) {
  struct Case {
    std::string addr, want;
  };
  auto run = [](const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(websocket::check_ws(c.addr), c.want) << c.addr;
  };
  // Off (anything but "Y"): addresses pass unchanged.
  for (const char* v : {"", "y", "N", "YY"}) {
    cfg::Config::set_option("allow-websocket", v);
    EXPECT_EQ(websocket::check_ws("192.0.2.1:21116"), "192.0.2.1:21116") << v;
    EXPECT_EQ(websocket::allow_websocket(), false) << v;
  }
  cfg::Config::set_option("allow-websocket", "Y");
  EXPECT_TRUE(websocket::allow_websocket());
  cfg::Config::set_option("custom-rendezvous-server", "Rs.Example:21116");
  cfg::Config::set_option("api-server", "https://api.example");
  run({
      {"192.0.2.1:21116", "ws://192.0.2.1:21118"},
      {"192.0.2.1:21115", "ws://192.0.2.1:21118"},
      {"192.0.2.1:21117", "ws://192.0.2.1:21119"},
      {"[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"host.example:21116", "wss://host.example/ws/id"},
      {"host.example:21115", "wss://host.example/ws/id"},
      {"host.example:21117", "wss://host.example/ws/relay"},
      // Unchanged: no port, a bad port, a bare IPv6 address (also one that
      // looks like a name), two colons, a URL already, the empty address.
      {"host.example", "host.example"},
      {"host.example:0", "host.example:0"},
      {"host.example:-5", "host.example:-5"},
      {"host.example:port", "host.example:port"},
      {"2001:db8::1", "2001:db8::1"},
      {"cafe:8080", "cafe:8080"},
      {"a:b:21116", "a:b:21116"},
      {"ws://x.example:1", "ws://x.example:1"},
      {"", ""},
  });
  // "websocket-port" applies only to the configured servers, letters
  // compared without case.
  cfg::Config::set_option("websocket-port", "443");
  run({{"rs.example:21116", "wss://rs.example:443/ws/id"}, {"host.example:21116", "wss://host.example/ws/id"}});
  for (const char* bad : {"0", "70000", "-1", "word"}) {
    cfg::Config::set_option("websocket-port", bad);
    EXPECT_EQ(websocket::check_ws("rs.example:21116"), "wss://rs.example/ws/id") << bad;
  }
  cfg::Config::set_option("websocket-port", "");
  // Plain ws:// unless the API server is https.
  cfg::Config::set_option("api-server", "http://api.example");
  run({{"host.example:21116", "ws://host.example/ws/id"}});
  // The rendezvous port follows the configured server's; none usable: 21116.
  cfg::Config::set_option("custom-rendezvous-server", "rs.example:30000");
  run({{"192.0.2.1:29999", "ws://192.0.2.1:30002"}, {"host.example:30000", "ws://host.example/ws/id"},
       {"host.example:21116", "ws://host.example/ws/relay"}});
  cfg::Config::set_option("custom-rendezvous-server", "rs.example");
  run({{"192.0.2.1:21115", "ws://192.0.2.1:21118"}});
}

TEST(ParseHostPort, SplitsAddresses) {
  using R = std::optional<std::pair<std::string, std::int32_t>>;
  const std::vector<std::pair<std::string, R>> cases = {
      {"h.example:80", R{{"h.example", 80}}},
      {"[2001:db8::1]:443", R{{"[2001:db8::1]", 443}}},
      {"1.2.3.4:+7", R{{"1.2.3.4", 7}}},
      {"2001:db8::1", std::nullopt},
      {"h.example", std::nullopt},
      {"h.example:0", std::nullopt},
      {"h.example:99999999999", std::nullopt},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(websocket::parse_host_port(s), want) << s;
}

class WsStream : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    tls::reset_tls_cache();
    ASSERT_FALSE(ca_.error) << *ca_.error;
    const auto d = certs_.path().string();
    self_cert_ = d + "/self.pem";
    self_key_ = d + "/self.key";
    auto e = proxytest::openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                 "-keyout", self_key_, "-out", self_cert_});
    ASSERT_FALSE(e) << *e;
    cert_file_.emplace("SSL_CERT_FILE", ca_.ca);
    cert_dir_.emplace("SSL_CERT_DIR", d + "/none");
  }
  void TearDown() override {
    tls::reset_tls_cache();
    ConfigTest::TearDown();
  }

  template <class F>
  void run(F body) {
    async_util::block_on(io_, body());
  }

  static Task<void> expect_echo(Stream& s, std::size_t size = 3000) {
    const Bytes m(size, 0x5a);
    auto st = co_await s.send_bytes(m);
    CO_ASSERT_OK(st);
    auto back = co_await s.next_timeout(5000);
    CO_ASSERT_OK(back);
    CO_ASSERT(back->has_value());
    EXPECT_EQ(**back, m);
  }

  testsupport::TempDir certs_{"nv-ws-ca"};
  proxytest::TestCa ca_{certs_.path()};
  std::string self_cert_, self_key_;
  std::optional<testsupport::ScopedEnv> cert_file_, cert_dir_;
  asio::io_context io_;
};

TEST_F(WsStream, MessagesControlFramesLimitsAndKeys) {
  wstest::WsServer server(io_, {});
  run([&]() -> Task<void> {
    auto s = co_await websocket::connect(server.url(), std::nullopt, 5000);
    CO_ASSERT_OK(s);
    EXPECT_EQ(s->kind(), stream::TransportKind::WebSocket);
    EXPECT_EQ(s->local_addr().value().ip_string(), "127.0.0.1");
    co_await expect_echo(*s);
    // A text message before the key exchange is a message; a ping is
    // answered and never seen.
    CO_ASSERT_OK(co_await s->send_raw(bytes_of("text")));  // sent binary: echoed
    auto echoed = co_await s->next_timeout(5000);
    CO_ASSERT(echoed && echoed->has_value());
    EXPECT_EQ(**echoed, bytes_of("text"));

    // Before login a message over the pre-login limit ends the stream; an
    // authenticated session takes it.
    auto limited = co_await websocket::connect(server.url(), std::nullopt, 5000);
    CO_ASSERT_OK(limited);
    co_await expect_echo(*limited, 60000);
    auto too_big = co_await limited->send_raw(Bytes(70000, 1));
    CO_ASSERT_OK(too_big);
    auto refused = co_await limited->next_timeout(5000);
    EXPECT_TRUE(!refused || !refused->has_value());
    auto roomy = co_await websocket::connect(server.url(), std::nullopt, 5000);
    CO_ASSERT_OK(roomy);
    roomy->reset_message_limits();
    co_await expect_echo(*roomy, 1 << 20);

    // Sealed messages: with one key for both directions the echo opens.
    secure::KeyExchangeTranscript t;
    t.initiator_public_key.assign(32, 1);
    t.acceptor_public_key.assign(32, 2);
    auto keyed = co_await websocket::connect(server.url(), std::nullopt, 5000);
    CO_ASSERT_OK(keyed);
    CO_ASSERT_OK(keyed->set_key(secure::SecretKey::random(), true, t));
    EXPECT_TRUE(keyed->is_secured());
    co_await expect_echo(*keyed);
    s->close();
    limited->close();
    roomy->close();
    keyed->close();
    server.stop();
  });
}

// Streams that share a budget of unfinished frames: a message still
// arriving holds what came of it once past what a stream holds before login,
// until it is whole or its stream goes; one that would pass the budget ends
// its stream with the reason.
TEST_F(WsStream, UnfinishedMessagesOfStreamsThatShareABudgetAreBoundedTogether) {
  wstest::WsServer server(io_, {});
  run([&]() -> Task<void> {
    auto budget = std::make_shared<stream::FrameBudget>(1 << 20);
    auto on_budget = [&]() -> Task<Result<Stream>> {
      auto s = co_await websocket::connect(server.url(), std::nullopt, 5000);
      if (s) {
        s->reset_message_limits();
        s->set_frame_budget(budget);
      }
      co_return s;
    };
    // Lets the reader run until the budget shows `held`.
    auto until_held = [&](std::size_t held) -> Task<bool> {
      for (int i = 0; i < 10000 && budget->held() != held; ++i) {
        asio::steady_timer pause(io_, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return budget->held() == held;
    };
    auto a = co_await on_budget();
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(co_await a->send_raw(bytes_of("!start 716800")));
    CO_ASSERT(co_await until_held(716800));

    auto b = co_await on_budget();
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(co_await b->send_raw(bytes_of("!start 409600")));
    auto refused = co_await b->next_timeout(5000);
    CO_ASSERT(!refused.ok());
    EXPECT_NE(refused.error().find("refused: unfinished frames hold"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("of the 1048576 bytes they may"), std::string::npos)
        << refused.error();
    EXPECT_EQ(budget->held(), 716800u);

    // The whole message gives its part back.
    CO_ASSERT_OK(co_await a->send_raw(bytes_of("!finish 1000")));
    auto whole = co_await a->next_timeout(5000);
    CO_ASSERT_OK(whole);
    CO_ASSERT(whole->has_value());
    EXPECT_EQ((*whole)->size(), 717800u);
    EXPECT_EQ(budget->held(), 0u);
    // So does a stream that goes with its message unfinished.
    auto c = co_await on_budget();
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(co_await c->send_raw(bytes_of("!start 300000")));
    CO_ASSERT(co_await until_held(300000));
    c->close();
    CO_ASSERT(co_await until_held(0));
    a->close();
    server.stop();
  });
}

// Scripted server messages: a text message is a message until the key is
// installed, a ping never reaches the caller, a close ends the stream.
TEST_F(WsStream, ServerTextPingAndClose) {
  wstest::WsServer server(io_, {});
  run([&]() -> Task<void> {
    auto ask = [](Stream& s, const std::string& word) -> Task<Result<std::optional<Bytes>>> {
      auto st = co_await s.send_raw(bytes_of(word));
      if (!st) co_return st.err();
      co_return co_await s.next_timeout(5000);
    };
    auto s = co_await websocket::connect(server.url(), std::nullopt, 5000);
    CO_ASSERT_OK(s);
    auto text = co_await ask(*s, "!text");
    CO_ASSERT(text && text->has_value());
    EXPECT_EQ(**text, bytes_of("hello"));
    auto after_ping = co_await ask(*s, "!ping");
    CO_ASSERT(after_ping && after_ping->has_value());
    EXPECT_EQ(**after_ping, bytes_of("after-ping"));
    auto closed = co_await ask(*s, "!close");
    CO_ASSERT_OK(closed);
    EXPECT_FALSE(closed->has_value());

    secure::KeyExchangeTranscript t;
    t.initiator_public_key.assign(32, 1);
    t.acceptor_public_key.assign(32, 2);
    auto keyed = co_await websocket::connect(server.url(), std::nullopt, 5000);
    CO_ASSERT_OK(keyed);
    CO_ASSERT_OK(keyed->set_key(secure::SecretKey::random(), true, t));
    auto late_text = co_await ask(*keyed, "!text");
    CO_ASSERT(!late_text);
    EXPECT_EQ(late_text.err().text, "WebSocket text frame received after encryption was enabled");
    server.stop();
  });
}

TEST_F(WsStream, WssModesAreTriedInOrderAndRemembered) {
  struct Case {
    std::string name;
    std::string cert, key, ciphers;
    bool insecure_option;
    bool ok;
    int connections;
    std::optional<TlsType> recorded;
    std::optional<bool> accept_invalid;
  };
  const std::vector<Case> cases = {
      {"verified", ca_.cert, ca_.key, "", false, true, 1, TlsType::Builtin, false},
      // Only a TLS 1.2 suite without AEAD: the built-in mode refuses it.
      {"non-AEAD suite", ca_.cert, ca_.key, "ECDHE-ECDSA-AES128-SHA256", false, true, 2, TlsType::NativeTls, false},
      {"self-signed, option off", self_cert_, self_key_, "", false, false, 2, std::nullopt, std::nullopt},
      {"self-signed, option on", self_cert_, self_key_, "", true, true, 2, TlsType::Builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::reset_tls_cache();
    cfg::Config::set_option("allow-insecure-tls-fallback", c.insecure_option ? "Y" : "");
    wstest::WsServer server(io_, {c.cert, c.key, c.ciphers, "", {}, false});
    run([&]() -> Task<void> {
      auto s = co_await websocket::connect(server.url(), std::nullopt, 5000);
      EXPECT_EQ(server.connections(), c.connections);
      EXPECT_EQ(tls::get_cached_tls_type(server.url()), c.recorded);
      if (!c.ok) {
        CO_ASSERT(!s);
        EXPECT_TRUE(s.err().text.starts_with("WebSocket error: ")) << s.err().text;
        server.stop();
        co_return;
      }
      CO_ASSERT_OK(s);
      co_await expect_echo(*s);
      if (c.accept_invalid) {
        EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(server.url()), c.accept_invalid);
      }
      // The next connect is one attempt in the remembered mode.
      auto again = co_await websocket::connect(server.url(), std::nullopt, 5000);
      CO_ASSERT_OK(again);
      EXPECT_EQ(server.connections(), c.connections + 1);
      s->close();
      again->close();
      server.stop();
    });
  }
}

TEST_F(WsStream, ASendToAPeerThatStopsReadingEndsWithTheDeadline) {
  wstest::WsServer::Options opts;
  opts.stop_reading = true;
  wstest::WsServer server(io_, opts);
  run([&]() -> Task<void> {
    // The connect time-out bounds every send from then on.
    auto s = co_await websocket::connect(server.url(), std::nullopt, 300);
    CO_ASSERT_OK(s);
    s->reset_message_limits();
    const Bytes m(64 * 1024, 0x33);
    Status st;
    // Many sends complete (the sockets' buffers fill, each send moving the
    // deadline on) before one waits past it.
    int sent = 0;
    for (; sent < 100000 && st; ++sent) st = co_await s->send_bytes(m);
    CO_ASSERT(!st);
    EXPECT_GT(sent, 1);
    EXPECT_EQ(st.error(), async_util::kDeadlineElapsed);
    auto later = co_await s->send_bytes(m);
    EXPECT_EQ(later.error(), stream::kStreamClosed);
    server.stop();
  });
}

TEST_F(WsStream, RefusedUpgradesAndBadUrls) {
  struct Case {
    std::string answer, text;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n",
       "WebSocket connection failed (HTTP error: 302 Found). The server may not support WebSocket."},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "WebSocket error: HTTP error: 404 Not Found"},
  };
  for (const auto& c : cases) {
    wstest::WsServer server(io_, {"", "", "", c.answer, {}, false});
    run([&]() -> Task<void> {
      auto s = co_await websocket::connect(server.url(), std::nullopt, 5000);
      CO_ASSERT(!s);
      EXPECT_EQ(s.err().text, c.text);
      // A plain URL is one attempt.
      EXPECT_EQ(server.connections(), 1);
      EXPECT_EQ(tls::get_cached_tls_type(server.url()), TlsType::Plain);
      server.stop();
    });
  }
  // Through a proxy the port comes from the scheme when the URL has none.
  proxytest::Microsocks socks("", "");
  ASSERT_TRUE(socks.ready());
  cfg::Config::set_socks(cfg::Socks5Server{socks.url(), "", ""});
  run([&]() -> Task<void> {
    for (const char* url : {"WSS://127.0.0.1/ws/id", "https://127.0.0.1/ws/id"}) {
      auto s = co_await websocket::connect(url, std::nullopt, 2000);
      CO_ASSERT(!s);
      EXPECT_EQ(s.err().text, "Invalid WebSocket URL scheme") << url;
    }
  });
  cfg::Config::set_socks(std::nullopt);
}

TEST_F(WsStream, ThroughEachProxyKind) {
  proxytest::Tinyproxy tiny("");
  proxytest::Microsocks socks("alice", "p@ss");
  proxytest::TlsTunnelProxy tls_proxy(ca_.cert, ca_.key);
  ASSERT_TRUE(tiny.ready() && socks.ready());
  wstest::WsServer plain(io_, {});
  wstest::WsServer secure(io_, {ca_.cert, ca_.key, "", "", {}});
  struct Case {
    std::string url, user, pass;
  };
  const std::vector<Case> proxies = {
      {tiny.url(), "", ""}, {socks.url(), "alice", "p@ss"}, {tls_proxy.url(), "", ""}};
  run([&]() -> Task<void> {
    for (const auto& p : proxies) {
      cfg::Config::set_socks(cfg::Socks5Server{p.url, p.user, p.pass});
      for (const auto& url : {plain.url(), secure.url("/ws/relay")}) {
        SCOPED_TRACE(p.url + " " + url);
        auto s = co_await websocket::connect(url, std::nullopt, 5000);
        CO_ASSERT_OK(s);
        co_await expect_echo(*s);
        s->close();
      }
    }
    plain.stop();
    secure.stop();
  });
  cfg::Config::set_socks(std::nullopt);
  EXPECT_EQ(tls_proxy.tunnels(), 2);
  EXPECT_EQ(secure.targets(), (std::vector<std::string>{"/ws/relay", "/ws/relay", "/ws/relay"}));
}

}  // namespace
