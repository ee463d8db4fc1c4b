// Outgoing connections through a proxy: the proxy description read from the
// settings, the CONNECT request and the reading of its answer, the SOCKS5
// messages, and whole connects through a scripted CONNECT proxy and through
// the real tinyproxy and microsocks programs on loopback, to a framed echo
// server.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <string>
#include <vector>

#include "../vexo_common/coro_assert.h"
#include "config_test_fixture.h"
#include "proxy_programs.h"
#include "proxy_test_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/proxy.h"
#include "vexo_common/socks5.h"
#include "vexo_common/tcp.h"

namespace {

using namespace vexo_common;
using proxy::Proxy;
using proxy::ProxyKind;
using stream::Bytes;
using stream::Stream;

std::string text_of(const Err& e) { return e.text; }

// ---- the description -----------------------------------------------------------

TEST(ProxyFromUrl, ReadsKindsHostsAndErrors) {
  struct Case {
    std::string text;
    std::string kind_or_error;  // "http", "https", "socks5", or the error text
    std::string host;           // the stored host text (Socks5: the address)
    std::string addr;           // http_proxy_addr
  };
  const std::vector<Case> cases = {
      {"socks5://192.0.2.7", "socks5", "192.0.2.7", "192.0.2.7:1080"},
      // No scheme: read again as SOCKS5.
      {"192.0.2.7:3128", "socks5", "192.0.2.7", "192.0.2.7:3128"},
      {"socks5://[2001:db8::2]:9050", "socks5", "[2001:db8::2]", "[2001:db8::2]:9050"},
      {"http://Proxy.Example", "http", "proxy.example", "proxy.example:80"},
      {"http://proxy.example:80", "http", "proxy.example", "proxy.example:80"},
      {"https://proxy.example:443", "https", "proxy.example", "proxy.example:443"},
      {"https://proxy.example:80", "https", "proxy.example:80", "proxy.example:80"},
      {"http://[2001:db8::1]:3128", "http", "[2001:db8::1]:3128", "[2001:db8::1]:3128"},
      {"socks5h://192.0.2.7", "The url is error: socks5h", "", ""},
      {"socks4a://192.0.2.7", "The url is error: socks4a", "", ""},
      {"ftp://proxy.example", "The url is error: ftp", "", ""},
      // A name, a colon and a port is a URL without host, not an address.
      {"localhost:1080", "The url is error: localhost:1080", "", ""},
      {"socks5://", "IO Error: No host name in the URL", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Proxy::from_url(c.text, 600);
    if (c.kind_or_error != "http" && c.kind_or_error != "https" && c.kind_or_error != "socks5") {
      ASSERT_FALSE(p);
      EXPECT_EQ(text_of(p.err()), c.kind_or_error);
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    const auto want = c.kind_or_error == "http" ? ProxyKind::Http
                      : c.kind_or_error == "https" ? ProxyKind::Https
                                                   : ProxyKind::Socks5;
    EXPECT_EQ(p->kind, want);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->http_proxy_addr().value(), c.addr);
    EXPECT_EQ(p->timeout_ms, 600u);
  }
}

TEST(ProxyFromUrl, HostNameDropsPortAndBrackets) {
  EXPECT_EQ(Proxy::from_url("http://[2001:db8::1]:3128", 1)->host_name().value(), "2001:db8::1");
  EXPECT_EQ(Proxy::from_url("https://Proxy.Example:8443", 1)->host_name().value(), "proxy.example");
  auto local = Proxy::from_url("socks5://localhost:1080", 1);
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(local->socks_addr);
  EXPECT_TRUE(local->socks_addr->is_loopback());
  EXPECT_EQ(local->socks_addr->port(), 1080);
}

TEST(ProxyFromUrl, CredentialsFromUrlAreDecodedAndSettingsReplaceThemOnlyWhenComplete) {
  // A password with "@" can only be written percent-encoded; the proxy must
  // get it decoded.
  auto p = Proxy::from_url("http://us%20er:p%40ss%3Aw@proxy.example:3128", 1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->auth);
  EXPECT_EQ(p->auth->user_name, "us er");
  EXPECT_EQ(p->auth->password, "p@ss:w");

  EXPECT_FALSE(Proxy::from_url("http://user@proxy.example", 1)->auth);
  EXPECT_FALSE(Proxy::from_url("http://user:@proxy.example", 1)->auth);

  struct Case {
    config::Socks5Server settings;
    std::optional<proxy::ProxyCredentials> want;
  };
  const std::vector<Case> cases = {
      {{"http://a:b@proxy.example", "c", "d"}, proxy::ProxyCredentials{"c", "d"}},
      {{"http://a:b@proxy.example", "c", ""}, proxy::ProxyCredentials{"a", "b"}},
      {{"http://a:b@proxy.example", "", "d"}, proxy::ProxyCredentials{"a", "b"}},
      {{"http://proxy.example", "c", ""}, std::nullopt},
      {{"192.0.2.7:1080", "c", "d"}, proxy::ProxyCredentials{"c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.proxy + " " + c.settings.username + "/" + c.settings.password);
    auto q = Proxy::from_settings(c.settings, 1);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->auth, c.want);
  }
}

// ---- the CONNECT request and its answer ----------------------------------------

TEST(HttpConnect, RequestCarriesTargetAndOptionalBasicCredentials) {
  Proxy plain = *Proxy::from_url("http://proxy.example", 1);
  auto v6 = proxy::parse_target("[2001:db8::5]:21116");
  ASSERT_TRUE(v6);
  EXPECT_EQ(proxy::http_connect_request(plain, *v6),
            "CONNECT [2001:db8::5]:21116 HTTP/1.1\r\nHost: [2001:db8::5]:21116\r\n\r\n");

  Proxy with = plain;
  with.set_auth("user", "pass");
  EXPECT_EQ(proxy::http_connect_request(with, *proxy::parse_target("rs.example:21117")),
            "CONNECT rs.example:21117 HTTP/1.1\r\nHost: rs.example:21117\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  with.set_auth("", "pw");
  EXPECT_NE(proxy::http_connect_request(with, *proxy::parse_target("203.0.113.5:21117"))
                .find("Proxy-Authorization: Basic OnB3\r\n"),
            std::string::npos);
}

TEST(HttpConnect, TargetsThatAreNoAddressAreRefused) {
  const std::string bad = "Target parse error: Target address is invalid: ";
  EXPECT_EQ(text_of(proxy::parse_target("rs.example").err()), bad + "invalid address format");
  EXPECT_EQ(text_of(proxy::parse_target("rs.example:65536").err()), bad + "invalid address format");
  EXPECT_EQ(text_of(proxy::parse_target(std::string(256, 'a') + ":80").err()), bad + "overlong domain");
  EXPECT_TRUE(proxy::parse_target(std::string(255, 'a') + ":80"));
}

std::string header_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

// An answer of exactly `total` bytes that ends with the empty line.
std::string answer_of_length(std::size_t total) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  head += std::string(total - head.size() - tail.size(), 'a');
  return head + tail;
}

TEST(HttpConnect, AnswersGiveTheirOutcome) {
  struct Case {
    std::string name;
    std::string bytes;
    bool at_end;
    std::string want;  // "ok:<head length>", "more", or the error text
  };
  // 5000 bytes of lines and no empty line: the line that crosses 4096 bytes
  // ends it, carrying the length at that moment.
  std::string long_head = "HTTP/1.1 200 OK\r\n";
  std::size_t crossed = 0;
  while (long_head.size() < 5000) {
    long_head += "X-Pad: " + std::string(90, 'b') + "\r\n";
    if (!crossed && long_head.size() > 4096) crossed = long_head.size();
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string endless_line = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'a');
  const std::vector<Case> cases = {
      {"200 with tunnel bytes behind", established + "\x05hello", false,
       "ok:" + std::to_string(established.size())},
      {"1.0 with headers", "HTTP/1.0 200 OK\r\nVia: p\r\nX-A: b\r\n\r\n", false, "ok:35"},
      {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       "The HTTP code is not equal 200: 407"},
      {"16 headers", "HTTP/1.1 200 OK\r\n" + header_lines(16) + "\r\n", false,
       "ok:" + std::to_string(17 + header_lines(16).size() + 2)},
      {"17 headers", "HTTP/1.1 200 OK\r\n" + header_lines(17) + "\r\n", false, "HTTP parse error: too many headers"},
      {"long head", long_head, false,
       "The maximum response header length is exceeded: " + std::to_string(crossed)},
      {"exactly 4096", answer_of_length(4096), false, "ok:4096"},
      {"4097", answer_of_length(4097), false, "The maximum response header length is exceeded: 4097"},
      // A line that never ends is not waited for past the bound.
      {"line under way past 4096", endless_line, false,
       "The maximum response header length is exceeded: " + std::to_string(endless_line.size())},
      {"bare LF waits", "HTTP/1.1 200 OK\n\n", false, "more"},
      {"bare LF then close", "HTTP/1.1 200 OK\n\n", true, "The end of file is reached"},
      {"closed before the empty line", "HTTP/1.1 200 OK\r\n", true, "The end of file is reached"},
      {"closed at once", "", true, "The end of file is reached"},
      {"half a line", "HTTP/1.1 200", false, "more"},
      {"not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", false, "IO Error: stream did not contain valid UTF-8"},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", false, "HTTP parse error: invalid HTTP version"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "HTTP parse error: invalid response status"},
      {"bad header name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", false, "HTTP parse error: invalid header name"},
      {"bad header value", "HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", false, "HTTP parse error: invalid header value"},
      {"lone CR", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", false, "HTTP parse error: invalid new line"},
      {"only empty lines", "\r\n\r\n", false, "No HTTP code was found in the response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proxy::scan_connect_response(c.bytes, c.at_end);
    if (c.want == "more") {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(*r) << r->error();
      EXPECT_EQ(std::to_string(**r), c.want.substr(3));
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(text_of(r->err()), c.want);
    }
  }
}

// ---- SOCKS5 messages -------------------------------------------------------------

TEST(Socks5, MessagesAndReplies) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(socks5::greeting(false), (B{5, 1, 0}));
  EXPECT_EQ(socks5::greeting(true), (B{5, 2, 0, 2}));
  EXPECT_EQ(*socks5::auth_request({"al", "p@"}), (B{1, 2, 'a', 'l', 2, 'p', '@'}));
  EXPECT_FALSE(socks5::auth_request({std::string(256, 'u'), "p"}));

  auto by_name = socks5::connect_request(*proxy::parse_target("ab:258"));
  EXPECT_EQ(*by_name, (B{5, 1, 0, 3, 2, 'a', 'b', 1, 2}));
  auto by_v4 = socks5::connect_request(*proxy::parse_target("10.0.0.1:80"));
  EXPECT_EQ(*by_v4, (B{5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
  auto by_v6 = socks5::connect_request(*proxy::parse_target("[::1]:80"));
  ASSERT_EQ(by_v6->size(), 22u);
  EXPECT_EQ((*by_v6)[3], 4);

  struct Method {
    B reply;
    bool offered_password;
    std::string want;  // method number or error text
  };
  for (const auto& c : std::vector<Method>{
           {{5, 0}, false, "0"},
           {{5, 2}, true, "2"},
           {{5, 2}, false, "SOCKS5 error: the proxy chose an authentication method that was not offered (2)"},
           {{5, 0xff}, true, "SOCKS5 error: the proxy accepts none of the offered authentication methods"},
           {{4, 0}, true, "SOCKS5 error: the proxy answered with version 4"},
       }) {
    auto r = socks5::parse_method_reply(c.reply, c.offered_password);
    EXPECT_EQ(r ? std::to_string(*r) : r.err().text, c.want);
  }
  EXPECT_TRUE(socks5::parse_auth_reply(B{1, 0}));
  EXPECT_EQ(socks5::parse_auth_reply(B{1, 1}).err().text, "SOCKS5 error: the proxy refused the user name and password");

  struct Reply {
    B head;
    std::string want;  // whole length, "more", or error text
  };
  for (const auto& c : std::vector<Reply>{
           {{5, 0, 0, 1}, "more"},
           {{5, 0, 0, 1, 0}, "10"},
           {{5, 0, 0, 4, 0}, "22"},
           {{5, 0, 0, 3, 9}, "16"},
           {{5, 5, 0, 1, 0}, "SOCKS5 error: the proxy refused the connection: connection refused"},
           {{5, 2, 0, 1, 0}, "SOCKS5 error: the proxy refused the connection: connection not allowed by ruleset"},
           {{5, 0, 0, 7, 0}, "SOCKS5 error: bad address type in the reply (7)"},
           {{1, 0, 0, 1, 0}, "SOCKS5 error: the proxy answered with version 1"},
       }) {
    auto r = socks5::connect_reply_length(c.head);
    EXPECT_EQ(!r ? "more" : *r ? std::to_string(**r) : r->err().text, c.want);
  }
}

// ---- whole connects on loopback --------------------------------------------------

// A framed echo server: every message comes back as it is.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io) : io_(io) {}
  Task<std::uint16_t> start() {
    auto acc = co_await tcp::new_listener(*SocketAddr::parse("127.0.0.1:0"), false);
    EXPECT_TRUE(acc);
    acceptor_.emplace(std::move(*acc));
    asio::co_spawn(io_, serve(), asio::detached);
    co_return acceptor_->local_endpoint().port();
  }
  void stop() {
    if (acceptor_) acceptor_->close();
  }

 private:
  Task<void> serve() {
    while (true) {
      auto s = co_await tcp::accept(*acceptor_);
      if (!s) co_return;
      asio::co_spawn(io_, echo(std::move(*s)), asio::detached);
    }
  }
  static Task<void> echo(Stream s) {
    while (true) {
      auto m = co_await s.next();
      if (!m || !m->has_value()) co_return;
      if (!co_await s.send_bytes(std::move(**m))) co_return;
    }
  }
  asio::io_context& io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sends messages of a few sizes through `s` and expects them back.
Task<void> expect_echo(Stream& s) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{60000}}) {
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 7);
    auto st = co_await s.send_bytes(m);
    EXPECT_TRUE(st) << st.error();
    auto back = co_await s.next_timeout(5000);
    EXPECT_TRUE(back && back->has_value());
    if (back && back->has_value()) {
      EXPECT_EQ(**back, m);
    }
  }
}

class ProxyConnect : public cfgtest::ConfigTest {
 protected:
  template <class F>
  void run(F body) {
    async_util::block_on(io_, body());
  }
  // A connect through the proxy described by `url` (and settings credentials).
  Task<Result<Stream>> through(std::string url, std::string target, std::string user = "", std::string pass = "",
                               std::uint64_t timeout_ms = 5000) {
    // A named value: g++ 12 destroys a braced temporary argument of a
    // coroutine twice.
    const config::Socks5Server settings{std::move(url), std::move(user), std::move(pass)};
    co_return co_await proxy::connect_with_settings(settings, std::move(target), std::nullopt, timeout_ms);
  }
  asio::io_context io_;
  EchoServer echo_{io_};
};

TEST_F(ProxyConnect, ScriptedHttpProxyTunnelsAndHandsOverBytesBehindItsAnswer) {
  // The proxy sends the first frame of the tunnel in the same write as its
  // answer: that frame must be the first message the caller gets.
  std::uint8_t hdr[bytes_codec::BytesCodec::kMaxHeader];
  const auto n = *bytes_codec::BytesCodec::encode_header(5, hdr);
  testsupport::ScriptedProxy px("HTTP/1.1 200 Connection established\r\n\r\n" +
                                    std::string(reinterpret_cast<char*>(hdr), n) + "early",
                                true);
  run([&]() -> Task<void> {
    const auto port = co_await echo_.start();
    auto s = co_await through("http://alice:p%40ss@127.0.0.1:" + std::to_string(px.port()),
                              "127.0.0.1:" + std::to_string(port));
    CO_ASSERT_OK(s);
    auto first = co_await s->next_timeout(5000);
    CO_ASSERT(first && first->has_value());
    EXPECT_EQ(**first, bytes_of("early"));
    co_await expect_echo(*s);
    EXPECT_TRUE(s->local_addr()->is_loopback());
    echo_.stop();
  });
  ASSERT_EQ(px.requests().size(), 1u);
  // alice:p@ss, decoded before encoding.
  EXPECT_NE(px.requests()[0].find("Proxy-Authorization: Basic YWxpY2U6cEBzcw==\r\n"), std::string::npos)
      << px.requests()[0];
}

TEST_F(ProxyConnect, ScriptedProxyFailuresGiveTheirTexts) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
       "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 200 OK\r\n" + header_lines(17) + "\r\n", "HTTP parse error: too many headers"},
      {"HTTP/1.1 200 OK\r\n" + std::string(5000, 'x') + "\r\n\r\n",
       "The maximum response header length is exceeded: "},
      // Silence: the proxy never answers and the time-out ends the exchange.
      {"", "deadline has elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::ScriptedProxy px(c.answer, false);
    run([&]() -> Task<void> {
      auto s = co_await through("http://127.0.0.1:" + std::to_string(px.port()), "peer.example:21118", "", "", 300);
      CO_ASSERT(!s);
      EXPECT_TRUE(s.err().text.starts_with(c.want)) << s.err().text;
    });
  }
}

TEST_F(ProxyConnect, ErrorsBeforeAnyConnection) {
  run([&]() -> Task<void> {
    auto bad_target = co_await through("http://127.0.0.1:1", "no-port-here");
    CO_ASSERT(!bad_target);
    EXPECT_EQ(bad_target.err().text, "Target parse error: Target address is invalid: invalid address format");
    auto bad_scheme = co_await through("socks4a://127.0.0.1:1", "127.0.0.1:2");
    CO_ASSERT(!bad_scheme);
    EXPECT_EQ(bad_scheme.err().text, "The url is error: socks4a");
  });
}

TEST_F(ProxyConnect, OutgoingConnectionsFollowTheStoredProxySetting) {
  testsupport::ScriptedProxy px("HTTP/1.1 200 Connection established\r\n\r\n", true);
  run([&]() -> Task<void> {
    const auto port = co_await echo_.start();
    config::Config::set_socks(config::Socks5Server{"http://127.0.0.1:" + std::to_string(px.port()), "", ""});
    auto s = co_await tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 5000);
    CO_ASSERT_OK(s);
    co_await expect_echo(*s);
    auto by_addr = co_await tcp::connect_direct(*SocketAddr::parse("127.0.0.1:" + std::to_string(port)),
                                                std::nullopt, 5000);
    CO_ASSERT_OK(by_addr);
    co_await expect_echo(*by_addr);
    echo_.stop();
  });
  EXPECT_EQ(px.requests().size(), 2u);
}

