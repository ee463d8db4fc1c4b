// API requests and their tunnel through the rendezvous server, against two
// servers on loopback: an HTTP API stub (Beast) whose paths answer 200, 404
// or 503, and a rendezvous stub that does the signed key exchange and answers
// one `HttpProxyRequest` per connection (or closes without answering); the
// direct route also against HTTPS stubs that accept one TLS mode only and
// through real proxies (tinyproxy, microsocks) and a TLS proxy.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../vexo_common/coro_assert.h"
#include "base/stream_messages.h"
#include "common/api_request.h"
#include "../proxy/proxy_programs.h"
#include "config_test_fixture.h"
#include "log_capture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/clock.h"
#include "vexo_common/password_security.h"
#include "vexo_common/proxy.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"
#include "vexo_common/tls.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace cfg = vexo_common::config;
using vexo_common::Task;
using R = jqb::RendezvousMessage;

// The API: "/ok" 200, "/missing" 404, anything else 503; the body names the
// answer.
class ApiStub {
 public:
  explicit ApiStub(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void stop() { acceptor_.close(); }
  int requests = 0;
  std::string last_method, last_body;
  std::map<std::string, std::string> last_headers;

 private:
  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), one(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> one(asio::ip::tcp::socket sock) {
    boost::beast::tcp_stream s(std::move(sock));
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    ++requests;
    last_method = std::string(req.method_string());
    last_body = req.body();
    last_headers.clear();
    for (const auto& f : req) last_headers[std::string(f.name_string())] = std::string(f.value());
    const std::string target(req.target());
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    if (target == "/ok") {
      res.result(http::status::ok);
      res.set("X-Twice", "first");
      res.insert("X-Twice", "second");
      res.body() = "direct";
    } else if (target == "/missing") {
      res.result(http::status::not_found);
      res.body() = "missing";
    } else {
      res.result(http::status::service_unavailable);
      res.body() = "down";
    }
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)wn;
  }
  asio::ip::tcp::acceptor acceptor_;
};

// The rendezvous side of the tunnel: a signed key exchange first, then one
// request, answered with `answer` (or the connection closed when `silent`).
class RendezvousStub {
 public:
  explicit RendezvousStub(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    crypto_box_keypair(box_pk_, box_sk_);
    std::uint8_t sign_sk[crypto_sign_SECRETKEYBYTES];
    sign_pk_.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(sign_pk_.data(), sign_sk);
    signed_box_pk_.resize(crypto_sign_BYTES + sizeof box_pk_);
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<std::uint8_t*>(signed_box_pk_.data()), &len, box_pk_, sizeof box_pk_, sign_sk);
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string key() const { return vexo_common::password_security::base64_encode(sign_pk_); }
  void stop() { acceptor_.close(); }

  bool silent = false;
  jqb::HttpProxyResponse answer;
  std::vector<jqb::HttpProxyRequest> requests;
  std::vector<bool> secured;  // per request: it arrived sealed

 private:
  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), one(vexo_common::tcp::wrap(std::move(sock))), asio::detached);
    }
  }
  static std::optional<R> read(const vexo_common::Result<std::optional<vexo_common::stream::Bytes>>& f) {
    if (!f || !*f) return std::nullopt;
    auto m = base::protos::decode_rendezvous_message(std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()));
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  asio::awaitable<void> one(vexo_common::stream::Stream s) {
    R kx;
    kx.mutable_key_exchange()->add_keys(signed_box_pk_);
    kx.mutable_key_exchange()->set_version(1);
    if (!co_await vexo_common::stream::send_rendezvous(s, kx)) co_return;
    auto theirs = read(co_await s.next());
    if (!theirs || !theirs->has_key_exchange() || theirs->key_exchange().keys_size() != 2) co_return;
    const std::string& their_pk = theirs->key_exchange().keys(0);
    const std::string& sealed = theirs->key_exchange().keys(1);
    std::uint8_t key[32];
    const std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
    if (their_pk.size() != crypto_box_PUBLICKEYBYTES || sealed.size() != crypto_box_MACBYTES + sizeof key ||
        crypto_box_open_easy(key, reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size(), nonce,
                             reinterpret_cast<const std::uint8_t*>(their_pk.data()), box_sk_) != 0)
      co_return;
    vexo_common::secure::KeyExchangeTranscript t{{their_pk.begin(), their_pk.end()},
                                                 {box_pk_, box_pk_ + sizeof box_pk_},
                                                 1,
                                                 theirs->key_exchange().version()};
    if (!s.set_key(vexo_common::secure::SecretKey(std::span<const std::uint8_t, 32>(key)), false, t)) co_return;
    auto req = read(co_await s.next());
    if (!req || !req->has_http_proxy_request()) co_return;
    requests.push_back(req->http_proxy_request());
    secured.push_back(s.is_secured());
    if (silent) co_return;
    R out;
    *out.mutable_http_proxy_response() = answer;
    (void)co_await vexo_common::stream::send_rendezvous(s, out);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint8_t box_pk_[crypto_box_PUBLICKEYBYTES], box_sk_[crypto_box_SECRETKEYBYTES];
  vexo_common::stream::Bytes sign_pk_;
  std::string signed_box_pk_;
};

