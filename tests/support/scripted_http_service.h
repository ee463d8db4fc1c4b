// A double of the UI's HTTP service for model tests: every request is kept,
// and each answers at once with the next scripted result (then the standing
// one; an error when nothing is scripted).
//
//   ScriptedHttpService http;
//   http.answers.push_back(app::http::Response{200, {}, {}, "\"guid\""});
//   ... the model sends ...
//   EXPECT_EQ(http.sent[0].uri, "http://api/conn/active?...");
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "utils/http_service.h"

namespace testsupport {

class ScriptedHttpService final : public app::http::HttpService {
 public:
  struct Sent {
    std::string uri;
    app::http::HttpMethod method;
    std::optional<app::http::Headers> headers;
    std::optional<std::string> body;
  };
  std::vector<Sent> sent;
  std::deque<app::Result<app::http::Response>> answers;
  std::optional<app::Result<app::http::Response>> standing;

  static app::http::Response reply(int status, std::string body) {
    app::http::Response r;
    r.statusCode = status;
    r.body = std::move(body);
    return r;
  }

  app::Task<app::http::Response> sendRequest(std::string uri, app::http::HttpMethod method,
                                             std::optional<app::http::Headers> headers,
                                             std::optional<std::string> body) override {
    sent.push_back({std::move(uri), method, std::move(headers), std::move(body)});
    if (!answers.empty()) {
      auto r = std::move(answers.front());
      answers.pop_front();
      return app::Task<app::http::Response>::ready(std::move(r));
    }
    return app::Task<app::http::Response>::ready(standing ? *standing : app::Result<app::http::Response>(app::Err("no answer scripted")));
  }
};

}  // namespace testsupport
