// The one way the UI talks HTTP to the account's API server. Two routes: the
// direct one sends from this process with libcurl; the core one hands the
// request to the core (so it goes through the proxy configured there) and
// polls the core for the reply. Callers see one response either way, and
// failures (a time-out, a refused connection, a failed core request, a reply
// that cannot be read) as errors of the task, never as made-up responses.
//
// The models take an HttpService& at construction; the app's root makes the
// real one (makeHttpService) and tests make it too, or give a double.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app::http {

enum class HttpMethod { get, post, put, del };  // "delete" on the wire

struct Response {
  int statusCode = 0;
  std::optional<std::string> reasonPhrase;
  std::map<std::string, std::string> headers;  // names as the server sent them
  std::string body;                            // the body text
};

// An error status or an "error" field in a reply, as the account calls report it.
struct RequestException {
  int statusCode = 0;
  std::string error;
  // "RequestException, statusCode: N, error: E"
  std::string text() const;
};

using Headers = std::map<std::string, std::string>;

class HttpService {
 public:
  virtual ~HttpService() = default;
  // Fails (an Err whose text is the message: a time-out, "The HTTP request
  // failed", "Failed to parse response.\n<reply>") rather than turning errors
  // into responses. With no headers given the request carries
  // "Content-Type: application/json"; given headers go as they are.
  virtual Task<Response> sendRequest(std::string uri, HttpMethod method, std::optional<Headers> headers,
                                     std::optional<std::string> body) = 0;
};

Task<Response> get(HttpService& s, std::string uri, std::optional<Headers> headers = std::nullopt);
Task<Response> post(HttpService& s, std::string uri, std::optional<Headers> headers, std::optional<std::string> body);
Task<Response> put(HttpService& s, std::string uri, std::optional<std::string> body, std::optional<Headers> headers);
Task<Response> del(HttpService& s, std::string uri, std::optional<std::string> body, std::optional<Headers> headers);

// {"Authorization": "Bearer " + local option "access_token"}
Headers getHttpHeaders(CoreApi& core);
// The body as UTF-8, malformed sequences replaced.
std::string decode_http_response(const Response& r);

// The lower-case method name the core's request takes ("delete" for del).
const char* methodText(HttpMethod m);

// The local option that sends the UI's requests through the core even when
// the core has no proxy (off unless "Y").
inline constexpr const char* kCoreRouteOption = "allow-http-through-core";

// Reads the core's reply text {"body", "headers", "status_code"}; fails with
// "Failed to parse response.\n" and the text, or, for the core's
// {"error", "failed_kind"} of a server it could not reach ("unreachable") or
// that did not answer in time ("timeout"), with that error of that kind.
Result<Response> parseCoreReply(const std::string& text);

struct HttpServiceOptions {
  // How long the direct route waits for a whole answer.
  std::chrono::milliseconds directTimeout{30000};
  // How often the core route asks the core for the reply.
  Millis pollInterval{100};
};

// The real service over the core's calls and the GLib loop's timers, both of
// which must outlive it. Core-route requests to one URL run one after the
// other: the core keeps one reply per URL text, so overlapping ones would
// read each other's reply.
std::unique_ptr<HttpService> makeHttpService(CoreApi& core, Scheduler& sched, HttpServiceOptions options = {});
// The same, keeping both alive for as long as a request of it runs (for
// requests of a session that may finish after its window's page).
std::shared_ptr<HttpService> makeHttpService(std::shared_ptr<CoreApi> core, std::shared_ptr<Scheduler> sched,
                                             HttpServiceOptions options = {});

// Small files (the avatars) fetched straight from this process with libcurl:
// "https://" addresses only, redirects included. A reply that is not 2xx or
// is larger than the limit fails, as does a time-out.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  virtual Task<std::string> fetch(std::string url) = 0;
};

struct FetchLimits {
  std::size_t maxBytes = 4u << 20;
  std::chrono::milliseconds timeout{30000};
};
std::unique_ptr<ImageFetcher> makeDirectFetcher(FetchLimits limits = {});

}  // namespace app::http
