// HTTP requests on libcurl. One attempt is one transfer in a given TLS mode,
// through the configured proxy (HTTP or HTTPS in a CONNECT tunnel, or SOCKS5,
// with its credentials); api_request.h chains attempts into the TLS
// fallbacks and adds the tunnel through the rendezvous server, and
// blocking_request.h waits for those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/result.h"
#include "vexo_common/tls.h"

namespace common {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The most the body of an answer to the core's own requests (heartbeat,
// sysinfo, login, audit and record posts, and the like) may hold: those
// answers are small JSON documents. A longer answer fails its request as soon
// as it passes the bound, announced or not, so a server cannot make this
// process hold what it sends.
inline constexpr std::size_t kApiAnswerLimit = 4u << 20;

// What libcurl is told of the stored proxy settings: the proxy URL, the
// credentials (decoded) and whether requests go in a CONNECT tunnel.
struct CurlProxy {
  std::string url;
  std::string user_name, password;
  bool has_auth = false;
  bool tunnel = false;
};

// The proxy of one transfer when the caller chose it: the given one, none, or
// (`environment`) whatever the environment's variables name.
struct ProxyChoice {
  std::optional<CurlProxy> proxy;
  bool environment = false;
};

struct HttpAttempt {
  std::string method;  // "GET", "HEAD", "POST", "PUT" or "DELETE"
  std::string url;
  std::optional<std::string> body;  // none: no body is sent
  HeaderList headers;               // in this order
  // Plain leaves the library's TLS set-up as it is: the system's roots,
  // always verified.
  vexo_common::tls::TlsType tls = vexo_common::tls::TlsType::Builtin;
  bool accept_invalid = false;
  // None: the stored proxy settings, and no proxy at all without them (the
  // environment's only when the stored ones cannot be read).
  std::optional<ProxyChoice> proxy;
  // A bound on the whole transfer; none: only a stalled one is cut.
  std::optional<long> total_timeout_s;
  // The longest body (as decoded) the answer may have; past it the transfer
  // is cut and fails with the text of answer_too_large.
  std::size_t max_body = kApiAnswerLimit;
  // True ends the transfer where it is (asked about once a second while
  // nothing moves); none: it ends only by its bounds.
  std::function<bool()> cancelled;
};

// The error text of an answer longer than its request's bound.
std::string answer_too_large(std::size_t max_body);
// The error text of a request its `cancelled` ended.
inline constexpr const char* kRequestCancelled = "The HTTP request was cancelled";

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the last response (after redirects), names lower-case, in arrival order
  std::string body;
};

struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::string error;
  // The request could not be carried out (connecting, TLS handshake,
  // transfer): another TLS mode may do better. A time-out is not one: the
  // next attempt would wait as long again.
  bool retryable = false;
  // It ran out of time.
  bool timed_out = false;
  // No connection was made (the name, the connection or the TLS handshake).
  bool unreachable = false;
  // The answer was longer than the attempt's bound.
  bool too_large = false;
  // The attempt's `cancelled` ended it.
  bool cancelled = false;
};

// One blocking transfer.
HttpOutcome perform_http(const HttpAttempt& attempt);

// The stored proxy settings as libcurl takes them; none when no proxy is set;
// the settings' error when they cannot be read.
vexo_common::Result<std::optional<CurlProxy>> curl_proxy();

struct StatusBody {
  std::uint16_t status = 0;
  std::string body;
};

}  // namespace common
