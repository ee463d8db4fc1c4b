// A double of the UI's HTTP service for model tests: every request is kept;
// an answer comes from the request's route ("METHOD /path", the query left
// out), else the next scripted answer, else the standing one.
//
// Made with a scheduler, it delivers answers after the current event, as
// the real service's replies arrive on the loop, and a request with nothing
// scripted stays unanswered (a server that is slow to answer). Made without
// one, it answers at once, and a request with nothing scripted fails.
//
//   ScriptedHttpService http(sched);
//   http.on("POST /api/ab/personal", nlohmann::json{{"guid", "gp"}});
//   ... the model sends ...
//   EXPECT_EQ(http.sentTo("POST /api/ab/personal")[0]->headers.at("Authorization"), "Bearer tok");
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/scheduler.h"
#include "models/http_service.h"

namespace testsupport {

class ScriptedHttpService final : public app::http::HttpService {
 public:
  struct Sent {
    std::string uri;
    app::http::HttpMethod method;
    app::http::Headers headers;  // empty when the caller gave none
    std::optional<std::string> body;
    // "POST /api/ab/personal": the method and the path after the server.
    std::string route() const {
      static const char* names[] = {"GET", "POST", "PUT", "DELETE"};
      std::string path = uri.substr(0, uri.find('?'));
      if (auto scheme = path.find("://"); scheme != std::string::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      return std::string(names[static_cast<int>(method)]) + " " + path;
    }
    // The query text after "?", empty when none.
    std::string query() const {
      const auto q = uri.find('?');
      return q == std::string::npos ? "" : uri.substr(q + 1);
    }
    nlohmann::json json() const { return nlohmann::json::parse(body.value_or("null")); }
  };
  using Answer = app::Result<app::http::Response>;
  using Handler = std::function<Answer(const Sent&)>;

  ScriptedHttpService() = default;
  explicit ScriptedHttpService(app::Scheduler& s) : sched_(&s) {}

  std::map<std::string, Handler> routes;
  std::deque<Answer> answers;
  std::optional<Answer> standing;
  std::vector<Sent> sent;

  static app::http::Response reply(int status, std::string body) {
    app::http::Response r;
    r.statusCode = status;
    r.body = std::move(body);
    return r;
  }
  void on(const std::string& route, int status, const std::string& body) {
    routes[route] = [status, body](const Sent&) -> Answer { return reply(status, body); };
  }
  void on(const std::string& route, const nlohmann::json& body) { on(route, 200, body.dump()); }
  std::vector<const Sent*> sentTo(const std::string& route) const {
    std::vector<const Sent*> out;
    for (const auto& s : sent) {
      if (s.route() == route) out.push_back(&s);
    }
    return out;
  }
  // Answers the requests that found no answer and are still waiting.
  void answerHeld(const Answer& answer) {
    for (auto& c : held_) sched_->schedule(app::Millis(0), [c, answer]() mutable { c.complete(answer); });
    held_.clear();
  }
  std::vector<std::string> routesSent() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.route());
    return out;
  }

  app::Task<app::http::Response> sendRequest(std::string uri, app::http::HttpMethod method,
                                             std::optional<app::http::Headers> headers,
                                             std::optional<std::string> body) override {
    sent.push_back({std::move(uri), method, headers.value_or(app::http::Headers{}), std::move(body)});
    const Sent s = sent.back();
    std::optional<Answer> answer;
    if (auto it = routes.find(s.route()); it != routes.end()) {
      answer = it->second(s);
    } else if (!answers.empty()) {
      answer = std::move(answers.front());
      answers.pop_front();
    } else if (standing) {
      answer = *standing;
    }
    if (!sched_) return app::Task<app::http::Response>::ready(answer ? *answer : Answer(app::Err("no answer scripted")));
    app::Completer<app::http::Response> c;
    if (!answer) {
      held_.push_back(c);
    } else {
      sched_->schedule(app::Millis(0), [c, r = *answer] { c.complete(r); });
    }
    return c.task();
  }

 private:
  app::Scheduler* sched_ = nullptr;
  std::vector<app::Completer<app::http::Response>> held_;
};

}  // namespace testsupport