using proxytest::Microsocks;
using proxytest::Tinyproxy;

TEST_F(ProxyConnect, ThroughTinyproxyWithAndWithoutCredentials) {
  Tinyproxy open("");
  Tinyproxy guarded("alice s3cret");
  ASSERT_TRUE(open.ready() && guarded.ready());
  run([&]() -> Task<void> {
    const auto port = co_await echo_.start();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    auto plain = co_await through("http://127.0.0.1:" + std::to_string(open.port()), target);
    CO_ASSERT_OK(plain);
    co_await expect_echo(*plain);

    const std::string guarded_url = "http://127.0.0.1:" + std::to_string(guarded.port());
    auto good = co_await through(guarded_url, target, "alice", "s3cret");
    CO_ASSERT_OK(good);
    co_await expect_echo(*good);
    // Without credentials tinyproxy asks for them (407); wrong ones it
    // refuses with 401. The code is passed on as it is.
    struct Refusal {
      std::string user, pass, code;
    };
    for (const auto& r : std::vector<Refusal>{{"", "", "407"}, {"alice", "wrong", "401"}}) {
      auto refused = co_await through(guarded_url, target, r.user, r.pass);
      CO_ASSERT(!refused);
      EXPECT_EQ(refused.err().text, "The HTTP code is not equal 200: " + r.code);
    }
    echo_.stop();
  });
}

