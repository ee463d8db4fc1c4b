// Requests to the deployment's API server: straight over HTTP(S), and, when
// that fails or the server answers 5xx, carried by the rendezvous server (the
// "TCP proxy" tunnel: one `HttpProxyRequest` on a fresh, key-exchanged
// connection). The tunnel serves the deployment's own API server only; with
// "allow-websocket" = "Y" it is never used; a build with the built-in option
// "use-raw-tcp-for-api" sends the own server's requests through it alone.
//
//   auto body = co_await common::post_request(api + "/api/heartbeat", json, "Authorization: Bearer t");
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/protos/messages.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace common {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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

struct StatusBody {
  std::uint16_t status = 0;
  std::string body;
};

// A JSON POST ("Content-Type: application/json", plus `header_line` when it
// reads "Name: value"); the body text of the answer, whatever its status.
vexo_common::Task<vexo_common::Result<std::string>> post_request(std::string url, std::string body,
                                                                 std::string header_line);
// The same, with the answer's status.
vexo_common::Task<vexo_common::Result<StatusBody>> post_request_with_status(std::string url, std::string body,
                                                                            std::string header_line);

}  // namespace common
