#include "server_api/http_client.h"

#include <curl/curl.h>

#include <memory>

#include "common/server_address.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server_api::http_client {

namespace cfg = vexo_common::config;
namespace tls = vexo_common::tls;

namespace {

constexpr const char* kHttpClientLogTarget = "libnorvalis::server_api";

// The names the probe's lines give the two implementations.
const char* short_name(TlsType t) { return t == TlsType::NativeTls ? "native-tls" : "builtin-tls"; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether libcurl takes the proxy URL.
std::optional<std::string> proxy_url_error(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::string("out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

}  // namespace

const char* tls_type_text(TlsType t) {
  switch (t) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::Builtin: return "BuiltinTls";
  }
  return "Plain";
}

common::HttpOutcome HttpClient::send(const std::string& method, const std::string& url, common::HeaderList headers,
                                     std::optional<std::string> body) const {
  common::HttpAttempt a;
  a.method = method;
  a.url = url;
  a.headers = std::move(headers);
  a.body = std::move(body);
  a.tls = tls_;
  a.accept_invalid = accept_invalid_;
  a.proxy = proxy_;
  a.total_timeout_s = timeout_;
  return common::perform_http(a);
}

namespace detail {

HttpClient build(TlsType tls_type, bool accept_invalid_certs, std::optional<long> timeout) {
  HttpClient c;
  c.timeout_ = timeout;
  // The library's defaults, should the client not be built as asked.
  HttpClient defaults = c;
  defaults.proxy_.environment = true;
  c.tls_ = tls_type;
  // Certificates are taken unchecked only in one of the two modes.
  c.accept_invalid_ = tls_type != TlsType::Plain && accept_invalid_certs;
  auto proxy = common::curl_proxy();
  if (!proxy) {
    NV_INFO(kHttpClientLogTarget, "Failed to configure proxy: {}", proxy.err().text);
    return defaults;
  }
  if (*proxy) {
    if (auto err = proxy_url_error((*proxy)->url)) {
      NV_INFO(kHttpClientLogTarget, "Failed to set up proxy: {}", *err);
      return defaults;
    }
  }
  c.proxy_.proxy = std::move(*proxy);
  return c;
}

}  // namespace detail

HttpClient create_http_client(TlsType tls_type, bool accept_invalid_certs) {
  return detail::build(tls_type, accept_invalid_certs, kBlockingTimeoutSeconds);
}

HttpClient create_http_client_async(TlsType tls_type, bool accept_invalid_certs) {
  return detail::build(tls_type, accept_invalid_certs, std::nullopt);
}

std::string probe_cache_key(const std::string& url) {
  if (starts_with(url, "ws://") || starts_with(url, "http://")) {
    if (auto socks = cfg::Config::get_socks(); socks && socks->proxy.size() >= 8 && starts_with(socks->proxy, "https://"))
      return socks->proxy;
  }
  return url;
}

HttpClient create_http_client_with_url(const std::string& url) {
  const std::string key = probe_cache_key(url);
  const auto type = tls::get_cached_tls_type(key);
  const auto accept_invalid = tls::get_cached_tls_accept_invalid_cert(key);
  return probe_http_client(url, key, type.value_or(TlsType::Builtin), type.has_value(), accept_invalid,
                           accept_invalid);
}

HttpClient probe_http_client(const std::string& url, const std::string& cache_key, TlsType tls_type,
                             bool tls_type_cached, std::optional<bool> accept_invalid,
                             std::optional<bool> cached_accept_invalid) {
  HttpClient client = create_http_client(tls_type, accept_invalid.value_or(false));
  if (cached_accept_invalid && tls_type_cached) return client;
  const auto got = client.send("HEAD", url);
  // The key may be a proxy's text with its password in it.
  const std::string key = common::redact_url(cache_key);
  if (got.response) {
    NV_INFO(kHttpClientLogTarget, "Successfully connected to server {} with {}", key, tls_type_text(tls_type));
    tls::upsert_tls_cache(cache_key, tls_type, accept_invalid.value_or(false));
    return client;
  }
  const std::string last_line = "Failed to connect to server " + key + " with " + tls_type_text(tls_type) +
                                ", err: " + got.error + ".";
  if (!got.retryable && !got.timed_out) {
    NV_WARN(kHttpClientLogTarget, "{}", last_line);
    return client;
  }
  const std::string failed = "Failed to connect to server " + key + " with " + short_name(tls_type) + ": " + got.error;
  if (tls_type == TlsType::Builtin && !accept_invalid) {
    NV_WARN(kHttpClientLogTarget, "{}, trying accept invalid cert", failed);
    return probe_http_client(url, cache_key, TlsType::Builtin, tls_type_cached, true, cached_accept_invalid);
  }
  if (tls_type == TlsType::Builtin && !tls_type_cached) {
    NV_WARN(kHttpClientLogTarget, "{}, trying {}", failed, short_name(TlsType::NativeTls));
    return probe_http_client(url, cache_key, TlsType::NativeTls, false, cached_accept_invalid, cached_accept_invalid);
  }
  if (tls_type == TlsType::NativeTls && !accept_invalid) {
    NV_WARN(kHttpClientLogTarget, "{}, trying accept invalid cert", failed);
    return probe_http_client(url, cache_key, TlsType::NativeTls, tls_type_cached, true, cached_accept_invalid);
  }
  NV_ERROR(kHttpClientLogTarget, "{}", last_line);
  return client;
}

}  // namespace server_api::http_client
