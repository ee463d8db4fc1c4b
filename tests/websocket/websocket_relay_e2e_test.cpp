// A client with "allow-websocket" = "Y" reaching a real host server by its ID
// through the test rendezvous server's WebSocket listeners: the lookup and
// the relayed session over ws:// (literal addresses, the ports + 2) and
// wss:// (a host name with "websocket-port", a certificate from a throw-away
// CA), directly and through tinyproxy, microsocks and a TLS CONNECT proxy.
// The host keeps plain TCP, so the relay joins a WebSocket side to a TCP one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../e2e/host_session_test.h"
#include "../e2e/session_window.h"
#include "../proxy/proxy_programs.h"
#include "client/session.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/tls.h"

namespace {

namespace cfg = vexo_common::config;
using client::Session;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;
using Window = e2etest::SessionWindow;

Srv::Options wss_options(const proxytest::TestCa& ca) {
  Srv::Options o;
  o.wss_cert = ca.cert;
  o.wss_key = ca.key;
  return o;
}

class WebSocketRelay : public e2etest::HostSessionTest {
 protected:
  WebSocketRelay() : HostSessionTest("640x480x24") {}

  void SetUp() override {
    ASSERT_FALSE(ca_.error) << *ca_.error;
    if (!start_host(kPassword, {{"key", srv_.key()},
                                {"custom-rendezvous-server", srv_.address()},
                                {"relay-server", srv_.relay_address()}}))
      return;
    ASSERT_TRUE(srv_.wait_for([&](const std::vector<Srv::Seen>& seen) {
      for (const auto& s : seen)
        if (s.msg.has_register_pk() && srv_.registration(s.msg.register_pk().id())) {
          id_ = s.msg.register_pk().id();
          return true;
        }
      return false;
    })) << host_.logs();
    // Only the throw-away CA vouches for the wss:// listener and the TLS proxy.
    cert_file_.emplace("SSL_CERT_FILE", ca_.ca);
    cert_dir_.emplace("SSL_CERT_DIR", (certs_.path() / "none").string());
    vexo_common::tls::reset_tls_cache();
    cfg::Config::set_option("key", srv_.key());
    cfg::Config::set_option("allow-websocket", "Y");
  }

  void TearDown() override {
    HostSessionTest::TearDown();
    cfg::Config::set_socks(std::nullopt);
    vexo_common::tls::reset_tls_cache();
  }

  // ws:// : the servers by their literal addresses.
  void use_ws() {
    cfg::Config::set_option("custom-rendezvous-server", srv_.address());
    cfg::Config::set_option("api-server", "");
    cfg::Config::set_option("websocket-port", "");
    srv_.script([](Srv::Script& s) { s.relay_server.clear(); });
  }
  // wss:// : the servers by host name, the API server on https, and the
  // WebSocket port of both.
  void use_wss() {
    cfg::Config::set_option("custom-rendezvous-server", "localhost:" + std::to_string(srv_.port()));
    cfg::Config::set_option("api-server", "https://localhost:" + std::to_string(srv_.wss_port()));
    cfg::Config::set_option("websocket-port", std::to_string(srv_.wss_port()));
    srv_.script([&](Srv::Script& s) { s.relay_server = "localhost:" + std::to_string(srv_.port() + 1); });
  }

  // Connects by ID; the window's record once it logged in or gave up.
  Window connect() {
    Window w;
    open_session({id_, client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, w.handler());
    w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60));
    return w;
  }

  // Messages the server took from the client over its WebSocket listeners.
  std::size_t over_websocket(RM::UnionCase kind, Srv::Via via) const {
    std::size_t n = 0;
    for (const auto& s : srv_.seen(kind)) n += s.via == via;
    return n;
  }

  static constexpr const char* kPassword = "Ws-Relay-Pass-3";
  testsupport::TempDir certs_{"nv-ws-relay-ca"};
  proxytest::TestCa ca_{certs_.path()};
  Srv srv_{wss_options(ca_)};
  std::string id_;
  std::optional<testsupport::ScopedEnv> cert_file_, cert_dir_;
};

TEST_F(WebSocketRelay, ConnectsByIdOverWsAndWssDirectlyAndThroughEachProxyKind) {
  proxytest::Tinyproxy tiny("");
  proxytest::Microsocks socks("", "");
  proxytest::TlsTunnelProxy tls_proxy(ca_.cert, ca_.key);
  ASSERT_TRUE(tiny.ready() && socks.ready());

  struct Case {
    std::string name;
    bool wss;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"ws:// directly", false, ""},
      {"wss:// directly", true, ""},
      {"ws:// through tinyproxy", false, tiny.url()},
      {"wss:// through tinyproxy", true, tiny.url()},
      {"ws:// through microsocks", false, socks.url()},
      {"wss:// through microsocks", true, socks.url()},
      {"ws:// through the TLS proxy", false, tls_proxy.url()},
      {"wss:// through the TLS proxy", true, tls_proxy.url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wss)
      use_wss();
    else
      use_ws();
    cfg::Config::set_socks(c.proxy.empty() ? std::nullopt : std::optional(cfg::Socks5Server{c.proxy, "", ""}));
    const std::size_t lookups = over_websocket(RM::kPunchHoleRequest, Srv::Via::WebSocket);
    const std::size_t relay_requests = over_websocket(RM::kRequestRelay, Srv::Via::WebSocketRelay);
    const int relays = srv_.relays_joined();
    const int tls_tunnels = tls_proxy.tunnels();

    Window w = connect();
    ASSERT_TRUE(w.last("peer_info")) << w.dump() << host_.logs();
    auto ready = w.last("connection_ready");
    ASSERT_TRUE(ready) << w.dump();
    EXPECT_EQ(ready->at("stream_type"), "WebSocket");
    EXPECT_EQ(ready->at("direct"), "false");
    EXPECT_EQ(ready->at("secure"), "true");
    // The lookup and the client's side of the relay came over WebSocket.
    EXPECT_GT(over_websocket(RM::kPunchHoleRequest, Srv::Via::WebSocket), lookups);
    EXPECT_EQ(over_websocket(RM::kRequestRelay, Srv::Via::WebSocketRelay), relay_requests + 1);
    EXPECT_EQ(srv_.relays_joined(), relays + 1);
    if (c.proxy == tls_proxy.url()) EXPECT_GE(tls_proxy.tunnels(), tls_tunnels + 2);
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
  }
  // The wss:// listener verified with the built-in mode, and is remembered so.
  EXPECT_EQ(vexo_common::tls::get_cached_tls_type("wss://localhost:" + std::to_string(srv_.wss_port()) + "/ws/id"),
            vexo_common::tls::TlsType::Builtin);
}

}  // namespace
