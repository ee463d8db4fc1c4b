#include "server/connection/connection_files.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/fs/listing.h"
#include "base/protos/messages.h"
#include "common/http_request.h"
#include "server/connection/connection.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/duration_text.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace fsr = ipc::fs_request;
using vexo_common::Task;

// ---- audit ------------------------------------------------------------------

nlohmann::json file_audit_record(std::int32_t conn_id, const std::string& peer_id, const std::string& peer_name,
                                 const std::string& ip, std::uint8_t type, const std::string& path,
                                 std::vector<std::pair<std::string, std::int64_t>> files, nlohmann::json info) {
  namespace ps = vexo_common::password_security;
  const std::size_t num = files.size();
  const bool is_file = files.size() == 1 && files[0].first.empty();
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (files.size() > 10) files.resize(10);
  if (!info.is_object()) info = nlohmann::json::object();
  info["ip"] = ip;
  info["name"] = peer_name;
  info["num"] = num;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, size] : files) list.push_back(nlohmann::json::array({name, size}));
  info["files"] = list;
  nlohmann::json record = nlohmann::json::object();
  record["id"] = vexo_common::config::Config::get_id();
  record["uuid"] = ps::base64_encode(ps::get_machine_uid());
  record["peer_id"] = peer_id;
  record["conn_id"] = conn_id;
  record["type"] = type;
  record["path"] = path;
  record["is_file"] = is_file;
  record["info"] = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  record["nonce"] = uuid_v4();
  return record;
}

// ---- audit delivery -----------------------------------------------------------------------------

namespace {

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

vexo_common::Result<std::pair<int, std::string>> audit_http_post(const std::string& url, const std::string& body) {
  auto answer = common::post_request_with_status_sync(url, body, "");
  if (!answer) return answer.err();
  return std::make_pair(static_cast<int>(answer->status), std::move(answer->body));
}

vexo_common::Status post_audit(const nlohmann::json& record, const std::string& url, vexo_common::Clock& clock,
                               const AuditHttpPost& post) {
  constexpr int kAttempts = 3;
  const std::string body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto start = clock.now();
  auto elapsed = [&] {
    const auto now = clock.now();
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0);
  };
  for (int attempt = 1;; ++attempt) {
    std::string message;
    bool retryable = true;
    auto r = post(url, body);
    if (!r) {
      message = r.error();
    } else if (r->first < 200 || r->first > 299) {
      const int status = r->first;
      message = "status " + std::to_string(status) + ": " + first_chars(r->second);
      retryable = status >= 500 || status == 408 || status == 429;
    } else if (trim_ws(r->second).empty()) {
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
      NV_WARN(LOG_TARGET, "Audit post failed (attempt {}/{}): {}", attempt, kAttempts, message);
      clock.sleep_for(attempt == 1 ? std::chrono::seconds(10) : std::chrono::seconds(30));
      if (elapsed() >= std::chrono::seconds(120)) {
        NV_ERROR(LOG_TARGET, "Audit post dropped (attempt {}/{}, deadline passed during backoff): {}", attempt,
                 kAttempts, message);
        return vexo_common::Err(message);
      }
      continue;
    }
    NV_ERROR(LOG_TARGET, "Audit post dropped (attempt {}/{}, {} elapsed): {}", attempt, kAttempts,
             vexo_common::duration_text(elapsed()), message);
    return vexo_common::Err(message);
  }
}

AuditPostQueue::AuditPostQueue(std::shared_ptr<vexo_common::Clock> clock, AuditHttpPost post, std::size_t capacity)
    : clock_(std::move(clock)),
      post_(std::move(post)),
      jobs_(capacity, vexo_common::Overflow::Refuse),
      worker_([this] { run(); }) {}

AuditPostQueue::~AuditPostQueue() {
  jobs_.close();
  worker_.join();
}

vexo_common::Result<std::shared_ptr<vexo_common::Channel<vexo_common::Status>>> AuditPostQueue::submit(
    std::string url, nlohmann::json body) {
  auto done = std::make_shared<vexo_common::Channel<vexo_common::Status>>();
  switch (jobs_.send(Job{std::move(url), std::move(body), done})) {
    case vexo_common::SendResult::Sent:
    case vexo_common::SendResult::ReplacedOldest:
      return done;
    case vexo_common::SendResult::Full: {
      static vexo_common::log::Throttle throttle(std::chrono::seconds(10), 1);
      NV_WARN_THROTTLED(throttle, LOG_TARGET, "Audit post dropped: {} records wait already", jobs_.capacity());
      return vexo_common::Err("the audit queue is full");
    }
    case vexo_common::SendResult::Closed:
      break;
  }
  return vexo_common::Err("the audit queue is closed");
}

void AuditPostQueue::run() {
  // Records go out in the order they came, so those of one connection keep
  // theirs; one waiting out its back-off holds the ones behind it.
  while (auto job = jobs_.receive_blocking()) {
    job->done->send(post_audit(job->body, job->url, *clock_, post_));
  }
}

vexo_common::Task<vexo_common::Status> http_audit_poster(std::string url, nlohmann::json body) {
  // Kept for the life of the process: a record may be waiting out its
  // back-off when the process ends, and nothing needs to wait for it.
  static auto* queue = new AuditPostQueue(vexo_common::system_clock(), audit_http_post);
  auto done = queue->submit(std::move(url), std::move(body));
  if (!done) co_return done.err();
  auto st = co_await (*done)->receive();
  co_return st ? std::move(*st) : vexo_common::Status(vexo_common::Err("the audit post ended without an answer"));
}

}  // namespace server::connection