// An HTTPS API: TLS with the given certificate (TLS 1.2 with only
// `tls12_ciphers` when set), then "ok" to any request. Counts the TLS
// handshakes tried, completed or not.
class TlsApiStub {
 public:
  TlsApiStub(asio::io_context& io, std::string cert, std::string key, std::string tls12_ciphers = {})
      : cert_(std::move(cert)), key_(std::move(key)), ciphers_(std::move(tls12_ciphers)),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/ok"; }
  void stop() { acceptor_.close(); }
  int handshakes = 0, answered = 0;

 private:
  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), one(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> one(asio::ip::tcp::socket sock) {
    ++handshakes;
    auto tls = co_await vexo_common::tls::server_handshake(
        std::make_unique<vexo_common::tcp::TcpByteStream>(std::move(sock)), cert_, key_, ciphers_);
    if (!tls) co_return;
    std::string head;
    std::uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*tls)->read_some(buf);
      if (!n || *n == 0) co_return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    ++answered;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)co_await (*tls)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    (*tls)->close();
  }
  std::string cert_, key_, ciphers_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

class ApiRequest : public cfgtest::ConfigTest {
 protected:
  void TearDown() override {
    auto& h = cfg::BUILDIN_OPTIONS();
    std::unique_lock lk(h.lock);
    h.value.erase("use-raw-tcp-for-api");
    lk.unlock();
    ConfigTest::TearDown();
  }
};

