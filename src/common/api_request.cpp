#include "common/api_request.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/stream_messages.h"
#include "common/http_request.h"
#include "common/secure_tcp.h"
#include "common/server_address.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/tls.h"
#include "vexo_common/websocket.h"

namespace common {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
namespace tls = vexo_common::tls;

namespace {

constexpr const char* kApiRequestLogTarget = "libnorvalis::common";

// Runs a blocking call (a libcurl transfer) on a thread of its own, so the
// caller's io thread goes on serving its other tasks meanwhile.
template <class R>
Task<R> off_io_thread(std::function<R()> f) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [ex](auto handler, std::function<R()> work) {
        // The guard keeps the caller's io context running while it waits.
        vexo_common::run_in_background("api-request", [guard = asio::make_work_guard(ex), ex, work = std::move(work), h = std::move(handler)]() mutable {
          R r = work();
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

// The bytes as text, invalid UTF-8 replaced by U+FFFD (as the JSON writer
// replaces it).
std::string valid_utf8(const std::string& bytes) {
  const std::string quoted = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

// "Name: value" split at ": " into exactly two parts; none otherwise.
std::optional<std::pair<std::string, std::string>> split_header_line(const std::string& line) {
  const auto sep = line.find(": ");
  if (sep == std::string::npos || line.find(": ", sep + 2) != std::string::npos) return std::nullopt;
  return std::make_pair(line.substr(0, sep), line.substr(sep + 2));
}

Task<Result<jqb::HttpProxyResponse>> exchange(std::string addr, jqb::RendezvousMessage request) {
  auto stream = co_await vexo_common::websocket::connect_server(addr, std::nullopt, kTcpProxyConnectTimeoutMs);
  if (!stream) co_return stream.err();
  const std::string key = co_await get_key(true);
  // A wss:// link is protected by TLS end to end; any other carries the
  // request, bearer token included, only after the key exchange.
  if (!vexo_common::websocket::is_wss_stream(*stream)) {
    auto secured = co_await secure_tcp(*stream, key, false);
    if (!secured) co_return secured.err();
    if (!*secured) co_return Err(kKeyExchangeNotCompleted);
  }
  if (auto st = co_await vexo_common::stream::send_rendezvous(*stream, request); !st) co_return st.err();
  auto frame = co_await stream->next();
  if (!frame) co_return Err("TCP proxy read error: " + frame.err().text);
  if (!*frame) co_return Err(kTcpProxyClosed);
  const auto& bytes = **frame;
  auto msg = base::protos::decode_rendezvous_message(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!msg) co_return msg.err();
  if (msg->union_case() != jqb::RendezvousMessage::kHttpProxyResponse) co_return Err(kTcpProxyUnexpected);
  co_return std::move(*msg->mutable_http_proxy_response());
}

bool is_heartbeat_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u && std::string_view(u->encoded_path()).ends_with("/api/heartbeat");
}

// A warning that, for heartbeats (which come every few seconds and fail
// alike), passes through its own throttle.
void warn(cfg::LogThrottle* throttle, std::string line) {
  if (throttle) {
    auto [emit, n] = throttle->tick();
    if (!emit) return;
    line = cfg::with_repeat_count(std::move(line), n);
  }
  NV_WARN(kApiRequestLogTarget, "{}", line);
}

cfg::LogThrottle& throttle_600s(int which) {
  static cfg::LogThrottle throttles[6] = {
      cfg::LogThrottle(std::chrono::seconds(600)), cfg::LogThrottle(std::chrono::seconds(600)),
      cfg::LogThrottle(std::chrono::seconds(600)), cfg::LogThrottle(std::chrono::seconds(600)),
      cfg::LogThrottle(std::chrono::seconds(600)), cfg::LogThrottle(std::chrono::seconds(600))};
  return throttles[which];
}
// The throttles of the heartbeat warnings: the route's two (one pair shared by
// post_request and http_request, one pair of post_request_with_status) and the
// two TLS retry warnings of the POST requests.
enum Throttle { kFallback = 0, kFallbackFailed, kStatusFallback, kStatusFallbackFailed, kRetryInsecure, kRetryNative };

// The direct route: attempts in the TLS modes of the fallback chain, starting
// from what the cache remembers of the server, until one gets an answer.
Task<Result<HttpResponse>> direct(HttpAttempt request, bool throttle_retries) {
  // Shared with the transfer's thread, which may outlive this frame when the
  // io context is stopped; the body is never copied, for a retry or otherwise.
  auto shared = std::make_shared<HttpAttempt>(std::move(request));
  HttpAttempt& attempt = *shared;
  // A plain request through an HTTPS proxy meets TLS only at the proxy: its
  // mode is filed under the proxy.
  std::string key_url = attempt.url;
  if (key_url.starts_with("ws://") || key_url.starts_with("http://")) {
    if (auto socks = cfg::Config::get_socks(); socks && socks->proxy.starts_with("https://")) key_url = socks->proxy;
  }
  std::optional<tls::TlsType> type = tls::get_cached_tls_type(key_url);
  std::optional<bool> accept_invalid = tls::get_cached_tls_accept_invalid_cert(key_url);
  const std::optional<bool> initial = accept_invalid;
  const bool heartbeat = throttle_retries && is_heartbeat_url(attempt.url);
  while (true) {
    attempt.tls = type.value_or(tls::TlsType::Builtin);
    attempt.accept_invalid = accept_invalid.value_or(false);
    const bool last = type && accept_invalid;
    std::function<HttpOutcome()> work = [shared] { return perform_http(*shared); };
    HttpOutcome got = co_await off_io_thread(std::move(work));
    if (got.response) {
      tls::upsert_tls_cache(key_url, type.value_or(tls::TlsType::Builtin), accept_invalid.value_or(false));
      co_return std::move(*got.response);
    }
    if (!got.retryable || last) {
      // The kind lets the windows say in words what went wrong.
      const auto kind = got.cancelled     ? vexo_common::ErrorKind::Cancelled
                        : got.timed_out   ? vexo_common::ErrorKind::Timeout
                        : got.unreachable ? vexo_common::ErrorKind::ConnectionRefused
                                          : vexo_common::ErrorKind::Other;
      co_return Err(kind, got.error);
    }
    if (!accept_invalid) {
      warn(heartbeat ? &throttle_600s(kRetryInsecure) : nullptr,
           "HTTP request failed: " + got.error + ", try again, danger accept invalid cert");
      accept_invalid = true;
    } else {
      warn(heartbeat ? &throttle_600s(kRetryNative) : nullptr,
           "HTTP request failed: " + got.error + ", try again with native-tls");
      type = tls::TlsType::NativeTls;
      accept_invalid = initial;
    }
  }
}

// The route rule shared by every entry point: the tunnel alone for raw-TCP
// builds, else direct with the tunnel as the fallback after a failure or a
// 5xx answer; both only for the deployment's own API server.
template <class T>
Task<Result<T>> route(const std::string& url, const std::string& method, std::function<Task<Result<T>>()> direct_route,
                      std::function<std::optional<std::uint16_t>(const T&)> status_of,
                      std::function<Task<Result<T>>()> tunnel_route, Throttle fallback, Throttle fallback_failed) {
  const bool websocket = cfg::Config::get_option("allow-websocket") == "Y";
  const bool own_server = is_custom_api_server_url(url);
  if (cfg::get_buildin_option("use-raw-tcp-for-api") == "Y" && !websocket && own_server) co_return co_await tunnel_route();

  auto direct_result = co_await direct_route();
  if (direct_result && status_of(*direct_result).value_or(0) < 500) co_return direct_result;
  // A request its caller cancelled is not tried again another way.
  if (websocket || !own_server || (!direct_result && direct_result.err().is(vexo_common::ErrorKind::Cancelled)))
    co_return direct_result;
  const bool heartbeat = is_heartbeat_url(url);
  warn(heartbeat ? &throttle_600s(fallback) : nullptr,
       "HTTP " + method + " to " + redact_url(url) + " failed or 5xx (result: " +
           (direct_result ? std::to_string(status_of(*direct_result).value_or(0)) : direct_result.err().text) +
           "), trying TCP proxy fallback");
  auto tunnelled = co_await tunnel_route();
  if (tunnelled) co_return tunnelled;
  warn(heartbeat ? &throttle_600s(fallback_failed) : nullptr, "TCP proxy fallback also failed: " + tunnelled.err().text);
  co_return direct_result;
}

HttpAttempt post_attempt(std::string url, std::string body, const std::string& header_line) {
  HttpAttempt a;
  a.method = "POST";
  a.url = std::move(url);
  a.body = std::move(body);
  if (auto parts = split_header_line(header_line)) a.headers.push_back(std::move(*parts));
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

Task<Result<StatusBody>> post_request_direct(std::string url, std::string body, std::string header_line,
                                             std::function<bool()> cancelled) {
  HttpAttempt attempt = post_attempt(std::move(url), std::move(body), header_line);
  attempt.cancelled = std::move(cancelled);
  auto r = co_await direct(std::move(attempt), true);
  if (!r) co_return r.err();
  co_return StatusBody{static_cast<std::uint16_t>(r->status), std::move(r->body)};
}

Task<Result<StatusBody>> post_request_via_tcp_proxy(std::string url, std::string body, std::string header_line) {
  auto r = co_await tcp_proxy_request("POST", url, std::vector<std::uint8_t>(body.begin(), body.end()),
                                      post_proxy_headers(header_line));
  if (!r) co_return r.err();
  if (!r->error().empty()) co_return Err("TCP proxy error: " + r->error());
  if (r->body().size() > kApiAnswerLimit) co_return Err(answer_too_large(kApiAnswerLimit));
  co_return StatusBody{static_cast<std::uint16_t>(r->status()), valid_utf8(r->body())};
}

Task<Result<StatusBody>> post_route(std::string url, std::string body, std::string header_line, Throttle fallback,
                                    Throttle fallback_failed, std::function<bool()> cancelled = {}) {
  co_return co_await route<StatusBody>(
      url, "POST", [&]() { return post_request_direct(url, body, header_line, cancelled); },
      [](const StatusBody& r) { return std::optional<std::uint16_t>(r.status); },
      [&]() { return post_request_via_tcp_proxy(url, body, header_line); }, fallback, fallback_failed);
}

// The JSON answer of http_request: keys sorted, written compactly.
Result<std::string> answer_json(long status, const HeaderList& headers, std::string body) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json h = nlohmann::json::object();
  for (const auto& [name, value] : headers) h[name] = value;  // a later value replaces an earlier one
  out["status_code"] = status;
  out["headers"] = std::move(h);
  out["body"] = std::move(body);
  try {
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(std::string("Failed to serialize response: ") + e.what());
  }
}

// A response header's value as text: visible ASCII and tabs only, else empty.
std::string header_text(const std::string& value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7f);
  });
  return visible ? value : std::string();
}

struct JsonAnswer {
  std::string text;
  std::uint16_t status = 0;
};

Task<Result<JsonAnswer>> http_request_direct(std::string url, std::string method, std::optional<std::string> body,
                                             std::string header_json, std::size_t max_body) {
  std::string lower = method;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "get" && lower != "post" && lower != "put" && lower != "delete")
    co_return Err("The HTTP request method is not supported!");
  auto headers = parse_json_headers(header_json);
  if (!headers) co_return headers.err();
  HttpAttempt a;
  std::transform(lower.begin(), lower.end(), std::back_inserter(a.method), [](unsigned char c) { return std::toupper(c); });
  a.url = std::move(url);
  a.body = std::move(body);
  a.headers = std::move(*headers);
  a.max_body = max_body;
  auto r = co_await direct(std::move(a), false);
  if (!r) co_return r.err();
  HeaderList shown;
  for (auto& [name, value] : r->headers) shown.emplace_back(name, header_text(value));
  auto text = answer_json(r->status, shown, std::move(r->body));
  if (!text) co_return text.err();
  co_return JsonAnswer{std::move(*text), static_cast<std::uint16_t>(std::clamp<long>(r->status, 0, 65535))};
}

Task<Result<JsonAnswer>> http_request_via_tcp_proxy(std::string url, std::string method,
                                                    std::optional<std::string> body, std::string header_json,
                                                    std::size_t max_body) {
  auto headers = parse_json_headers(header_json);
  if (!headers) co_return headers.err();
  const std::string b = body.value_or("");
  auto r = co_await tcp_proxy_request(method, url, std::vector<std::uint8_t>(b.begin(), b.end()), std::move(*headers));
  if (!r) co_return r.err();
  if (!r->error().empty()) co_return Err("TCP proxy error: " + r->error());
  if (r->body().size() > max_body) co_return Err(answer_too_large(max_body));
  HeaderList got;
  for (const auto& h : r->headers()) got.emplace_back(h.name(), h.value());
  auto text = answer_json(r->status(), got, valid_utf8(r->body()));
  if (!text) co_return text.err();
  co_return JsonAnswer{std::move(*text), static_cast<std::uint16_t>(r->status())};
}

}  // namespace

