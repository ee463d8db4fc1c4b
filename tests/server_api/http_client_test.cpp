// The API server's HTTP client: the probe's order of TLS modes with its log
// lines, what it caches and when it sends nothing, and the proxy each client
// takes, against the stand-in API server (HTTP, and HTTPS with a self-signed
// certificate) and proxies on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxy/proxy_programs.h"
#include "config_test_fixture.h"
#include "server_api/http_client.h"
#include "test_api_server.h"
#include "vexo_common/config.h"
#include "vexo_common/tls.h"

namespace {

namespace cfg = vexo_common::config;
namespace hc = server_api::http_client;
namespace tls = vexo_common::tls;
using testsupport::TestApiServer;
using L = vexo_common::log::Level;
using T = tls::TlsType;

class HttpClientTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    tls::reset_tls_cache();
    // No proxy of the machine's may take part.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(v, std::nullopt));
  }
  void TearDown() override {
    tls::reset_tls_cache();
    ConfigTest::TearDown();
  }
  // The probe's lines, as level and text.
  std::vector<std::pair<L, std::string>> probe_lines() {
    std::vector<std::pair<L, std::string>> out;
    for (const auto& r : logs())
      if (r.target == "libnorvalis::server_api") out.emplace_back(r.level, r.message);
    return out;
  }
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// A line with curl's error text in the middle.
bool framed(const std::string& line, const std::string& head, const std::string& tail) {
  return line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// The two orders of TLS modes: with the insecure fallback allowed, each
// implementation verifying and then accepting any certificate; without it,
// only the two verifying. A server that is not there fails every step; a
// self-signed one is reached by the first step that accepts it.
TEST_F(HttpClientTest, ProbeTriesTheModesInOrderAndCachesTheFirstThatAnswers) {
  TestApiServer self_signed(TestApiServer::Scheme::Https);
  ASSERT_EQ(self_signed.error(), "");
  const std::string gone = "https://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
  struct Step {
    L level;
    std::string head, tail;  // a line: head, then curl's error text, then tail; or exactly head
  };
  struct Case {
    const char* name;
    bool insecure_fallback;
    bool reachable;
    std::vector<Step> lines;
    std::optional<T> cached;
    std::optional<bool> cached_invalid;
  };
  const std::string up = self_signed.url(), down = gone;
  const std::vector<Case> cases = {
      {"unreachable, fallback allowed",
       true,
       false,
       {{L::Warn, "Failed to connect to server " + down + " with builtin-tls: ", ", trying accept invalid cert"},
        {L::Warn, "Failed to connect to server " + down + " with builtin-tls: ", ", trying native-tls"},
        {L::Warn, "Failed to connect to server " + down + " with native-tls: ", ", trying accept invalid cert"},
        {L::Error, "Failed to connect to server " + down + " with NativeTls, err: ", "."}},
       std::nullopt,
       std::nullopt},
      {"unreachable, no fallback",
       false,
       false,
       {{L::Warn, "Failed to connect to server " + down + " with builtin-tls: ", ", trying native-tls"},
        {L::Error, "Failed to connect to server " + down + " with NativeTls, err: ", "."}},
       std::nullopt,
       std::nullopt},
      {"self-signed, fallback allowed",
       true,
       true,
       {{L::Warn, "Failed to connect to server " + up + " with builtin-tls: ", ", trying accept invalid cert"},
        {L::Info, "Successfully connected to server " + up + " with BuiltinTls", ""}},
       T::Builtin,
       true},
      {"self-signed, no fallback",
       false,
       true,
       {{L::Warn, "Failed to connect to server " + up + " with builtin-tls: ", ", trying native-tls"},
        {L::Error, "Failed to connect to server " + up + " with NativeTls, err: ", "."}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::reset_tls_cache();
    clear_logs();
    self_signed.clear_requests();
    cfg::Config::set_option("allow-insecure-tls-fallback", c.insecure_fallback ? "Y" : "");
    const std::string base = c.reachable ? up : down;
    const auto client = hc::create_http_client_with_url(base);
    const auto lines = probe_lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].first, c.lines[i].level) << lines[i].second;
      if (c.lines[i].tail.empty())
        EXPECT_EQ(lines[i].second, c.lines[i].head);
      else
        EXPECT_TRUE(framed(lines[i].second, c.lines[i].head, c.lines[i].tail)) << lines[i].second;
    }
    EXPECT_EQ(tls::get_cached_tls_type(base), c.cached);
    if (c.cached) {
      EXPECT_EQ(tls::get_cached_tls_accept_invalid_cert(base), c.cached_invalid);
      EXPECT_EQ(client.tls_type(), *c.cached);
      EXPECT_EQ(client.accept_invalid(), *c.cached_invalid);
      EXPECT_EQ(self_signed.requests("HEAD", "/").size(), 1u);
      // Known now: the next client is built without a request.
      clear_logs();
      (void)hc::create_http_client_with_url(base);
      EXPECT_TRUE(probe_lines().empty());
      EXPECT_EQ(self_signed.requests("HEAD", "/").size(), 1u);
    }
    // The last client of a failed probe is the last mode tried, uncached.
    if (!c.cached) {
      EXPECT_EQ(client.tls_type(), T::NativeTls);
    }
  }
}