TEST_F(ApiRequest, RouteTable) {
  struct Case {
    const char* name;
    bool raw_tcp, websocket, other_host, tunnel_silent;
    const char* path;
    // What the caller gets: an error, or the status and body.
    bool ok;
    int status;
    const char* body;
    int direct_requests, tunnel_requests;
  };
  const std::vector<Case> cases = {
      {"answered", false, false, false, false, "/ok", true, 200, "direct", 1, 0},
      {"404 is an answer", false, false, false, false, "/missing", true, 404, "missing", 1, 0},
      {"503 then the tunnel", false, false, false, false, "/down?x=1", true, 201, "tunnel", 1, 1},
      {"503, the tunnel fails too", false, false, false, true, "/down", true, 503, "down", 1, 1},
      {"another host never tunnels", false, false, true, false, "/down", true, 503, "down", 1, 0},
      {"WebSocket allowed: no tunnel", false, true, false, false, "/down", true, 503, "down", 1, 0},
      {"raw TCP: the tunnel alone", true, false, false, false, "/ok", true, 201, "tunnel", 0, 1},
      {"raw TCP, silent tunnel: no direct try", true, false, false, true, "/ok", false, 0, "", 0, 1},
      {"raw TCP for another host: direct", true, false, true, false, "/ok", true, 200, "direct", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ApiStub api(io);
    RendezvousStub rs(io);
    rs.silent = c.tunnel_silent;
    rs.answer.set_status(201);
    rs.answer.set_body(std::string("tunnel"));
    const std::string port = std::to_string(api.port());
    cfg::Config::set_option("api-server", "http://127.0.0.1:" + port);
    cfg::Config::set_option("custom-rendezvous-server", rs.address());
    cfg::Config::set_option("key", rs.key());
    cfg::Config::set_option("allow-websocket", c.websocket ? "Y" : "");
    {
      auto& h = cfg::BUILDIN_OPTIONS();
      std::unique_lock lk(h.lock);
      if (c.raw_tcp)
        h.value["use-raw-tcp-for-api"] = "Y";
      else
        h.value.erase("use-raw-tcp-for-api");
    }
    const std::string url = std::string(c.other_host ? "http://localhost:" : "http://127.0.0.1:") + port + c.path;
    auto call = [&]() -> Task<vexo_common::Result<common::StatusBody>> {
      auto r = co_await common::post_request_with_status(url, R"({"id":"1"})", "Authorization: Bearer secret-token");
      api.stop();
      rs.stop();
      co_return r;
    };
    auto got = vexo_common::async_util::block_on(io, call());
    EXPECT_EQ(got.ok(), c.ok) << (got ? "" : got.err().text);
    if (got && c.ok) {
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
    }
    EXPECT_EQ(api.requests, c.direct_requests);
    if (c.direct_requests) {
      EXPECT_EQ(api.last_method, "POST");
      EXPECT_EQ(api.last_headers["Authorization"], "Bearer secret-token");
      EXPECT_EQ(api.last_headers["Content-Type"], "application/json");
      EXPECT_EQ(api.last_body, R"({"id":"1"})");
    }
    ASSERT_EQ(static_cast<int>(rs.requests.size()), c.tunnel_requests);
    if (c.tunnel_requests) {
      // The tunnelled request: path and query only, the caller's header, the
      // JSON type, the body; sent only after the key exchange.
      const auto& r = rs.requests.front();
      EXPECT_TRUE(rs.secured.front());
      EXPECT_EQ(r.method(), "POST");
      EXPECT_EQ(r.path(), c.path);
      ASSERT_EQ(r.headers_size(), 2);
      EXPECT_EQ(r.headers(0).name(), "Content-Type");
      EXPECT_EQ(r.headers(1).name(), "Authorization");
      EXPECT_EQ(r.headers(1).value(), "Bearer secret-token");
      EXPECT_EQ(r.body(), R"({"id":"1"})");
    }
  }
}

// The tunnel alone: the errors of its Part of the way.
TEST_F(ApiRequest, TunnelFailures) {
  struct Case {
    const char* name;
    std::string url;
    bool silent;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"closed without an answer", "http://127.0.0.1/p", true, common::kTcpProxyClosed},
      {"bad URL", "not a url", false, "?"},
      {"answered, no path", "http://127.0.0.1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RendezvousStub rs(io);
    cfg::Config::set_option("custom-rendezvous-server", rs.address());
    cfg::Config::set_option("key", rs.key());
    rs.silent = c.silent;
    const auto before = rs.requests.size();
    auto call = [&]() -> Task<vexo_common::Result<jqb::HttpProxyResponse>> {
      auto r = co_await common::tcp_proxy_request("patch", c.url, {}, {}, 10000);
      rs.stop();
      co_return r;
    };
    auto got = vexo_common::async_util::block_on(io, call());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.err().text;
      ASSERT_EQ(rs.requests.size(), before + 1);
      EXPECT_EQ(rs.requests.back().path(), "/");
      EXPECT_EQ(rs.requests.back().method(), "patch");
    } else if (c.error == "?") {
      EXPECT_FALSE(got);
      EXPECT_EQ(rs.requests.size(), before);  // nothing sent for a bad URL
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.err().text, c.error);
    }
  }
}

