#include "http_client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace http_client {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The answer as it arrives, within the request's bounds.
struct Receiving {
  Response response;
  std::size_t max_body = 0;
  std::size_t max_headers = 0;
  bool head = false;       // a HEAD request: no body follows the headers
  long status = 0;         // of the response whose headers arrive
  bool too_large = false;  // the bound was passed: the transfer is cut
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
  // Each response (a redirect's and an interim one's as well) starts with
  // its status line; only the last response's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    r->response.headers.clear();
    r->response.reason.reset();
    r->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        r->status = r->status * 10 + (line[i] - '0');
      if (const auto reason = line.find(' ', sp + 1); reason != std::string_view::npos) {
        const std::string_view text = trim(line.substr(reason + 1));
        if (!text.empty()) r->response.reason = std::string(text);
      }
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (same_name(name, "content-length") && !length_fits(*r, value)) return 0;
  if (!name.empty() && r->response.headers.size() < r->max_headers)
    r->response.headers.emplace_back(std::string(name), std::string(value));
  return line.size();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  (*static_cast<const std::function<void(void*)>*>(user))(ssl_ctx);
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

// No connection was made: the name did not resolve, the server or the proxy
// did not take it, or the TLS handshake failed.
bool is_unreachable(CURLcode rc) {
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
      return true;
    default:
      return false;
  }
}

bool is_retryable(CURLcode rc) {
  if (is_unreachable(rc)) return true;
  switch (rc) {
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

Outcome failed(Failure kind, std::string text) {
  Outcome out;
  out.failure = kind;
  out.text = std::move(text);
  return out;
}

}  // namespace

Outcome perform(const Request& a) {
  global_init();
  CurlHeaders headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : a.headers) {
    if (!header_is_sendable(name, value)) return failed(Failure::BadHeader, name);
    // libcurl drops "Name:" but sends "Name;" as the header with no value.
    if (!add_header(headers, value.empty() ? name + ";" : name + ": " + value))
      return failed(Failure::NoMemory, "out of memory");
  }
  if (a.no_expect && !add_header(headers, "Expect:")) return failed(Failure::NoMemory, "out of memory");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failed(Failure::NoClient, "no client");
  CURL* c = curl.get();
  Receiving received;
  received.max_body = a.max_body;
  received.max_headers = a.max_headers;
  received.head = a.method == "HEAD";
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (a.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, a.max_redirects);
  }
  if (a.connect_timeout_s) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, *a.connect_timeout_s);
  if (a.stall_timeout_s) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, *a.stall_timeout_s);
  }
  if (a.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(a.total_timeout->count()));
  // Web requests only: neither the address nor a redirect may reach local
  // files or other protocols.
  const char* protocols = a.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Every encoding libcurl decodes: a gzip answer arrives as its text.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  // TLS for the server and for an HTTPS proxy alike.
  const long verify = a.verify ? 1L : 0L;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  if (a.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, a.ca_file->c_str());
  if (a.tls_setup) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &a.tls_setup);
  }
  if (a.cancelled) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a.cancelled);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  if (a.proxy) {
    const Proxy& p = *a.proxy;
    curl_easy_setopt(c, CURLOPT_PROXY, p.url.c_str());
    if (p.has_auth) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user_name.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
    if (p.tunnel) {
      curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
  } else if (!a.environment_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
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

  if (a.cancelled && a.cancelled()) return failed(Failure::Cancelled, "cancelled");
  const CURLcode rc = curl_easy_perform(c);
  if (received.too_large) return failed(Failure::TooLarge, "too large");
  if (rc == CURLE_ABORTED_BY_CALLBACK && a.cancelled) return failed(Failure::Cancelled, "cancelled");
  if (rc != CURLE_OK) {
    Outcome out = failed(Failure::Transfer, curl_easy_strerror(rc));
    if (error[0] != '\0') out.text += std::string(": ") + error;
    out.retryable = is_retryable(rc);
    out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    out.unreachable = is_unreachable(rc);
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &received.response.status);
  Outcome out;
  out.response = std::move(received.response);
  return out;
}

}  // namespace http_client
