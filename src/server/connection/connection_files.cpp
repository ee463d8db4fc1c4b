#include "server/connection/connection_files.h"

#include <algorithm>

#include "base/fs/listing.h"
#include "base/fs/path_parts.h"
#include "base/protos/messages.h"
#include "server/features/feature.h"
#include "server/services/uuid.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace bfs = base::fs;
namespace fsr = ipc::fs_request;
using vexo_common::Task;

std::string FileRenameLog::to_json() const {
  try {
    nlohmann::ordered_json j;
    j["connId"] = conn_id;
    j["path"] = path;
    j["newName"] = new_name;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a path that is not valid UTF-8
  }
}

jqb::Message one_way_file_transfer_refusal(std::int32_t id) {
  return bfs::new_error(id, "one-way-file-transfer-tip", 0);
}

std::optional<std::int32_t> one_way_refused_action_id(const jqb::FileAction& action) {
  switch (action.union_case()) {
    case jqb::FileAction::kSend: return action.send().id();
    case jqb::FileAction::kCreate: return action.create().id();
    case jqb::FileAction::kRemoveDir: return action.remove_dir().id();
    case jqb::FileAction::kRemoveFile: return action.remove_file().id();
    case jqb::FileAction::kRename: return action.rename().id();
    default: return std::nullopt;
  }
}

// ---- removal log ------------------------------------------------------------

bool is_direct_parent(std::string_view dir, std::string_view path) {
  auto parent = bfs::split_path(path);
  if (parent.empty() || parent.back().kind == bfs::PathPart::Kind::Root) return false;
  parent.pop_back();
  const auto d = bfs::split_path(dir);
  if (d.size() != parent.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i].kind != parent[i].kind || d[i].text != parent[i].text) return false;
  return true;
}

void FileRemoveLog::record_file(const jqb::FileRemoveFile& f, vexo_common::Instant now) {
  last_change = now;
  files.push_back(f);
}

void FileRemoveLog::record_dir(const jqb::FileRemoveDir& d, vexo_common::Instant now) {
  last_change = now;
  std::erase_if(files, [&](const jqb::FileRemoveFile& f) { return is_direct_parent(d.path(), f.path()); });
  std::erase_if(dirs, [&](const jqb::FileRemoveDir& e) { return is_direct_parent(d.path(), e.path()); });
  const bool covered =
      std::any_of(dirs.begin(), dirs.end(), [&](const jqb::FileRemoveDir& e) { return is_direct_parent(e.path(), d.path()); });
  if (!covered) dirs.push_back(d);
}

std::vector<ipc::data::FileTransferLog> FileRemoveLog::take() {
  std::vector<ipc::data::FileTransferLog> out;
  auto item = [&](std::int32_t id, const std::string& path, bool dir) {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["connId"] = conn_id;
    j["path"] = path;
    j["dir"] = dir;
    try {
      out.push_back({"remove", j.dump()});
    } catch (const nlohmann::json::exception&) {
      // a path that is not valid UTF-8 has no record
    }
  };
  for (const auto& f : std::exchange(files, {})) item(f.id(), f.path(), false);
  for (const auto& d : std::exchange(dirs, {})) item(d.id(), d.path(), true);
  return out;
}

// ---- audit ------------------------------------------------------------------

std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(
    const google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name(), static_cast<std::int64_t>(e.size()));
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(const std::vector<jqb::FileEntry>& entries) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name(), static_cast<std::int64_t>(e.size()));
  return out;
}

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