TEST(ApiHeaders, HeaderBuilders) {
  struct LineCase {
    const char* line;
    common::HeaderList want;
  };
  const common::HeaderList json_type = {{"Content-Type", "application/json"}};
  const std::vector<LineCase> lines = {
      {"", json_type},
      {"Authorization: Bearer t", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}},
      {"A: b: c", json_type},  // three parts: no header
      {"no separator", json_type},
      {"content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},  // replaces the default
  };
  for (const auto& c : lines) EXPECT_EQ(common::post_proxy_headers(c.line), c.want) << c.line;

  struct JsonCase {
    const char* text;
    std::optional<common::HeaderList> want;  // none: fails
    const char* error;                       // part of the error text
  };
  const std::vector<JsonCase> objects = {
      {R"({"b":"2","a":"1"})", common::HeaderList{{"a", "1"}, {"b", "2"}}, ""},  // ascending keys
      {R"({"n":5,"o":{}})", common::HeaderList{{"n", ""}, {"o", ""}}, ""},     // not text: empty value
      {"{}", common::HeaderList{}, ""},
      {"[]", std::nullopt, "HTTP header information parsing failed!"},
      {"", std::nullopt, "parse error"},  // the JSON reader's own error
  };
  for (const auto& c : objects) {
    auto got = common::parse_json_headers(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (got)
      EXPECT_EQ(*got, *c.want) << c.text;
    else
      EXPECT_NE(got.err().text.find(c.error), std::string::npos) << got.err().text;
  }
}

// http_request: the method rules on the direct route, the tunnel that passes
// any method on, and the JSON answer (sorted keys, compact) of either route.
TEST_F(ApiRequest, AnyMethodRequestTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* header;
    bool other_host;
    // An error (part of its text), or the answer's status and body.
    const char* error;
    int status;
    const char* answer_body;
    const char* sent_method;  // to the API stub; empty: nothing reached it
    int tunnel_requests;
  };
  const std::vector<Case> cases = {
      {"mixed-case get", "Get", "/ok", std::nullopt, R"({"X-A":"1","X-N":7})", false, "", 200, "direct", "GET", 0},
      {"put with a body", "put", "/missing", std::string("data"), "{}", false, "", 404, "missing", "PUT", 0},
      {"PATCH: refused direct, tunnelled as it is", "PATCH", "/ok", std::nullopt, "{}", false, "", 201, "tunnel\xEF\xBF\xBD",
       "", 1},
      {"PATCH to another host", "PATCH", "/ok", std::nullopt, "{}", true, "The HTTP request method is not supported!", 0,
       "", "", 0},
      {"header array", "get", "/ok", std::nullopt, "[]", false, "HTTP header information parsing failed!", 0, "", "", 0},
      {"empty header text", "get", "/ok", std::nullopt, "", false, "parse error", 0, "", "", 0},
      {"header smuggling a line", "get", "/ok", std::nullopt, R"({"X-A":"1\r\nX-B: 2"})", true, "invalid HTTP header", 0,
       "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ApiStub api(io);
    RendezvousStub rs(io);
    rs.answer.set_status(201);
    rs.answer.set_body(std::string("tunnel\xff"));  // invalid UTF-8
    auto* h = rs.answer.add_headers();
    h->set_name("x-k");
    h->set_value("1");
    h = rs.answer.add_headers();
    h->set_name("x-k");
    h->set_value("2");
    const std::string port = std::to_string(api.port());
    cfg::Config::set_option("api-server", "http://127.0.0.1:" + port);
    cfg::Config::set_option("custom-rendezvous-server", rs.address());
    cfg::Config::set_option("key", rs.key());
    const std::string url = std::string(c.other_host ? "http://localhost:" : "http://127.0.0.1:") + port + c.path;
    auto call = [&]() -> Task<vexo_common::Result<std::string>> {
      auto r = co_await common::http_request(url, c.method, c.body, c.header);
      api.stop();
      rs.stop();
      co_return r;
    };
    auto got = vexo_common::async_util::block_on(io, call());
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.err().text.find(c.error), std::string::npos) << got.err().text;
    } else {
      ASSERT_TRUE(got) << got.err().text;
      const auto j = nlohmann::json::parse(*got);
      EXPECT_EQ(*got, j.dump()) << "keys sorted, no whitespace";
      ASSERT_EQ(j.size(), 3u);
      EXPECT_EQ(j["status_code"], c.status);
      EXPECT_EQ(j["body"], c.answer_body);
      if (*c.sent_method) {
        if (c.status == 200) {
          EXPECT_EQ(j["headers"].value("x-twice", ""), "second") << j["headers"].dump();
        }
        EXPECT_TRUE(j["headers"].contains("content-length"));
      } else {
        EXPECT_EQ(j["headers"], nlohmann::json({{"x-k", "2"}}));  // the later value replaces the earlier
      }
    }
    EXPECT_EQ(api.last_method, c.sent_method);
    if (std::string(c.name) == "mixed-case get") {
      EXPECT_EQ(api.last_headers["X-A"], "1");
      EXPECT_EQ(api.last_headers.count("X-N"), 1u);
      EXPECT_EQ(api.last_headers["X-N"], "");
      EXPECT_EQ(api.last_headers.count("Content-Type"), 0u) << "no content type of its own";
    }
    if (c.body) { EXPECT_EQ(api.last_body, *c.body); }
    ASSERT_EQ(static_cast<int>(rs.requests.size()), c.tunnel_requests);
    if (c.tunnel_requests) { EXPECT_EQ(rs.requests.front().method(), c.method); }
  }
}

