// A connection's audit trail: the records the API server keeps of it (its
// connection records, in order, through one queue; its alarms and file
// transfers, each on its own) and where they go.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/connection/login_failure_check.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace server::connection {

// Alarm audit types; the record carries the number ("typ").
enum class AlarmType : std::uint8_t {
  IpNotAllowed = 0,
  TooManyTotal = login_failure_check::ALARM_TOO_MANY_TOTAL,
  TooManyPerMinute = login_failure_check::ALARM_TOO_MANY_PER_MINUTE,
  Ipv6Prefix = login_failure_check::ALARM_IPV6_PREFIX,
  ScopeViolation = 9,
  IdNotAllowed = 10,
};

// Delivery of one audit record (URL, JSON body).
using AuditPoster = std::function<vexo_common::Task<vexo_common::Status>(std::string url, nlohmann::json body)>;

class AuditTrail {
 public:
  // The trail of connection `conn_id`; `conn_audit_ref` is the reference the
  // rendezvous server gave the connection, when it gave one.
  AuditTrail(std::int32_t conn_id, AuditPoster poster, std::optional<std::string> conn_audit_ref);
  // Later records are refused; the queued ones still go out.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Starts the delivery of the connection records on `ex`, where the
  // alarms and file records are posted too.
  void start(const boost::asio::any_io_executor& ex);
  // The connection's task moved to `ex`.
  void moved_to(const boost::asio::any_io_executor& ex) { executor_ = ex; }
  // Reads where the records go ("api-server", "custom-rendezvous-server"):
  // none go out before.
  void read_urls();
  // The delivery ends once what is queued went out.
  void close();

  const std::optional<std::string>& conn_audit_ref() const { return conn_audit_ref_; }
  // A connection record of the session `session_id` ("new", the login, "close").
  void post_conn(nlohmann::json value, std::uint64_t session_id);
  // An alarm; the refusal it comes with never waits for it.
  void post_alarm(AlarmType typ, nlohmann::json info);
  // The file record of one transfer (type 0 host to peer, 1 peer to host).
  void post_file(std::uint8_t type, const std::string& path, std::vector<std::pair<std::string, std::int64_t>> files,
                 const std::string& peer_id, const std::string& peer_name, const std::string& ip);

 private:
  using Queue = vexo_common::Channel<std::pair<std::string, nlohmann::json>>;
  const std::int32_t conn_id_;
  AuditPoster poster_;
  std::optional<std::string> conn_audit_ref_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::optional<boost::asio::any_io_executor> executor_;
  std::string conn_url_;
  std::string file_url_;
};

}  // namespace server::connection
