#include "utils/http_service.h"

#include <curl/curl.h>
#include <glib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common.h"
#include "common/debug_print.h"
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

struct Received {
  Response response;
  std::size_t maxBody = kMaxBody;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t len = size * n;
  std::string& body = r->response.body;
  if (len > r->maxBody - body.size()) {
    r->tooLarge = true;
    return 0;
  }
  // The room of the limit at once: its pages become resident only as they
  // are written, where growing step by step can leave earlier steps behind
  // in the allocator.
  if (body.capacity() < body.size() + len) body.reserve(r->maxBody);
  body.append(data, len);
  return len;
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t len = size * n;
  const std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim answer or a redirect): only the
    // last answer's headers count.
    r->response.headers.clear();
    r->response.reasonPhrase.reset();
    const auto code = line.find(' ');
    const auto reason = code == std::string::npos ? code : line.find(' ', code + 1);
    if (reason != std::string::npos) {
      std::string text = trimmed(line.substr(reason + 1));
      if (!text.empty()) r->response.reasonPhrase = std::move(text);
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return len;
  if (r->response.headers.size() >= 256) return len;
  const std::string name = line.substr(0, colon);
  std::string value = trimmed(line.substr(colon + 1));
  auto [it, fresh] = r->response.headers.emplace(name, value);
  if (!fresh) it->second += "," + value;
  return len;
}

bool headerIsSendable(const std::string& name, const std::string& value) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!g_ascii_isalnum(c) && kTokenExtra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs on a worker thread; the client is made and closed here whatever the
// outcome.
Result<Response> performDirect(const DirectRequest& req) {
  curlInitOnce();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    if (!headerIsSendable(name, value)) {
      curl_slist_free_all(list);
      return failure("Invalid HTTP header: " + name);
    }
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" pause before larger bodies.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> client(curl_easy_init(), curl_easy_cleanup);
  if (!client) return failure("Failed to create an HTTP client");
  CURL* c = client.get();
  Received got;
  got.maxBody = req.maxBody;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.uri.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  // This route is taken only when the core has no proxy: none from the
  // environment either.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Every encoding libcurl decodes, so a gzip body arrives as text.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // The certificates to trust, where the environment names a file of them.
  if (const char* ca = g_getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const std::string& body = req.body ? *req.body : std::string();
  switch (req.method) {
    case HttpMethod::get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
      break;
    case HttpMethod::post:
    case HttpMethod::put:
    case HttpMethod::del:
      if (req.body || req.method != HttpMethod::del) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      }
      if (req.method == HttpMethod::put) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      if (req.method == HttpMethod::del) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  const CURLcode rc = curl_easy_perform(c);
  if (got.tooLarge) return failure("The HTTP reply is too large");
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text += std::string(": ") + error;
    return failure(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  got.response.statusCode = static_cast<int>(status);
  return std::move(got.response);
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
  std::thread([job, req = std::move(req)] {
    job->result.emplace(performDirect(req));
    g_idle_add_full(G_PRIORITY_DEFAULT, deliverDirect, job, dropDirect);
  }).detach();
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
    co_await delay(s->sched, s->options.pollInterval);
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
