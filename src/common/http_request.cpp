#include "common/http_request.h"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/api_request.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/proxy.h"

namespace common {

namespace {

constexpr const char* kHttpRequestLogTarget = "libnorvalis::common";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The answer as it arrives, within the attempt's bound on its body.
struct Receiving {
  HttpResponse response;
  std::size_t max_body = kApiAnswerLimit;
  bool head = false;        // a HEAD request: no body follows the headers
  long status = 0;          // of the response whose headers arrive
  bool too_large = false;   // the bound was passed: the transfer is cut
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const std::size_t len = size * count;
  std::string& body = r->response.body;
  if (len > r->max_body - body.size()) {
    r->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  // A body of no announced length gets the room of the bound at once: its
  // pages become resident only as they are written, where growing step by
  // step would leave every earlier step behind in the allocator.
  if (body.capacity() < body.size() + len) body.reserve(r->max_body);
  body.append(data, len);
  return len;
}

// A Content-Length past the bound fails the request before its body comes;
// one within it has the body's room made once. A redirect's or an interim
// answer's body is not kept, nor is there one after a HEAD request.
bool length_fits(Receiving& r, std::string_view value) {
  if (r.head || r.status < 200 || (r.status >= 300 && r.status < 400)) return true;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return true;  // not a length: libcurl judges it
    if (__builtin_mul_overflow(n, std::size_t{10}, &n) || __builtin_add_overflow(n, std::size_t(c - '0'), &n) ||
        n > r.max_body) {
      r.too_large = true;
      return false;
    }
  }
  // Encoded bodies may decode to more, within the bound still.
  r.response.body.reserve(n);
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const std::string_view line(data, size * count);
  // Each response (a redirect's as well) starts with its status line; only
  // the last response's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    r->response.headers.clear();
    r->status = 0;
    if (const auto sp = line.find(' '); sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        r->status = r->status * 10 + (line[i] - '0');
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value(trim(line.substr(colon + 1)));
  if (name == "content-length" && !length_fits(*r, value)) return 0;
  if (!name.empty()) r->response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

struct TlsChoice {
  vexo_common::tls::TlsType mode;
  bool accept_invalid;
};

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* t = static_cast<const TlsChoice*>(user);
  vexo_common::tls::configure_client_context(static_cast<SSL_CTX*>(ssl_ctx), t->mode, t->accept_invalid);
  return CURLE_OK;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool add_header(CurlHeaders& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// A header libcurl would send as given: a token for the name, and no line
// break or NUL in the value (which would smuggle in further headers).
bool header_is_sendable(const std::string& name, const std::string& value) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && kTokenExtra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool is_retryable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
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
  global_init();
  HttpOutcome out;
  CurlHeaders headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : a.headers) {
    if (!header_is_sendable(name, value)) {
      out.error = "invalid HTTP header: " + name;
      return out;
    }
    // libcurl drops "Name:" but sends "Name;" as the header with no value.
    if (!add_header(headers, value.empty() ? name + ";" : name + ": " + value)) {
      out.error = "out of memory";
      return out;
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "Failed to create a client";
    return out;
  }
  CURL* c = curl.get();
  Receiving received;
  received.max_body = a.max_body;
  received.head = a.method == "HEAD";
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A server that accepts and then says nothing must not hold the caller's
  // thread for good; a slow but moving transfer is left to finish.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  // Web requests only: neither the address nor a redirect may reach local
  // files or other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Every encoding libcurl decodes: a gzip answer (the legacy address book
  // asks for one) arrives as its text.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  // TLS in the attempt's mode, for the server and for an HTTPS proxy alike;
  // the library's own set-up always verifies.
  const bool plain = a.tls == vexo_common::tls::TlsType::Plain;
  const long verify = a.accept_invalid && !plain ? 0L : 1L;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  const TlsChoice tls_of_attempt{plain ? vexo_common::tls::TlsType::NativeTls : a.tls, verify == 0L};
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &tls_of_attempt);
  if (a.total_timeout_s) curl_easy_setopt(c, CURLOPT_TIMEOUT, *a.total_timeout_s);

  std::optional<CurlProxy> chosen;
  if (a.proxy) {
    chosen = a.proxy->proxy;
    // No proxy of the environment's either, unless asked for.
    if (!chosen && !a.proxy->environment) curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (auto stored = curl_proxy(); !stored) {
    NV_WARN(kHttpRequestLogTarget, "Failed to configure proxy: {}", stored.err().text);
  } else {
    chosen = *stored;
  }
  if (chosen) {
    const CurlProxy& p = *chosen;
    curl_easy_setopt(c, CURLOPT_PROXY, p.url.c_str());
    if (p.has_auth) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user_name.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
    if (p.tunnel) {
      curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
  }

  const bool post_like = a.method == "POST" || a.method == "PUT";
  if (a.body || post_like) {
    const std::string& body = a.body ? *a.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.body ? a.body->data() : "");
  }
  // The method stays as asked even with a body and after a redirect; a HEAD
  // answer has no body to wait for.
  if (a.method == "HEAD")
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (a.method != "GET" || a.body)
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, a.method.c_str());

  const CURLcode rc = curl_easy_perform(c);
  if (received.too_large) {
    // Not one for another TLS mode: the server would send as much again.
    out.error = answer_too_large(a.max_body);
    out.too_large = true;
    return out;
  }
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    if (error[0] != '\0') out.error += std::string(": ") + error;
    out.retryable = is_retryable(rc);
    out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &received.response.status);
  out.response = std::move(received.response);
  return out;
}

namespace {

template <class T>
vexo_common::Result<T> run_blocking(vexo_common::Task<vexo_common::Result<T>> op) {
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(io, std::move(op));
}

}  // namespace

vexo_common::Result<std::string> http_request_sync(const std::string& url, const std::string& method,
                                                   const std::string& body, const std::string& header,
                                                   std::size_t max_body) {
  // The UI's requests take only an object of text values; anything else is
  // refused before a byte goes out.
  const auto headers = nlohmann::json::parse(header, nullptr, false);
  const bool texts = !headers.is_discarded() && headers.is_object() &&
                     std::all_of(headers.begin(), headers.end(), [](const auto& v) { return v.is_string(); });
  if (!texts) return vexo_common::Err("HTTP header information parsing failed!");
  return run_blocking(
      http_request(url, method, body.empty() ? std::nullopt : std::optional(body), header, max_body));
}

vexo_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                   const std::string& header_line) {
  return run_blocking(post_request(url, body, header_line));
}

vexo_common::Result<StatusBody> post_request_with_status_sync(const std::string& url, const std::string& body,
                                                              const std::string& header_line) {
  return run_blocking(post_request_with_status(url, body, header_line));
}

}  // namespace common
