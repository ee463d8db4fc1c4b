// HTTPS proxies: the per-server memory of the TLS mode that worked, and the
// chain of TLS attempts against a TLS CONNECT proxy on loopback whose
// certificate comes from a throw-away CA made here with the openssl program.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../vexo_common/coro_assert.h"
#include "config_test_fixture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/proxy.h"
#include "vexo_common/tls.h"

namespace {

using namespace vexo_common;
using stream::Bytes;
using stream::Stream;
using tls::TlsType;

TEST(TlsCache, KeyIsTheAuthorityOfTheUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://user:pw@Relay.example:8443/ws/id?x=1", "Relay.example:8443"},
      {"https://api.example/path", "api.example"},
      {"api.example:443", "api.example:443"},
      {"https://us@er:p@ss@proxy.example:3128", "proxy.example:3128"},
      // "@" outside the authority does not name another server.
      {"https://a.example/p?x=u@b.example", "a.example"},
      {"https://a.example?x=u@b.example", "a.example"},
      {"", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(tls::tls_cache_key(url), key) << url;
}

class TlsCacheTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    tls::reset_tls_cache();
  }
  void TearDown() override {
    tls::reset_tls_cache();
    ConfigTest::TearDown();
  }
};

TEST_F(TlsCacheTest, RemembersPerServerAndHonoursTheInsecureOption) {
  tls::upsert_tls_cache("ws://plain.example:21118", TlsType::Builtin, true);
  tls::upsert_tls_cache("http://plain.example:21118", TlsType::Builtin, true);
  EXPECT_EQ(tls::get_cached_tls_type("wss://plain.example:21118"), std::nullopt);
  EXPECT_EQ(tls::get_cached_tls_type("ws://plain.example:21118"), TlsType::Plain);

  tls::upsert_tls_cache("wss://s.example:443/a", TlsType::Builtin, true);
  tls::upsert_tls_cache("https://s.example:443/b", TlsType::NativeTls, true);
  EXPECT_EQ(tls::get_cached_tls_type("wss://s.example:443"), TlsType::NativeTls);
  EXPECT_EQ(tls::get_cached_tls_type("wss://S.example:443"), std::nullopt);
  EXPECT_EQ(tls::get_cached_tls_type("wss://s.example"), std::nullopt);

  // The remembered "accept invalid certificates" counts only while the user
  // allows the insecure fallback.
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://s.example:443"), false);
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://s.example:443"), true);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("wss://other.example"), std::nullopt);
  EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert("ws://s.example:443"), false);
  tls::reset_tls_cache();
  EXPECT_EQ(tls::get_cached_tls_type("wss://s.example:443"), std::nullopt);
}

// A TLS CONNECT proxy: TLS with the given certificate, then a CONNECT head,
// "200", and from then on every byte comes back (a framed echo, since frames
// are echoed byte for byte). Counts the TCP connections it accepted.
class TlsConnectProxy {
 public:
  TlsConnectProxy(asio::io_context& io, std::string cert, std::string key, std::string tls12_ciphers = {})
      : io_(io), cert_(std::move(cert)), key_(std::move(key)), ciphers_(std::move(tls12_ciphers)),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, serve(), asio::detached);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  void stop() { acceptor_.close(); }

 private:
  Task<void> serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, one(std::move(sock)), asio::detached);
    }
  }
  Task<void> one(asio::ip::tcp::socket sock) {
    auto s = co_await tls::server_handshake(std::make_unique<tcp::TcpByteStream>(std::move(sock)), cert_, key_,
                                            ciphers_);
    if (!s) co_return;
    auto& io = **s;
    std::string head;
    std::uint8_t buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await io.read_some(buf);
      if (!n || *n == 0) co_return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!co_await io.write_all(std::span(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()))) co_return;
    while (true) {
      auto n = co_await io.read_some(buf);
      if (!n || *n == 0) co_return;
      if (!co_await io.write_all(std::span(buf, *n))) co_return;
    }
  }

  asio::io_context& io_;
  std::string cert_, key_, ciphers_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  int connections_ = 0;
};

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class HttpsProxy : public TlsCacheTest {
 protected:
  void SetUp() override {
    TlsCacheTest::SetUp();
    const auto d = dir_.path().string();
    ca_ = d + "/ca.pem";
    cert_ = d + "/server.pem";
    key_ = d + "/server.key";
    self_cert_ = d + "/self.pem";
    self_key_ = d + "/self.key";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
             "/CN=Test CA", "-keyout", d + "/ca.key", "-out", ca_});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key_, "-out", d + "/server.csr"});
    testsupport::write_file(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", ca_, "-CAkey", d + "/ca.key", "-CAcreateserial", "-days",
             "2", "-extfile", d + "/ext.cnf", "-out", cert_});
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1", "-keyout", self_key_, "-out", self_cert_});
    // Only the throw-away CA is trusted.
    cert_file_.emplace("SSL_CERT_FILE", ca_);
    cert_dir_.emplace("SSL_CERT_DIR", dir_.path().string() + "/none");
  }

  template <class F>
  void run(F body) {
    async_util::block_on(io_, body());
  }

  Task<Result<Stream>> through(std::uint16_t port) {
    const config::Socks5Server settings{"https://127.0.0.1:" + std::to_string(port), "", ""};
    co_return co_await proxy::connect_with_settings(settings, "peer.example:21118", std::nullopt, 5000);
  }

  static Task<void> expect_echo(Stream& s) {
    const Bytes m(3000, 0x5a);
    auto st = co_await s.send_bytes(m);
    CO_ASSERT_OK(st);
    auto back = co_await s.next_timeout(5000);
    CO_ASSERT(back && back->has_value());
    EXPECT_EQ(**back, m);
  }

  static std::string key_of(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

  testsupport::TempDir dir_{"nv-https-proxy"};
  std::string ca_, cert_, key_, self_cert_, self_key_;
  std::optional<testsupport::ScopedEnv> cert_file_, cert_dir_;
  asio::io_context io_;
};

