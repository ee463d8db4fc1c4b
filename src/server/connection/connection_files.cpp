#include "server/connection/connection_files.h"

#include <algorithm>

#include "base/fs/listing.h"
#include "base/protos/messages.h"
#include "server/connection/connection_policy.h"
#include "server/services/uuid.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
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

}  // namespace server::connection
