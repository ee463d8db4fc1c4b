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
#include "client/core/session.h"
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

  void SetUp() override { ASSERT_FALSE(ca_.error) << *ca_.error; }

  void TearDown() override {
    HostSessionTest::TearDown();
    cfg::Config::set_socks(std::nullopt);
    vexo_common::tls::reset_tls_cache();
  }

  // Starts the host with the servers by their literal addresses (the client
  // then goes over ws:// to the ports + 2) or, `by_name`, as localhost (over
  // wss:// to the one WebSocket port given, with the API server on https).
  // The client asks the host for the rendezvous server, as it does of its
  // own server. False when the test cannot go on.
  bool start(bool by_name) {
    const std::string rendezvous = by_name ? "localhost:" + std::to_string(srv_.port()) : srv_.address();
    const std::string relay = by_name ? "localhost:" + std::to_string(srv_.port() + 1) : srv_.relay_address();
    if (!start_host(kPassword, {{"key", srv_.key()}, {"custom-rendezvous-server", rendezvous}, {"relay-server", relay}}))
      return false;
    const bool registered = srv_.wait_for([&](const std::vector<Srv::Seen>& seen) {
      for (const auto& s : seen)
        if (s.msg.has_register_pk() && srv_.registration(s.msg.register_pk().id())) {
          id_ = s.msg.register_pk().id();
          return true;
        }
      return false;
    });
    EXPECT_TRUE(registered) << host_.logs();
    if (!registered) return false;
    srv_.script([&](Srv::Script& s) { s.relay_server = relay; });
    // Only the throw-away CA vouches for the wss:// listener and the TLS proxy.
    cert_file_.emplace("SSL_CERT_FILE", ca_.ca);
    cert_dir_.emplace("SSL_CERT_DIR", (certs_.path() / "none").string());
    vexo_common::tls::reset_tls_cache();
    cfg::Config::set_option("key", srv_.key());
    cfg::Config::set_option("allow-websocket", "Y");
    cfg::Config::set_option("custom-rendezvous-server", rendezvous);
    if (by_name) {
      cfg::Config::set_option("api-server", "https://localhost:" + std::to_string(srv_.wss_port()));
      cfg::Config::set_option("websocket-port", std::to_string(srv_.wss_port()));
    }
    return true;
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

  // What the server saw, for a failure's message.
  std::string seen_text() const {
    std::string out = "id " + id_ + "; the server saw:\n";
    for (const auto& s : srv_.seen())
      out += "  via " + std::to_string(static_cast<int>(s.via)) + ": " + s.msg.ShortDebugString().substr(0, 160) + "\n";
    return out;
  }

  // One session by ID directly and through each proxy kind.
  void connect_through_each_proxy(bool wss) {
    proxytest::Tinyproxy tiny("");
    proxytest::Microsocks socks("", "");
    proxytest::TlsTunnelProxy tls_proxy(ca_.cert, ca_.key);
    ASSERT_TRUE(tiny.ready() && socks.ready());
    struct Case {
      std::string name, proxy;
    };
    const std::vector<Case> cases = {
        {"directly", ""},
        {"through tinyproxy", tiny.url()},
        {"through microsocks", socks.url()},
        {"through the TLS proxy", tls_proxy.url()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      cfg::Config::set_socks(c.proxy.empty() ? std::nullopt : std::optional(cfg::Socks5Server{c.proxy, "", ""}));
      const std::size_t lookups = over_websocket(RM::kPunchHoleRequest, Srv::Via::WebSocket);
      const std::size_t relay_requests = over_websocket(RM::kRequestRelay, Srv::Via::WebSocketRelay);
      const int relays = srv_.relays_joined();
      const int tls_tunnels = tls_proxy.tunnels();
      const int wss_upgrades = srv_.wss_upgrades();

      Window w = connect();
      ASSERT_TRUE(w.last("peer_info")) << w.dump() << seen_text() << host_.logs();
      auto ready = w.last("connection_ready");
      ASSERT_TRUE(ready) << w.dump();
      EXPECT_EQ(ready->at("stream_type"), "WebSocket");
      EXPECT_EQ(ready->at("direct"), "false");
      EXPECT_EQ(ready->at("secure"), "true");
      // The lookup and the client's side of the relay came over WebSocket
      // (the host's side over TCP) ...
      EXPECT_GT(over_websocket(RM::kPunchHoleRequest, Srv::Via::WebSocket), lookups) << seen_text();
      EXPECT_EQ(over_websocket(RM::kRequestRelay, Srv::Via::WebSocketRelay), relay_requests + 1) << seen_text();
      EXPECT_EQ(srv_.relays_joined(), relays + 1);
      // ... over TLS to the server on wss:// ...
      if (wss) {
        EXPECT_GE(srv_.wss_upgrades(), wss_upgrades + 2);
      } else {
        EXPECT_EQ(srv_.wss_upgrades(), wss_upgrades);
      }
      // ... and each through the proxy.
      if (c.proxy == tls_proxy.url()) {
        EXPECT_GE(tls_proxy.tunnels(), tls_tunnels + 2);
      }
      for (const auto& s : sessions_) s.close_and_join();
      sessions_.clear();
    }
  }

  static constexpr const char* kPassword = "Ws-Relay-Pass-3";
  testsupport::TempDir certs_{"nv-ws-relay-ca"};
  proxytest::TestCa ca_{certs_.path()};
  Srv srv_{wss_options(ca_)};
  std::string id_;
  std::optional<testsupport::ScopedEnv> cert_file_, cert_dir_;
};

TEST_F(WebSocketRelay, ConnectsByIdOverWsToLiteralAddressesDirectlyAndThroughEachProxyKind) {
  if (!start(false)) return;
  connect_through_each_proxy(false);
}

TEST_F(WebSocketRelay, ConnectsByIdOverWssToHostNamesDirectlyAndThroughEachProxyKind) {
  if (!start(true)) return;
  connect_through_each_proxy(true);
}

}  // namespace
