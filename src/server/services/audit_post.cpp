#include "server/services/audit_post.h"

#include <algorithm>
#include <chrono>

#include "common/blocking_request.h"
#include "vexo_common/async_util.h"
#include "vexo_common/duration_text.h"
#include "vexo_common/log.h"

namespace server {

namespace {

// The records are the connections': their log lines carry the connection's target.
constexpr const char* kAuditLogTarget = "libnorvalis::server::connection";

std::string first_chars(const std::string& s, std::size_t n = 128) {
  // Whole UTF-8 characters.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string trim_ws(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

vexo_common::Result<std::pair<int, std::string>> audit_http_post(const std::string& url, const std::string& body,
                                                                 const vexo_common::StopToken* stop) {
  std::function<bool()> cancelled;
  if (stop) cancelled = [stop = *stop] { return stop.stop_requested(); };
  auto answer = common::post_request_with_status_sync(url, body, "", std::move(cancelled));
  if (!answer) return answer.err();
  return std::make_pair(static_cast<int>(answer->status), std::move(answer->body));
}

vexo_common::Status post_audit(const nlohmann::json& record, const std::string& url, vexo_common::Clock& clock,
                               const AuditHttpPost& post, const vexo_common::StopToken* stop,
                               vexo_common::log::ChangeNote* unreachable) {
  constexpr int kAttempts = 3;
  const std::string body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto start = clock.now();
  auto elapsed = [&] {
    const auto now = clock.now();
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0);
  };
  // No answer at all: the server is out of reach, a state of the network
  // that lasts (an ID server set without its API server) and that each
  // record would otherwise report as an error again.
  bool no_answer = false;
  const auto level = [&](const char* line, const std::string& message, vexo_common::log::Level otherwise) {
    if (!no_answer) return otherwise;
    if (unreachable && !unreachable->changed(line, message)) return vexo_common::log::Level::Debug;
    return vexo_common::log::Level::Warn;
  };
  for (int attempt = 1;; ++attempt) {
    std::string message;
    bool retryable = true;
    auto r = post(url, body, stop);
    no_answer = !r;
    if (!r && stop && stop->stop_requested()) {
      NV_WARN(kAuditLogTarget, "Audit post dropped (attempt {}/{}, the queue stopped): {}", attempt, kAttempts,
              r.error());
      return r.err();  // its kind (Cancelled) tells the caller the stop ended it
    }
    if (!r) {
      message = r.error();
    } else if (r->first < 200 || r->first > 299) {
      const int status = r->first;
      message = "status " + std::to_string(status) + ": " + first_chars(r->second);
      retryable = status >= 500 || status == 408 || status == 429;
    } else if (trim_ws(r->second).empty()) {
      if (unreachable) {
        unreachable->clear("failed");
        unreachable->clear("dropped");
      }
      return vexo_common::Ok();
    } else {
      const auto j = nlohmann::json::parse(r->second, nullptr, false);
      if (j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) {
        message = "server error: " + first_chars(j["error"].get<std::string>());
      } else {
        message = "unexpected response body: " + first_chars(r->second);
      }
    }
    if (retryable && attempt <= 2 && elapsed() < std::chrono::seconds(120)) {
      const auto failed_level = level("failed", message, vexo_common::log::Level::Warn);
      NV_LOG(failed_level, kAuditLogTarget, "Audit post failed (attempt {}/{}): {}", attempt, kAttempts, message);
      const std::chrono::nanoseconds backoff = attempt == 1 ? std::chrono::seconds(10) : std::chrono::seconds(30);
      if (stop) {
        if (stop->wait_for(clock, backoff)) {
          NV_WARN(kAuditLogTarget, "Audit post dropped (attempt {}/{}, the queue stopped): {}", attempt, kAttempts, message);
          return vexo_common::Err(message);
        }
      } else {
        clock.sleep_for(backoff);
      }
      if (elapsed() >= std::chrono::seconds(120)) {
        const auto dropped_level = level("dropped", message, vexo_common::log::Level::Error);
        NV_LOG(dropped_level, kAuditLogTarget, "Audit post dropped (attempt {}/{}, deadline passed during backoff): {}", attempt, kAttempts, message);
        return vexo_common::Err(message);
      }
      continue;
    }
    const auto dropped_level = level("dropped", message, vexo_common::log::Level::Error);
    NV_LOG(dropped_level, kAuditLogTarget, "Audit post dropped (attempt {}/{}, {} elapsed): {}", attempt, kAttempts,
           vexo_common::duration_text(elapsed()), message);
    return vexo_common::Err(message);
  }
}

AuditPostQueue::AuditPostQueue(std::shared_ptr<vexo_common::Clock> clock, AuditHttpPost post, std::size_t capacity)
    : clock_(std::move(clock)),
      post_(std::move(post)),
      jobs_(capacity, vexo_common::Overflow::Refuse) {}

AuditPostQueue::~AuditPostQueue() {
  // A post in flight and a back-off end, and what still waits is answered
  // with nothing.
  worker_.request_stop();
  jobs_.close();
  worker_.join();
}

vexo_common::Result<std::shared_ptr<vexo_common::Channel<vexo_common::Status>>> AuditPostQueue::submit(
    std::string url, nlohmann::json body) {
  std::call_once(started_, [this] {
    worker_ = vexo_common::Thread("audit-post", [this](const vexo_common::StopToken& stop) { run(stop); });
  });
  auto done = std::make_shared<vexo_common::Channel<vexo_common::Status>>();
  switch (jobs_.send(Job{std::move(url), std::move(body), done})) {
    case vexo_common::SendResult::Sent:
    case vexo_common::SendResult::ReplacedOldest:
      return done;
    case vexo_common::SendResult::Full: {
      NV_WARN_THROTTLED(full_log_, kAuditLogTarget, "Audit post dropped: {} records wait already", jobs_.capacity());
      return vexo_common::Err("the audit queue is full");
    }
    case vexo_common::SendResult::Closed:
      break;
  }
  return vexo_common::Err("the audit queue is closed");
}

void AuditPostQueue::run(const vexo_common::StopToken& stop) {
  // Records go out in the order they came, so those of one connection keep
  // theirs; one waiting out its back-off holds the ones behind it.
  while (auto job = jobs_.receive_blocking()) {
    if (stop.stop_requested()) {
      job->done->close();
      continue;
    }
    job->done->send(post_audit(job->body, job->url, *clock_, post_, &stop, &unreachable_));
  }
}

vexo_common::Task<vexo_common::Status> AuditPostQueue::post(std::string url, nlohmann::json body) {
  auto done = submit(std::move(url), std::move(body));
  if (!done) co_return done.err();
  auto st = co_await (*done)->receive();
  co_return st ? std::move(*st) : vexo_common::Status(vexo_common::Err("the audit post ended without an answer"));
}

}  // namespace server
