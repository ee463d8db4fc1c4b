#include "common/http_request.h"


#include <algorithm>
#include <cctype>
#include <chrono>

#include "http_client/http_client.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/proxy.h"

namespace common {

namespace {

constexpr const char* kHttpRequestLogTarget = "libnorvalis::common";

http_client::Proxy client_proxy(const CurlProxy& p) {
  return http_client::Proxy{p.url, p.user_name, p.password, p.has_auth, p.tunnel};
}

}  // namespace

std::string answer_too_large(std::size_t max_body) {
  return "The HTTP answer is too large (more than " + std::to_string(max_body) + " bytes)";
}

vexo_common::Result<std::optional<CurlProxy>> curl_proxy() {
  auto settings = vexo_common::config::Config::get_socks();
  if (!settings) return std::optional<CurlProxy>();
  auto proxy = vexo_common::proxy::Proxy::from_settings(*settings, 0);
  if (!proxy) return proxy.err();
  auto addr = proxy->http_proxy_addr();
  if (!addr) return addr.err();
  using vexo_common::proxy::ProxyKind;
  CurlProxy out;
  // SOCKS5 lets the proxy resolve names, as a client behind it expects.
  out.url = (proxy->kind == ProxyKind::Http    ? "http://"
             : proxy->kind == ProxyKind::Https ? "https://"
                                               : "socks5h://") +
            *addr;
  if (proxy->auth) {
    out.has_auth = true;
    out.user_name = proxy->auth->user_name;
    out.password = proxy->auth->password;
  }
  // Every request goes inside a CONNECT tunnel, as every other connection
  // through an HTTP proxy does.
  out.tunnel = proxy->kind != ProxyKind::Socks5;
  return std::optional<CurlProxy>(std::move(out));
}

HttpOutcome perform_http(const HttpAttempt& a) {
  http_client::Request r;
  r.method = a.method;
  r.url = a.url;
  r.body = a.body;
  r.headers = a.headers;
  r.max_redirects = 10;
  // A server that accepts and then says nothing must not hold the caller's
  // thread for good; a slow but moving transfer is left to finish.
  r.connect_timeout_s = 20;
  r.stall_timeout_s = 30;
  if (a.total_timeout_s) r.total_timeout = std::chrono::seconds(*a.total_timeout_s);
  r.max_body = a.max_body;
  r.cancelled = a.cancelled;
  // TLS in the attempt's mode, for the server and for an HTTPS proxy alike;
  // the library's own set-up always verifies.
  const bool plain = a.tls == vexo_common::tls::TlsType::Plain;
  r.verify = !(a.accept_invalid && !plain);
  const vexo_common::tls::TlsType mode = plain ? vexo_common::tls::TlsType::NativeTls : a.tls;
  const bool accept_invalid = !r.verify;
  r.tls_setup = [mode, accept_invalid](void* ssl_ctx) {
    vexo_common::tls::configure_client_context(static_cast<SSL_CTX*>(ssl_ctx), mode, accept_invalid);
  };
  if (a.proxy) {
    // No proxy of the environment's either, unless asked for.
    if (a.proxy->proxy) r.proxy = client_proxy(*a.proxy->proxy);
    r.environment_proxy = !a.proxy->proxy && a.proxy->environment;
  } else if (auto stored = curl_proxy(); !stored) {
    NV_WARN(kHttpRequestLogTarget, "Failed to configure proxy: {}", stored.err().text);
    r.environment_proxy = true;
  } else if (*stored) {
    r.proxy = client_proxy(**stored);
  }

  http_client::Outcome got = http_client::perform(r);
  HttpOutcome out;
  switch (got.failure) {
    case http_client::Failure::None:
      break;
    case http_client::Failure::BadHeader:
      out.error = "invalid HTTP header: " + got.text;
      return out;
    case http_client::Failure::NoMemory:
      out.error = "out of memory";
      return out;
    case http_client::Failure::NoClient:
      out.error = "Failed to create a client";
      return out;
    case http_client::Failure::TooLarge:
      // Not one for another TLS mode: the server would send as much again.
      out.error = answer_too_large(a.max_body);
      out.too_large = true;
      return out;
    case http_client::Failure::Cancelled:
      out.error = kRequestCancelled;
      out.cancelled = true;
      return out;
    case http_client::Failure::Transfer:
      out.error = std::move(got.text);
      out.retryable = got.retryable;
      out.timed_out = got.timed_out;
      out.unreachable = got.unreachable;
      return out;
  }
  HttpResponse response;
  response.status = got.response->status;
  response.body = std::move(got.response->body);
  response.headers = std::move(got.response->headers);
  for (auto& [name, value] : response.headers)
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  out.response = std::move(response);
  return out;
}

}  // namespace common
