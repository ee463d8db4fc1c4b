// Requests to the API server and other web services: straight over HTTP(S)
// through the configured proxy, with the TLS fallbacks (the built-in mode,
// then accepting invalid certificates when the user allowed it, then the
// library's defaults) whose outcome is remembered per server; and, when that
// fails or the server answers 5xx, carried by the rendezvous server (the
// "TCP proxy" tunnel: one `HttpProxyRequest` on a fresh, key-exchanged
// connection). The tunnel serves the deployment's own API server only; with
// "allow-websocket" = "Y" it is never used; a build with the built-in option
// "use-raw-tcp-for-api" sends the own server's requests through it alone.
//
//   auto body = co_await common::post_request(api + "/api/heartbeat", json, "Authorization: Bearer t");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/protos/messages.h"
#include "common/http_request.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace common {

inline constexpr std::int32_t kTcpProxyRendezvousPort = 21116;
inline constexpr std::uint64_t kTcpProxyConnectTimeoutMs = 18000;
inline constexpr std::uint64_t kTcpProxyTimeoutMs = 36000;

inline constexpr const char* kNoRendezvousServerForTcpProxy = "No rendezvous server configured for TCP proxy";
inline constexpr const char* kTcpProxyClosed = "TCP proxy connection closed without response";
inline constexpr const char* kTcpProxyUnexpected = "Unexpected response from TCP proxy";

// One request through the configured rendezvous server: the URL's path and
// query, the method as given, the headers in order, the body. The answer is
// returned as received (its error field is not looked at here). The whole
// call is bounded by `timeout_ms`.
vexo_common::Task<vexo_common::Result<jqb::HttpProxyResponse>> tcp_proxy_request(
    std::string method, std::string url, std::vector<std::uint8_t> body, HeaderList headers,
    std::uint64_t timeout_ms = kTcpProxyTimeoutMs);

// A JSON POST ("Content-Type: application/json", plus `header_line` when it
// reads "Name: value"); the body text of the answer, whatever its status.
vexo_common::Task<vexo_common::Result<std::string>> post_request(std::string url, std::string body,
                                                                 std::string header_line);
// The same, with the answer's status; `cancelled`, asked while the request
// runs, ends it with kRequestCancelled when it says so.
vexo_common::Task<vexo_common::Result<StatusBody>> post_request_with_status(std::string url, std::string body,
                                                                            std::string header_line,
                                                                            std::function<bool()> cancelled = {});

// Any method: "get", "post", "put" or "delete" in any case on the direct
// route ("The HTTP request method is not supported!" otherwise; the tunnel
// passes any method on unchanged). `header_json`: an object of header names
// to values (a value that is not text sends the header empty). The answer,
// whatever its status: {"body":..,"headers":{..},"status_code":..} with
// sorted keys, compact. The answer's body may hold `max_body` bytes; a longer
// one fails the request (the POST forms keep to kApiAnswerLimit).
vexo_common::Task<vexo_common::Result<std::string>> http_request(std::string url, std::string method,
                                                                 std::optional<std::string> body,
                                                                 std::string header_json,
                                                                 std::size_t max_body = kApiAnswerLimit);

// The headers of a POST: "Content-Type: application/json" first, then
// `header_line` when it splits at ": " into exactly two parts; a line naming
// the content type itself replaces the default.
HeaderList post_proxy_headers(const std::string& header_line);
// The members of a JSON object as headers, in ascending key order.
vexo_common::Result<HeaderList> parse_json_headers(const std::string& text);

}  // namespace common