Task<Result<jqb::HttpProxyResponse>> tcp_proxy_request(std::string method, std::string url,
                                                       std::vector<std::uint8_t> body, HeaderList headers,
                                                       std::uint64_t timeout_ms) {
  const std::string server = cfg::Config::get_rendezvous_server();
  if (server.empty()) co_return Err(kNoRendezvousServerForTcpProxy);
  const std::string addr = check_port(server, kTcpProxyRendezvousPort);
  auto u = boost::urls::parse_uri(url);
  if (!u) co_return Err(u.error().message());
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  const std::string log_path = path;
  if (u->has_query()) path += "?" + std::string(u->encoded_query());

  // Heartbeats come every few seconds: their line is written once in a while.
  static cfg::LogThrottle heartbeat_log(std::chrono::seconds(600));
  std::string line = "Sending " + method + " " + log_path + " via TCP proxy to " + addr;
  if (log_path.ends_with("/api/heartbeat")) {
    auto [emit, n] = heartbeat_log.tick();
    if (emit) NV_DEBUG(kApiRequestLogTarget, "{}", cfg::with_repeat_count(std::move(line), n));
  } else {
    NV_DEBUG(kApiRequestLogTarget, "{}", line);
  }

  jqb::RendezvousMessage msg;
  auto* req = msg.mutable_http_proxy_request();
  req->set_method(method);
  req->set_path(path);
  for (auto& [name, value] : headers) {
    auto* h = req->add_headers();
    h->set_name(std::move(name));
    h->set_value(std::move(value));
  }
  req->set_body(std::string(body.begin(), body.end()));
  co_return co_await au::run_with_timeout(timeout_ms, exchange(addr, std::move(msg)));
}

