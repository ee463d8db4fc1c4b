#include "common/api_request.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/stream_messages.h"
#include "common/http_request.h"
#include "common/secure_tcp.h"
#include "common/server_address.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/websocket.h"

namespace common {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;

namespace {

constexpr const char* kLogTarget = "libnorvalis::common";

// Runs a blocking call (a libcurl transfer) on a thread of its own, so the
// caller's io thread goes on serving its other tasks meanwhile.
template <class R>
Task<R> off_io_thread(std::function<R()> f) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [ex](auto handler, std::function<R()> work) {
        // The guard keeps the caller's io context running while it waits.
        std::thread([guard = asio::make_work_guard(ex), ex, work = std::move(work), h = std::move(handler)]() mutable {
          R r = work();
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        }).detach();
      },
      asio::use_awaitable, std::move(f));
}

// The bytes as text, invalid UTF-8 replaced by U+FFFD (as the JSON writer
// replaces it).
std::string valid_utf8(const std::string& bytes) {
  const std::string quoted = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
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

HeaderList post_proxy_headers(const std::string& header_line) {
  HeaderList out;
  const auto sep = header_line.find(": ");
  if (sep != std::string::npos && header_line.find(": ", sep + 2) == std::string::npos)
    out.emplace_back(header_line.substr(0, sep), header_line.substr(sep + 2));
  out.emplace_back("Content-Type", "application/json");
  return out;
}

// The straight request: status and body, whatever the status.
Task<Result<StatusBody>> post_request_direct(std::string url, std::string body, std::string header_line) {
  nlohmann::json headers = nlohmann::json::object();
  for (auto& [name, value] : post_proxy_headers(header_line)) headers[name] = value;
  std::function<Result<std::string>()> work = [url, body, h = headers.dump()] {
    return http_request_sync(url, "post", body, h);
  };
  auto answer = co_await off_io_thread(std::move(work));
  if (!answer) co_return answer.err();
  const auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (j.is_discarded() || !j.contains("status_code") || !j.contains("body")) co_return Err("Invalid HTTP answer");
  co_return StatusBody{static_cast<std::uint16_t>(j["status_code"].get<long>()), j["body"].get<std::string>()};
}

Task<Result<StatusBody>> post_request_via_tcp_proxy(std::string url, std::string body, std::string header_line) {
  auto r = co_await tcp_proxy_request("POST", url, std::vector<std::uint8_t>(body.begin(), body.end()),
                                      post_proxy_headers(header_line));
  if (!r) co_return r.err();
  if (!r->error().empty()) co_return Err("TCP proxy error: " + r->error());
  co_return StatusBody{static_cast<std::uint16_t>(r->status()), valid_utf8(r->body())};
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
    if (emit) NV_DEBUG(kLogTarget, "{}", cfg::with_repeat_count(std::move(line), n));
  } else {
    NV_DEBUG(kLogTarget, "{}", line);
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

Task<Result<StatusBody>> post_request_with_status(std::string url, std::string body, std::string header_line) {
  const bool websocket = cfg::Config::get_option("allow-websocket") == "Y";
  if (cfg::get_buildin_option("use-raw-tcp-for-api") == "Y" && !websocket && is_custom_api_server_url(url))
    co_return co_await post_request_via_tcp_proxy(url, body, header_line);

  auto direct = co_await post_request_direct(url, body, header_line);
  if (direct && direct->status < 500) co_return direct;
  if (websocket || !is_custom_api_server_url(url)) co_return direct;
  NV_WARN(kLogTarget, "HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback", redact_url(url),
          direct ? std::to_string(direct->status) : direct.err().text);
  auto tunnelled = co_await post_request_via_tcp_proxy(url, body, header_line);
  if (tunnelled) co_return tunnelled;
  NV_WARN(kLogTarget, "TCP proxy fallback also failed: {}", tunnelled.err().text);
  co_return direct;
}

Task<Result<std::string>> post_request(std::string url, std::string body, std::string header_line) {
  auto r = co_await post_request_with_status(std::move(url), std::move(body), std::move(header_line));
  if (!r) co_return r.err();
  co_return std::move(r->body);
}

}  // namespace common
