// The HTTP clients through which the core reaches the API server. A client
// fixes, when it is built, the three things that decide whether a connection
// can be made: the proxy of the user's settings (never one of the
// environment's), the TLS mode, and whether invalid certificates are
// accepted. The blocking flavour bounds each request to 30 seconds; the
// flavour for asynchronous callers has no bound of its own.
//
// The probe finds the TLS mode that works for a server once and records it
// in the TLS cache that the WebSocket transport shares:
//
//   auto client = server_api::http_client::create_http_client_with_url(api + "/api/login-options");
//   auto answer = client.send("POST", api + "/api/record?...", {}, bytes);
//
// Building never fails: a client that cannot be built as asked falls back
// to the library's defaults (environment proxies included), after a log
// line, so that the first real request reports the actual error.
#pragma once

#include <optional>
#include <string>

#include "common/http_request.h"
#include "vexo_common/tls.h"

namespace server_api::http_client {

using vexo_common::tls::TlsType;

inline constexpr long kBlockingTimeoutSeconds = 30;

class HttpClient;
namespace detail {
HttpClient build(TlsType tls_type, bool accept_invalid_certs, std::optional<long> timeout);
}

class HttpClient {
 public:
  // Blocks until the request is done.
  common::HttpOutcome send(const std::string& method, const std::string& url, common::HeaderList headers = {},
                           std::optional<std::string> body = std::nullopt) const;

  TlsType tls_type() const { return tls_; }
  bool accept_invalid() const { return accept_invalid_; }
  // The proxy of the user's settings this client goes through, if any.
  const std::optional<common::CurlProxy>& proxy() const { return proxy_.proxy; }
  // Built with every library default, after a failure to build it as asked.
  bool library_defaults() const { return proxy_.environment; }
  std::optional<long> timeout_seconds() const { return timeout_; }

 private:
  friend HttpClient detail::build(TlsType, bool, std::optional<long>);
  TlsType tls_ = TlsType::Plain;
  bool accept_invalid_ = false;
  common::ProxyChoice proxy_;
  std::optional<long> timeout_;
};

HttpClient create_http_client(TlsType tls_type, bool accept_invalid_certs);
HttpClient create_http_client_async(TlsType tls_type, bool accept_invalid_certs);

// The key under which the probe of `url` is cached: the URL itself, except
// that a "ws://" or "http://" URL behind an "https://" proxy is keyed by the
// proxy text, the TLS connection being the one to the proxy.
std::string probe_cache_key(const std::string& url);

// A blocking client for `url` in the TLS mode the cache knows, probing for
// one first when it knows none.
HttpClient create_http_client_with_url(const std::string& url);

// One step of the probe: the client for `tls_type` and `accept_invalid` (none
// counts as false); unless both are known from the cache, a HEAD request to
// `url` decides whether to keep it (any answer, whatever its status, and it is
// cached under `cache_key`) or to try the next mode.
HttpClient probe_http_client(const std::string& url, const std::string& cache_key, TlsType tls_type,
                             bool tls_type_cached, std::optional<bool> accept_invalid,
                             std::optional<bool> cached_accept_invalid);

// The text of a mode in log lines: "Plain", "NativeTls", "BuiltinTls".
const char* tls_type_text(TlsType t);

}  // namespace server_api::http_client