HeaderList post_proxy_headers(const std::string& header_line) {
  HeaderList out;
  if (auto parts = split_header_line(header_line)) {
    const bool is_type = boost::algorithm::iequals(parts->first, "content-type");
    out.push_back(std::move(*parts));
    if (is_type) return out;
  }
  out.insert(out.begin(), {"Content-Type", "application/json"});
  return out;
}

Result<HeaderList> parse_json_headers(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  if (!j.is_object()) return Err("HTTP header information parsing failed!");
  HeaderList out;
  for (const auto& [name, value] : j.items()) out.emplace_back(name, value.is_string() ? value.get<std::string>() : "");
  return out;
}

Task<Result<StatusBody>> post_request_with_status(std::string url, std::string body, std::string header_line,
                                                  std::function<bool()> cancelled) {
  co_return co_await post_route(std::move(url), std::move(body), std::move(header_line), kStatusFallback,
                                kStatusFallbackFailed, std::move(cancelled));
}

Task<Result<std::string>> post_request(std::string url, std::string body, std::string header_line) {
  auto r = co_await post_route(std::move(url), std::move(body), std::move(header_line), kFallback, kFallbackFailed);
  if (!r) co_return r.err();
  co_return std::move(r->body);
}

Task<Result<std::string>> http_request(std::string url, std::string method, std::optional<std::string> body,
                                       std::string header_json, std::size_t max_body) {
  auto r = co_await route<JsonAnswer>(
      url, method, [&]() { return http_request_direct(url, method, body, header_json, max_body); },
      [](const JsonAnswer& a) { return std::optional<std::uint16_t>(a.status); },
      [&]() { return http_request_via_tcp_proxy(url, method, body, header_json, max_body); }, kFallback,
      kFallbackFailed);
  if (!r) co_return r.err();
  co_return std::move(r->text);
}

}  // namespace common