TEST_F(ProxyConnect, ThroughMicrosocksWithAndWithoutCredentials) {
  Microsocks open("", "");
  Microsocks guarded("alice", "p@ss word");
  ASSERT_TRUE(open.ready() && guarded.ready());
  run([&]() -> Task<void> {
    const auto port = co_await echo_.start();
    const std::string by_ip = "127.0.0.1:" + std::to_string(port);
    // A host name goes to the proxy as a name, which the proxy resolves.
    const std::string by_name = "localhost:" + std::to_string(port);
    for (const auto& target : {by_ip, by_name}) {
      auto s = co_await through("socks5://127.0.0.1:" + std::to_string(open.port()), target);
      CO_ASSERT_OK(s);
      co_await expect_echo(*s);
    }
    // Credentials from the URL (decoded) and from the settings.
    auto from_url = co_await through("socks5://alice:p%40ss%20word@127.0.0.1:" + std::to_string(guarded.port()), by_ip);
    CO_ASSERT_OK(from_url);
    co_await expect_echo(*from_url);
    const std::string guarded_addr = "127.0.0.1:" + std::to_string(guarded.port());
    auto from_settings = co_await through(guarded_addr, by_ip, "alice", "p@ss word");
    CO_ASSERT_OK(from_settings);

    auto wrong = co_await through(guarded_addr, by_ip, "alice", "nope");
    CO_ASSERT(!wrong);
    EXPECT_TRUE(wrong.err().text.starts_with("SOCKS5 error: ")) << wrong.err().text;
    auto none = co_await through(guarded_addr, by_ip);
    CO_ASSERT(!none);
    EXPECT_EQ(none.err().text, "SOCKS5 error: the proxy accepts none of the offered authentication methods");

    // Nothing listens on the target: the proxy reports the failure.
    echo_.stop();
    auto closed = co_await through("socks5://127.0.0.1:" + std::to_string(open.port()),
                                   "127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
    CO_ASSERT(!closed);
    EXPECT_TRUE(closed.err().text.starts_with("SOCKS5 error: the proxy refused the connection: ")) << closed.err().text;
  });
}

}  // namespace
