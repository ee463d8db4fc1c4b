#include "server/connection/audit_trail.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/server_address.h"
#include "server/connection/connection_files.h"
#include "server/connection/connection_policy.h"
#include "server/services/uuid.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Task;

namespace {

Task<void> post_one(AuditPoster poster, std::string url, nlohmann::json body) {
  auto st = co_await poster(std::move(url), std::move(body));
  if (!st) log_ignored(st.error());
}

// Posts the connection's audit records one after another, in queue order,
// until the queue is closed and empty.
Task<void> post_seq_loop(std::shared_ptr<vexo_common::Channel<std::pair<std::string, nlohmann::json>>> queue,
                         AuditPoster poster) {
  while (auto item = co_await queue->receive()) {
    co_await post_one(poster, std::move(item->first), std::move(item->second));
  }
  NV_DEBUG(LOG_TARGET, "post_seq_loop exited");
}

nlohmann::json audit_record_of(std::int32_t conn_id) {
  namespace ps = vexo_common::password_security;
  return nlohmann::json{{"id", cfg::Config::get_id()}, {"uuid", ps::base64_encode(ps::get_machine_uid())},
                        {"conn_id", conn_id}};
}

}  // namespace

AuditTrail::AuditTrail(std::int32_t conn_id, AuditPoster poster, std::optional<std::string> conn_audit_ref)
    : conn_id_(conn_id), poster_(std::move(poster)), conn_audit_ref_(std::move(conn_audit_ref)) {}

AuditTrail::~AuditTrail() { close(); }

void AuditTrail::start(const asio::any_io_executor& ex) {
  executor_ = ex;
  asio::co_spawn(ex, post_seq_loop(queue_, poster_), asio::detached);
}

void AuditTrail::read_urls() {
  const std::string api = cfg::Config::get_option("api-server");
  const std::string custom = cfg::Config::get_option("custom-rendezvous-server");
  conn_url_ = common::get_custom_api_server(api, custom, "conn");
  file_url_ = common::get_custom_api_server(api, custom, "file");
}

void AuditTrail::close() { queue_->close(); }

void AuditTrail::post_conn(nlohmann::json value, std::uint64_t session_id) {
  if (conn_url_.empty()) return;
  value.update(audit_record_of(conn_id_));
  // The API server tells the records of one session apart by these, and
  // repeated deliveries of one record by its nonce.
  value["session_id"] = session_id;
  value["nonce"] = uuid_v4();
  (void)queue_->send({conn_url_, std::move(value)});
}

void AuditTrail::post_alarm(AlarmType typ, nlohmann::json info) {
  const std::string url = common::get_custom_api_server(cfg::Config::get_option("api-server"),
                                                        cfg::Config::get_option("custom-rendezvous-server"), "alarm");
  if (url.empty()) return;
  nlohmann::json record = audit_record_of(conn_id_);
  record["typ"] = static_cast<std::uint8_t>(typ);
  record["info"] = info.dump();
  record["nonce"] = uuid_v4();
  if ((typ == AlarmType::IpNotAllowed || typ == AlarmType::IdNotAllowed) && conn_audit_ref_ &&
      !conn_audit_ref_->empty()) {
    record["conn_audit_ref"] = *conn_audit_ref_;
  }
  // Alarms go out on their own; the refusal never waits for them.
  if (executor_) asio::co_spawn(*executor_, post_one(poster_, url, std::move(record)), asio::detached);
}

void AuditTrail::post_file(std::uint8_t type, const std::string& path,
                           std::vector<std::pair<std::string, std::int64_t>> files, const std::string& peer_id,
                           const std::string& peer_name, const std::string& ip) {
  if (file_url_.empty() || !executor_) return;
  auto record =
      file_audit_record(conn_id_, peer_id, peer_name, ip, type, path, std::move(files), nlohmann::json::object());
  asio::co_spawn(*executor_, post_one(poster_, file_url_, std::move(record)), asio::detached);
}

}  // namespace server::connection
