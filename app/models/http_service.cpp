#include "models/http_service.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "http_client/http_client.h"
#include "vexo_common/config/account_caches.h"

namespace app::http {

namespace {

using Json = nlohmann::json;

// A reply larger than this is refused rather than held in memory: the
// largest answer the account pages get is an address book.
constexpr std::size_t kMaxBody = vexo_common::config::kAccountTextLimit;

Err failure(std::string text) { return Err(std::move(text)); }

// ---- the direct route ----------------------------------------------------------

struct DirectRequest {
  std::string uri;
  HttpMethod method = HttpMethod::get;
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  std::size_t maxBody = kMaxBody;
  // Only "https://" addresses, redirects included.
  bool httpsOnly = false;
};

const char* methodName(HttpMethod m) {
  switch (m) {
    case HttpMethod::get: return "GET";
    case HttpMethod::post: return "POST";
    case HttpMethod::put: return "PUT";
    case HttpMethod::del: return "DELETE";
  }
  return "GET";
}

// Runs on a worker thread, through the one libcurl client: no proxy (this
// route is taken only when the core has none, so none from the environment
// either), redirects for GET only, the system's TLS with the certificates the
// environment names, and at most 256 reply headers kept.
Result<Response> performDirect(const DirectRequest& req) {
  http_client::Request r;
  r.method = methodName(req.method);
  r.url = req.uri;
  // A GET sends no body; POST and PUT an empty one when none is given.
  if (req.method != HttpMethod::get) r.body = req.body;
  r.headers.assign(req.headers.begin(), req.headers.end());
  r.https_only = req.httpsOnly;
  r.follow_redirects = req.method == HttpMethod::get;
  r.max_redirects = 5;
  r.total_timeout = req.timeout;
  r.max_body = req.maxBody;
  r.max_headers = 256;
  r.no_expect = true;
  if (const char* ca = g_getenv("SSL_CERT_FILE"); ca && *ca) r.ca_file = ca;
  http_client::Outcome got = http_client::perform(r);
  switch (got.failure) {
    case http_client::Failure::None:
      break;
    case http_client::Failure::BadHeader:
      return failure("Invalid HTTP header: " + got.text);
    case http_client::Failure::NoMemory:
    case http_client::Failure::NoClient:
      return failure("Failed to create an HTTP client");
    case http_client::Failure::TooLarge:
      return failure("The HTTP reply is too large");
    case http_client::Failure::Cancelled:  // these requests are never cancelled
      return failure("The HTTP request was cancelled");
    case http_client::Failure::Transfer:
      // The kind lets the views say in words what went wrong.
      if (got.timed_out) return Err(vexo_common::ErrorKind::Timeout, std::move(got.text));
      if (got.unreachable) return Err(vexo_common::ErrorKind::ConnectionRefused, std::move(got.text));
      return failure(std::move(got.text));
  }
  Response out;
  out.statusCode = static_cast<int>(got.response->status);
  out.reasonPhrase = std::move(got.response->reason);
  out.body = std::move(got.response->body);
  // Repeated headers are one, their values joined with ",".
  for (auto& [name, value] : got.response->headers) {
    auto [it, fresh] = out.headers.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  return out;
}

// The answer of a worker, handed to the GLib loop where the caller waits.
struct DirectJob {
  Completer<Response> done;
  std::optional<Result<Response>> result;
};

gboolean deliverDirect(gpointer data) {
  auto* job = static_cast<DirectJob*>(data);
  if (job->result) job->done.complete(std::move(*job->result));
  return G_SOURCE_REMOVE;
}

void dropDirect(gpointer data) { delete static_cast<DirectJob*>(data); }

Task<Response> sendDirect(DirectRequest req) {
  auto* job = new DirectJob();
  Task<Response> answer = job->done.task();
  // On GLib's own shared workers (the UI reaches the core's threading kit
  // only through the core's exports); the transfer is bounded by the
  // request's time-out.
  static GThreadPool* const workers = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
        (*work)();
      },
      nullptr, 4, FALSE, nullptr);
  g_thread_pool_push(workers, new std::function<void()>([job, req = std::move(req)] {
                       job->result.emplace(performDirect(req));
                       g_idle_add_full(G_PRIORITY_DEFAULT, deliverDirect, job, dropDirect);
                     }),
                     nullptr);
  return answer;
}

// ---- the core route ------------------------------------------------------------

// What the service's requests share with the coroutines that outlive a call.
struct HttpServiceShared {
  CoreApi& core;
  Scheduler& sched;
  HttpServiceOptions options;
  bool closed = false;
  // Owners of `core` and `sched`, where the service keeps them.
  std::shared_ptr<void> coreOwner, schedOwner;
  // URLs with a core request running, and who waits for their turn.
  std::map<std::string, std::deque<Completer<void>>> busy;