// Heartbeats that keep failing: one fallback warning, and one "also failed"
// warning, per ten minutes, the next with the count of the calls between.
TEST_F(ApiRequest, FailingHeartbeatsLogOncePerTenMinutes) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  cfg::set_throttle_clock_for_tests(clock);
  testsupport::LogCapture log;
  asio::io_context io;
  ApiStub api(io);
  RendezvousStub rs(io);
  rs.silent = true;
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
  cfg::Config::set_option("api-server", base);
  cfg::Config::set_option("custom-rendezvous-server", rs.address());
  cfg::Config::set_option("key", rs.key());
  const std::string fallback = "HTTP POST to " + base + "/api/heartbeat failed or 5xx (result: 503), trying TCP proxy fallback";
  const std::string failed = std::string("TCP proxy fallback also failed: ") + common::kTcpProxyClosed;
  auto beats = [&]() -> Task<void> {
    auto beat = [&]() { return common::post_request(base + "/api/heartbeat", "{}", ""); };
    for (int i = 0; i < 3; ++i) (void)co_await beat();
    EXPECT_EQ(log.count_equal(fallback), 1);
    EXPECT_EQ(log.count_equal(failed), 1);
    clock->advance(std::chrono::seconds(601));
    (void)co_await beat();
    EXPECT_EQ(log.count_equal(fallback + " (x3)"), 1);
    EXPECT_EQ(log.count_equal(failed + " (x3)"), 1);
    api.stop();
    rs.stop();
  };
  vexo_common::async_util::block_on(io, beats());
  EXPECT_EQ(api.requests, 4);
  cfg::set_throttle_clock_for_tests({});
}

// The direct route against HTTPS servers that accept one TLS mode only.
class ApiDirect : public ApiRequest {
 protected:
  void SetUp() override {
    ApiRequest::SetUp();
    std::filesystem::create_directories(dir_.path() / "trusted");
    std::filesystem::create_directories(dir_.path() / "untrusted");
    trusted_ = std::make_unique<proxytest::TestCa>(dir_.path() / "trusted");
    untrusted_ = std::make_unique<proxytest::TestCa>(dir_.path() / "untrusted");
    // Both modes trust the first CA through the library's variables.
    cert_file_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", trusted_->ca);
    vexo_common::tls::reset_tls_cache();
  }
  void TearDown() override {
    vexo_common::tls::reset_tls_cache();
    cert_file_.reset();
    ApiRequest::TearDown();
  }
  testsupport::TempDir dir_{"nv-api-tls"};
  std::unique_ptr<proxytest::TestCa> trusted_, untrusted_;
  std::unique_ptr<testsupport::ScopedEnv> cert_file_;
};