TEST_F(HttpsProxy, VerifiedProxyIsRememberedAsBuiltin) {
  TlsConnectProxy px(io_, cert_, key_);
  run([&]() -> Task<void> {
    auto s = co_await through(px.port());
    CO_ASSERT_OK(s);
    co_await expect_echo(*s);
    px.stop();
  });
  EXPECT_EQ(px.connections(), 1);
  EXPECT_EQ(tls::get_cached_tls_type(key_of(px.port())), TlsType::Builtin);
}

TEST_F(HttpsProxy, ProxyRefusingBuiltinFallsBackToNativeOnceAndIsRemembered) {
  // Only a TLS 1.2 suite without AEAD: the built-in mode refuses it.
  TlsConnectProxy px(io_, cert_, key_, "AES128-SHA256");
  run([&]() -> Task<void> {
    auto s = co_await through(px.port());
    CO_ASSERT_OK(s);
    co_await expect_echo(*s);
    EXPECT_EQ(px.connections(), 2);
    EXPECT_EQ(tls::get_cached_tls_type(key_of(px.port())), TlsType::NativeTls);
    // The next connect goes straight to the mode that worked.
    auto again = co_await through(px.port());
    CO_ASSERT_OK(again);
    EXPECT_EQ(px.connections(), 3);
    px.stop();
  });
}

TEST_F(HttpsProxy, SelfSignedProxyNeedsTheInsecureOption) {
  {
    // Off: built-in and native both verify and fail; nothing is recorded.
    TlsConnectProxy px(io_, self_cert_, self_key_);
    run([&]() -> Task<void> {
      auto s = co_await through(px.port());
      CO_ASSERT(!s);
      EXPECT_TRUE(s.err().text.starts_with("The native tls error: ")) << s.err().text;
      px.stop();
    });
    EXPECT_EQ(px.connections(), 2);
    EXPECT_EQ(tls::get_cached_tls_type(key_of(px.port())), std::nullopt);
  }
  // On: the built-in mode is retried accepting the certificate, which is
  // remembered, so the next connect is one attempt.
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  TlsConnectProxy px(io_, self_cert_, self_key_);
  run([&]() -> Task<void> {
    auto s = co_await through(px.port());
    CO_ASSERT_OK(s);
    co_await expect_echo(*s);
    EXPECT_EQ(px.connections(), 2);
    EXPECT_EQ(tls::get_cached_tls_type(key_of(px.port())), TlsType::Builtin);
    EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(key_of(px.port())), true);
    auto again = co_await through(px.port());
    CO_ASSERT_OK(again);
    EXPECT_EQ(px.connections(), 3);
    px.stop();
  });
}

}  // namespace
