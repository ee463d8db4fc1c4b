// API requests and their tunnel through the rendezvous server, against two
// servers on loopback: an HTTP API stub (Beast) whose paths answer 200, 404
// or 503, and a rendezvous stub that does the signed key exchange and answers
// one `HttpProxyRequest` per connection (or closes without answering).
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

#include <functional>
#include <string>
#include <vector>

#include "../vexo_common/coro_assert.h"
#include "base/stream_messages.h"
#include "common/api_request.h"
#include "config_test_fixture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/password_security.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"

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
    const std::string target(req.target());
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    if (target == "/ok") {
      res.result(http::status::ok);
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
    ASSERT_EQ(static_cast<int>(rs.requests.size()), c.tunnel_requests);
    if (c.tunnel_requests) {
      // The tunnelled request: path and query only, the caller's header, the
      // JSON type, the body; sent only after the key exchange.
      const auto& r = rs.requests.front();
      EXPECT_TRUE(rs.secured.front());
      EXPECT_EQ(r.method(), "POST");
      EXPECT_EQ(r.path(), c.path);
      ASSERT_EQ(r.headers_size(), 2);
      EXPECT_EQ(r.headers(0).name(), "Authorization");
      EXPECT_EQ(r.headers(0).value(), "Bearer secret-token");
      EXPECT_EQ(r.headers(1).name(), "Content-Type");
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

}  // namespace