TEST_F(ApiDirect, TlsModesFallBackInTurnAndTheOneThatAnsweredIsRemembered) {
  ASSERT_FALSE(trusted_->error) << *trusted_->error;
  ASSERT_FALSE(untrusted_->error) << *untrusted_->error;
  struct Case {
    const char* name;
    bool untrusted_cert;
    const char* tls12_ciphers;
    bool insecure_fallback;
    bool ok;
    int first_handshakes;  // attempts of the first request
    std::optional<vexo_common::tls::TlsType> cached;
    std::optional<bool> cached_invalid;
  };
  using T = vexo_common::tls::TlsType;
  const std::vector<Case> cases = {
      {"trusted, modern", false, "", false, true, 1, T::Builtin, false},
      {"non-AEAD TLS 1.2 only: the library's defaults", false, "ECDHE-ECDSA-AES128-SHA256", false, true, 2, T::NativeTls,
       false},
      {"untrusted, no insecure fallback", true, "", false, false, 2, std::nullopt, false},
      {"untrusted, insecure fallback", true, "", true, true, 2, T::Builtin, true},
      {"non-AEAD and untrusted, insecure fallback", true, "ECDHE-ECDSA-AES128-SHA256", true, true, 4, T::NativeTls,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexo_common::tls::reset_tls_cache();
    cfg::Config::set_option("allow-insecure-tls-fallback", c.insecure_fallback ? "Y" : "");
    asio::io_context io;
    const auto& ca = c.untrusted_cert ? *untrusted_ : *trusted_;
    TlsApiStub api(io, ca.cert, ca.key, c.tls12_ciphers);
    int after_first = 0;
    auto call = [&]() -> Task<std::pair<vexo_common::Result<std::string>, vexo_common::Result<std::string>>> {
      auto first = co_await common::post_request(api.url(), "{}", "");
      after_first = api.handshakes;
      auto second = co_await common::post_request(api.url(), "{}", "");
      api.stop();
      co_return std::make_pair(std::move(first), std::move(second));
    };
    auto [first, second] = vexo_common::async_util::block_on(io, call());
    ASSERT_EQ(first.ok(), c.ok) << (first ? *first : first.err().text);
    EXPECT_EQ(after_first, c.first_handshakes);
    if (c.ok) {
      EXPECT_EQ(*first, "ok");
      ASSERT_TRUE(second) << second.err().text;
      EXPECT_EQ(api.handshakes - after_first, 1) << "the next request is one attempt";
    } else {
      EXPECT_FALSE(second);
      EXPECT_EQ(api.handshakes - after_first, c.first_handshakes) << "a failure records nothing";
    }
    EXPECT_EQ(vexo_common::tls::get_cached_tls_type(api.url()), c.cached);
    if (c.cached) { EXPECT_EQ(vexo_common::tls::get_cached_tls_accept_invalid_cert(api.url()), c.cached_invalid); }
  }
}

// Each kind of proxy carries the request, with and without credentials;
// wrong credentials fail and the API never sees the request.
TEST_F(ApiDirect, RequestsGoThroughEachKindOfProxy) {
  ASSERT_FALSE(trusted_->error) << *trusted_->error;
  proxytest::Tinyproxy tiny_open("");
  proxytest::Tinyproxy tiny_auth("user secret9");
  proxytest::Microsocks socks_open("", "");
  proxytest::Microsocks socks_auth("user", "p@ss:w0rd");
  proxytest::TlsTunnelProxy tls_proxy(trusted_->cert, trusted_->key,
                                      vexo_common::proxy::basic_auth_value({"us@er", "p@ss/word"}));
  ASSERT_TRUE(tiny_open.ready() && tiny_auth.ready() && socks_open.ready() && socks_auth.ready());
  auto with_creds = [](const std::string& url, const std::string& creds) {
    return url.substr(0, url.find("://") + 3) + creds + "@" + url.substr(url.find("://") + 3);
  };
  struct Case {
    std::string name;
    cfg::Socks5Server settings;
    bool https_api;
    bool ok;
    int tls_tunnels;  // the TLS proxy's tunnels after the request
  };
  const std::vector<Case> cases = {
      {"tinyproxy", {tiny_open.url(), "", ""}, false, true, 0},
      {"tinyproxy, HTTPS inside the tunnel", {tiny_open.url(), "", ""}, true, true, 0},
      {"tinyproxy with credentials", {tiny_auth.url(), "user", "secret9"}, false, true, 0},
      {"tinyproxy, wrong password", {tiny_auth.url(), "user", "wrong"}, false, false, 0},
      {"microsocks", {socks_open.url(), "", ""}, true, true, 0},
      {"microsocks with credentials in the URL", {with_creds(socks_auth.url(), "user:p%40ss%3Aw0rd"), "", ""}, false,
       true, 0},
      {"microsocks, wrong password", {socks_auth.url(), "user", "nope"}, false, false, 0},
      {"TLS proxy, encoded credentials", {with_creds(tls_proxy.url(), "us%40er:p%40ss%2Fword"), "", ""}, false, true, 1},
      {"TLS proxy, HTTPS inside", {tls_proxy.url(), "us@er", "p@ss/word"}, true, true, 2},
      {"TLS proxy, no credentials", {tls_proxy.url(), "", ""}, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Config::set_socks(c.settings);
    asio::io_context io;
    ApiStub plain(io);
    TlsApiStub secure(io, trusted_->cert, trusted_->key);
    const std::string url =
        c.https_api ? secure.url() : "http://127.0.0.1:" + std::to_string(plain.port()) + "/ok";
    auto call = [&]() -> Task<vexo_common::Result<common::StatusBody>> {
      auto r = co_await common::post_request_with_status(url, "{}", "");
      plain.stop();
      secure.stop();
      co_return r;
    };
    auto got = vexo_common::async_util::block_on(io, call());
    ASSERT_EQ(got.ok(), c.ok) << (got ? got->body : got.err().text);
    const int reached = plain.requests + secure.answered;
    EXPECT_EQ(reached, c.ok ? 1 : 0);
    if (c.ok) { EXPECT_EQ(got->status, 200); }
    EXPECT_EQ(tls_proxy.tunnels(), c.tls_tunnels);
  }
  cfg::Config::set_socks(std::nullopt);

  // Without proxy settings the request goes straight to the server, past a
  // proxy the environment names (here one that is not there).
  testsupport::ScopedEnv env_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
  asio::io_context io;
  ApiStub plain(io);
  auto call = [&]() -> Task<vexo_common::Result<std::string>> {
    auto r = co_await common::post_request("http://127.0.0.1:" + std::to_string(plain.port()) + "/ok", "{}", "");
    plain.stop();
    co_return r;
  };
  auto got = vexo_common::async_util::block_on(io, call());
  ASSERT_TRUE(got) << got.err().text;
  EXPECT_EQ(plain.requests, 1);
}

// The tunnel opens its connection to the rendezvous server through the
// configured proxy, as every rendezvous connection does: a proxy that
// refuses leaves the server without a request (no direct way round it).
TEST_F(ApiDirect, TheTunnelGoesThroughTheConfiguredProxy) {
  ASSERT_FALSE(trusted_->error) << *trusted_->error;
  proxytest::Tinyproxy tiny("");
  proxytest::Microsocks socks_auth("user", "p@ss:w0rd");
  proxytest::TlsTunnelProxy tls_proxy(trusted_->cert, trusted_->key,
                                      vexo_common::proxy::basic_auth_value({"us@er", "p@ss/word"}));
  ASSERT_TRUE(tiny.ready() && socks_auth.ready());
  const std::string closed = "socks5://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
  struct Case {
    std::string name;
    cfg::Socks5Server settings;
    bool ok;
    int tls_tunnels;  // the TLS proxy's tunnels after the request
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT proxy", {tiny.url(), "", ""}, true, 0},
      {"SOCKS5 with credentials", {socks_auth.url(), "user", "p@ss:w0rd"}, true, 0},
      {"SOCKS5, wrong password", {socks_auth.url(), "user", "nope"}, false, 0},
      {"TLS proxy with credentials", {tls_proxy.url(), "us@er", "p@ss/word"}, true, 1},
      {"TLS proxy, no credentials", {tls_proxy.url(), "", ""}, false, 1},
      {"nothing listens at the proxy's address", {closed, "", ""}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Config::set_socks(c.settings);
    asio::io_context io;
    RendezvousStub rs(io);
    rs.answer.set_status(200);
    rs.answer.set_body(std::string("tunnel"));
    cfg::Config::set_option("custom-rendezvous-server", rs.address());
    cfg::Config::set_option("key", rs.key());
    auto call = [&]() -> Task<vexo_common::Result<jqb::HttpProxyResponse>> {
      auto r = co_await common::tcp_proxy_request("POST", "http://127.0.0.1/api/login", {}, {}, 20000);
      rs.stop();
      co_return r;
    };
    auto got = vexo_common::async_util::block_on(io, call());
    ASSERT_EQ(got.ok(), c.ok) << (got ? got->body() : got.err().text);
    EXPECT_EQ(static_cast<int>(rs.requests.size()), c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(got->body(), "tunnel");
      EXPECT_TRUE(rs.secured.front());
    }
    EXPECT_EQ(tls_proxy.tunnels(), c.tls_tunnels);
  }
  cfg::Config::set_socks(std::nullopt);
}

}  // namespace
