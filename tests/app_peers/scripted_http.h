// A scripted API server for the account models' headless tests: answers by
// "METHOD /path" (the query left out), delivered by the scheduler after the
// current event as the real service's replies arrive on the loop; requests
// without a script stay unanswered (a server that is slow to answer). Every
// request is recorded. The real service and the loopback server are tested
// in the account and end-to-end tests; here the models' request sequences
// and their reading of replies are what is checked.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/scheduler.h"
#include "utils/http_service.h"

namespace app::testing {

class ScriptedHttp final : public http::HttpService {
 public:
  struct Sent {
    std::string uri;
    http::HttpMethod method;
    http::Headers headers;
    std::optional<std::string> body;
    // "POST /api/ab/personal": the method and the path after the server.
    std::string route() const;
    // The query text after "?", empty when none.
    std::string query() const;
    nlohmann::json json() const { return nlohmann::json::parse(body.value_or("null")); }
  };
  using Handler = std::function<Result<http::Response>(const Sent&)>;

  explicit ScriptedHttp(Scheduler& s, std::string server = "http://api.test") : sched_(s), server_(std::move(server)) {}

  std::map<std::string, Handler> routes;
  std::vector<Sent> sent;

  static http::Response reply(int status, std::string body) {
    http::Response r;
    r.statusCode = status;
    r.body = std::move(body);
    return r;
  }
  void on(const std::string& route, int status, const std::string& body) {
    routes[route] = [status, body](const Sent&) -> Result<http::Response> { return reply(status, body); };
  }
  void on(const std::string& route, const nlohmann::json& body) { on(route, 200, body.dump()); }
  std::vector<const Sent*> sentTo(const std::string& route) const {
    std::vector<const Sent*> out;
    for (const auto& s : sent) {
      if (s.route() == route) out.push_back(&s);
    }
    return out;
  }
  std::vector<std::string> routesSent() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.route());
    return out;
  }

  Task<http::Response> sendRequest(std::string uri, http::HttpMethod method, std::optional<http::Headers> headers,
                                   std::optional<std::string> body) override {
    sent.push_back({std::move(uri), method, headers.value_or(http::Headers{}), std::move(body)});
    const Sent s = sent.back();
    Completer<http::Response> c;
    auto it = routes.find(s.route());
    if (it == routes.end()) {
      held_.push_back(c);
    } else {
      auto r = it->second(s);
      sched_.schedule(Millis(0), [c, r] { c.complete(r); });
    }
    return c.task();
  }

 private:
  Scheduler& sched_;
  std::string server_;
  std::vector<Completer<http::Response>> held_;
};

inline std::string ScriptedHttp::Sent::route() const {
  static const char* names[] = {"GET", "POST", "PUT", "DELETE"};
  std::string path = uri.substr(0, uri.find('?'));
  if (auto scheme = path.find("://"); scheme != std::string::npos) {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return std::string(names[static_cast<int>(method)]) + " " + path;
}

inline std::string ScriptedHttp::Sent::query() const {
  const auto q = uri.find('?');
  return q == std::string::npos ? "" : uri.substr(q + 1);
}

}  // namespace app::testing
