// The delivery of the host's audit records to the API server: one HTTP POST
// with its retries, and the one queue of the process that posts them in
// order (the host's context holds it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace server {

// One HTTP POST of an audit body: (status, response body), or the error
// when no response came. A stop requested of `stop` (when given) while it
// runs ends it there with an error.
using AuditHttpPost = std::function<vexo_common::Result<std::pair<int, std::string>>(
    const std::string& url, const std::string& body, const vexo_common::StopToken* stop)>;

// The POST over libcurl, as JSON.
vexo_common::Result<std::pair<int, std::string>> audit_http_post(const std::string& url, const std::string& body,
                                                                 const vexo_common::StopToken* stop);

// Delivers one audit record (connection, file or alarm) to `url`, blocking:
// the compact JSON body, up to three attempts 10 s and 30 s apart while the
// failure is worth retrying, none begun 120 s after the first. Success is a
// 2xx answer with an empty body; the failure carries the last attempt's
// message. Sleeps on `clock`; a `stop` requested during a back-off ends it
// with the last failure. A server that gives no answer (not found, refused)
// is a warning, not an error: with `unreachable`, whose note lasts over many
// records, its "failed" and "dropped" lines are warnings only while their
// reason is new, and debug lines after that until a record gets through.
vexo_common::Status post_audit(const nlohmann::json& record, const std::string& url, vexo_common::Clock& clock,
                               const AuditHttpPost& post, const vexo_common::StopToken* stop = nullptr,
                               vexo_common::log::ChangeNote* unreachable = nullptr);

// The audit records of the whole process, delivered one after another by
// one worker thread with post_audit (started with the first record): a peer
// that only opens connections costs a queued record each, never a thread or
// a socket of its own. A full queue refuses the record (one log line per
// interval says how many). Destroying the queue drops what still waits: a
// record waiting out its back-off ends then, and so does one being posted,
// however long its server takes to answer.
class AuditPostQueue {
 public:
  static constexpr std::size_t kCapacity = 256;
  AuditPostQueue(std::shared_ptr<vexo_common::Clock> clock, AuditHttpPost post, std::size_t capacity = kCapacity);
  ~AuditPostQueue();
  AuditPostQueue(const AuditPostQueue&) = delete;
  AuditPostQueue& operator=(const AuditPostQueue&) = delete;

  // Queues the record; the channel gets the outcome once it was posted. A
  // full (or closed) queue gives the refusal at once instead.
  vexo_common::Result<std::shared_ptr<vexo_common::Channel<vexo_common::Status>>> submit(std::string url,
                                                                                        nlohmann::json body);
  // submit, awaited: what the host's connections post their records with.
  vexo_common::Task<vexo_common::Status> post(std::string url, nlohmann::json body);

 private:
  struct Job {
    std::string url;
    nlohmann::json body;
    std::shared_ptr<vexo_common::Channel<vexo_common::Status>> done;
  };
  void run(const vexo_common::StopToken& stop);

  std::shared_ptr<vexo_common::Clock> clock_;
  AuditHttpPost post_;
  vexo_common::Channel<Job> jobs_;
  vexo_common::log::Throttle full_log_{std::chrono::seconds(10), 1};
  vexo_common::log::ChangeNote unreachable_;
  std::once_flag started_;
  vexo_common::Thread worker_;
};

}  // namespace server