  HttpServiceShared(CoreApi& c, Scheduler& s, HttpServiceOptions o) : core(c), sched(s), options(o) {}
};

// The turn of one core request on its URL; its end lets the next one start
// (after the current event, so nothing resumes inside this destructor).
class UrlTurn {
 public:
  UrlTurn(std::shared_ptr<HttpServiceShared> s, std::string url) : s_(std::move(s)), url_(std::move(url)) {}
  UrlTurn(const UrlTurn&) = delete;
  UrlTurn& operator=(const UrlTurn&) = delete;
  ~UrlTurn() {
    auto it = s_->busy.find(url_);
    if (it == s_->busy.end()) return;
    if (it->second.empty()) {
      s_->busy.erase(it);
      return;
    }
    Completer<void> next = std::move(it->second.front());
    it->second.pop_front();
    if (s_->closed) return;  // dropping it drops the waiting request
    s_->sched.schedule(Millis(0), [next] { next.complete(Status()); });
  }

 private:
  std::shared_ptr<HttpServiceShared> s_;
  std::string url_;
};

Task<void> waitForTurn(HttpServiceShared& s, const std::string& url) {
  auto [it, fresh] = s.busy.try_emplace(url);
  if (fresh) return Task<void>::ready(Status());
  Completer<void> turn;
  it->second.push_back(turn);
  return turn.task();
}

constexpr const char* kClosed = "The HTTP service was closed";

Task<Response> sendThroughCore(std::shared_ptr<HttpServiceShared> s, std::string uri, HttpMethod method, Headers headers,
                               std::optional<std::string> body) {
  (void)co_await waitForTurn(*s, uri);
  UrlTurn turn(s, uri);
  if (s->closed) co_return failure(kClosed);
  Json header = Json::object();
  for (const auto& [k, v] : headers) header[k] = v;
  if (method == HttpMethod::get) body.reset();
  const auto sent = co_await s->core.mainHttpRequest(uri, methodText(method), body, header.dump());
  if (s->closed) co_return failure(kClosed);
  if (!sent) co_return failure(sent.error());
  for (;;) {
    const auto status = co_await s->core.mainGetHttpStatus(uri);
    if (s->closed) co_return failure(kClosed);
    if (!status) co_return failure(status.error());
    if (!*status) co_return failure("The HTTP request failed");
    if (**status != " ") co_return parseCoreReply(**status);
    (void)co_await delay(s->sched, s->options.pollInterval);
    if (s->closed) co_return failure(kClosed);
  }
}

Task<bool> coreHasProxy(CoreApi& core) {
  const auto r = co_await core.mainGetProxyStatus();
  if (!r) {
    debugPrint("Failed to read the proxy status: " + r.error());
    co_return false;
  }
  co_return *r;
}

class RealHttpService final : public HttpService {
 public:
  RealHttpService(CoreApi& core, Scheduler& sched, HttpServiceOptions options)
      : s_(std::make_shared<HttpServiceShared>(core, sched, options)) {}
  ~RealHttpService() override { s_->closed = true; }

  void keep(std::shared_ptr<void> core, std::shared_ptr<void> sched) {
    s_->coreOwner = std::move(core);
    s_->schedOwner = std::move(sched);
  }

  Task<Response> sendRequest(std::string uri, HttpMethod method, std::optional<Headers> headers,
                             std::optional<std::string> body) override {
    return send(s_, std::move(uri), method, headers ? std::move(*headers) : Headers{{"Content-Type", "application/json"}},
                std::move(body));
  }

 private:
  static Task<Response> send(std::shared_ptr<HttpServiceShared> s, std::string uri, HttpMethod method, Headers headers,
                             std::optional<std::string> body) {
    const auto routed = s->core.mainGetLocalOption(kCoreRouteOption);
    bool viaCore = routed && option2bool(kCoreRouteOption, *routed);
    if (!viaCore) {
      viaCore = (co_await coreHasProxy(s->core)).value_or(false);
      if (s->closed) co_return failure(kClosed);
    }
    if (viaCore) {
      auto answer = sendThroughCore(s, std::move(uri), method, std::move(headers), std::move(body));
      co_return co_await answer;
    }
    // Named, not a temporary inside the co_await: GCC destroys such aggregate
    // temporaries twice.
    DirectRequest req{std::move(uri), method, std::move(headers), std::move(body), s->options.directTimeout};
    auto answer = sendDirect(std::move(req));
    co_return co_await answer;
  }

  std::shared_ptr<HttpServiceShared> s_;
};

class DirectFetcher final : public ImageFetcher {
 public:
  explicit DirectFetcher(FetchLimits limits) : limits_(limits) {}
  Task<std::string> fetch(std::string url) override { return get(std::move(url), limits_); }

 private:
  static Task<std::string> get(std::string url, FetchLimits limits) {
    if (url.rfind("https://", 0) != 0) co_return failure("Only https:// addresses are fetched");
    DirectRequest req{std::move(url), HttpMethod::get, Headers{}, std::nullopt, limits.timeout};
    req.maxBody = limits.maxBytes;
    req.httpsOnly = true;
    auto answer = sendDirect(std::move(req));
    auto r = co_await answer;
    if (!r) co_return failure(r.error());
    if (r->statusCode < 200 || r->statusCode > 299) co_return failure("HTTP " + std::to_string(r->statusCode));
    co_return std::move(r->body);
  }
  FetchLimits limits_;
};

}  // namespace

