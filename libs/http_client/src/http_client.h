// One blocking HTTP transfer over libcurl. What differs between callers (the
// core's requests to its servers, the UI's direct requests and avatar
// fetches) is said in the request: protocols, redirects, proxy, time limits,
// the bound on the answer and the TLS set-up. Failures come back as a kind
// for the caller to word, never as a made-up response.
//
//   http_client::Request r;
//   r.method = "GET";
//   r.url = "https://example.org/";
//   r.max_body = 1 << 20;
//   auto outcome = http_client::perform(r);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Proxy {
  std::string url;  // "http://", "https://" or "socks5h://" and the address
  std::string user_name, password;
  bool has_auth = false;
  // Every request inside a CONNECT tunnel.
  bool tunnel = false;
};

struct Request {
  std::string method = "GET";  // "GET", "HEAD", "POST", "PUT" or "DELETE"
  std::string url;
  std::optional<std::string> body;  // none: no body (POST and PUT send an empty one)
  HeaderList headers;               // sent in this order; "Name" with "" sends the empty header
  // "https" only, for the address and every redirect; else "http" and "https".
  bool https_only = false;
  bool follow_redirects = true;
  long max_redirects = 10;
  // None: no proxy, not even the environment's unless `environment_proxy`.
  std::optional<Proxy> proxy;
  bool environment_proxy = false;
  // Bounds in time: the whole transfer, the connection, and a transfer that
  // moves less than a byte a second for this long. None: not bounded so.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<long> connect_timeout_s;
  std::optional<long> stall_timeout_s;
  // The longest body (as decoded) the answer may have: an announced longer
  // one fails before its body comes, a longer one as it passes the bound.
  std::size_t max_body = 4u << 20;
  // Response headers kept beyond this many are dropped.
  std::size_t max_headers = std::numeric_limits<std::size_t>::max();
  // No "Expect: 100-continue" pause before larger bodies.
  bool no_expect = false;
  // TLS: whether the server and an HTTPS proxy are verified, the certificate
  // file to trust (none: the library's roots), and the OpenSSL context set-up
  // (none: libcurl's own), called with the SSL_CTX of each connection.
  bool verify = true;
  std::optional<std::string> ca_file;
  std::function<void(void* ssl_ctx)> tls_setup;
  // Asked while the transfer runs (about once a second while nothing moves,
  // more often while it does): true ends it there, as Failure::Cancelled,
  // so that an owner that stops need not wait out a server that never
  // answers. None: the transfer ends only by its bounds.
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  std::optional<std::string> reason;  // of the last status line
  HeaderList headers;                 // of the last response, names as sent, in arrival order
  std::string body;
};

enum class Failure {
  None,
  BadHeader,   // a request header libcurl would not send as given; `text` is its name
  NoMemory,    // the header list could not be made
  NoClient,    // libcurl gave no handle
  TooLarge,    // the answer passed `max_body`
  Transfer,    // libcurl's error; `text` is its message and detail
  Cancelled,   // `cancelled` said so
};

struct Outcome {
  std::optional<Response> response;
  Failure failure = Failure::None;
  std::string text;
  // A transfer failure another TLS mode may get past (connecting, handshake,
  // transfer); a time-out is not one.
  bool retryable = false;
  bool timed_out = false;
  // No connection to the server was made: its name did not resolve, it
  // refused or did not take the connection, or the TLS handshake failed.
  bool unreachable = false;
};

Outcome perform(const Request& request);

}  // namespace http_client