// Any HTTP answer is a working connection; once cached, nothing is sent.
// A plain "http://" server needs no TLS mode: it is never probed.
TEST_F(HttpClientTest, AnyStatusCountsAndPlainAddressesAreProbedEachTime) {
  TestApiServer https(TestApiServer::Scheme::Https);
  TestApiServer http(TestApiServer::Scheme::Http);
  ASSERT_EQ(https.error(), "");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", https.cert_file());
  for (int status : {404, 500, 200}) {
    SCOPED_TRACE(status);
    tls::reset_tls_cache();
    https.clear_requests();
    https.set("HEAD", "/api/login-options", {status, ""});
    const std::string url = https.url() + "/api/login-options";
    clear_logs();
    (void)hc::create_http_client_with_url(url);
    EXPECT_EQ(count_logs("Successfully connected to server " + url + " with BuiltinTls"), 1);
    EXPECT_EQ(tls::get_cached_tls_type(url), T::Builtin);
    (void)hc::create_http_client_with_url(url);
    EXPECT_EQ(https.requests("HEAD", "/api/login-options").size(), 1u);
  }
  const std::string plain = http.url() + "/api/login-options";
  EXPECT_EQ(hc::create_http_client_with_url(plain).tls_type(), T::Plain);
  EXPECT_TRUE(http.requests().empty());
}

// Behind an "https://" proxy the TLS connection is the proxy's: a plain
// address is cached under the proxy text, and the line names the proxy
// without the password in it.
TEST_F(HttpClientTest, PlainAddressBehindTlsProxyIsCachedUnderTheProxy) {
  testsupport::TempDir dir("nv-api-proxy");
  proxytest::TestCa ca(dir.path());
  ASSERT_FALSE(ca.error) << *ca.error;
  testsupport::ScopedEnv trust("SSL_CERT_FILE", ca.ca);
  proxytest::TlsTunnelProxy proxy(ca.cert, ca.key);
  TestApiServer http(TestApiServer::Scheme::Http);
  const std::string proxy_text = "https://user:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  cfg::Config::set_socks(cfg::Socks5Server{proxy_text, "", ""});
  const std::string url = http.url() + "/api/login-options";
  EXPECT_EQ(hc::probe_cache_key(url), proxy_text);
  EXPECT_EQ(hc::probe_cache_key(http.url("/x").replace(0, 4, "https")), "https" + http.url("/x").substr(4));
  (void)hc::create_http_client_with_url(url);
  EXPECT_EQ(http.requests("HEAD", "/api/login-options").size(), 1u);
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(count_logs("Successfully connected to server https://127.0.0.1:" + std::to_string(proxy.port()) +
                       " with BuiltinTls"),
            1);
  for (const auto& r : logs()) EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
  EXPECT_EQ(tls::get_cached_tls_type(proxy_text), T::Builtin);
  // Cached: the next client of that address sends nothing.
  (void)hc::create_http_client_with_url(url);
  EXPECT_EQ(http.requests("HEAD", "/api/login-options").size(), 1u);
}

// Credentials go to the proxy only when both are given; a proxy text that
// cannot be read leaves a client of the library's defaults, which follows the
// environment's proxy, while a client built as asked never does.
TEST_F(HttpClientTest, ProxyCredentialsAndFallbackToLibraryDefaults) {
  TestApiServer proxy(TestApiServer::Scheme::Http);  // records the CONNECT it is sent
  TestApiServer api(TestApiServer::Scheme::Http);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* user;
    const char* password;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"user", "", std::nullopt},
      {"", "pw", std::nullopt},
      {"user", "pw", "Basic dXNlcjpwdw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    proxy.clear_requests();
    cfg::Config::set_socks(cfg::Socks5Server{proxy_url, c.user, c.password});
    const auto client = hc::create_http_client(T::Builtin, false);
    EXPECT_FALSE(client.send("GET", api.url("/api/login-options")).response);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    const auto it = seen[0].headers.find("proxy-authorization");
    EXPECT_EQ(it == seen[0].headers.end() ? std::nullopt : std::optional(it->second), c.authorization);
  }

  testsupport::ScopedEnv env_proxy("http_proxy", proxy_url);
  proxy.clear_requests();
  cfg::Config::set_socks(std::nullopt);
  auto direct = hc::create_http_client(T::Builtin, false).send("GET", api.url("/api/login-options"));
  ASSERT_TRUE(direct.response) << direct.error;
  EXPECT_EQ(direct.response->body, "[]");
  EXPECT_TRUE(proxy.requests().empty()) << "the environment's proxy is not taken";

  cfg::Config::set_socks(cfg::Socks5Server{"ftp://127.0.0.1:1", "", ""});
  clear_logs();
  const auto fallback = hc::create_http_client(T::Builtin, false);
  EXPECT_EQ(count_logs_starting("Failed to configure proxy: "), 1);
  EXPECT_TRUE(fallback.library_defaults());
  (void)fallback.send("GET", api.url("/api/login-options"));
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u) << "the environment's proxy carries the default client's request";
  EXPECT_EQ(seen[0].path, api.url("/api/login-options"));
}

// Certificates go unchecked only in a TLS mode of ours; Plain keeps the
// library's verification.
TEST_F(HttpClientTest, PlainModeAlwaysVerifies) {
  TestApiServer self_signed(TestApiServer::Scheme::Https);
  ASSERT_EQ(self_signed.error(), "");
  const std::string url = self_signed.url("/api/login-options");
  EXPECT_FALSE(hc::create_http_client(T::Plain, true).send("GET", url).response);
  for (T mode : {T::Builtin, T::NativeTls}) {
    auto got = hc::create_http_client(mode, true).send("GET", url);
    ASSERT_TRUE(got.response) << got.error;
    EXPECT_EQ(got.response->status, 200);
  }
  EXPECT_EQ(hc::create_http_client(T::Builtin, false).timeout_seconds(), hc::kBlockingTimeoutSeconds);
  EXPECT_EQ(hc::create_http_client_async(T::Builtin, false).timeout_seconds(), std::nullopt);
}

}  // namespace