std::unique_ptr<ImageFetcher> makeDirectFetcher(FetchLimits limits) { return std::make_unique<DirectFetcher>(limits); }

std::string RequestException::text() const {
  return "RequestException, statusCode: " + std::to_string(statusCode) + ", error: " + error;
}

const char* methodText(HttpMethod m) {
  switch (m) {
    case HttpMethod::get: return "get";
    case HttpMethod::post: return "post";
    case HttpMethod::put: return "put";
    case HttpMethod::del: return "delete";
  }
  return "get";
}

Result<Response> parseCoreReply(const std::string& text) {
  std::string why;
  const Json j = Json::parse(text, nullptr, false);
  Response r;
  if (!j.is_object()) {
    why = "not a JSON object";
  } else if (j.contains("failed_kind") && j["failed_kind"].is_string() && j.contains("error") && j["error"].is_string()) {
    // The core could not reach the server, or it did not answer in time:
    // the same kinds as the direct route gives.
    const std::string kind = j["failed_kind"].get<std::string>();
    std::string error = j["error"].get<std::string>();
    if (kind == "timeout") return Err(vexo_common::ErrorKind::Timeout, std::move(error));
    if (kind == "unreachable") return Err(vexo_common::ErrorKind::ConnectionRefused, std::move(error));
    return failure(std::move(error));
  } else if (!j.contains("body") || !j["body"].is_string()) {
    why = "\"body\" is not a text";
  } else if (!j.contains("headers") || !j["headers"].is_object()) {
    why = "\"headers\" is not an object";
  } else if (!j.contains("status_code") || !j["status_code"].is_number_integer()) {
    why = "\"status_code\" is not an integer";
  } else {
    for (const auto& [k, v] : j["headers"].items()) {
      if (!v.is_string()) {
        why = "header \"" + k + "\" is not a text";
        break;
      }
      r.headers[k] = v.get<std::string>();
    }
    const auto code = j["status_code"].get<long long>();
    if (why.empty() && (code < 0 || code > 999)) why = "\"status_code\" is out of range";
    if (why.empty()) {
      r.statusCode = static_cast<int>(code);
      r.body = j["body"].get<std::string>();
      return r;
    }
  }
  debugPrint("Failed to parse response\n" + text + "\nError:\n" + why);
  return failure("Failed to parse response.\n" + text);
}

Task<Response> get(HttpService& s, std::string uri, std::optional<Headers> headers) {
  return s.sendRequest(std::move(uri), HttpMethod::get, std::move(headers), std::nullopt);
}
Task<Response> post(HttpService& s, std::string uri, std::optional<Headers> headers, std::optional<std::string> body) {
  return s.sendRequest(std::move(uri), HttpMethod::post, std::move(headers), std::move(body));
}
Task<Response> put(HttpService& s, std::string uri, std::optional<std::string> body, std::optional<Headers> headers) {
  return s.sendRequest(std::move(uri), HttpMethod::put, std::move(headers), std::move(body));
}
Task<Response> del(HttpService& s, std::string uri, std::optional<std::string> body, std::optional<Headers> headers) {
  return s.sendRequest(std::move(uri), HttpMethod::del, std::move(headers), std::move(body));
}

Headers getHttpHeaders(CoreApi& core) {
  const auto token = core.mainGetLocalOption("access_token");
  if (!token) debugPrint("Failed to read access_token: " + token.error());
  return {{"Authorization", "Bearer " + (token ? *token : std::string())}};
}

std::string decode_http_response(const Response& r) {
  std::string out;
  out.reserve(r.body.size());
  const char* p = r.body.data();
  std::size_t left = r.body.size();
  while (left > 0) {
    const gchar* end = nullptr;
    if (g_utf8_validate_len(p, left, &end)) {
      out.append(p, left);
      break;
    }
    out.append(p, static_cast<std::size_t>(end - p));
    // GLib stops at a NUL too, which is valid text.
    out += *end == '\0' ? std::string(1, '\0') : std::string("\xEF\xBF\xBD");
    const auto used = static_cast<std::size_t>(end - p) + 1;
    p += used;
    left -= used;
  }
  return out;
}

std::unique_ptr<HttpService> makeHttpService(CoreApi& core, Scheduler& sched, HttpServiceOptions options) {
  return std::make_unique<RealHttpService>(core, sched, options);
}

std::shared_ptr<HttpService> makeHttpService(std::shared_ptr<CoreApi> core, std::shared_ptr<Scheduler> sched,
                                             HttpServiceOptions options) {
  auto service = std::make_shared<RealHttpService>(*core, *sched, options);
  service->keep(std::move(core), std::move(sched));
  return service;
}

}  // namespace app::http
