// The audit records of the host connection's file transfers and the delivery
// of every audit record. The transfer itself and its other records are the
// files feature's (server/features/files.h, server/features/file_records.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/data.h"
#include "message.pb.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace server::connection {

// The file record of one transfer (type 0: host to peer, 1: peer to host):
// the 10 largest files, their count, and whether the path is the file.
nlohmann::json file_audit_record(std::int32_t conn_id, const std::string& peer_id, const std::string& peer_name,
                                 const std::string& ip, std::uint8_t type, const std::string& path,
                                 std::vector<std::pair<std::string, std::int64_t>> files, nlohmann::json info);

// One HTTP POST of an audit body: (status, response body), or the error
// when no response came.
using AuditHttpPost =
    std::function<vexo_common::Result<std::pair<int, std::string>>(const std::string& url, const std::string& body)>;

// The POST over libcurl, as JSON.
vexo_common::Result<std::pair<int, std::string>> audit_http_post(const std::string& url, const std::string& body);

// Delivers one audit record (connection, file or alarm) to `url`, blocking:
// the compact JSON body, up to three attempts 10 s and 30 s apart while the
// failure is worth retrying, none begun 120 s after the first. Success is a
// 2xx answer with an empty body; the failure carries the last attempt's
// message. Sleeps on `clock`.
vexo_common::Status post_audit(const nlohmann::json& record, const std::string& url, vexo_common::Clock& clock,
                               const AuditHttpPost& post);

// The audit records of the whole process, delivered one after another by
// one worker thread with post_audit: a peer that only opens connections
// costs a queued record each, never a thread or a socket of its own. A full
// queue refuses the record (one log line per interval says how many).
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

 private:
  struct Job {
    std::string url;
    nlohmann::json body;
    std::shared_ptr<vexo_common::Channel<vexo_common::Status>> done;
  };
  void run();

  std::shared_ptr<vexo_common::Clock> clock_;
  AuditHttpPost post_;
  vexo_common::Channel<Job> jobs_;
  std::thread worker_;
};

// The process's queue over libcurl on the system clock, awaited: what the
// host's connections post their records with.
vexo_common::Task<vexo_common::Status> http_audit_poster(std::string url, nlohmann::json body);

}  // namespace server::connection
