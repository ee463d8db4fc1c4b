// A whole login through each kind of proxy: a real host server
// (`norvalis --server` on an X server) and the core's client session in this
// process, which connects to the host by address through tinyproxy (HTTP),
// microsocks (SOCKS5) or a TLS CONNECT proxy, with and without proxy
// credentials. Wrong credentials end the connect with the proxy's refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../e2e/real_host.h"
#include "../e2e/session_window.h"
#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client/core/session.h"
#include "proxy_programs.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/tls.h"

namespace cfg = vexo_common::config;
using client::Session;
using e2etest::SessionWindow;

namespace {

class ProxyLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    env_home_.emplace("HOME", client_home_.path().string());
    env_xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    vexo_common::tls::reset_tls_cache();
    ASSERT_FALSE(ca_.error) << *ca_.error;
    // Only the throw-away CA vouches for the TLS proxy.
    cert_file_.emplace("SSL_CERT_FILE", ca_.ca);
    cert_dir_.emplace("SSL_CERT_DIR", (certs_.path() / "none").string());
  }

  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    cfg::Config::set_socks(std::nullopt);
    vexo_common::tls::reset_tls_cache();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  // Connects by address with the proxy settings given; the window's record.
  SessionWindow connect_through(const std::string& url, const std::string& user, const std::string& pass) {
    cfg::Config::set_socks(cfg::Socks5Server{url, user, pass});
    SessionWindow w;
    Session s = Session::add(client::make_client_context(), {host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    w.wait([](const SessionWindow& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60));
    s.close_and_join();
    return w;
  }

  static constexpr const char* kPassword = "Proxy-Login-Pass-3";
  e2etest::RealHost host_{"640x480x24"};
  testsupport::TempDir client_home_{"nv-proxy-login"};
  testsupport::TempDir certs_{"nv-proxy-login-ca"};
  proxytest::TestCa ca_{certs_.path()};
  std::optional<testsupport::ScopedEnv> env_home_, env_xdg_, cert_file_, cert_dir_;
  std::vector<Session> sessions_;
};

TEST_F(ProxyLogin, LogsInThroughEachProxyKindWithAndWithoutCredentials) {
  proxytest::Tinyproxy tiny_open(""), tiny_guarded("alice s3cret");
  proxytest::Microsocks socks_open("", ""), socks_guarded("alice", "p@ss word");
  // "alice:s3cret" in Base64.
  proxytest::TlsTunnelProxy tls_open(ca_.cert, ca_.key), tls_guarded(ca_.cert, ca_.key, "YWxpY2U6czNjcmV0");
  ASSERT_TRUE(tiny_open.ready() && tiny_guarded.ready() && socks_open.ready() && socks_guarded.ready());

  struct Case {
    std::string name, url, user, pass;
  };
  const std::vector<Case> cases = {
      {"tinyproxy", tiny_open.url(), "", ""},
      {"tinyproxy with credentials", tiny_guarded.url(), "alice", "s3cret"},
      {"microsocks", socks_open.url(), "", ""},
      {"microsocks with credentials", socks_guarded.url(), "alice", "p@ss word"},
      {"TLS proxy", tls_open.url(), "", ""},
      {"TLS proxy with credentials", tls_guarded.url(), "alice", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWindow w = connect_through(c.url, c.user, c.pass);
    EXPECT_TRUE(w.last("peer_info")) << w.dump() << host_.logs();
    auto ready = w.last("connection_ready");
    ASSERT_TRUE(ready) << w.dump();
    EXPECT_EQ(ready->at("secure"), "true");
  }
  EXPECT_EQ(tls_open.tunnels(), 1);
  EXPECT_EQ(tls_guarded.tunnels(), 1);
  EXPECT_EQ(vexo_common::tls::get_cached_tls_type(tls_open.url()), vexo_common::tls::TlsType::Builtin);
}

TEST_F(ProxyLogin, RefusedCredentialsEndTheConnectWithTheProxysAnswer) {
  proxytest::Tinyproxy tiny("alice s3cret");
  proxytest::Microsocks socks("alice", "p@ss word");
  proxytest::TlsTunnelProxy tls(ca_.cert, ca_.key, "YWxpY2U6czNjcmV0");
  ASSERT_TRUE(tiny.ready() && socks.ready());

  struct Case {
    std::string url, user, pass, text;
  };
  const std::vector<Case> cases = {
      {tiny.url(), "", "", "The HTTP code is not equal 200: 407"},
      {tls.url(), "alice", "wrong", "The HTTP code is not equal 200: 407"},
      {socks.url(), "alice", "nope", "SOCKS5 error: "},
      {socks.url(), "", "", "SOCKS5 error: the proxy accepts none of the offered authentication methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.user);
    SessionWindow w = connect_through(c.url, c.user, c.pass);
    EXPECT_FALSE(w.last("peer_info"));
    auto box = w.last("msgbox");
    ASSERT_TRUE(box) << w.dump();
    EXPECT_EQ(box->at("type"), "error");
    EXPECT_NE(box->at("text").get<std::string>().find(c.text), std::string::npos) << w.dump();
  }
  EXPECT_EQ(tls.tunnels(), 0);
}

}  // namespace
